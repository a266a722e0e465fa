#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <dravik/wavelet.hpp>

#include "support/naive_wavelet.hpp"

namespace {

using std::vector;

constexpr double sqrt2 = 1.4142135623730951;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::size_t two_pow_31 = std::size_t{1} << 31;

std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bit patterns, so that -0.0 != 0.0 and NaNs are compared too.
::testing::AssertionResult same_bits(const vector<double>& actual, const vector<double>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (bits(actual[i]) != bits(expected[i])) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << actual[i] << " vs " << expected[i]
                                           << " (of " << actual.size() << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const vector<double>& actual, const vector<double>& expected,
                                double tolerance) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!(std::abs(actual[i] - expected[i]) <= tolerance)) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Magnitudes over many binades and both signs, so that a changed order of
// accumulation shows in the last bits.
vector<double> wide_signal(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  vector<double> x(n);
  for (double& value : x) {
    value = std::ldexp(mantissa(rng), exponent(rng));
  }
  return x;
}

vector<double> uniform_signal(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> dist(-100.0, 100.0);
  vector<double> x(n);
  for (double& value : x) {
    value = dist(rng);
  }
  return x;
}

template <class F>
void expect_length_error_vector(F&& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
}

vector<std::size_t> signal_lengths() {
  vector<std::size_t> lengths;
  for (std::size_t v = 1; v <= 70; ++v) {
    lengths.push_back(v);
  }
  for (std::size_t v : {127, 128, 1000, 1001}) {
    lengths.push_back(v);
  }
  return lengths;
}

// --- coefficient table and filter bank ----------------------------------------

TEST(DaubechiesCoefficients, UnsupportedTypesGiveEmptySequencesAndFilters) {
  for (int type : {0, 11, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(dravik::daubechies_coefficients(type).empty());
    const dravik::filter_bank bank = dravik::make_filter_bank(dravik::daubechies_coefficients(type));
    EXPECT_TRUE(bank.decomposition_low.empty());
    EXPECT_TRUE(bank.decomposition_high.empty());
    EXPECT_TRUE(bank.reconstruction_low.empty());
    EXPECT_TRUE(bank.reconstruction_high.empty());
  }
}

// A wrong digit in the table breaks the orthonormality of the scaled filter
// h = c * sqrt 2: sum h[k] h[k + 2s] is 1 for s = 0 and 0 otherwise. The
// stored rows are accurate to about 2e-11 (N = 9), which sets the tolerance.
TEST(DaubechiesCoefficients, RowsAreOrthonormalScalingFilters) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const vector<double> c = dravik::daubechies_coefficients(n);
    ASSERT_EQ(c.size(), static_cast<std::size_t>(2 * n));
    double sum = 0.0;
    for (double value : c) {
      sum += value;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (std::size_t shift = 0; shift < c.size(); shift += 2) {
      double inner = 0.0;
      for (std::size_t k = 0; k + shift < c.size(); ++k) {
        inner += (c[k] * sqrt2) * (c[k + shift] * sqrt2);
      }
      EXPECT_NEAR(inner, shift == 0 ? 1.0 : 0.0, 1e-10) << "shift " << shift;
    }
  }
  EXPECT_EQ(dravik::daubechies_coefficients(1), (vector<double>{0.5, 0.5}));
}

// Outputs are defined by the stored literals, not by the exact filters, so a
// "more accurate" digit is a fault too: the ends of every row and the
// full-precision row are pinned bit for bit.
TEST(DaubechiesCoefficients, RowsHoldTheListedDigits) {
  const double ends[10][2] = {
      {0.5, 0.5},
      {0.34150635094622, -0.09150635094587},
      {0.2352336038927, 0.02490874986589},
      {0.16290171402562, -0.00749349466513},
      {0.11320949129173, 0.0023587139692},
      {0.07887121600145072, -0.0007617669028012533},
      {0.05504971537285, 0.00025011342658},
      {0.03847781105406, -0.0000830686306},
      {0.02692517479416, 0.00002782275679},
      {0.0188585787964, -0.00000937920789},
  };
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const vector<double> c = dravik::daubechies_coefficients(n);
    EXPECT_EQ(bits(c.front()), bits(ends[n - 1][0]));
    EXPECT_EQ(bits(c.back()), bits(ends[n - 1][1]));
  }
  EXPECT_TRUE(same_bits(
      dravik::daubechies_coefficients(6),
      {0.07887121600145072, 0.3497519070376178, 0.5311318799408691, 0.22291566146501776, -0.15999329944606142,
       -0.09175903203014758, 0.0689440464873723, 0.019461604854164663, -0.022331874165094537,
       0.0003916255761485779, 0.003378031181463938, -0.0007617669028012533}));
  EXPECT_TRUE(same_bits(dravik::daubechies_coefficients(2),
                        {0.34150635094622, 0.59150635094587, 0.15849364905378, -0.09150635094587}));
}

TEST(FilterBank, FollowsTheDerivationRuleTapForTap) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const vector<double> c = dravik::daubechies_coefficients(n);
    const dravik::filter_bank bank = dravik::make_filter_bank(c);
    const std::size_t length = c.size();
    ASSERT_EQ(bank.decomposition_low.size(), length);
    ASSERT_EQ(bank.decomposition_high.size(), length);
    ASSERT_EQ(bank.reconstruction_low.size(), length);
    ASSERT_EQ(bank.reconstruction_high.size(), length);
    double low_sum = 0.0;
    double high_sum = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
      const double rl = c[k] * sqrt2;
      EXPECT_EQ(bits(bank.reconstruction_low[k]), bits(rl));
      const double mirrored = bank.reconstruction_low[length - 1 - k];
      EXPECT_EQ(bits(bank.reconstruction_high[k]), bits(k % 2 == 0 ? mirrored : -mirrored));
      EXPECT_EQ(bits(bank.decomposition_low[k]), bits(bank.reconstruction_low[length - 1 - k]));
      EXPECT_EQ(bits(bank.decomposition_high[k]), bits(bank.reconstruction_high[length - 1 - k]));
      EXPECT_EQ(bits(bank.decomposition_high[k]), bits(k % 2 == 1 ? rl : -rl));
      low_sum += bank.decomposition_low[k];
      high_sum += bank.decomposition_high[k];
    }
    EXPECT_NEAR(low_sum, sqrt2, 1e-10);
    EXPECT_NEAR(high_sum, 0.0, 1e-10);
  }
}

TEST(FilterBank, WorkedCheckForTwoVanishingMoments) {
  const double s3 = std::sqrt(3.0);
  const double denominator = 4.0 * std::sqrt(2.0);
  const double a = (1 + s3) / denominator;
  const double b = (3 + s3) / denominator;
  const double c = (3 - s3) / denominator;
  const double d = (1 - s3) / denominator;
  const dravik::filter_bank bank = dravik::make_filter_bank(dravik::daubechies_coefficients(2));
  EXPECT_TRUE(near(bank.reconstruction_low, {a, b, c, d}, 1e-12));
  EXPECT_TRUE(near(bank.reconstruction_high, {d, -c, b, -a}, 1e-12));
  EXPECT_TRUE(near(bank.decomposition_high, {-a, b, -c, d}, 1e-12));
  EXPECT_TRUE(near(bank.decomposition_low, {d, c, b, a}, 1e-12));
}

TEST(FilterBank, HaarTapsAreExact) {
  const double t = 0.5 * sqrt2;
  EXPECT_DOUBLE_EQ(t, 1.0 / std::sqrt(2.0));
  const dravik::filter_bank bank = dravik::make_filter_bank(dravik::daubechies_coefficients(1));
  EXPECT_EQ(bank.reconstruction_low, (vector<double>{t, t}));
  EXPECT_EQ(bank.decomposition_low, (vector<double>{t, t}));
  EXPECT_EQ(bank.reconstruction_high, (vector<double>{t, -t}));
  EXPECT_EQ(bank.decomposition_high, (vector<double>{-t, t}));
}

// --- convolutions ---------------------------------------------------------------

TEST(ConvolveValid, SlidesTheReversedShorterSequenceOverTheLonger) {
  struct Case {
    vector<double> p, q, expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 10}, {12, 23, 34}},
      {{1, 10}, {1, 2, 3, 4}, {12, 23, 34}},
      {{5}, {3}, {15}},
      {{1, 2, 3}, {}, {0, 0, 0, 0}},
      {{}, {1, 2}, {0, 0, 0}},
      {{}, {}, {0}},
      // Equal lengths: q is the one reversed, and the order of the terms shows
      // in the rounding (1e16 + 1 rounds back to 1e16, 1 + 1 + 1e16 does not).
      {{1e16, 1, 1}, {1, 1, 1}, {1e16}},
      {{1, 1, 1}, {1e16, 1, 1}, {1e16 + 2}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_bits(dravik::convolve_valid(c.p, c.q), c.expected));
  }
}

TEST(UpsampleConvolve, CropsTheCentreOfTheFullConvolution) {
  struct Case {
    vector<double> c, f;
    int size;
    vector<double> expected;
  };
  // u = 1 0 2 and f = 1 10 100 give y = 1 10 102 20 200;
  // u = 1 0 2 0 3 and f = 1 10 give y = 1 10 2 20 3 30.
  const Case cases[] = {
      {{1, 2}, {1, 10, 100}, 5, {1, 10, 102, 20, 200}},
      {{1, 2}, {1, 10, 100}, 4, {1, 10, 102, 20}},
      {{1, 2}, {1, 10, 100}, 3, {10, 102, 20}},
      {{1, 2}, {1, 10, 100}, 1, {102}},
      {{1, 2}, {1, 10, 100}, 0, {}},
      {{1, 2, 3}, {1, 10}, 6, {1, 10, 2, 20, 3, 30}},
      {{1, 2, 3}, {1, 10}, 4, {10, 2, 20, 3}},
      {{1, 2, 3}, {}, 4, {0, 0, 0, 0}},
      {{7}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_TRUE(same_bits(dravik::upsample_convolve(c.c, c.f, c.size), c.expected));
  }
}

TEST(UpsampleConvolve, EqualsTheLiteralSumBitForBit) {
  std::mt19937_64 rng(20240611);
  vector<vector<double>> filters;
  for (std::size_t taps : {1, 2, 3, 4, 7, 8, 20, 21, 30}) {
    filters.push_back(wide_signal(taps, rng));
  }
  // 0 * inf is NaN, so the zeros of the upsampling matter for non-finite taps.
  filters.push_back({inf, 1.0});
  filters.push_back({1.0, std::nan(""), 2.0, 3.0});
  for (const vector<double>& f : filters) {
    for (std::size_t m : {1, 2, 3, 6, 17}) {
      const vector<double> c = wide_signal(m, rng);
      const int full = static_cast<int>(2 * m + f.size() - 2);
      for (int size = 0; size <= full; ++size) {
        SCOPED_TRACE(std::to_string(f.size()) + " taps, m = " + std::to_string(m) +
                     ", size = " + std::to_string(size));
        EXPECT_TRUE(
            same_bits(dravik::upsample_convolve(c, f, size), naive_wavelet::upsample_convolve(c, f, size)));
      }
    }
  }
  const vector<double> y = dravik::upsample_convolve({1.0, 2.0}, {inf, 1.0}, 4);
  EXPECT_TRUE(std::isnan(y[1]));
}

TEST(UpsampleConvolve, EmptyCoefficientsOrNegativeSizeFailAsVectorLength) {
  expect_length_error_vector([] { dravik::upsample_convolve({}, {1.0, 2.0}, 3); });
  expect_length_error_vector([] { dravik::upsample_convolve({1.0}, {1.0, 2.0}, -1); });
}

// The crop window never reaches past the full convolution (2m + F - 2 samples).
TEST(UpsampleConvolve, SizeAboveTheFullConvolutionIsRejected) {
  EXPECT_THROW(dravik::upsample_convolve({1, 2}, {1, 10, 100}, 6), std::invalid_argument);
  EXPECT_THROW(dravik::upsample_convolve({7}, {}, 1), std::invalid_argument);
  EXPECT_THROW(dravik::upsample_convolve({1}, {1, 2}, std::numeric_limits<int>::max()),
               std::invalid_argument);
}

// --- dwt ----------------------------------------------------------------------------

TEST(Dwt, HaarValues) {
  struct Case {
    vector<double> x, approximation, detail;
  };
  const double s = std::sqrt(2.0);
  const Case cases[] = {
      {{1, 2, 3, 4}, {3 / s, 7 / s}, {-1 / s, -1 / s}},
      // The repeated edge sample makes the last pair (5, 5).
      {{1, 2, 3, 4, 5}, {3 / s, 7 / s, 10 / s}, {-1 / s, -1 / s, 0}},
  };
  for (const Case& c : cases) {
    const auto [a, d] = dravik::dwt(c.x, 1);
    EXPECT_TRUE(near(a, c.approximation, 1e-15));
    EXPECT_TRUE(near(d, c.detail, 1e-15));
  }
}

TEST(Dwt, OutputLengths) {
  struct Case {
    std::size_t v;
    int type;
    std::size_t n;
  };
  const Case cases[] = {{10, 2, 6}, {7, 4, 7},   {19, 10, 19},  {1, 1, 1},
                        {2, 1, 1},  {1, 10, 10}, {1000, 4, 503}};
  for (const Case& c : cases) {
    const auto [a, d] = dravik::dwt(vector<double>(c.v, 1.0), c.type);
    EXPECT_EQ(a.size(), c.n) << c.v << " samples, N = " << c.type;
    EXPECT_EQ(d.size(), c.n) << c.v << " samples, N = " << c.type;
  }
}

// x = 1 2 with four taps: the extension repeats with period 4, so
// e = 2 2 1 | 1 2 | 2 1 1, and output i is the filter over e[2i+1 ... 2i+4].
TEST(Dwt, ShortSignalsAreMirroredRepeatedly) {
  const dravik::filter_bank bank = dravik::make_filter_bank(dravik::daubechies_coefficients(2));
  const vector<double> e = {2, 2, 1, 1, 2, 2, 1, 1};
  vector<double> a(2), d(2);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t t = 0; t < 4; ++t) {
      a[i] += bank.decomposition_low[3 - t] * e[2 * i + 1 + t];
      d[i] += bank.decomposition_high[3 - t] * e[2 * i + 1 + t];
    }
  }
  const auto [approximation, detail] = dravik::dwt(vector<double>{1, 2}, 2);
  EXPECT_TRUE(same_bits(approximation, a));
  EXPECT_TRUE(same_bits(detail, d));

  // One sample: the extension is constant.
  const auto [constant, zero] = dravik::dwt(vector<double>{3.0}, 10);
  ASSERT_EQ(constant.size(), 10u);
  for (std::size_t i = 0; i < constant.size(); ++i) {
    EXPECT_NEAR(constant[i], 3.0 * sqrt2, 1e-12);
    EXPECT_NEAR(zero[i], 0.0, 1e-12);
  }
}

TEST(Dwt, EqualsTheLiteralAlgorithmBitForBit) {
  std::mt19937_64 rng(7);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : signal_lengths()) {
      vector<double> x = wide_signal(v, rng);
      if (v % 7 == 3) {
        x[v / 2] = -0.0;
      }
      if (v % 11 == 5) {
        x[v / 3] = (v % 2 == 0) ? inf : std::nan("");
      }
      SCOPED_TRACE("N = " + std::to_string(n) + ", v = " + std::to_string(v));
      const auto [a, d] = dravik::dwt(x, n);
      const auto [na, nd] = naive_wavelet::dwt(x, n);
      EXPECT_TRUE(same_bits(a, na));
      EXPECT_TRUE(same_bits(d, nd));
    }
  }
}

TEST(Dwt, RejectsEmptySignalsAndUnsupportedTypes) {
  EXPECT_THROW(dravik::dwt(vector<double>{}, 2), std::invalid_argument);
  for (int type : {0, 11, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(type);
    try {
      dravik::dwt(vector<double>{1, 2, 3}, type);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("1 to 10"), std::string::npos) << e.what();
    }
  }
}

// --- idwt ---------------------------------------------------------------------------

TEST(Idwt, EqualsTheLiteralAlgorithmBitForBit) {
  std::mt19937_64 rng(11);
  for (int n = 0; n <= 11; ++n) {
    const int taps = (n >= 1 && n <= 10) ? 2 * n : 0;
    for (std::size_t ma : {1, 2, 3, 5, 10, 21, 40}) {
      for (std::size_t md : {ma, ma + 1, std::size_t{3}}) {
        const vector<double> a = wide_signal(ma, rng);
        const vector<double> d = wide_signal(md, rng);
        // Both branches' full convolutions must hold the requested size.
        const int full = static_cast<int>(2 * std::min(ma, md)) + taps - 2;
        for (int size = 0; size <= full + 2; ++size) {
          SCOPED_TRACE("N = " + std::to_string(n) + ", m = " + std::to_string(ma) + "/" + std::to_string(md) +
                       ", size = " + std::to_string(size));
          if (size <= full) {
            EXPECT_TRUE(same_bits(dravik::idwt(a, d, n, size), naive_wavelet::idwt(a, d, n, size)));
          } else {
            EXPECT_THROW(dravik::idwt(a, d, n, size), std::invalid_argument);
          }
        }
      }
    }
  }
}

TEST(Idwt, ReconstructsTheSignalForEveryWaveletAndLength) {
  std::mt19937_64 rng(3);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : signal_lengths()) {
      const vector<double> x = uniform_signal(v, rng);
      const auto [a, d] = dravik::dwt(x, n);
      const vector<double> y = dravik::idwt(a, d, n, static_cast<int>(v));
      double scale = 0.0;
      for (double value : x) {
        scale = std::max(scale, std::abs(value));
      }
      EXPECT_TRUE(near(y, x, 1e-9 * scale)) << "N = " << n << ", v = " << v;
    }
  }
}

TEST(Idwt, SizeZeroAndEmptyFilters) {
  EXPECT_TRUE(dravik::idwt({1, 2, 3}, {4, 5, 6}, 2, 0).empty());
  EXPECT_TRUE(same_bits(dravik::idwt({1, 2, 3}, {4, 5, 6}, 0, 4), {0, 0, 0, 0}));
  EXPECT_TRUE(same_bits(dravik::idwt({1, 2, 3}, {4, 5}, 11, 2), {0, 0}));
}

TEST(Idwt, SizeAboveEitherFullConvolutionIsRejectedFirst) {
  // a = 1 with Haar has a full convolution of 2 samples, d = 1 2 one of 4.
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no std::invalid_argument");
  };
  EXPECT_EQ(message([] { dravik::idwt({1}, {1, 2}, 1, 3); }),
            "idwt: size 3 is larger than the full convolution of the approximation coefficients (2 samples)");
  EXPECT_EQ(message([] { dravik::idwt({1, 2}, {1}, 1, 3); }),
            "idwt: size 3 is larger than the full convolution of the detail coefficients (2 samples)");
  // Refused from the sizes alone: nothing of 2^31 - 1 samples is allocated.
  EXPECT_THROW(dravik::idwt({1}, {1}, 1, std::numeric_limits<int>::max()), std::invalid_argument);
  EXPECT_THROW(dravik::idwt({1, 2, 3}, {4}, 11, 2), std::invalid_argument);
  // The length errors of an empty list or a negative size come first.
  expect_length_error_vector([] { dravik::idwt({}, {1}, 1, 5); });
  expect_length_error_vector([] { dravik::idwt({1}, {1}, 1, -5); });
}

TEST(Idwt, EmptyCoefficientsOrNegativeSizeFailAsVectorLength) {
  expect_length_error_vector([] { dravik::idwt({}, {1, 2}, 2, 2); });
  expect_length_error_vector([] { dravik::idwt({1, 2}, {}, 2, 2); });
  expect_length_error_vector([] { dravik::idwt({1, 2}, {1, 2}, 2, -1); });
  expect_length_error_vector([] { dravik::idwt({}, {}, 0, -5); });
}

// Lengths near 2^31 cannot be allocated in a test; the checks take sizes only.
TEST(Lengths, Beyond32BitsAreRejected) {
  using dravik::detail::dwt_output_length;
  using dravik::detail::make_synthesis_layout;
  const std::size_t max = std::numeric_limits<std::int32_t>::max();

  EXPECT_THROW(dwt_output_length(two_pow_31, 2), std::invalid_argument);
  EXPECT_EQ(dwt_output_length(max - 2, 2), (static_cast<std::int64_t>(max) - 1) / 2);
  expect_length_error_vector([&] { dwt_output_length(max - 1, 2); });
  EXPECT_EQ(dwt_output_length(max - 38, 20), (static_cast<std::int64_t>(max) - 19) / 2);
  expect_length_error_vector([&] { dwt_output_length(max - 37, 20); });

  EXPECT_THROW(make_synthesis_layout(two_pow_31, 2, 0), std::invalid_argument);
  expect_length_error_vector([] { make_synthesis_layout(0, 4, 5); });
  expect_length_error_vector([] { make_synthesis_layout(1, 4, -1); });
  expect_length_error_vector([] { make_synthesis_layout(std::size_t{1} << 30, 2, 0); });
  expect_length_error_vector([] { make_synthesis_layout((std::size_t{1} << 30) + 1, 0, 0); });
  EXPECT_EQ(make_synthesis_layout(std::size_t{1} << 30, 0, 0).full, static_cast<std::int64_t>(max) - 1);
  EXPECT_EQ(make_synthesis_layout(2, 3, 5).start, 0);
  EXPECT_EQ(make_synthesis_layout(2, 3, 4).start, 0);
  EXPECT_EQ(make_synthesis_layout(2, 3, 3).start, 1);
  EXPECT_THROW(make_synthesis_layout(2, 3, 6), std::invalid_argument);
}

// --- wmaxlev ------------------------------------------------------------------------

TEST(Wmaxlev, Table) {
  struct Case {
    int size, type, level;
  };
  constexpr int int_max = std::numeric_limits<int>::max();
  constexpr int int_min = std::numeric_limits<int>::min();
  const Case cases[] = {
      {8, 1, 3},
      {2, 1, 1},
      {1, 1, 0},
      {1000, 2, 8},
      {7, 4, 0},
      {38, 10, 1},
      {1024, 10, 5},
      {0, 1, 0},
      {-5, 2, 0},
      {100, 11, 0},
      {3, 2, 0},
      {6, 2, 1},
      {int_max, 1, 30},
      {int_min, 1, 0},
      // Unsupported types give 0 for every size, negative ones included.
      {100, 0, 0},
      {-3, -1, 0},
      {-1000, 0, 0},
      {int_min, 11, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dravik::wmaxlev(c.size, c.type), c.level) << c.size << ", " << c.type;
  }
}

}  // namespace
