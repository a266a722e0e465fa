#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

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
}

}  // namespace
