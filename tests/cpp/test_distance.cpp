#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>

namespace {

using record = std::vector<double>;
const dravik::Euclidean<double> euclidean;
const dravik::Manhatten<double> manhatten;

struct distance_case {
  const char* name;
  record a, b;
  double euclidean, manhatten;  // NaN: not defined for these lengths
};

const double not_defined = std::numeric_limits<double>::quiet_NaN();

const distance_case cases[] = {
    {"pythagoras", {0, 0}, {3, 4}, 5.0, 7.0},
    {"l1 example", {1, 2}, {4, 0}, std::sqrt(13.0), 5.0},
    {"common prefix only", {1, 2, 3}, {1, 2}, 0.0, not_defined},
    {"empty against values", {}, {1, 2}, 0.0, not_defined},
    {"both empty", {}, {}, 0.0, 0.0},
    {"negative values", {-1, -1}, {1, 1}, std::sqrt(8.0), 4.0},
};

TEST(Distance, KnownValuesInBothArgumentOrders) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(euclidean(c.a, c.b), c.euclidean);
    EXPECT_EQ(euclidean(c.b, c.a), c.euclidean);
    if (std::isnan(c.manhatten)) continue;
    EXPECT_EQ(manhatten(c.a, c.b), c.manhatten);
    EXPECT_EQ(manhatten(c.b, c.a), c.manhatten);
  }
}

TEST(Distance, ManhattenAndPNormRefuseDifferentLengths) {
  const dravik::P_norm<double> p_norm(2.0);
  for (const auto& c : cases) {
    if (!std::isnan(c.manhatten)) continue;
    SCOPED_TRACE(c.name);
    EXPECT_THROW(manhatten(c.a, c.b), std::invalid_argument);
    EXPECT_THROW(p_norm(c.b, c.a), std::invalid_argument);
  }
  try {
    manhatten(record{1, 2, 3}, record{1});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("3 and 1"), std::string::npos) << e.what();
  }
}

TEST(Distance, PNormExponents) {
  EXPECT_EQ(dravik::P_norm<double>().exponent, 1.0);
  EXPECT_EQ(dravik::P_norm<double>(3.0)(record{0, 0}, record{1, 1}), std::pow(2.0, 1.0 / 3.0));
  EXPECT_EQ(dravik::P_norm<double>(2.0)(record{0, 0}, record{3, 4}), 5.0);
  EXPECT_EQ(dravik::P_norm<double>(2.0)(record{}, record{}), 0.0);
  // The default exponent reproduces Manhatten exactly, on any pair.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> value(0.0, 10.0);
  for (int trial = 0; trial < 200; ++trial) {
    record a(trial % 9), b(trial % 9);
    for (auto& x : a) x = value(rng);
    for (auto& x : b) x = value(rng);
    EXPECT_EQ(dravik::P_norm<double>()(a, b), manhatten(a, b));
    EXPECT_EQ(dravik::P_norm<double>(2.5)(a, b), dravik::P_norm<double>(2.5)(b, a));
  }
}

// Pairs whose plain sum of squares overflows or leaves the normal range; the
// distance must still come out right to rounding.
struct range_case {
  const char* name;
  record a, b;
  double expected;
};

const range_case range_cases[] = {
    {"gap of 1e300", {0}, {1e300}, 1e300},
    {"3-4-5 at 1e300", {3e300, 0}, {0, -4e300}, 5e300},
    {"sum beyond the range, distance within it", {1e308, 1e308}, {0, 0}, std::sqrt(2.0) * 1e308},
    {"just above the overflow of a square", {1.4e154}, {0}, 1.4e154},
    {"gap of 1e-170", {0}, {1e-170}, 1e-170},
    {"tiny gap beside equal values", {3e-170, 1}, {0, 1}, 3e-170},
    {"3-4-5 at 1e-170 in two positions", {3e-170, 4e-170}, {0, 0}, 5e-170},
    {"squares subnormal", {1e-160}, {0}, 1e-160},
    {"subnormal gap", {1e-310}, {0}, 1e-310},
    {"subnormal 3-4-5", {3e-310, 0}, {0, 4e-310}, 5e-310},
    {"smallest subnormal",
     {std::numeric_limits<double>::denorm_min()},
     {0},
     std::numeric_limits<double>::denorm_min()},
    {"huge and tiny together", {1e300, 1e-300}, {0, 0}, 1e300},
    {"tiny and tinier together", {1e-170, 1e-300}, {0, 0}, 1e-170},
    {"ordinary and tiny together", {1, 1e-170}, {0, 0}, 1},
    {"equal huge records", {1e300, -1e300}, {1e300, -1e300}, 0},
    {"equal tiny records", {1e-310, 1e-170}, {1e-310, 1e-170}, 0},
    {"common length only", {1e-170, 5}, {0}, 1e-170},
};

bool near_enough(double got, double expected) {
  // A few ulps, or one step of the subnormal grid.
  return std::abs(got - expected) <= 4e-16 * expected + std::numeric_limits<double>::denorm_min();
}

TEST(Distance, EuclideanOverTheWholeRange) {
  for (const auto& c : range_cases) {
    SCOPED_TRACE(c.name);
    const double ab = euclidean(c.a, c.b);
    EXPECT_TRUE(near_enough(ab, c.expected)) << ab << " instead of " << c.expected;
    EXPECT_EQ(euclidean(c.b, c.a), ab);
  }
  // A single position is exact, as the plain sum is in range.
  EXPECT_EQ(euclidean(record{1e-170}, record{0}), 1e-170);
  EXPECT_EQ(euclidean(record{0}, record{-1e300}), 1e300);
  EXPECT_EQ(euclidean(record{1e-310}, record{0}), 1e-310);
}

// Scaling both records by a power of two scales the distance by it, at both
// ends of the normal range, with the same rounding as ordinary values.
TEST(Distance, EuclideanScalesWithPowersOfTwo) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int exponent : {-1010, -1000, -600, -540, 540, 600, 1000, 1020}) {
    SCOPED_TRACE(exponent);
    for (int trial = 0; trial < 50; ++trial) {
      record a(8), b(8), sa(8), sb(8);
      for (std::size_t i = 0; i < 8; ++i) {
        a[i] = value(rng);
        b[i] = value(rng);
        sa[i] = std::ldexp(a[i], exponent);
        sb[i] = std::ldexp(b[i], exponent);
      }
      const double expected = std::ldexp(euclidean(a, b), exponent);
      EXPECT_NEAR(euclidean(sa, sb), expected, 4e-16 * expected);
    }
  }
}

TEST(Distance, PNormRefusesExponentsThatGiveNoDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double p : {0.0, -0.0, -1.0, -inf, nan, inf}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(dravik::P_norm<double>{p}, std::invalid_argument);
  }
  // Below 1 is no metric, but a well-defined measure: allowed.
  EXPECT_EQ(dravik::P_norm<double>(0.5)(record{0, 0}, record{1, 1}), 4.0);
  EXPECT_GT(dravik::P_norm<double>(1e-3)(record{0}, record{2}), 0.0);
}

TEST(Distance, NonFiniteValuesPropagate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(euclidean(record{0, nan}, record{0, 0})));
  EXPECT_TRUE(std::isnan(manhatten(record{0, 0}, record{nan, 0})));
  EXPECT_TRUE(std::isnan(dravik::P_norm<double>(3)(record{nan}, record{0})));
  EXPECT_EQ(euclidean(record{inf}, record{0}), inf);
  EXPECT_EQ(manhatten(record{0}, record{-inf}), inf);
  // A NaN beyond the common length is never visited.
  EXPECT_EQ(euclidean(record{1, nan}, record{1}), 0.0);
  // Beside values out of the plain sum's range they keep their IEEE results.
  EXPECT_EQ(euclidean(record{inf, 1e-170}, record{0, 0}), inf);
  EXPECT_EQ(euclidean(record{1e300, -inf}, record{0, 0}), inf);
  EXPECT_TRUE(std::isnan(euclidean(record{1e-170, nan}, record{0, 0})));
  EXPECT_TRUE(std::isnan(euclidean(record{1e300, nan}, record{0, 0})));
  EXPECT_TRUE(std::isnan(euclidean(record{inf, 1e-170}, record{inf, 0})));
  EXPECT_TRUE(std::isnan(euclidean(record{nan}, record{nan})));
  // Finite records further apart than the largest double.
  EXPECT_EQ(euclidean(record{1.5e308}, record{-1.5e308}), inf);
  EXPECT_EQ(euclidean(record{1e-300, 1.5e308}, record{0, -1.5e308}), inf);
}

// The tree measured with the plain sum took [1e-170] for a copy of [0.0] and
// erased the wrong record.
TEST(Distance, TreeTellsApartRecordsCloserThanTheOldUnderflow) {
  dravik::Tree<record, dravik::Euclidean<double>> tree(std::vector<record>{{0.0}, {1e-170}});
  EXPECT_TRUE(tree.erase(record{1e-170}));
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.to_vector(), std::vector<record>{{0.0}});
  EXPECT_EQ(tree.nn(record{1e-170})->record(), record{0.0});
  EXPECT_EQ(tree.knn(record{1e-170}, 1).front().second, 1e-170);
}

}  // namespace
