/*
 * Tests Daubechies wavelet transforms layer by layer, each layer against the one below it or
 * against a literal reference in naive_wavelet. Coefficients become a filter bank, the bank drives
 * dwt and idwt, these serve as the standard for the transforms along an axis, and repeated dwt is
 * the standard for wavedec. Most comparisons use same_bits, because the order of accumulation is
 * part of the expected result; near is kept for values worked out by hand and for reconstruction,
 * where rounding is expected. Random signals come from fixed seeds, so a failure repeats.
 */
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

// The double nearest to the square root of 2. The filter tests multiply by it and compare bits, so
// a neighbouring value would make them fail.
constexpr double sqrt2 = 1.4142135623730951;
constexpr double inf = std::numeric_limits<double>::infinity();
// One more than the greatest 32-bit int, 2147483647. The cast comes before the shift so that the
// shift is done in std::size_t and not in int.
constexpr std::size_t two_pow_31 = std::size_t{1} << 31;

// Copying the bytes is the defined way to read a double's representation; reading it through a
// cast pointer would break the aliasing rules.
std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bit patterns, so that -0.0 != 0.0 and NaNs are compared too.
::testing::AssertionResult same_bits(const vector<double>& actual, const vector<double>& expected) {
  // Sizes are compared first because the loop indexes both vectors by the length of one.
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
    // Written as a negated <= so that a NaN on either side fails: each comparison with NaN is
    // false, and a plain > would let it pass.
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
    // Scales a value in [-1, 1) by 2^-30 to 2^30, so magnitudes run from about 1e9 down to 1e-9
    // and below. In such a sum small terms survive or vanish depending on when they are added.
    value = std::ldexp(mantissa(rng), exponent(rng));
  }
  return x;
}

// Values of similar size, for tests that allow an error relative to the largest sample.
vector<double> uniform_signal(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> dist(-100.0, 100.0);
  vector<double> x(n);
  for (double& value : x) {
    value = dist(rng);
  }
  return x;
}

// Pins both the type and the text "vector". std::invalid_argument is not a std::length_error, so
// it is not caught here and fails the test, which keeps the two kinds of refusal apart.
template <class F>
void expect_length_error_vector(F&& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
}

// Lengths 1 to 70 take in signals shorter than, equal to and longer than the longest filter, 20
// taps, with both parities. The four larger ones add an even and an odd length near 128 and near
// 1000.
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
  // Both neighbours of the range 1 to 10, a negative type and the two ends of int, where
  // arithmetic on the type before the range check could overflow.
  for (int type : {0, 11, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(dravik::daubechies_coefficients(type).empty());
    // An empty sequence is valid input here and gives four empty filters, with no exception. The
    // transforms decide for themselves whether that is an error.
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
    // The stored rows sum to 1, so the scaled filter sums to the square root of 2.
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Only even shifts are orthogonal, hence the step of 2. For N = 1 the sole shift is 0: both
    // taps are 0.5 times the square root of 2, and their squares add up to 0.5 + 0.5 = 1.
    for (std::size_t shift = 0; shift < c.size(); shift += 2) {
      double inner = 0.0;
      // Sums just the overlap of the filter with its shifted copy; taps beyond either end count as
      // zero.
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
    // Row n of the table is entry n - 1 of ends, first and last value.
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

// Checks all four filters against the stored row. With low reconstruction taps l0 l1 l2 l3, the
// high ones are l3 -l2 l1 -l0, and each decomposition filter is its reconstruction filter
// reversed.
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
      // Mirroring twice restores the order of the taps and leaves the minus signs on the even
      // ones: -l0 l1 -l2 l3.
      EXPECT_EQ(bits(bank.decomposition_high[k]), bits(k % 2 == 1 ? rl : -rl));
      low_sum += bank.decomposition_low[k];
      high_sum += bank.decomposition_high[k];
    }
    // The low-pass taps keep a constant signal, scaled by the square root of 2, and the high-pass
    // taps cancel it.
    EXPECT_NEAR(low_sum, sqrt2, 1e-10);
    EXPECT_NEAR(high_sum, 0.0, 1e-10);
  }
}

// The four-tap filter has a closed form, about 0.48296, 0.83652, 0.22414 and -0.12941. It is
// independent of the table, so this also confirms the order and signs of the taps. The tolerance
// allows for the 14 decimals the table stores.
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
  // Halving is exact, so t has the digits of sqrt2. 1 / std::sqrt(2.0) is rounded twice and may
  // differ in the last place, hence the comparison within a few units there and the exact ones
  // below.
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
  // The result has longer - shorter + 1 values. For 1 2 3 4 with 1 10 the first is 1 * 10 + 2 * 1
  // = 12, and swapping the arguments changes nothing. An empty sequence counts as length 0, so
  // three values against none give four zeros, and two empty ones give a single zero.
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

// With m coefficients and F taps the full convolution has 2m + F - 2 samples, and the crop starts
// at (full - size) / 2, rounded down. For full = 5, size 4 starts at 0 and so drops the surplus
// sample at the end, while size 3 starts at 1 and size 1 at 2.
TEST(UpsampleConvolve, CropsTheCentreOfTheFullConvolution) {
  struct Case {
    vector<double> c, f;
    // Signed, because a negative size is a case the function has to refuse, as a later test shows.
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
  // One tap, odd and even counts, the longest wavelet filter's 20 and lengths above it, so the
  // function is tested beyond the filters it is used with.
  for (std::size_t taps : {1, 2, 3, 4, 7, 8, 20, 21, 30}) {
    filters.push_back(wide_signal(taps, rng));
  }
  // 0 * inf is NaN, so the zeros of the upsampling matter for non-finite taps.
  filters.push_back({inf, 1.0});
  filters.push_back({1.0, std::nan(""), 2.0, 3.0});
  for (const vector<double>& f : filters) {
    for (std::size_t m : {1, 2, 3, 6, 17}) {
      const vector<double> c = wide_signal(m, rng);
      // Each size from 0 to the full convolution is tried, so the crop begins and ends at each
      // possible place, with even and odd surplus.
      const int full = static_cast<int>(2 * m + f.size() - 2);
      for (int size = 0; size <= full; ++size) {
        SCOPED_TRACE(std::to_string(f.size()) + " taps, m = " + std::to_string(m) +
                     ", size = " + std::to_string(size));
        EXPECT_TRUE(
            same_bits(dravik::upsample_convolve(c, f, size), naive_wavelet::upsample_convolve(c, f, size)));
      }
    }
  }
  // The upsampled input is 1 0 2, so sample 1 is 1 * 1 + 0 * inf, which is NaN. A version that
  // skipped the inserted zeros would give 1.
  const vector<double> y = dravik::upsample_convolve({1.0, 2.0}, {inf, 1.0}, 4);
  EXPECT_TRUE(std::isnan(y[1]));
}

TEST(UpsampleConvolve, EmptyCoefficientsOrNegativeSizeFailAsVectorLength) {
  // Either fault is reported in the way a vector of impossible length would be, not as
  // std::invalid_argument.
  expect_length_error_vector([] { dravik::upsample_convolve({}, {1.0, 2.0}, 3); });
  expect_length_error_vector([] { dravik::upsample_convolve({1.0}, {1.0, 2.0}, -1); });
}

// The crop window never reaches past the full convolution (2m + F - 2 samples).
TEST(UpsampleConvolve, SizeAboveTheFullConvolutionIsRejected) {
  // The full convolutions have 5, 0 and 2 samples, so 6 and 1 are the first sizes refused, and the
  // greatest int must be refused as well.
  EXPECT_THROW(dravik::upsample_convolve({1, 2}, {1, 10, 100}, 6), std::invalid_argument);
  EXPECT_THROW(dravik::upsample_convolve({7}, {}, 1), std::invalid_argument);
  EXPECT_THROW(dravik::upsample_convolve({1}, {1, 2}, std::numeric_limits<int>::max()),
               std::invalid_argument);
}

// --- dwt ----------------------------------------------------------------------------

TEST(Dwt, HaarValues) {
  // For Haar each pair (p, q) gives (p + q) and (p - q) over the square root of 2, so 1 2 gives 3
  // / s and -1 / s. The sign of the detail follows from the high-pass taps -t, t being applied in
  // reverse.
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

// With L = 2N taps there are (v + L - 1) / 2 outputs, rounded down: 10 samples and 4 taps give 13
// / 2 = 6, and one sample with 20 taps still gives 10.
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
  // Both start at zero and add the terms in ascending order of the samples. The results are
  // compared bit for bit, so dwt must add them in that order too.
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
  // One sample and 20 taps give (1 + 19) / 2 = 10 outputs. An assertion, because the loop reads
  // both results up to this length.
  ASSERT_EQ(constant.size(), 10u);
  for (std::size_t i = 0; i < constant.size(); ++i) {
    // On a constant signal the low-pass output is the sample times the sum of the taps, and the
    // high-pass output is zero up to the rounding of the stored digits.
    EXPECT_NEAR(constant[i], 3.0 * sqrt2, 1e-12);
    EXPECT_NEAR(zero[i], 0.0, 1e-12);
  }
}

TEST(Dwt, EqualsTheLiteralAlgorithmBitForBit) {
  std::mt19937_64 rng(7);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : signal_lengths()) {
      vector<double> x = wide_signal(v, rng);
      // A negative zero in the middle, whose sign can be lost if a sum starts or is ordered
      // differently.
      if (v % 7 == 3) {
        x[v / 2] = -0.0;
      }
      // Puts an infinity into even lengths and a NaN into odd ones: length 16 gets inf at sample
      // 5, length 5 gets NaN at sample 1. Non-finite values show which outputs a sample reaches,
      // since they spread to each sum that includes them.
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
  // An empty signal has no edge sample to mirror, so it is refused even for a supported type.
  EXPECT_THROW(dravik::dwt(vector<double>{}, 2), std::invalid_argument);
  for (int type : {0, 11, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(type);
    try {
      dravik::dwt(vector<double>{1, 2, 3}, type);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // The message must name the accepted range, so that a caller learns which types are allowed.
      EXPECT_NE(std::string(e.what()).find("1 to 10"), std::string::npos) << e.what();
    }
  }
}

// --- idwt ---------------------------------------------------------------------------

TEST(Idwt, EqualsTheLiteralAlgorithmBitForBit) {
  std::mt19937_64 rng(11);
  // Types 0 and 11 are included on purpose: unlike dwt, idwt accepts them and works with empty
  // filters.
  for (int n = 0; n <= 11; ++n) {
    const int taps = (n >= 1 && n <= 10) ? 2 * n : 0;
    for (std::size_t ma : {1, 2, 3, 5, 10, 21, 40}) {
      // Equal lengths, one detail coefficient more, and a fixed 3 that may be fewer or more than
      // the approximation's count, so either branch can be the shorter one.
      for (std::size_t md : {ma, ma + 1, std::size_t{3}}) {
        const vector<double> a = wide_signal(ma, rng);
        const vector<double> d = wide_signal(md, rng);
        // Both branches' full convolutions must hold the requested size.
        const int full = static_cast<int>(2 * std::min(ma, md)) + taps - 2;
        // Runs two sizes past the shorter branch's full convolution to fix the exact point where
        // results end and refusals begin.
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
      // The length has to be passed in because the coefficients do not determine it: with Haar, 5
      // and 6 samples both give 3 coefficients.
      const vector<double> y = dravik::idwt(a, d, n, static_cast<int>(v));
      // The allowed error is relative to the largest sample. The table's digits are good to about
      // 2e-11, so reconstruction is close but not exact.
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
  // An unsupported type has no taps, so the full convolution of 3 coefficients has 2 * 3 - 2 = 4
  // samples, all zero. In the next line the shorter list of 2 limits the size to 2.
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
  // The whole text is compared, because it must name the branch that is too short and its length.
  // The second call swaps the lengths to reach the other branch.
  EXPECT_EQ(message([] { dravik::idwt({1}, {1, 2}, 1, 3); }),
            "idwt: size 3 is larger than the full convolution of the approximation coefficients (2 samples)");
  EXPECT_EQ(message([] { dravik::idwt({1, 2}, {1}, 1, 3); }),
            "idwt: size 3 is larger than the full convolution of the detail coefficients (2 samples)");
  // Refused from the sizes alone: nothing of 2^31 - 1 samples is allocated.
  EXPECT_THROW(dravik::idwt({1}, {1}, 1, std::numeric_limits<int>::max()), std::invalid_argument);
  // Without taps the approximation could give 4 samples but the single detail coefficient gives 2
  // - 2 = 0, so size 2 is refused.
  EXPECT_THROW(dravik::idwt({1, 2, 3}, {4}, 11, 2), std::invalid_argument);
  // The length errors of an empty list or a negative size come first.
  expect_length_error_vector([] { dravik::idwt({}, {1}, 1, 5); });
  // Both lists hold one value, so the negative size is the only fault and must be reported as a
  // length error.
  expect_length_error_vector([] { dravik::idwt({1}, {1}, 1, -5); });
}

TEST(Idwt, EmptyCoefficientsOrNegativeSizeFailAsVectorLength) {
  expect_length_error_vector([] { dravik::idwt({}, {1, 2}, 2, 2); });
  expect_length_error_vector([] { dravik::idwt({1, 2}, {}, 2, 2); });
  expect_length_error_vector([] { dravik::idwt({1, 2}, {1, 2}, 2, -1); });
  // With several faults at once, empty lists, an unsupported type and a negative size, the failure
  // is still the length error.
  expect_length_error_vector([] { dravik::idwt({}, {}, 0, -5); });
}

// Lengths near 2^31 cannot be allocated in a test; the checks take sizes only.
TEST(Lengths, Beyond32BitsAreRejected) {
  using dravik::detail::dwt_output_length;
  using dravik::detail::make_synthesis_layout;
  // 2^31 - 1, the limit against which the boundary cases below are set, each with a neighbour on
  // the other side.
  const std::size_t max = std::numeric_limits<std::int32_t>::max();

  // The second argument counts taps. A signal longer than the limit is an invalid argument. One
  // that fits by itself but leaves no room for taps - 1 extra samples at both ends is a length
  // error: max - 2 is the longest allowed with 2 taps, and max - 38 with 20.
  EXPECT_THROW(dwt_output_length(two_pow_31, 2), std::invalid_argument);
  EXPECT_EQ(dwt_output_length(max - 2, 2), (static_cast<std::int64_t>(max) - 1) / 2);
  expect_length_error_vector([&] { dwt_output_length(max - 1, 2); });
  EXPECT_EQ(dwt_output_length(max - 38, 20), (static_cast<std::int64_t>(max) - 19) / 2);
  expect_length_error_vector([&] { dwt_output_length(max - 37, 20); });

  EXPECT_THROW(make_synthesis_layout(two_pow_31, 2, 0), std::invalid_argument);
  expect_length_error_vector([] { make_synthesis_layout(0, 4, 5); });
  expect_length_error_vector([] { make_synthesis_layout(1, 4, -1); });
  // 2^30 coefficients with 2 taps need 2^31 + 2 - 2 samples, one above the limit. Without taps the
  // same count needs 2^31 - 2 and is accepted.
  expect_length_error_vector([] { make_synthesis_layout(std::size_t{1} << 30, 2, 0); });
  expect_length_error_vector([] { make_synthesis_layout((std::size_t{1} << 30) + 1, 0, 0); });
  EXPECT_EQ(make_synthesis_layout(std::size_t{1} << 30, 0, 0).full, static_cast<std::int64_t>(max) - 1);
  // Two coefficients and 3 taps give a full length of 5. Sizes 5 and 4 start at 0, size 3 starts
  // at 1, and size 6 no longer fits.
  EXPECT_EQ(make_synthesis_layout(2, 3, 5).start, 0);
  EXPECT_EQ(make_synthesis_layout(2, 3, 4).start, 0);
  EXPECT_EQ(make_synthesis_layout(2, 3, 3).start, 1);
  EXPECT_THROW(make_synthesis_layout(2, 3, 6), std::invalid_argument);
}

// --- wmaxlev ------------------------------------------------------------------------

TEST(Wmaxlev, Table) {
  // The level is the floor of log2(size / (taps - 1)), and 0 where that would be negative or
  // undefined: 1000 with 4 taps gives 1000 / 3 = 333 and level 8, and 38 with 20 taps gives
  // exactly 2 and level 1. Sizes 7 with 8 taps and 3 with 4 taps give a ratio of 1 and so level 0.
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

// --- full-precision filters, transforms along an axis, multi-level -------------------

namespace {

using dravik::coefficient_precision;

// A strided n-d view of `values` (shape, element strides; offset in elements).
dravik::strided_view<double> view(const vector<double>& values, std::vector<std::int64_t> shape,
                                  std::vector<std::int64_t> element_strides, std::int64_t offset = 0) {
  // The view points into values, so that vector has to outlive it; a temporary would leave it
  // dangling after the full expression.
  dravik::strided_view<double> v;
  v.data = values.data() + offset;
  v.shape = std::move(shape);
  // Callers think in elements, whereas strided_view counts in bytes, so each stride is multiplied
  // by the element size. The multiplication is signed, because a stride may be negative.
  for (const std::int64_t s : element_strides) {
    v.strides.push_back(s * static_cast<std::int64_t>(sizeof(double)));
  }
  return v;
}

}  // namespace

// The same properties as for the table's rows, but with tolerances near the rounding of a double,
// which the shorter stored digits could not meet.
TEST(FullPrecision, FiltersAreOrthonormalWithVanishingMoments) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const dravik::filter_bank bank = dravik::daubechies_filter_bank(n, coefficient_precision::full);
    const vector<double>& h = bank.reconstruction_low;
    const vector<double>& g = bank.reconstruction_high;
    ASSERT_EQ(h.size(), 2u * static_cast<std::size_t>(n));
    double sum = 0.0;
    for (double tap : h) {
      sum += tap;
    }
    EXPECT_NEAR(sum, sqrt2, 1e-15);
    // Here shift counts pairs of taps, so the offset is twice its value. The terms are added in
    // plain doubles, so the sums carry some rounding of their own.
    for (int shift = 0; shift < n; ++shift) {
      double dot = 0.0;
      for (std::size_t k = 0; k + 2 * static_cast<std::size_t>(shift) < h.size(); ++k) {
        dot += h[k] * h[k + 2 * static_cast<std::size_t>(shift)];
      }
      EXPECT_NEAR(dot, shift == 0 ? 1.0 : 0.0, 3e-16);
    }
    // N vanishing moments: the high-pass taps weighted by k^p sum to zero for each p below N.
    // Power 0 is the plain sum, as std::pow(0, 0) is 1.
    for (int power = 0; power < n; ++power) {
      double moment = 0.0;
      for (std::size_t k = 0; k < g.size(); ++k) {
        moment += g[k] * std::pow(static_cast<double>(k), power);
      }
      // Dividing by the length to the same power keeps the weights below 1. For N = 10 and power 9
      // they would otherwise reach nearly 20^9, about 5e11, and rounding would swamp the zero.
      EXPECT_NEAR(moment / std::pow(static_cast<double>(g.size()), power), 0.0, 3e-16) << "moment " << power;
    }
    // The same derivation rule as the table's filters, and close to them.
    const dravik::filter_bank table = dravik::make_filter_bank(dravik::daubechies_coefficients(n));
    for (std::size_t k = 0; k < h.size(); ++k) {
      EXPECT_EQ(bank.decomposition_low[k], h[h.size() - 1 - k]);
      EXPECT_EQ(bank.decomposition_high[k], g[g.size() - 1 - k]);
      EXPECT_EQ(g[k], (k % 2 == 0 ? 1.0 : -1.0) * h[h.size() - 1 - k]);
      // The difference is due to the digits stored in the table, so this tolerance is far wider
      // than those above.
      EXPECT_NEAR(h[k], table.reconstruction_low[k], 3e-11);
    }
  }
  // Unsupported types give empty filters in this precision too.
  for (int n : {0, 11, -1}) {
    EXPECT_TRUE(dravik::daubechies_filter_bank(n, coefficient_precision::full).reconstruction_low.empty());
  }
}

TEST(FullPrecision, TableBankIsMakeFilterBank) {
  // Includes 0 and 11, where both ways must give empty filters. One low and one high filter are
  // compared.
  for (int n = 0; n <= 11; ++n) {
    const auto a = dravik::daubechies_filter_bank(n, coefficient_precision::table);
    const auto b = dravik::make_filter_bank(dravik::daubechies_coefficients(n));
    EXPECT_EQ(a.reconstruction_low, b.reconstruction_low);
    EXPECT_EQ(a.decomposition_high, b.decomposition_high);
  }
}

TEST(FullPrecision, DwtAndIdwtEqualTheLiteralAlgorithmBitForBit) {
  std::mt19937_64 rng(17);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : signal_lengths()) {
      SCOPED_TRACE("N = " + std::to_string(n) + ", v = " + std::to_string(v));
      const vector<double> x = wide_signal(v, rng);
      const auto [a, d] = dravik::dwt(x.data(), x.size(), n, coefficient_precision::full);
      // The reference runs in the same precision, as table filters would differ in their last
      // bits.
      const auto [na, nd] = naive_wavelet::dwt(x, n, coefficient_precision::full);
      EXPECT_TRUE(same_bits(a, na));
      EXPECT_TRUE(same_bits(d, nd));
      const auto size = static_cast<int>(v);
      // The inverse gets the coefficients just computed and is compared with the reference, not
      // with x, since reconstruction is exact only up to rounding.
      EXPECT_TRUE(same_bits(
          dravik::idwt(a.data(), a.size(), d.data(), d.size(), n, size, coefficient_precision::full),
          naive_wavelet::idwt(a, d, n, size, coefficient_precision::full)));
    }
  }
}

TEST(AlongAxis, OneDimensionalViewsEqualTheVectorFunctionsBitForBit) {
  std::mt19937_64 rng(19);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : signal_lengths()) {
      SCOPED_TRACE("N = " + std::to_string(n) + ", v = " + std::to_string(v));
      const vector<double> x = wide_signal(v, rng);
      const auto [a, d] = dravik::dwt(x.data(), x.size(), n, coefficient_precision::full);
      const auto len = static_cast<std::int64_t>(v);
      // Contiguous, strided (every other sample of a doubled copy) and reversed.
      vector<double> doubled(2 * v);
      // Read backwards from its last element, with stride -1 and offset len - 1, this gives x
      // again.
      vector<double> reversed(x.rbegin(), x.rend());
      // The slots between the samples stay 0, so a kernel that ignored the stride would read zeros
      // and fail.
      for (std::size_t i = 0; i < v; ++i) {
        doubled[2 * i] = x[i];
      }
      for (const auto& in :
           {view(x, {len}, {1}), view(doubled, {len}, {2}), view(reversed, {len}, {-1}, len - 1)}) {
        vector<double> oa(a.size());
        vector<double> od(d.size());
        // No precision is passed here; the expected values show that the axis functions use the
        // full one.
        dravik::dwt_along_axis(in, 0, n, oa.data(), od.data());
        EXPECT_TRUE(same_bits(oa, a));
        EXPECT_TRUE(same_bits(od, d));
      }
      const auto m = static_cast<std::int64_t>(a.size());
      vector<double> out(v);
      dravik::idwt_along_axis(view(a, {m}, {1}), view(d, {m}, {1}), 0, n, static_cast<int>(v), out.data());
      // Compared with idwt on the same coefficients, so both sides share the same rounding error
      // and can be equal to the bit.
      EXPECT_TRUE(same_bits(out, dravik::idwt(a.data(), a.size(), d.data(), d.size(), n, static_cast<int>(v),
                                              coefficient_precision::full)));
    }
  }
}

TEST(AlongAxis, FloatInputIsReadExactlyAndRoundedOnce) {
  std::mt19937_64 rng(23);
  const vector<double> wide = uniform_signal(301, rng);
  vector<float> x(wide.begin(), wide.end());
  // Each float is exactly representable as a double, so this vector holds the very values of x and
  // the reference transform sees the same input.
  const vector<double> exact(x.begin(), x.end());
  for (int n : {1, 4, 10}) {
    const auto [a, d] = dravik::dwt(exact.data(), exact.size(), n, coefficient_precision::full);
    // Strides are in bytes, so adjacent floats are 4 apart.
    dravik::strided_view<float> in{x.data(), {301}, {4}};
    vector<float> oa(a.size());
    vector<float> od(d.size());
    dravik::dwt_along_axis(in, 0, n, oa.data(), od.data());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The double result is rounded to float once, at the end. Adding up in float would round at
      // each step and give other bits.
      EXPECT_EQ(oa[i], static_cast<float>(a[i]));
      EXPECT_EQ(od[i], static_cast<float>(d[i]));
    }
  }
}

// Every slice of a 3-d array along each axis, in C order and transposed, is
// the 1-d transform of that slice, bit for bit.
TEST(AlongAxis, EverySliceOfAThreeDimensionalArray) {
  std::mt19937_64 rng(29);
  const std::vector<std::int64_t> shape{5, 140, 7};  // more slices than one block along the middle axis
  const vector<double> values = wide_signal(5 * 140 * 7, rng);
  // In elements these are 980, 7 and 1, since 140 * 7 = 980 values separate two neighbours on the
  // first axis.
  const auto strides_c = dravik::detail::contiguous_strides(shape);
  // The same array seen through reversed axes of a transposed copy.
  vector<double> transposed(values.size());
  for (std::int64_t i = 0; i < 5; ++i)
    for (std::int64_t j = 0; j < 140; ++j)
      for (std::int64_t k = 0; k < 7; ++k)
        transposed[static_cast<std::size_t>(k * 700 + j * 5 + i)] =
            values[static_cast<std::size_t>(i * 980 + j * 7 + k)];
  const auto c_view = view(values, shape, strides_c);
  // Indices keep their meaning while the memory order is reversed: the first axis is now adjacent
  // and the last is 5 * 140 = 700 apart.
  const auto t_view = view(transposed, shape, {1, 5, 700});
  for (int n : {1, 3, 8}) {
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE("N = " + std::to_string(n) + ", axis = " + std::to_string(axis));
      // Only the transformed axis changes its length; the other two keep theirs.
      const auto out_shape = dravik::dwt_output_shape(shape, axis, n);
      const auto out_strides = dravik::detail::contiguous_strides(out_shape);
      const auto count = static_cast<std::size_t>(out_shape[0] * out_shape[1] * out_shape[2]);
      vector<double> a(count), d(count), ta(count), td(count);
      dravik::dwt_along_axis(c_view, axis, n, a.data(), d.data());
      // The outputs are laid out in C order whatever the layout of the input, so both calls must
      // fill their arrays identically.
      dravik::dwt_along_axis(t_view, axis, n, ta.data(), td.data());
      EXPECT_TRUE(same_bits(ta, a));
      EXPECT_TRUE(same_bits(td, d));
      const auto ax = static_cast<std::size_t>(axis);
      const std::int64_t v = shape[ax];
      const std::int64_t m = out_shape[ax];
      vector<double> rebuilt(values.size());
      dravik::idwt_along_axis(view(a, out_shape, out_strides), view(d, out_shape, out_strides), axis, n,
                              static_cast<int>(v), rebuilt.data());
      std::int64_t index[3];
      for (index[0] = 0; index[0] < shape[0]; ++index[0])
        for (index[1] = 0; index[1] < shape[1]; ++index[1])
          for (index[2] = 0; index[2] < shape[2]; ++index[2]) {
            // Visits each slice once, at its first element, and the loops below then vary the
            // index along the axis.
            if (index[ax] != 0) continue;
            vector<double> slice, sa, sd, sr;
            for (std::int64_t t = 0; t < v; ++t) {
              std::int64_t at[3] = {index[0], index[1], index[2]};
              at[ax] = t;
              // The last stride is 1, so at[2] is added as it is.
              slice.push_back(
                  values[static_cast<std::size_t>(at[0] * strides_c[0] + at[1] * strides_c[1] + at[2])]);
              sr.push_back(
                  rebuilt[static_cast<std::size_t>(at[0] * strides_c[0] + at[1] * strides_c[1] + at[2])]);
            }
            for (std::int64_t t = 0; t < m; ++t) {
              std::int64_t at[3] = {index[0], index[1], index[2]};
              at[ax] = t;
              // The output has its own strides, because its length along the axis differs from the
              // input's.
              const auto o =
                  static_cast<std::size_t>(at[0] * out_strides[0] + at[1] * out_strides[1] + at[2]);
              sa.push_back(a[o]);
              sd.push_back(d[o]);
            }
            const auto [ea, ed] = dravik::dwt(slice.data(), slice.size(), n, coefficient_precision::full);
            ASSERT_TRUE(same_bits(sa, ea));
            ASSERT_TRUE(same_bits(sd, ed));
            // rebuilt is checked against the 1-d inverse of the same slice, not against the input,
            // which it matches only up to rounding.
            ASSERT_TRUE(same_bits(sr, dravik::idwt(sa.data(), sa.size(), sd.data(), sd.size(), n,
                                                   static_cast<int>(v), coefficient_precision::full)));
          }
    }
  }
}

TEST(AlongAxis, IdwtOfDifferentLengthsAlongTheAxis) {
  std::mt19937_64 rng(31);
  const vector<double> a = uniform_signal(2 * 9, rng);
  const vector<double> d = uniform_signal(2 * 5, rng);
  vector<double> out(2 * 6);
  // Two rows with 9 approximation and 5 detail coefficients each. With 4 taps the full
  // convolutions have 20 and 12 samples, so the 6 wanted are cropped from sample 7 of one and
  // sample 3 of the other.
  dravik::idwt_along_axis(view(a, {2, 9}, {9, 1}), view(d, {2, 5}, {5, 1}), 1, 2, 6, out.data());
  for (int row = 0; row < 2; ++row) {
    const auto expected =
        dravik::idwt(a.data() + 9 * row, 9, d.data() + 5 * row, 5, 2, 6, coefficient_precision::full);
    EXPECT_TRUE(same_bits(vector<double>(out.begin() + 6 * row, out.begin() + 6 * row + 6), expected));
  }
}

TEST(AlongAxis, ChecksComeFirst) {
  // Negative axes count from the end, so -1 of 3 is 2 and the valid range is -3 to 2. With no
  // dimensions each axis is out of range.
  EXPECT_EQ(dravik::normalize_axis(-1, 3, "dwt"), 2);
  EXPECT_EQ(dravik::normalize_axis(-3, 3, "dwt"), 0);
  EXPECT_THROW(dravik::normalize_axis(3, 3, "dwt"), std::invalid_argument);
  EXPECT_THROW(dravik::normalize_axis(-4, 3, "dwt"), std::invalid_argument);
  EXPECT_THROW(dravik::normalize_axis(0, 0, "dwt"), std::invalid_argument);
  EXPECT_THROW(dravik::dwt_output_shape({4, 8}, 1, 0), std::invalid_argument);
  // The transformed axis must not be empty, but another axis may be, as the shape {0, 10} two
  // lines below shows; its result simply has no elements.
  EXPECT_THROW(dravik::dwt_output_shape({4, 0}, 1, 2), std::invalid_argument);
  EXPECT_EQ(dravik::dwt_output_shape({4, 10}, 1, 2), (std::vector<std::int64_t>{4, 6}));
  EXPECT_EQ(dravik::dwt_output_shape({0, 10}, 1, 2), (std::vector<std::int64_t>{0, 6}));
  // The inputs must have the same number of dimensions and agree on the axes that are not
  // transformed. Along the axis they may differ, as the last check shows.
  EXPECT_THROW(dravik::idwt_output_shape({4, 8}, {3, 8}, 1, 2, 4), std::invalid_argument);
  EXPECT_THROW(dravik::idwt_output_shape({4, 8}, {8}, 0, 2, 4), std::invalid_argument);
  EXPECT_THROW(dravik::idwt_output_shape({4, 8}, {4, 8}, 1, 11, 4), std::invalid_argument);
  // 8 coefficients and 4 taps have a full convolution of 18 samples, so 19 is the first size
  // refused.
  EXPECT_THROW(dravik::idwt_output_shape({4, 8}, {4, 8}, 1, 2, 19), std::invalid_argument);
  expect_length_error_vector([] { dravik::idwt_output_shape({4, 8}, {4, 8}, 1, 2, -1); });
  expect_length_error_vector([] { dravik::idwt_output_shape({4, 0}, {4, 8}, 1, 2, 2); });
  // The shorter list decides: 7 coefficients allow 16 samples, which covers the 12 asked for.
  EXPECT_EQ(dravik::idwt_output_shape({4, 8}, {4, 7}, 1, 2, 12), (std::vector<std::int64_t>{4, 12}));
}

#ifdef DRAVIK_AVX2_DISPATCH
TEST(AlongAxis, Avx2AndBaselineKernelsGiveTheSameBits) {
  // Asked at run time, since the binary can hold the AVX2 kernel and still run on a processor that
  // would fault on its instructions.
  if (!dravik::detail::has_avx2()) {
    GTEST_SKIP() << "no AVX2 here";
  }
  std::mt19937_64 rng(37);
  const vector<double> x = wide_signal(1000, rng);
  const auto bank = dravik::daubechies_filter_bank(8, coefficient_precision::full);
  // The taps are handed over in reverse, so that each output is a plain dot product with ascending
  // samples.
  vector<double> low(bank.decomposition_low.rbegin(), bank.decomposition_low.rend());
  vector<double> high(bank.decomposition_high.rbegin(), bank.decomposition_high.rend());
  // Both pairs start as zeros and both kernels get the same range, so entries that neither writes
  // are equal and whole vectors can be compared.
  vector<double> a1(500), d1(500), a2(500), d2(500);
  dravik::detail::analysis_interior_baseline<16>(x.data(), low.data(), high.data(), a1.data(), d1.data(), 8,
                                                 480);
  dravik::detail::analysis_interior_avx2<16>(x.data(), low.data(), high.data(), a2.data(), d2.data(), 8, 480);
  EXPECT_TRUE(same_bits(a1, a2));
  EXPECT_TRUE(same_bits(d1, d2));
}
#endif

TEST(Multilevel, WavedecIsRepeatedDwtAndWaverecInvertsIt) {
  std::mt19937_64 rng(41);
  for (int n = 1; n <= 10; ++n) {
    for (std::size_t v : {1u, 2u, 17u, 64u, 1001u}) {
      SCOPED_TRACE("N = " + std::to_string(n) + ", v = " + std::to_string(v));
      const vector<double> x = uniform_signal(v, rng);
      // At least one step, so that signals too short for a useful level are still checked against
      // dwt.
      const int level = std::max(dravik::default_level(v, n), 1);
      const auto coefficients = dravik::wavedec(x, n, level);
      // One list of details for each level, plus the coarsest approximation in front.
      ASSERT_EQ(coefficients.size(), static_cast<std::size_t>(level) + 1);
      vector<double> approximation = x;
      for (int k = 1; k <= level; ++k) {
        auto [a, d] = dravik::dwt(approximation, n);
        // Details are stored from coarsest to finest: with 3 levels, step 1 fills entry 3 and step
        // 3 fills entry 1.
        EXPECT_TRUE(same_bits(coefficients[static_cast<std::size_t>(level - k + 1)], d));
        approximation = a;
      }
      EXPECT_TRUE(same_bits(coefficients[0], approximation));
      if (dravik::default_level(v, n) >= 1) {
        // Where the level is useful, waverec gives the signal back, with one
        // sample more for an odd length (pywt.waverec's lengths).
        auto rebuilt = dravik::waverec(coefficients, n);
        EXPECT_EQ(rebuilt.size(), v + v % 2);
        // Drops the extra sample. Each inverse step gives an even count: 17 samples with Haar
        // become 9 coefficients and return as 18.
        rebuilt.resize(v);
        EXPECT_TRUE(near(rebuilt, x, 1e-9 * 100.0));
      }
    }
  }
  const vector<double> x{1.0, 2.0, 3.0};
  // Level 0 performs no step, so the signal itself is the only entry, and waverec hands it back
  // unchanged.
  EXPECT_EQ(dravik::wavedec(x, 2, 0), vector<vector<double>>{x});
  EXPECT_EQ(dravik::waverec({x}, 2), x);
  EXPECT_EQ(dravik::default_level(1000, 4), dravik::wmaxlev(1000, 4));
}

TEST(Multilevel, BadArgumentsAreRejected) {
  const vector<double> x{1.0, 2.0, 3.0, 4.0};
  EXPECT_THROW(dravik::wavedec(x, 2, -1), std::invalid_argument);
  EXPECT_THROW(dravik::wavedec(x, 0, 1), std::invalid_argument);
  EXPECT_THROW(dravik::wavedec(vector<double>{}, 2, 1), std::invalid_argument);
  EXPECT_THROW(dravik::waverec({}, 2), std::invalid_argument);
  EXPECT_THROW(dravik::waverec({x, x}, 11), std::invalid_argument);
  EXPECT_THROW(dravik::waverec({vector<double>(6), x}, 2), std::invalid_argument);  // two too long
  EXPECT_THROW(dravik::waverec({vector<double>(3), x}, 2), std::invalid_argument);  // one too short
  // With 4 taps one coefficient gives back 2 * 1 - 4 + 2 = 0 samples, so there is nothing to
  // rebuild.
  EXPECT_THROW(dravik::waverec({vector<double>(1), vector<double>(1)}, 2), std::invalid_argument);
  // Each step takes m details to 2m - taps + 2 samples: with 4 taps 4, 6 and 10 become 6, 10 and
  // 18. The first approximation has 5 values for 4 details, the single surplus value that is
  // allowed.
  EXPECT_EQ(dravik::waverec_sizes({5, 4, 6, 10}, 2), (std::vector<int>{6, 10, 18}));
  EXPECT_EQ(dravik::waverec_sizes({4, 4}, 1), (std::vector<int>{8}));
}
