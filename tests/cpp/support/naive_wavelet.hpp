#pragma once
// Direct, unoptimised single-level DWT and inverse DWT, written as the literal
// algorithm: build the extended signal, convolve it fully (valid part), keep
// the odd samples; upsample with zeros, convolve fully, crop the centre. The
// filters come from dravik::daubechies_filter_bank (by default the stored
// table, as dravik::make_filter_bank builds it), which is tested on its own.
// Lengths are trusted: callers pass valid sizes.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include <dravik/wavelet.hpp>

namespace naive_wavelet {

// Half-sample symmetric extension by F - 1 samples on each side; a signal
// shorter than that is mirrored repeatedly (period 2v).
inline std::vector<double> extend(const std::vector<double>& x, std::size_t taps) {
  const auto v = static_cast<std::int64_t>(x.size());
  const auto pad = static_cast<std::int64_t>(taps) - 1;
  std::vector<double> e;
  for (std::int64_t i = -pad; i < v + pad; ++i) {
    std::int64_t r = ((i % (2 * v)) + 2 * v) % (2 * v);
    if (r >= v) {
      r = 2 * v - 1 - r;
    }
    e.push_back(x[static_cast<std::size_t>(r)]);
  }
  return e;
}

// Every sample of the valid convolution, the filter being the shorter one.
inline std::vector<double> valid_convolution(const std::vector<double>& signal,
                                             const std::vector<double>& filter) {
  const std::size_t taps = filter.size();
  std::vector<double> out;
  for (std::size_t k = 0; k + taps <= signal.size(); ++k) {
    double sum = 0.0;
    for (std::size_t t = 0; t < taps; ++t) {
      sum += filter[taps - 1 - t] * signal[k + t];
    }
    out.push_back(sum);
  }
  return out;
}

inline std::tuple<std::vector<double>, std::vector<double>> dwt(
    const std::vector<double>& x, int wavelet_type,
    dravik::coefficient_precision precision = dravik::coefficient_precision::table) {
  const dravik::filter_bank bank = dravik::daubechies_filter_bank(wavelet_type, precision);
  const std::vector<double> e = extend(x, bank.decomposition_low.size());
  const std::vector<double> low = valid_convolution(e, bank.decomposition_low);
  const std::vector<double> high = valid_convolution(e, bank.decomposition_high);
  std::vector<double> a;
  std::vector<double> d;
  for (std::size_t k = 1; k < low.size(); k += 2) {
    a.push_back(low[k]);
    d.push_back(high[k]);
  }
  return {a, d};
}

// Upsampled by 2 (no zero after the last coefficient), fully convolved with
// every term of the sum, zeros included, and cropped; samples outside the full
// convolution are 0.
inline std::vector<double> upsample_convolve(const std::vector<double>& c, const std::vector<double>& f,
                                             int size) {
  std::vector<double> u(2 * c.size() - 1, 0.0);
  for (std::size_t k = 0; k < c.size(); ++k) {
    u[2 * k] = c[k];
  }
  const auto ul = static_cast<std::int64_t>(u.size());
  const auto fl = static_cast<std::int64_t>(f.size());
  std::vector<double> y(static_cast<std::size_t>(ul + fl - 1));
  for (std::int64_t j = 0; j < ul + fl - 1; ++j) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < ul; ++k) {
      if (j - k >= 0 && j - k < fl) {
        sum += u[static_cast<std::size_t>(k)] * f[static_cast<std::size_t>(j - k)];
      }
    }
    y[static_cast<std::size_t>(j)] = sum;
  }
  const std::int64_t excess = static_cast<std::int64_t>(y.size()) - size;
  const std::int64_t start = excess >= 0 ? excess / 2 : -((1 - excess) / 2);
  std::vector<double> out(static_cast<std::size_t>(size), 0.0);
  for (std::int64_t i = 0; i < size; ++i) {
    const std::int64_t j = start + i;
    if (j >= 0 && j < static_cast<std::int64_t>(y.size())) {
      out[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(j)];
    }
  }
  return out;
}

inline std::vector<double> idwt(
    const std::vector<double>& a, const std::vector<double>& d, int wavelet_type, int size,
    dravik::coefficient_precision precision = dravik::coefficient_precision::table) {
  const dravik::filter_bank bank = dravik::daubechies_filter_bank(wavelet_type, precision);
  const std::vector<double> low = upsample_convolve(a, bank.reconstruction_low, size);
  const std::vector<double> high = upsample_convolve(d, bank.reconstruction_high, size);
  std::vector<double> out(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = low[i] + high[i];
  }
  return out;
}

}  // namespace naive_wavelet
