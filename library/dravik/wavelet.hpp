#pragma once
// Single-level discrete wavelet transform with the orthogonal Daubechies
// wavelets of N = 1 ... 10 vanishing moments (N = 1 is the Haar wavelet).
//
//   daubechies_coefficients(N)   the 2N stored scaling coefficients (sum 1)
//   make_filter_bank(c)          the four analysis and synthesis filters
//   dwt(x, N)                    (approximation, detail), floor((v + 2N - 1) / 2)
//                                samples each for a signal of v samples
//   idwt(a, d, N, size)          the signal of `size` samples rebuilt from them
//   wmaxlev(size, N)             how many levels a signal of `size` samples takes
//
// Signal edges are mirrored about the half-sample point beyond each end, so
// every edge sample is repeated once:
//
//     ... x2 x1 x0 | x0 x1 ... x(v-1) | x(v-1) x(v-2) ...
//
// A signal shorter than the filter is mirrored again and again; the extension
// then repeats with period 2v (for v = 2: x1 x0 x0 x1 | x0 x1 | x1 x0 x0 x1).
//
// Reproducibility: every output sample is a sum accumulated from 0.0, one
// multiplication and one addition per term, in the order of the direct
// time-domain convolution. dwt computes only the convolution samples it keeps
// and idwt skips the zeros that upsampling inserts (each would add an exact
// zero), so the results are bit for bit those of the literal algorithm.
//
// Lengths: signals and coefficient lists of 2^31 samples or more are rejected
// with std::invalid_argument; a work length that would not fit a signed 32-bit
// int (v + 2(F - 1) for dwt, 2m + F - 2 for idwt) and every negative length
// raise std::length_error("vector"). idwt rebuilds at most the full
// convolution of each branch (2m + F - 2 samples for m coefficients): a larger
// size would be made of zeros that no coefficient produced, so it is rejected
// with std::invalid_argument before anything is allocated.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detail/daubechies_table.hpp"

namespace dravik {

// The four filters of one wavelet, all of the same length L (2N, or 0 for an
// unsupported wavelet type).
struct filter_bank {
  std::vector<double> decomposition_low;    // low-pass analysis
  std::vector<double> decomposition_high;   // high-pass analysis
  std::vector<double> reconstruction_low;   // low-pass synthesis
  std::vector<double> reconstruction_high;  // high-pass synthesis
};

// Row N of the coefficient table for N in 1 ... 10; an empty vector for every
// other value. The coefficients sum to 1 (not to sqrt 2).
inline std::vector<double> daubechies_coefficients(int wavelet_type) {
  if (wavelet_type < 1 || wavelet_type > detail::daubechies_max_type) {
    return {};
  }
  const double* row = detail::daubechies_table + detail::daubechies_row_offset(wavelet_type);
  return std::vector<double>(row, row + 2 * static_cast<std::size_t>(wavelet_type));
}

// reconstruction_low[k]  = c[k] * sqrt 2
// reconstruction_high[k] = (-1)^k * reconstruction_low[L-1-k]
// decomposition_high     = reconstruction_high reversed
// decomposition_low      = reconstruction_low reversed
// An empty sequence gives four empty filters.
inline filter_bank make_filter_bank(const std::vector<double>& coefficients) {
  constexpr double sqrt2 = 1.4142135623730951;
  const std::size_t length = coefficients.size();
  filter_bank bank;
  bank.reconstruction_low.resize(length);
  bank.reconstruction_high.resize(length);
  for (std::size_t k = 0; k < length; ++k) {
    bank.reconstruction_low[k] = coefficients[k] * sqrt2;
  }
  for (std::size_t k = 0; k < length; ++k) {
    const double tap = bank.reconstruction_low[length - 1 - k];
    bank.reconstruction_high[k] = (k % 2 == 0) ? tap : -tap;
  }
  bank.decomposition_high.assign(bank.reconstruction_high.rbegin(), bank.reconstruction_high.rend());
  bank.decomposition_low.assign(bank.reconstruction_low.rbegin(), bank.reconstruction_low.rend());
  return bank;
}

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
inline synthesis_layout make_synthesis_layout(std::size_t coefficient_count,
                                              std::size_t filter_length, int size,
                                              const char* caller = "upsample_convolve",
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
  std::int64_t r = p % (2 * v);
  if (r < 0) {
    r += 2 * v;
  }
  return r < v ? r : 2 * v - 1 - r;
}

// F > 0 fixes the number of taps at compile time so that the inner loop is
// unrolled; F == 0 takes it from `taps`. Both sums run in increasing t.
template <int F>
inline void analysis_pair(const double* window, const double* low, const double* high, int taps,
                          double* approximation, double* detail) {
  const int count = F > 0 ? F : taps;
  double a = 0.0;
  double d = 0.0;
  for (int t = 0; t < count; ++t) {
    a += low[t] * window[t];
    d += high[t] * window[t];
  }
  *approximation = a;
  *detail = d;
}

// Output i is convolution sample 2i + 1 of the extended signal e with each
// filter: the sum over t of f[F-1-t] * e[2i+1+t], where e[F-1+j] = x[j]. `low`
// and `high` hold the decomposition filters reversed.
template <int F>
void analysis(const double* x, std::int64_t v, const double* low, const double* high, int taps,
              double* approximation, double* detail, std::int64_t n) {
  const std::int64_t f = F > 0 ? F : taps;
  // Output i reads x[2i + 2 - F ... 2i + 1]; these windows lie inside x.
  const std::int64_t inner_begin = std::min<std::int64_t>((f - 1) / 2, n);
  const std::int64_t inner_end =
      std::clamp<std::int64_t>(v >= 2 ? (v - 2) / 2 + 1 : 0, inner_begin, n);
  std::array<double, 2 * daubechies_max_type> window{};
  auto edge = [&](std::int64_t i) {
    const std::int64_t first = 2 * i + 2 - f;
    for (std::int64_t t = 0; t < f; ++t) {
      window[static_cast<std::size_t>(t)] = x[symmetric_index(first + t, v)];
    }
    analysis_pair<F>(window.data(), low, high, taps, approximation + i, detail + i);
  };
  for (std::int64_t i = 0; i < inner_begin; ++i) {
    edge(i);
  }
  for (std::int64_t i = inner_begin; i < inner_end; ++i) {
    analysis_pair<F>(x + (2 * i + 2 - f), low, high, taps, approximation + i, detail + i);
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
inline double synthesis_sample(const double* c, std::int64_t m, const double* f, std::int64_t taps,
                               std::int64_t j) {
  const std::int64_t r_begin = std::max<std::int64_t>(0, ceil_half(j - taps + 1));
  const std::int64_t r_end = std::min(m - 1, floor_half(j));
  double sum = 0.0;
  for (std::int64_t r = r_begin; r <= r_end; ++r) {
    sum += c[r] * f[j - 2 * r];
  }
  return sum;
}

// The same with every term of the literal sum, zeros of the upsampling
// included: needed when a tap is infinite or NaN, where 0 * tap is NaN.
inline double synthesis_sample_literal(const double* c, std::int64_t m, const double* f,
                                       std::int64_t taps, std::int64_t j) {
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

template <int H>
inline double phase_sum(const double* c, const double* phase, int half) {
  const int count = H > 0 ? H : half;
  double sum = 0.0;
  for (int q = 0; q < count; ++q) {
    sum += c[q] * phase[q];
  }
  return sum;
}

// One synthesis branch or two with the same layout, written to out[0 ... size).
// With two branches out[i] = A[i] + D[i]: each sum is complete before they are
// added, as when the branches are computed one after the other.
struct synthesis_input {
  const double* coefficients;
  std::int64_t count;
  const double* filter;
};

template <int H>
void synthesis(const synthesis_input* branches, int branch_count, int half,
               const synthesis_layout& layout, double* out, std::int64_t size) {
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
    out[i] = value;
  };
  const std::int64_t inner_begin = std::clamp<std::int64_t>(taps - 2 - layout.start, 0, size);
  const std::int64_t inner_end = std::clamp<std::int64_t>(2 * m - layout.start, inner_begin, size);
  for (std::int64_t i = 0; i < inner_begin; ++i) {
    slow(i);
  }
  const int phase_len = static_cast<int>(h);
  for (std::int64_t i = inner_begin; i < inner_end; ++i) {
    const std::int64_t j = layout.start + i;
    const std::int64_t base = j / 2 - h + 1;
    const bool odd = (j % 2) != 0;
    const polyphase& pa = phases[0];
    double value = phase_sum<H>(branches[0].coefficients + base, odd ? pa.odd.data() : pa.even.data(),
                                phase_len);
    if (branch_count == 2) {
      const polyphase& pd = phases[1];
      value = value + phase_sum<H>(branches[1].coefficients + base,
                                   odd ? pd.odd.data() : pd.even.data(), phase_len);
    }
    out[i] = value;
  }
  for (std::int64_t i = inner_end; i < size; ++i) {
    slow(i);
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
                          const synthesis_layout& layout, double* out, std::int64_t size,
                          bool first) {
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

// The valid part of the convolution of p and q. With s the shorter sequence
// (q when both have the same length), l the longer and L = len(s), the result
// has |len(p) - len(q)| + 1 samples and sample k is the sum over t = 0 ... L-1
// of s[L-1-t] * l[k+t], accumulated from 0.0 in increasing t. An empty s gives
// zeros.
inline std::vector<double> convolve_valid(const std::vector<double>& p,
                                          const std::vector<double>& q) {
  const bool p_shorter = p.size() < q.size();
  const std::vector<double>& s = p_shorter ? p : q;
  const std::vector<double>& l = p_shorter ? q : p;
  const std::int64_t short_len = detail::checked_input_length(s.size(), "convolve_valid");
  const std::int64_t long_len = detail::checked_input_length(l.size(), "convolve_valid");
  const std::int64_t n = long_len - short_len + 1;
  if (n > detail::max_length) {
    detail::throw_vector_length();
  }
  std::vector<double> result(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (std::int64_t t = 0; t < short_len; ++t) {
      sum += s[static_cast<std::size_t>(short_len - 1 - t)] * l[static_cast<std::size_t>(k + t)];
    }
    result[static_cast<std::size_t>(k)] = sum;
  }
  return result;
}

// Upsamples c by 2 (u[2k] = c[k], u[2k+1] = 0, 2m - 1 samples), convolves u
// fully with f (2m + F - 2 samples y) and returns y[s ... s + size - 1] with
// s = floor((2m + F - 2 - size) / 2).
// Throws std::length_error("vector") for an empty c or a negative size, and
// std::invalid_argument for a size above 2m + F - 2.
inline std::vector<double> upsample_convolve(const std::vector<double>& coefficients,
                                             const std::vector<double>& filter, int size) {
  const detail::synthesis_layout layout =
      detail::make_synthesis_layout(coefficients.size(), filter.size(), size);
  std::vector<double> result(static_cast<std::size_t>(size));
  detail::synthesis_any(coefficients.data(), static_cast<std::int64_t>(coefficients.size()), filter,
                        layout, result.data(), size, true);
  return result;
}

// Approximation and detail coefficients of x, floor((v + 2N - 1) / 2) samples
// each: the odd-position samples of the valid convolution of the extended
// signal with decomposition_low and decomposition_high.
// Throws std::invalid_argument for an empty signal or a wavelet_type outside
// 1 ... 10.
inline std::tuple<std::vector<double>, std::vector<double>> dwt(const double* x, std::size_t length,
                                                                int wavelet_type) {
  if (wavelet_type < 1 || wavelet_type > detail::daubechies_max_type) {
    throw std::invalid_argument("dwt: wavelet_type must be in 1 to 10, got " +
                                std::to_string(wavelet_type));
  }
  if (length == 0) {
    throw std::invalid_argument("dwt: the signal is empty");
  }
  const filter_bank bank = make_filter_bank(daubechies_coefficients(wavelet_type));
  const std::size_t taps = bank.decomposition_low.size();
  const std::int64_t n = detail::dwt_output_length(length, taps);

  std::array<double, 2 * detail::daubechies_max_type> low{};
  std::array<double, 2 * detail::daubechies_max_type> high{};
  std::reverse_copy(bank.decomposition_low.begin(), bank.decomposition_low.end(), low.begin());
  std::reverse_copy(bank.decomposition_high.begin(), bank.decomposition_high.end(), high.begin());

  std::vector<double> approximation(static_cast<std::size_t>(n));
  std::vector<double> detail_coefficients(static_cast<std::size_t>(n));
  const auto v = static_cast<std::int64_t>(length);
  detail::with_fixed_length(wavelet_type, [&](auto half) {
    constexpr int F = 2 * decltype(half)::value;
    detail::analysis<F>(x, v, low.data(), high.data(), static_cast<int>(taps),
                        approximation.data(), detail_coefficients.data(), n);
  });
  return {std::move(approximation), std::move(detail_coefficients)};
}

inline std::tuple<std::vector<double>, std::vector<double>> dwt(const std::vector<double>& x,
                                                                int wavelet_type) {
  return dwt(x.data(), x.size(), wavelet_type);
}

// Rebuilds `size` samples: upsample_convolve(a, reconstruction_low, size) +
// upsample_convolve(d, reconstruction_high, size), sample by sample. For the
// output of dwt of a signal of v samples and size v this returns the signal.
// An unsupported wavelet_type has empty filters and gives zeros.
// Throws std::length_error("vector") for an empty a or d or a negative size,
// and std::invalid_argument for a size above either branch's full convolution
// (2m + F - 2 samples); a is checked first.
inline std::vector<double> idwt(const double* a, std::size_t a_length, const double* d,
                                std::size_t d_length, int wavelet_type, int size) {
  const filter_bank bank = make_filter_bank(daubechies_coefficients(wavelet_type));
  const std::size_t taps = bank.reconstruction_low.size();
  const detail::synthesis_layout layout_a =
      detail::make_synthesis_layout(a_length, taps, size, "idwt", "the approximation coefficients");
  const detail::synthesis_layout layout_d =
      detail::make_synthesis_layout(d_length, taps, size, "idwt", "the detail coefficients");
  std::vector<double> result(static_cast<std::size_t>(size));
  if (taps == 0) {
    return result;  // every sum of an empty filter is empty
  }
  if (a_length == d_length) {
    const detail::synthesis_input branches[2] = {
        {a, static_cast<std::int64_t>(a_length), bank.reconstruction_low.data()},
        {d, static_cast<std::int64_t>(d_length), bank.reconstruction_high.data()}};
    detail::with_fixed_length(wavelet_type, [&](auto half) {
      detail::synthesis<decltype(half)::value>(branches, 2, wavelet_type, layout_a, result.data(),
                                               size);
    });
  } else {
    detail::synthesis_any(a, static_cast<std::int64_t>(a_length), bank.reconstruction_low, layout_a,
                          result.data(), size, true);
    detail::synthesis_any(d, static_cast<std::int64_t>(d_length), bank.reconstruction_high,
                          layout_d, result.data(), size, false);
  }
  return result;
}

inline std::vector<double> idwt(const std::vector<double>& a, const std::vector<double>& d, int wavelet_type,
                                int size) {
  return idwt(a.data(), a.size(), d.data(), d.size(), wavelet_type, size);
}

// Number of decomposition levels a signal of `size` samples usefully takes:
// log2(size / (F - 1)) truncated toward zero, and 0 where that logarithm is
// negative, -infinity or NaN (sizes below F - 1). An unsupported type gives 0
// for every size: its F - 1 = -1 would turn a negative size into a level.
inline int wmaxlev(int size, int wavelet_type) {
  const auto taps = static_cast<int>(make_filter_bank(daubechies_coefficients(wavelet_type))
                                         .decomposition_low.size());
  if (taps == 0) {
    return 0;
  }
  const double level = std::log2(static_cast<double>(size) / static_cast<double>(taps - 1));
  if (!(level >= 0.0)) {
    return 0;
  }
  return static_cast<int>(level);
}

}  // namespace dravik
