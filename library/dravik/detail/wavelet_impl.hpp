#pragma once
// Kernels behind dravik/wavelet.hpp: length checks, the mirrored signal
// extension, the analysis loop of dwt and the polyphase synthesis of idwt,
// each specialised at compile time for the filter lengths of the table.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "daubechies_table.hpp"

namespace dravik {
namespace detail {

constexpr std::int64_t max_length = std::numeric_limits<std::int32_t>::max();

[[noreturn]] inline void throw_vector_length() { throw std::length_error("vector"); }

// Inputs of 2^31 samples or more cannot be indexed by the int lengths of the
// interface.
inline std::int64_t checked_input_length(std::size_t length, const char* what) {
  if (length > static_cast<std::size_t>(max_length)) {
    throw std::invalid_argument(std::string(what) +
                                ": sequences of 2147483648 samples or more are not supported");
  }
  return static_cast<std::int64_t>(length);
}

// Throws std::invalid_argument unless wavelet_type is in 1 ... 10.
inline void check_wavelet_type(int wavelet_type, const char* caller) {
  if (wavelet_type < 1 || wavelet_type > daubechies_max_type) {
    throw std::invalid_argument(std::string(caller) + ": wavelet_type must be in 1 to 10, got " +
                                std::to_string(wavelet_type));
  }
}

inline std::int64_t floor_half(std::int64_t a) { return a >= 0 ? a / 2 : -((1 - a) / 2); }
inline std::int64_t ceil_half(std::int64_t a) { return -floor_half(-a); }

// Number of dwt output samples for a signal of `signal_length` samples and a
// filter of `filter_length` taps (>= 2): floor((v + F - 1) / 2).
inline std::int64_t dwt_output_length(std::size_t signal_length, std::size_t filter_length) {
  const std::int64_t v = checked_input_length(signal_length, "dwt");
  const std::int64_t f = static_cast<std::int64_t>(filter_length);
  if (v + 2 * (f - 1) > max_length) {  // the extended signal
    throw_vector_length();
  }
  return (v + f - 1) / 2;
}

// Where one synthesis branch (upsampling by 2, full convolution, centred crop)
// reads its full convolution: y has `full` samples and output i is y[start + i].
struct synthesis_layout {
  std::int64_t full;
  std::int64_t start;
};

// Throws like the literal algorithm would when it sizes its buffers: the
// upsampled sequence (2m - 1 samples), the full convolution (2m + F - 2) and
// the result (size); then std::invalid_argument when the crop window reaches
// beyond the full convolution. `caller` and `coefficients` name them there.
inline synthesis_layout make_synthesis_layout(std::size_t coefficient_count, std::size_t filter_length,
                                              int size, const char* caller = "upsample_convolve",
                                              const char* coefficients = "the coefficients") {
  const std::int64_t m = checked_input_length(coefficient_count, caller);
  const std::int64_t f = checked_input_length(filter_length, caller);
  const std::int64_t upsampled = 2 * m - 1;
  const std::int64_t full = 2 * m + f - 2;
  if (upsampled < 0 || upsampled > max_length || full > max_length || size < 0) {
    throw_vector_length();
  }
  if (size > full) {
    throw std::invalid_argument(std::string(caller) + ": size " + std::to_string(size) +
                                " is larger than the full convolution of " + coefficients + " (" +
                                std::to_string(full) + " samples)");
  }
  return {full, floor_half(full - size)};
}

// Index into x (v >= 1 samples) of position p of the half-sample symmetric
// extension, which repeats with period 2v.
inline std::int64_t symmetric_index(std::int64_t p, std::int64_t v) {
  if (p >= 0 && p < v) {
    return p;
  }
  if (p < 0 && p >= -v) {
    return -1 - p;  // mirrored once about the left end
  }
  if (p >= v && p < 2 * v) {
    return 2 * v - 1 - p;  // mirrored once about the right end
  }
  std::int64_t r = p % (2 * v);
  if (r < 0) {
    r += 2 * v;
  }
  return r < v ? r : 2 * v - 1 - r;
}

// F > 0 fixes the number of taps at compile time so that the inner loop is
// unrolled; F == 0 takes it from `taps`. Both sums run in increasing t.
template <int F, class In, class Out>
inline void analysis_pair(const In* window, const double* low, const double* high, int taps,
                          Out* approximation, Out* detail) {
  const int count = F > 0 ? F : taps;
  double a = 0.0;
  double d = 0.0;
  for (int t = 0; t < count; ++t) {
    const double sample = static_cast<double>(window[t]);
    a += low[t] * sample;
    d += high[t] * sample;
  }
  *approximation = static_cast<Out>(a);
  *detail = static_cast<Out>(d);
}

// Four doubles computed together: a vector of the compiler where it has
// them (two SSE2 registers on x86-64, one AVX register in the AVX2 copies of
// the kernels, NEON on ARM), else a plain array. Either way each lane is the
// IEEE sum or product of its own lanes, so the results equal those of the
// scalar loops bit for bit. Vectors are passed by reference only, so that no
// function's calling convention depends on the instruction set.
constexpr int vector_lanes = 4;
#if defined(__GNUC__) || defined(__clang__)
#define DRAVIK_ALWAYS_INLINE inline __attribute__((always_inline))
typedef double double_lanes __attribute__((vector_size(vector_lanes * sizeof(double))));
#else
#define DRAVIK_ALWAYS_INLINE inline
struct double_lanes {
  double lane[vector_lanes];
  double operator[](int k) const { return lane[k]; }
  double_lanes& operator+=(const double_lanes& y) {
    for (int k = 0; k < vector_lanes; ++k) lane[k] += y.lane[k];
    return *this;
  }
};
inline double_lanes operator*(const double_lanes& x, const double_lanes& y) {
  double_lanes z;
  for (int k = 0; k < vector_lanes; ++k) z.lane[k] = x.lane[k] * y.lane[k];
  return z;
}
#endif

DRAVIK_ALWAYS_INLINE void splat(double x, double_lanes& v) {
  static_assert(vector_lanes == 4, "four lanes");
  v = double_lanes{x, x, x, x};
}

DRAVIK_ALWAYS_INLINE void load_lanes(const double* p, double_lanes& v) { std::memcpy(&v, p, sizeof v); }

#if defined(__GNUC__) || defined(__clang__)
typedef float float_lanes __attribute__((vector_size(vector_lanes * sizeof(float))));

DRAVIK_ALWAYS_INLINE void load_lanes(const float* p, double_lanes& v) {
  float_lanes f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, double_lanes);
}

DRAVIK_ALWAYS_INLINE void store_lanes(float* p, const double_lanes& v) {
  const float_lanes f = __builtin_convertvector(v, float_lanes);
  std::memcpy(p, &f, sizeof f);
}
#endif

template <class In>
DRAVIK_ALWAYS_INLINE void load_lanes(const In* p, double_lanes& v) {
  v = double_lanes{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
                   static_cast<double>(p[3])};
}

DRAVIK_ALWAYS_INLINE void store_lanes(double* p, const double_lanes& v) { std::memcpy(p, &v, sizeof v); }

template <class Out>
DRAVIK_ALWAYS_INLINE void store_lanes(Out* p, const double_lanes& v) {
  for (int k = 0; k < vector_lanes; ++k) {
    p[k] = static_cast<Out>(v[k]);
  }
}

// Where the library is built for x86-64 without AVX2, the interior kernels
// are compiled twice, for the baseline and for AVX2 (without FMA, so that
// every sum is rounded as in the baseline: the bits are the same), and the
// AVX2 copy runs where the processor has it.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(__AVX2__) && \
    !defined(DRAVIK_NO_AVX2_DISPATCH)
#define DRAVIK_AVX2_DISPATCH 1
#define DRAVIK_TARGET_AVX2 __attribute__((target("avx2")))
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}
#endif

// Outputs per block of the vectorised interior loops, and outputs computed
// together in registers.
constexpr std::int64_t kernel_block = 256;
constexpr int kernel_width = 8;

// Outputs begin ... end - 1 of the analysis, whose windows lie inside x,
// computed across outputs: each block of x is split into its even and odd
// samples, so that tap t of consecutive outputs reads consecutive samples,
// and kernel_width outputs are summed together, each still from 0.0 in
// increasing t: the same sums, bit for bit, as analysis_pair gives.
template <int F, class In, class Out>
DRAVIK_ALWAYS_INLINE void analysis_interior_body(const In* x, const double* low, const double* high,
                                                 Out* approximation, Out* detail, std::int64_t begin,
                                                 std::int64_t end) {
  static_assert(F > 0 && F % 2 == 0, "an even number of taps known at compile time");
  static_assert(kernel_width % vector_lanes == 0, "whole vectors");
  constexpr int half = F / 2;
  constexpr int vectors = kernel_width / vector_lanes;
  double even[kernel_block + half];
  double odd[kernel_block + half];
  for (std::int64_t block = begin; block < end; block += kernel_block) {
    const std::int64_t count = std::min(kernel_block, end - block);
    // Output block + i reads x[base + 2i + t] for t = 0 ... F-1.
    const In* base = x + (2 * block + 2 - F);
    const std::int64_t samples = count + half - 1;
    for (std::int64_t k = 0; k < samples; ++k) {
      even[k] = static_cast<double>(base[2 * k]);
      odd[k] = static_cast<double>(base[2 * k + 1]);
    }
    std::int64_t i = 0;
    for (; i + kernel_width <= count; i += kernel_width) {
      // Lane w of a and d is output block + i + w; taps 2s (even samples)
      // and 2s + 1 (odd samples) are added in increasing t.
      double_lanes a[vectors] = {};
      double_lanes d[vectors] = {};
      for (int s = 0; s < half; ++s) {
        double_lanes low_e, low_o, high_e, high_o;
        splat(low[2 * s], low_e);
        splat(low[2 * s + 1], low_o);
        splat(high[2 * s], high_e);
        splat(high[2 * s + 1], high_o);
        for (int k = 0; k < vectors; ++k) {
          double_lanes ev, ov;
          load_lanes(even + s + i + vector_lanes * k, ev);
          load_lanes(odd + s + i + vector_lanes * k, ov);
          a[k] += low_e * ev;
          d[k] += high_e * ev;
          a[k] += low_o * ov;
          d[k] += high_o * ov;
        }
      }
      for (int k = 0; k < vectors; ++k) {
        store_lanes(approximation + block + i + vector_lanes * k, a[k]);
        store_lanes(detail + block + i + vector_lanes * k, d[k]);
      }
    }
    for (; i < count; ++i) {
      double a = 0.0;
      double d = 0.0;
      for (int t = 0; t < F; ++t) {
        const double sample = ((t % 2 == 0) ? even : odd)[t / 2 + i];
        a += low[t] * sample;
        d += high[t] * sample;
      }
      approximation[block + i] = static_cast<Out>(a);
      detail[block + i] = static_cast<Out>(d);
    }
  }
}

template <int F, class In, class Out>
void analysis_interior_baseline(const In* x, const double* low, const double* high, Out* approximation,
                                Out* detail, std::int64_t begin, std::int64_t end) {
  analysis_interior_body<F>(x, low, high, approximation, detail, begin, end);
}

#ifdef DRAVIK_AVX2_DISPATCH
template <int F, class In, class Out>
DRAVIK_TARGET_AVX2 void analysis_interior_avx2(const In* x, const double* low, const double* high,
                                               Out* approximation, Out* detail, std::int64_t begin,
                                               std::int64_t end) {
  analysis_interior_body<F>(x, low, high, approximation, detail, begin, end);
}
#endif

template <int F, class In, class Out>
void analysis_interior(const In* x, const double* low, const double* high, Out* approximation, Out* detail,
                       std::int64_t begin, std::int64_t end) {
#ifdef DRAVIK_AVX2_DISPATCH
  if (has_avx2()) {
    analysis_interior_avx2<F>(x, low, high, approximation, detail, begin, end);
    return;
  }
#endif
  analysis_interior_baseline<F>(x, low, high, approximation, detail, begin, end);
}

// Output i is convolution sample 2i + 1 of the extended signal e with each
// filter: the sum over t of f[F-1-t] * e[2i+1+t], where e[F-1+j] = x[j]. `low`
// and `high` hold the decomposition filters reversed. x holds v contiguous
// samples of type In; the outputs are written as Out.
template <int F, class In = double, class Out = double>
void analysis(const In* x, std::int64_t v, const double* low, const double* high, int taps,
              Out* approximation, Out* detail, std::int64_t n) {
  const std::int64_t f = F > 0 ? F : taps;
  // Output i reads x[2i + 2 - F ... 2i + 1]; these windows lie inside x.
  const std::int64_t inner_begin = std::min<std::int64_t>((f - 1) / 2, n);
  const std::int64_t inner_end = std::clamp<std::int64_t>(v >= 2 ? (v - 2) / 2 + 1 : 0, inner_begin, n);
  std::array<double, 2 * daubechies_max_type> window{};
  auto edge = [&](std::int64_t i) {
    const std::int64_t first = 2 * i + 2 - f;
    for (std::int64_t t = 0; t < f; ++t) {
      window[static_cast<std::size_t>(t)] = static_cast<double>(x[symmetric_index(first + t, v)]);
    }
    analysis_pair<F>(window.data(), low, high, taps, approximation + i, detail + i);
  };
  for (std::int64_t i = 0; i < inner_begin; ++i) {
    edge(i);
  }
  if constexpr (F > 0 && F % 2 == 0) {
    analysis_interior<F>(x, low, high, approximation, detail, inner_begin, inner_end);
  } else {
    for (std::int64_t i = inner_begin; i < inner_end; ++i) {
      analysis_pair<F>(x + (2 * i + 2 - f), low, high, taps, approximation + i, detail + i);
    }
  }
  for (std::int64_t i = inner_end; i < n; ++i) {
    edge(i);
  }
}

// Sample j of the full convolution of the upsampled coefficients u (u[2r] =
// c[r], zeros between) with f: the sum over k of u[k] * f[j-k] in increasing
// k. Only the even k carry a coefficient; an odd k adds 0 * f[j-k], an exact
// zero for a finite tap, and a sum started at +0.0 never becomes -0.0, so
// leaving those terms out changes no bit. Outside the full convolution the sum
// is empty and the sample is 0.
template <class In>
inline double synthesis_sample(const In* c, std::int64_t m, const double* f, std::int64_t taps,
                               std::int64_t j) {
  const std::int64_t r_begin = std::max<std::int64_t>(0, ceil_half(j - taps + 1));
  const std::int64_t r_end = std::min(m - 1, floor_half(j));
  double sum = 0.0;
  for (std::int64_t r = r_begin; r <= r_end; ++r) {
    sum += static_cast<double>(c[r]) * f[j - 2 * r];
  }
  return sum;
}

// The same with every term of the literal sum, zeros of the upsampling
// included: needed when a tap is infinite or NaN, where 0 * tap is NaN.
inline double synthesis_sample_literal(const double* c, std::int64_t m, const double* f, std::int64_t taps,
                                       std::int64_t j) {
  const std::int64_t k_begin = std::max<std::int64_t>(0, j - taps + 1);
  const std::int64_t k_end = std::min(j, 2 * m - 2);
  double sum = 0.0;
  for (std::int64_t k = k_begin; k <= k_end; ++k) {
    const double u = (k % 2 == 0) ? c[k / 2] : 0.0;
    sum += u * f[j - k];
  }
  return sum;
}

// Polyphase form of an even filter of 2H taps, for the samples j in
// [2H - 2, 2m - 1], whose sums are not clipped by either end of u: with
// p = floor(j / 2), sample j is the sum over q of c[p - H + 1 + q] * phase[q],
// where phase is f[2H-2], f[2H-4], ..., f[0] for even j and f[2H-1], ..., f[1]
// for odd j (the terms of increasing k).
struct polyphase {
  std::array<double, daubechies_max_type> even{};
  std::array<double, daubechies_max_type> odd{};
};

inline polyphase make_polyphase(const double* f, int half) {
  polyphase p;
  for (int q = 0; q < half; ++q) {
    p.even[static_cast<std::size_t>(q)] = f[2 * (half - 1 - q)];
    p.odd[static_cast<std::size_t>(q)] = f[2 * (half - 1 - q) + 1];
  }
  return p;
}

template <int H, class In>
inline double phase_sum(const In* c, const double* phase, int half) {
  const int count = H > 0 ? H : half;
  double sum = 0.0;
  for (int q = 0; q < count; ++q) {
    sum += static_cast<double>(c[q]) * phase[q];
  }
  return sum;
}

// One synthesis branch or two with the same layout, written to out[0 ... size).
// With two branches out[i] = A[i] + D[i]: each sum is complete before they are
// added, as when the branches are computed one after the other.
template <class In>
struct basic_synthesis_input {
  const In* coefficients;
  std::int64_t count;
  const double* filter;
};
using synthesis_input = basic_synthesis_input<double>;

// The samples j = 2p and 2p + 1 for p in [p_begin, p_end), all unclipped,
// written to out[j - start]: vector_lanes values of p at a time, each sum
// from 0.0 in increasing q as phase_sum gives it, the detail's sum added to
// the approximation's once both are complete.
template <int H, class In, class Out>
DRAVIK_ALWAYS_INLINE void synthesis_interior_body(const basic_synthesis_input<In>* branches, int branch_count,
                                                  const std::array<polyphase, 2>& phases, std::int64_t start,
                                                  Out* out, std::int64_t p_begin, std::int64_t p_end) {
  static_assert(H > 0, "a length known at compile time");
  const In* ca = branches[0].coefficients;
  const In* cd = branch_count == 2 ? branches[1].coefficients : nullptr;
  const double* ea = phases[0].even.data();
  const double* oa = phases[0].odd.data();
  const double* ed = phases[1].even.data();
  const double* od = phases[1].odd.data();
  std::int64_t p = p_begin;
  for (; p + vector_lanes <= p_end; p += vector_lanes) {
    double_lanes even_a = {};
    double_lanes odd_a = {};
    const In* a = ca + (p - H + 1);
    for (int q = 0; q < H; ++q) {
      double_lanes c, e, o;
      load_lanes(a + q, c);
      splat(ea[q], e);
      splat(oa[q], o);
      even_a += c * e;
      odd_a += c * o;
    }
    if (cd != nullptr) {
      double_lanes even_d = {};
      double_lanes odd_d = {};
      const In* d = cd + (p - H + 1);
      for (int q = 0; q < H; ++q) {
        double_lanes c, e, o;
        load_lanes(d + q, c);
        splat(ed[q], e);
        splat(od[q], o);
        even_d += c * e;
        odd_d += c * o;
      }
      even_a += even_d;
      odd_a += odd_d;
    }
    Out* o = out + (2 * p - start);
    for (int w = 0; w < vector_lanes; ++w) {
      o[2 * w] = static_cast<Out>(even_a[w]);
      o[2 * w + 1] = static_cast<Out>(odd_a[w]);
    }
  }
  for (; p < p_end; ++p) {
    const std::int64_t base = p - H + 1;
    double even = phase_sum<H>(ca + base, ea, H);
    double odd = phase_sum<H>(ca + base, oa, H);
    if (cd != nullptr) {
      even = even + phase_sum<H>(cd + base, ed, H);
      odd = odd + phase_sum<H>(cd + base, od, H);
    }
    out[2 * p - start] = static_cast<Out>(even);
    out[2 * p + 1 - start] = static_cast<Out>(odd);
  }
}

template <int H, class In, class Out>
void synthesis_interior_baseline(const basic_synthesis_input<In>* branches, int branch_count,
                                 const std::array<polyphase, 2>& phases, std::int64_t start, Out* out,
                                 std::int64_t p_begin, std::int64_t p_end) {
  synthesis_interior_body<H>(branches, branch_count, phases, start, out, p_begin, p_end);
}

#ifdef DRAVIK_AVX2_DISPATCH
template <int H, class In, class Out>
DRAVIK_TARGET_AVX2 void synthesis_interior_avx2(const basic_synthesis_input<In>* branches, int branch_count,
                                                const std::array<polyphase, 2>& phases, std::int64_t start,
                                                Out* out, std::int64_t p_begin, std::int64_t p_end) {
  synthesis_interior_body<H>(branches, branch_count, phases, start, out, p_begin, p_end);
}
#endif

template <int H, class In, class Out>
void synthesis_interior(const basic_synthesis_input<In>* branches, int branch_count,
                        const std::array<polyphase, 2>& phases, std::int64_t start, Out* out,
                        std::int64_t p_begin, std::int64_t p_end) {
#ifdef DRAVIK_AVX2_DISPATCH
  if (has_avx2()) {
    synthesis_interior_avx2<H>(branches, branch_count, phases, start, out, p_begin, p_end);
    return;
  }
#endif
  synthesis_interior_baseline<H>(branches, branch_count, phases, start, out, p_begin, p_end);
}

template <int H, class In = double, class Out = double>
void synthesis(const basic_synthesis_input<In>* branches, int branch_count, int half,
               const synthesis_layout& layout, Out* out, std::int64_t size) {
  const std::int64_t h = H > 0 ? H : half;
  const std::int64_t m = branches[0].count;
  const std::int64_t taps = 2 * h;
  std::array<polyphase, 2> phases;
  for (int b = 0; b < branch_count; ++b) {
    phases[static_cast<std::size_t>(b)] = make_polyphase(branches[b].filter, static_cast<int>(h));
  }
  auto slow = [&](std::int64_t i) {
    const std::int64_t j = layout.start + i;
    double value = synthesis_sample(branches[0].coefficients, m, branches[0].filter, taps, j);
    if (branch_count == 2) {
      value = value + synthesis_sample(branches[1].coefficients, m, branches[1].filter, taps, j);
    }
    out[i] = static_cast<Out>(value);
  };
  const int phase_len = static_cast<int>(h);
  auto fast = [&](std::int64_t i) {
    const std::int64_t j = layout.start + i;
    const std::int64_t base = j / 2 - h + 1;
    const bool odd = (j % 2) != 0;
    const polyphase& pa = phases[0];
    double value =
        phase_sum<H>(branches[0].coefficients + base, odd ? pa.odd.data() : pa.even.data(), phase_len);
    if (branch_count == 2) {
      const polyphase& pd = phases[1];
      value = value +
              phase_sum<H>(branches[1].coefficients + base, odd ? pd.odd.data() : pd.even.data(), phase_len);
    }
    out[i] = static_cast<Out>(value);
  };
  const std::int64_t inner_begin = std::clamp<std::int64_t>(taps - 2 - layout.start, 0, size);
  const std::int64_t inner_end = std::clamp<std::int64_t>(2 * m - layout.start, inner_begin, size);
  for (std::int64_t i = 0; i < inner_begin; ++i) {
    slow(i);
  }
  std::int64_t i = inner_begin;
  if constexpr (H > 0) {
    // Whole pairs (2p, 2p + 1) of samples j go through the vectorised loop.
    if (i < inner_end && (layout.start + i) % 2 != 0) {
      fast(i++);
    }
    const std::int64_t p_begin = (layout.start + i) / 2;
    const std::int64_t p_end = p_begin + (inner_end - i) / 2;
    synthesis_interior<H>(branches, branch_count, phases, layout.start, out, p_begin, p_end);
    i += 2 * (p_end - p_begin);
  }
  for (; i < inner_end; ++i) {
    fast(i);
  }
  for (std::int64_t k = inner_end; k < size; ++k) {
    slow(k);
  }
}

// Calls body(std::integral_constant<int, K>) with K = value for 1 ... 10 and
// K = 0 (length known at run time only) otherwise.
template <class Body>
void with_fixed_length(int value, Body&& body) {
  switch (value) {
    case 1: body(std::integral_constant<int, 1>{}); break;
    case 2: body(std::integral_constant<int, 2>{}); break;
    case 3: body(std::integral_constant<int, 3>{}); break;
    case 4: body(std::integral_constant<int, 4>{}); break;
    case 5: body(std::integral_constant<int, 5>{}); break;
    case 6: body(std::integral_constant<int, 6>{}); break;
    case 7: body(std::integral_constant<int, 7>{}); break;
    case 8: body(std::integral_constant<int, 8>{}); break;
    case 9: body(std::integral_constant<int, 9>{}); break;
    case 10: body(std::integral_constant<int, 10>{}); break;
    default: body(std::integral_constant<int, 0>{}); break;
  }
}

inline bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Adds (or, with `first`, writes) one synthesis branch of any filter to
// out[0 ... size).
inline void synthesis_any(const double* c, std::int64_t m, const std::vector<double>& f,
                          const synthesis_layout& layout, double* out, std::int64_t size, bool first) {
  const std::int64_t taps = static_cast<std::int64_t>(f.size());
  const bool even_short = taps % 2 == 0 && taps / 2 <= daubechies_max_type;
  if (taps == 0) {
    if (first) {
      std::fill(out, out + size, 0.0);
    }  // else: adding the exact zeros of empty sums leaves out as it is.
    return;
  }
  if (!all_finite(f)) {
    for (std::int64_t i = 0; i < size; ++i) {
      const double y = synthesis_sample_literal(c, m, f.data(), taps, layout.start + i);
      out[i] = first ? y : out[i] + y;
    }
    return;
  }
  if (even_short && first) {
    const synthesis_input branch{c, m, f.data()};
    with_fixed_length(static_cast<int>(taps / 2), [&](auto h) {
      synthesis<decltype(h)::value>(&branch, 1, static_cast<int>(taps / 2), layout, out, size);
    });
    return;
  }
  for (std::int64_t i = 0; i < size; ++i) {
    const double y = synthesis_sample(c, m, f.data(), taps, layout.start + i);
    out[i] = first ? y : out[i] + y;
  }
}

}  // namespace detail
}  // namespace dravik
