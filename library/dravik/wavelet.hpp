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
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detail/daubechies_table.hpp"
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
inline std::tuple<std::vector<double>, std::vector<double>> dwt(const double* x, std::size_t length,
                                                                int wavelet_type) {
  if (wavelet_type < 1 || wavelet_type > detail::daubechies_max_type) {
    throw std::invalid_argument("dwt: wavelet_type must be in 1 to 10, got " + std::to_string(wavelet_type));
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
                                int wavelet_type, int size) {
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

}  // namespace dravik
