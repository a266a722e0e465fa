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
//   wavedec(x, N, level)         [cA_level, cD_level, ..., cD_1], repeated dwt
//   waverec(coeffs, N)           the signal rebuilt from wavedec's coefficients
//   dwt_along_axis, idwt_along_axis
//                                the transforms of every 1-D slice along one
//                                axis of a strided n-d array of float or double
//
// Two sets of filters: coefficient_precision::table builds them from the
// stored 14-digit coefficients of daubechies_coefficients (the default of the
// vector functions, whose results the Python lists keep); ::full takes the
// scaling filters to the full precision of a double, the values PyWavelets
// uses (the default of the n-d functions, which the numpy arrays use).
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
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detail/daubechies_table.hpp"
#include "detail/wavelet_axis.hpp"
#include "detail/wavelet_impl.hpp"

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

namespace detail {
// The other three filters from reconstruction_low, which the bank holds:
// reconstruction_high[k] = (-1)^k * reconstruction_low[L-1-k], and the
// decomposition filters as the reconstruction ones reversed.
inline filter_bank complete_filter_bank(filter_bank bank) {
  const std::size_t length = bank.reconstruction_low.size();
  bank.reconstruction_high.resize(length);
  for (std::size_t k = 0; k < length; ++k) {
    const double tap = bank.reconstruction_low[length - 1 - k];
    bank.reconstruction_high[k] = (k % 2 == 0) ? tap : -tap;
  }
  bank.decomposition_high.assign(bank.reconstruction_high.rbegin(), bank.reconstruction_high.rend());
  bank.decomposition_low.assign(bank.reconstruction_low.rbegin(), bank.reconstruction_low.rend());
  return bank;
}
}  // namespace detail

// reconstruction_low[k]  = c[k] * sqrt 2
// reconstruction_high[k] = (-1)^k * reconstruction_low[L-1-k]
// decomposition_high     = reconstruction_high reversed
// decomposition_low      = reconstruction_low reversed
// An empty sequence gives four empty filters.
inline filter_bank make_filter_bank(const std::vector<double>& coefficients) {
  constexpr double sqrt2 = 1.4142135623730951;
  filter_bank bank;
  bank.reconstruction_low.resize(coefficients.size());
  for (std::size_t k = 0; k < coefficients.size(); ++k) {
    bank.reconstruction_low[k] = coefficients[k] * sqrt2;
  }
  return detail::complete_filter_bank(std::move(bank));
}

enum class coefficient_precision {
  table,  // the stored coefficients of daubechies_coefficients, times sqrt 2
  full,   // the scaling filters to the full precision of a double
};

// The filter bank of wavelet_type N in 1 ... 10 at the given precision: with
// `table` make_filter_bank(daubechies_coefficients(N)); with `full` the same
// rule applied to reconstruction_low = the full-precision scaling filter.
// Other types give four empty filters.
inline filter_bank daubechies_filter_bank(int wavelet_type, coefficient_precision precision) {
  if (precision == coefficient_precision::table || wavelet_type < 1 ||
      wavelet_type > detail::daubechies_max_type) {
    return make_filter_bank(daubechies_coefficients(wavelet_type));
  }
  const double* row = detail::daubechies_full_table + detail::daubechies_row_offset(wavelet_type);
  filter_bank bank;
  bank.reconstruction_low.assign(row, row + 2 * static_cast<std::size_t>(wavelet_type));
  return detail::complete_filter_bank(std::move(bank));
}

// The valid part of the convolution of p and q. With s the shorter sequence
// (q when both have the same length), l the longer and L = len(s), the result
// has |len(p) - len(q)| + 1 samples and sample k is the sum over t = 0 ... L-1
// of s[L-1-t] * l[k+t], accumulated from 0.0 in increasing t. An empty s gives
// zeros.
inline std::vector<double> convolve_valid(const std::vector<double>& p, const std::vector<double>& q) {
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
  detail::synthesis_any(coefficients.data(), static_cast<std::int64_t>(coefficients.size()), filter, layout,
                        result.data(), size, true);
  return result;
}

// Approximation and detail coefficients of x, floor((v + 2N - 1) / 2) samples
// each: the odd-position samples of the valid convolution of the extended
// signal with decomposition_low and decomposition_high.
// Throws std::invalid_argument for an empty signal or a wavelet_type outside
// 1 ... 10.
inline std::tuple<std::vector<double>, std::vector<double>> dwt(
    const double* x, std::size_t length, int wavelet_type,
    coefficient_precision precision = coefficient_precision::table) {
  detail::check_wavelet_type(wavelet_type, "dwt");
  if (length == 0) {
    throw std::invalid_argument("dwt: the signal is empty");
  }
  const filter_bank bank = daubechies_filter_bank(wavelet_type, precision);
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
    detail::analysis<F>(x, v, low.data(), high.data(), static_cast<int>(taps), approximation.data(),
                        detail_coefficients.data(), n);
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
inline std::vector<double> idwt(const double* a, std::size_t a_length, const double* d, std::size_t d_length,
                                int wavelet_type, int size,
                                coefficient_precision precision = coefficient_precision::table) {
  const filter_bank bank = daubechies_filter_bank(wavelet_type, precision);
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
      detail::synthesis<decltype(half)::value>(branches, 2, wavelet_type, layout_a, result.data(), size);
    });
  } else {
    detail::synthesis_any(a, static_cast<std::int64_t>(a_length), bank.reconstruction_low, layout_a,
                          result.data(), size, true);
    detail::synthesis_any(d, static_cast<std::int64_t>(d_length), bank.reconstruction_high, layout_d,
                          result.data(), size, false);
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
  const auto taps =
      static_cast<int>(make_filter_bank(daubechies_coefficients(wavelet_type)).decomposition_low.size());
  if (taps == 0) {
    return 0;
  }
  const double level = std::log2(static_cast<double>(size) / static_cast<double>(taps - 1));
  if (!(level >= 0.0)) {
    return 0;
  }
  return static_cast<int>(level);
}

// --- multi-level transforms ----------------------------------------------------

// The level of wavedec when none is given: wmaxlev of the signal length.
// Lengths beyond a signed 32-bit int are taken as its largest value.
inline int default_level(std::size_t length, int wavelet_type) {
  const std::size_t capped = std::min<std::size_t>(length, static_cast<std::size_t>(detail::max_length));
  return wmaxlev(static_cast<int>(capped), wavelet_type);
}

// Checks wavedec's arguments: wavelet_type in 1 ... 10, a signal of at least
// one sample and a level of 0 or more (std::invalid_argument otherwise).
inline void check_wavedec(std::size_t length, int wavelet_type, int level, const char* caller = "wavedec") {
  detail::check_wavelet_type(wavelet_type, caller);
  if (length == 0) {
    throw std::invalid_argument(std::string(caller) + ": the signal is empty");
  }
  if (level < 0) {
    throw std::invalid_argument(std::string(caller) + ": level must be 0 or more, got " +
                                std::to_string(level));
  }
}

// Multi-level decomposition: `level` times dwt, each of the approximation
// of the one before. Returns [cA_level, cD_level, ..., cD_1]; level 0 gives
// [x]. The lengths and values are those of pywt.wavedec in symmetric mode
// (with `full` precision, to rounding; with `table`, to the precision of the
// stored coefficients). A level above default_level is allowed: the
// coefficients then only grow towards F - 1 samples.
inline std::vector<std::vector<double>> wavedec(
    const double* x, std::size_t length, int wavelet_type, int level,
    coefficient_precision precision = coefficient_precision::table) {
  check_wavedec(length, wavelet_type, level);
  std::vector<std::vector<double>> coefficients(static_cast<std::size_t>(level) + 1);
  std::vector<double> approximation(x, x + length);
  for (int k = 0; k < level; ++k) {
    auto [a, d] = dwt(approximation.data(), approximation.size(), wavelet_type, precision);
    coefficients[static_cast<std::size_t>(level - k)] = std::move(d);
    approximation = std::move(a);
  }
  coefficients[0] = std::move(approximation);
  return coefficients;
}

inline std::vector<std::vector<double>> wavedec(
    const std::vector<double>& x, int wavelet_type, int level,
    coefficient_precision precision = coefficient_precision::table) {
  return wavedec(x.data(), x.size(), wavelet_type, level, precision);
}

// The lengths waverec rebuilds, one per detail list, from the lengths of
// [cA_n, cD_n, ..., cD_1]: at each step the approximation must have as many
// samples as the detail, m, or one more (its last sample is then left out, as
// pywt.waverec does), and idwt rebuilds 2m - F + 2 samples, which must be 1 or
// more. Throws std::invalid_argument for a wavelet_type outside 1 ... 10, no
// lists, or lengths that do not pair up.
inline std::vector<int> waverec_sizes(const std::vector<std::size_t>& lengths, int wavelet_type,
                                      const char* caller = "waverec") {
  detail::check_wavelet_type(wavelet_type, caller);
  if (lengths.empty()) {
    throw std::invalid_argument(std::string(caller) + ": no coefficients: pass [cA_n, cD_n, ..., cD_1]");
  }
  const std::int64_t taps = 2 * static_cast<std::int64_t>(wavelet_type);
  std::int64_t approximation = detail::checked_input_length(lengths[0], caller);
  std::vector<int> sizes;
  sizes.reserve(lengths.size() - 1);
  for (std::size_t k = 1; k < lengths.size(); ++k) {
    const std::int64_t m = detail::checked_input_length(lengths[k], caller);
    if (approximation != m && approximation != m + 1) {
      throw std::invalid_argument(std::string(caller) + ": coefficients " + std::to_string(k - 1) + " and " +
                                  std::to_string(k) + " do not pair up: " + std::to_string(approximation) +
                                  " approximation and " + std::to_string(m) +
                                  " detail samples (the approximation must have as many or one more)");
    }
    const std::int64_t size = 2 * m - taps + 2;
    if (size < 1) {
      throw std::invalid_argument(
          std::string(caller) + ": " + std::to_string(m) + " detail samples are too few for wavelet_type " +
          std::to_string(wavelet_type) + " (at least " + std::to_string(taps / 2) + " are needed)");
    }
    if (size > detail::max_length) {
      detail::throw_vector_length();
    }
    sizes.push_back(static_cast<int>(size));
    approximation = size;
  }
  return sizes;
}

// Multi-level reconstruction from [cA_n, cD_n, ..., cD_1]: idwt level by
// level with the sizes of waverec_sizes, the approximation cut to the length
// of the detail where it is one longer. One list gives that list.
inline std::vector<double> waverec(const std::vector<std::vector<double>>& coefficients, int wavelet_type,
                                   coefficient_precision precision = coefficient_precision::table) {
  std::vector<std::size_t> lengths;
  lengths.reserve(coefficients.size());
  for (const auto& c : coefficients) {
    lengths.push_back(c.size());
  }
  const std::vector<int> sizes = waverec_sizes(lengths, wavelet_type);
  std::vector<double> approximation = coefficients[0];
  for (std::size_t k = 1; k < coefficients.size(); ++k) {
    const std::vector<double>& d = coefficients[k];
    approximation =
        idwt(approximation.data(), d.size(), d.data(), d.size(), wavelet_type, sizes[k - 1], precision);
  }
  return approximation;
}

// --- transforms along an axis of n-d arrays ------------------------------------

// A read-only n-d array: element (i_0, ..., i_{n-1}) is at the byte address
// data + sum of i_k * strides[k]. Elements must be aligned for T.
template <class T>
struct strided_view {
  const T* data = nullptr;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;  // in bytes
};

// axis in -ndim ... ndim - 1, counted from the end when negative, as numpy
// does; anything else throws std::invalid_argument.
inline int normalize_axis(std::int64_t axis, std::size_t ndim, const char* caller) {
  const auto n = static_cast<std::int64_t>(ndim);
  if (axis < -n || axis >= n) {
    throw std::invalid_argument(std::string(caller) + ": axis " + std::to_string(axis) +
                                " is out of range for an array of " + std::to_string(n) + " dimension" +
                                (n == 1 ? "" : "s"));
  }
  return static_cast<int>(axis < 0 ? axis + n : axis);
}

// The shape of dwt_along_axis's two outputs for an input of `shape`: the
// axis (already normalised) gets floor((v + F - 1) / 2) samples. Throws
// std::invalid_argument for a wavelet_type outside 1 ... 10 or an empty axis.
inline std::vector<std::int64_t> dwt_output_shape(const std::vector<std::int64_t>& shape, int axis,
                                                  int wavelet_type, const char* caller = "dwt") {
  detail::check_wavelet_type(wavelet_type, caller);
  const std::int64_t v = shape.at(static_cast<std::size_t>(axis));
  if (v == 0) {
    throw std::invalid_argument(std::string(caller) + ": the signal is empty");
  }
  std::vector<std::int64_t> out = shape;
  out[static_cast<std::size_t>(axis)] =
      detail::dwt_output_length(static_cast<std::size_t>(v), 2 * static_cast<std::size_t>(wavelet_type));
  return out;
}

// dwt of every 1-D slice of x along `axis` (normalised). approximation and
// detail are C-contiguous arrays of dwt_output_shape(x.shape, axis, N). Each
// slice gives the values that dwt gives for it, bit for bit, at the same
// precision (float input is read exactly; the sums run in double and are
// rounded once to Out).
template <class In, class Out>
void dwt_along_axis(const strided_view<In>& x, int axis, int wavelet_type, Out* approximation, Out* detail,
                    coefficient_precision precision = coefficient_precision::full) {
  const std::vector<std::int64_t> out_shape = dwt_output_shape(x.shape, axis, wavelet_type);
  const filter_bank bank = daubechies_filter_bank(wavelet_type, precision);
  std::array<double, 2 * detail::daubechies_max_type> low{};
  std::array<double, 2 * detail::daubechies_max_type> high{};
  std::reverse_copy(bank.decomposition_low.begin(), bank.decomposition_low.end(), low.begin());
  std::reverse_copy(bank.decomposition_high.begin(), bank.decomposition_high.end(), high.begin());
  const int ndim = static_cast<int>(x.shape.size());
  const auto ax = static_cast<std::size_t>(axis);
  const std::int64_t v = x.shape[ax];
  const std::int64_t n = out_shape[ax];
  const std::vector<std::int64_t> out_strides = detail::contiguous_strides(out_shape);
  const char* base = reinterpret_cast<const char*>(x.data);
  const auto item = static_cast<std::int64_t>(sizeof(In));
  const int taps = 2 * wavelet_type;

  detail::with_fixed_length(wavelet_type, [&](auto half) {
    constexpr int F = 2 * decltype(half)::value;
    if constexpr (F > 0) {
      const std::int64_t row_stride = x.strides[ax];
      if (axis == ndim - 1 && row_stride == item) {
        // Contiguous slices along the last axis.
        const std::array<const std::int64_t*, 2> strides{x.strides.data(), out_strides.data()};
        detail::for_each_index(x.shape, strides, std::uint64_t{1} << ax, [&](const auto& offset) {
          detail::analysis<F>(reinterpret_cast<const In*>(base + offset[0]), v, low.data(), high.data(), taps,
                              approximation + offset[1], detail + offset[1], n);
        });
      } else if (ndim == 1) {
        const std::vector<In> copy = detail::gather<In>(base, row_stride, v);
        detail::analysis<F>(copy.data(), v, low.data(), high.data(), taps, approximation, detail, n);
      } else {
        const auto lane = static_cast<std::size_t>(detail::lane_axis(ndim, axis));
        const std::array<const std::int64_t*, 2> strides{x.strides.data(), out_strides.data()};
        const std::uint64_t skip = (std::uint64_t{1} << ax) | (std::uint64_t{1} << lane);
        detail::for_each_index(x.shape, strides, skip, [&](const auto& offset) {
          detail::analysis_rows<F, In, Out>(base + offset[0], row_stride, x.strides[lane], v, x.shape[lane],
                                            low.data(), high.data(), approximation + offset[1],
                                            detail + offset[1], out_strides[ax], out_strides[lane], n);
        });
      }
    }
  });
}

// The shape of idwt_along_axis's output: that of a and d with `size` samples
// along the axis (normalised). Throws std::invalid_argument for a wavelet_type
// outside 1 ... 10, for a and d of different numbers of dimensions or of
// different lengths on any other axis, and for a size beyond either branch's
// full convolution; std::length_error("vector") for no coefficients or a
// negative size, as idwt does.
inline std::vector<std::int64_t> idwt_output_shape(const std::vector<std::int64_t>& a_shape,
                                                   const std::vector<std::int64_t>& d_shape, int axis,
                                                   int wavelet_type, int size, const char* caller = "idwt") {
  detail::check_wavelet_type(wavelet_type, caller);
  bool pair = a_shape.size() == d_shape.size();
  for (std::size_t k = 0; pair && k < a_shape.size(); ++k) {
    pair = static_cast<int>(k) == axis || a_shape[k] == d_shape[k];
  }
  if (!pair) {
    auto text = [](const std::vector<std::int64_t>& shape) {
      std::string out = "(";
      for (std::size_t k = 0; k < shape.size(); ++k) {
        out += (k ? ", " : "") + std::to_string(shape[k]);
      }
      return out + (shape.size() == 1 ? ",)" : ")");
    };
    throw std::invalid_argument(
        std::string(caller) + ": the approximation of shape " + text(a_shape) + " and the detail of shape " +
        text(d_shape) + " do not pair up: they must agree on every axis but axis " + std::to_string(axis));
  }
  const auto ax = static_cast<std::size_t>(axis);
  const std::size_t taps = 2 * static_cast<std::size_t>(wavelet_type);
  detail::make_synthesis_layout(static_cast<std::size_t>(a_shape[ax]), taps, size, caller,
                                "the approximation coefficients");
  detail::make_synthesis_layout(static_cast<std::size_t>(d_shape[ax]), taps, size, caller,
                                "the detail coefficients");
  std::vector<std::int64_t> out = a_shape;
  out[ax] = size;
  return out;
}

// idwt of every pair of 1-D slices of a and d along `axis` (normalised),
// written to `out`, a C-contiguous array of idwt_output_shape(...). Each
// slice gives the values that idwt gives for it, bit for bit, at the same
// precision.
template <class In, class Out>
void idwt_along_axis(const strided_view<In>& a, const strided_view<In>& d, int axis, int wavelet_type,
                     int size, Out* out, coefficient_precision precision = coefficient_precision::full) {
  const std::vector<std::int64_t> out_shape = idwt_output_shape(a.shape, d.shape, axis, wavelet_type, size);
  const filter_bank bank = daubechies_filter_bank(wavelet_type, precision);
  const auto taps = static_cast<std::int64_t>(bank.reconstruction_low.size());
  const int ndim = static_cast<int>(a.shape.size());
  const auto ax = static_cast<std::size_t>(axis);
  const std::int64_t ma = a.shape[ax];
  const std::int64_t md = d.shape[ax];
  const detail::synthesis_layout layout_a =
      detail::make_synthesis_layout(static_cast<std::size_t>(ma), static_cast<std::size_t>(taps), size);
  const detail::synthesis_layout layout_d =
      detail::make_synthesis_layout(static_cast<std::size_t>(md), static_cast<std::size_t>(taps), size);
  const std::vector<std::int64_t> out_strides = detail::contiguous_strides(out_shape);
  const char* a_base = reinterpret_cast<const char*>(a.data);
  const char* d_base = reinterpret_cast<const char*>(d.data);
  const auto item = static_cast<std::int64_t>(sizeof(In));
  const std::array<const std::int64_t*, 3> strides{a.strides.data(), d.strides.data(), out_strides.data()};

  if (axis == ndim - 1 && ma == md && a.strides[ax] == item && d.strides[ax] == item) {
    detail::with_fixed_length(wavelet_type, [&](auto half) {
      constexpr int H = decltype(half)::value;
      detail::for_each_index(out_shape, strides, std::uint64_t{1} << ax, [&](const auto& offset) {
        const detail::basic_synthesis_input<In> branches[2] = {
            {reinterpret_cast<const In*>(a_base + offset[0]), ma, bank.reconstruction_low.data()},
            {reinterpret_cast<const In*>(d_base + offset[1]), md, bank.reconstruction_high.data()}};
        detail::synthesis<H, In, Out>(branches, 2, wavelet_type, layout_a, out + offset[2], size);
      });
    });
    return;
  }
  if (ndim == 1 && ma == md) {
    const std::vector<In> a_copy = detail::gather<In>(a_base, a.strides[0], ma);
    const std::vector<In> d_copy = detail::gather<In>(d_base, d.strides[0], md);
    const detail::basic_synthesis_input<In> branches[2] = {
        {a_copy.data(), ma, bank.reconstruction_low.data()},
        {d_copy.data(), md, bank.reconstruction_high.data()}};
    detail::with_fixed_length(wavelet_type, [&](auto half) {
      detail::synthesis<decltype(half)::value, In, Out>(branches, 2, wavelet_type, layout_a, out, size);
    });
    return;
  }
  // Slices side by side along a second axis; a 1-D array is one slice.
  const bool one = ndim == 1;
  const std::size_t lane = one ? ax : static_cast<std::size_t>(detail::lane_axis(ndim, axis));
  const std::uint64_t skip = (std::uint64_t{1} << ax) | (std::uint64_t{1} << lane);
  detail::for_each_index(out_shape, strides, skip, [&](const auto& offset) {
    const detail::synthesis_rows_branch_input branch_a{a_base + offset[0],
                                                       a.strides[ax],
                                                       one ? item : a.strides[lane],
                                                       ma,
                                                       bank.reconstruction_low.data(),
                                                       layout_a};
    const detail::synthesis_rows_branch_input branch_d{d_base + offset[1],
                                                       d.strides[ax],
                                                       one ? item : d.strides[lane],
                                                       md,
                                                       bank.reconstruction_high.data(),
                                                       layout_d};
    detail::synthesis_rows<In, Out>(branch_a, branch_d, taps, one ? 1 : out_shape[lane], out + offset[2],
                                    out_strides[ax], one ? 1 : out_strides[lane], size);
  });
}

}  // namespace dravik
