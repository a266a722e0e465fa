// Euclidean distances of one record to several packed rows at once: each must
// be bit for bit the distance function's own, since the tree's insertion and
// searches compare distances exactly and may measure one pair either way.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/detail/row_distance.hpp>

namespace {

using record = std::vector<double>;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Euclidean under another name: the same values, but no row kernel, so a tree
// of it measures every pair with the plain loop.
struct plain_euclidean : dravik::Euclidean<double> {};

struct rows_case {
  const char* name;
  std::size_t length;
  double scale;  // values are drawn from [-scale, scale)
};

const rows_case cases[] = {
    {"one value", 1, 1.0},
    {"odd length", 17, 1.0},
    {"patch", 256, 1.0},
    {"long odd", 785, 0.5},
    {"sums that overflow", 40, 1e160},
    {"sums below the normal range", 40, 1e-160},
    {"long sums that overflow", 300, 1e160},
    {"long sums below the normal range", 300, 1e-160},
};

TEST(RowDistance, EveryGroupSizeMatchesEuclideanBitForBit) {
  const dravik::Euclidean<double> l2;
  std::mt19937_64 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<double> value(-c.scale, c.scale);
    std::vector<double> values(11 * c.length);
    for (double& v : values) v = value(rng);
    record q(c.length);
    for (double& v : q) v = value(rng);
    // A row equal to q: a sum of exactly 0.
    std::copy(q.begin(), q.end(), values.begin() + static_cast<std::ptrdiff_t>(3 * c.length));
    for (std::size_t count = 1; count <= 11; ++count) {
      // Rows in an order that is neither ascending nor contiguous.
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < count; ++i) order.push_back((i * 7) % 11);
      std::vector<double> dists(11, -1.0);
      dravik::detail::euclidean_rows(values.data(), c.length, order.data(), order.data() + count, q.data(),
                                     dists.data());
      for (std::size_t i : order) {
        const record row(values.begin() + static_cast<std::ptrdiff_t>(i * c.length),
                         values.begin() + static_cast<std::ptrdiff_t>((i + 1) * c.length));
        ASSERT_TRUE(same_bits(dists[i], l2(row, q)))
            << "row " << i << " of " << count << ": " << dists[i] << " != " << l2(row, q);
      }
    }
  }
}

// With a reach per row, a row within its reach (the edge included) is
// measured exactly, and one beyond it gives some value beyond it: the sums
// may stop once every row of the group is surely out of reach.
TEST(RowDistance, RowsWithinReachAreExactAndOthersBeyondIt) {
  const dravik::Euclidean<double> l2;
  struct reach_case {
    const char* name;
    double (*reach)(double exact, std::size_t row);
  };
  const reach_case reaches[] = {
      {"at the distance itself", [](double e, std::size_t) { return e; }},
      {"just below it", [](double e, std::size_t) { return std::nextafter(e, 0.0); }},
      {"just above it", [](double e, std::size_t) { return std::nextafter(e, HUGE_VAL); }},
      {"a third of it", [](double e, std::size_t) { return e / 3; }},
      {"zero", [](double, std::size_t) { return 0.0; }},
      {"infinite", [](double, std::size_t) { return HUGE_VAL; }},
      {"NaN", [](double, std::size_t) { return std::nan(""); }},
      {"mixed: odd rows in reach", [](double e, std::size_t r) { return r % 2 == 1 ? e : e / 2; }},
      {"one row in reach", [](double e, std::size_t r) { return r == 5 ? e * 2 : e / 4; }},
  };
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    std::uniform_real_distribution<double> value(-c.scale, c.scale);
    std::vector<double> values(8 * c.length);
    for (double& v : values) v = value(rng);
    record q(c.length);
    for (double& v : q) v = value(rng);
    // A row equal to q but for its last value: all of its distance comes
    // after the last look at the sums.
    std::copy(q.begin(), q.end(), values.begin() + static_cast<std::ptrdiff_t>(2 * c.length));
    values[3 * c.length - 1] += c.scale;
    std::vector<const double*> rows;
    std::vector<double> exact;
    for (std::size_t i = 0; i < 8; ++i) {
      rows.push_back(values.data() + i * c.length);
      exact.push_back(l2(record(rows.back(), rows.back() + c.length), q));
    }
    for (const auto& r : reaches) {
      SCOPED_TRACE(std::string(c.name) + ", reach " + r.name);
      for (std::size_t count = 1; count <= 8; ++count) {
        std::vector<double> reach(count), out(count, -1.0);
        for (std::size_t j = 0; j < count; ++j) reach[j] = r.reach(exact[j], j);
        dravik::detail::euclidean_rows(rows.data(), count, c.length, q.data(), out.data(), reach.data());
        for (std::size_t j = 0; j < count; ++j) {
          if (!(exact[j] > reach[j])) {
            ASSERT_TRUE(same_bits(out[j], exact[j])) << "row " << j << " of " << count << ": " << out[j];
          } else {
            ASSERT_GT(out[j], reach[j]) << "row " << j << " of " << count << ", exact " << exact[j];
          }
        }
      }
    }
  }
}

// Rows measured ahead are asked for later; a row that `wanted` no longer
// admits by then is simply not asked for.
TEST(RowDistance, RowsAheadAnswersEachRowAskedFor) {
  const std::size_t length = 20, rows = 30;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> value(0, 1);
  std::vector<double> values(rows * length);
  for (double& v : values) v = value(rng);
  const record q(length, 0.5);
  const dravik::Euclidean<double> l2;
  const auto exact = [&](std::size_t i) {
    return l2(record(values.begin() + static_cast<std::ptrdiff_t>(i * length),
                     values.begin() + static_cast<std::ptrdiff_t>((i + 1) * length)),
              q);
  };
  dravik::detail::rows_ahead ahead;
  std::size_t strict_from = 12;  // rows wanted: the odd ones, and past row 12 only every third
  const auto wanted = [&](std::size_t j) { return j % 2 == 1 && (j < strict_from || j % 3 == 0); };
  for (std::size_t i = 0; i < rows; ++i) {
    if (!wanted(i)) continue;
    if (i == 9) strict_from = 9;  // the test grows stricter halfway
    ASSERT_TRUE(same_bits(ahead.get(i, rows, wanted, values.data(), length, q.data()), exact(i))) << i;
  }
}

// Trees of long records, one measured with the kernel and one without, are
// built alike and answer alike: the kernel changes no distance anywhere.
TEST(RowDistance, TreesWithAndWithoutTheKernelAgree) {
  static_assert(dravik::detail::row_kernel<dravik::Euclidean<double>, double>::value, "kernel expected");
  static_assert(!dravik::detail::row_kernel<plain_euclidean, double>::value, "no kernel expected");
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0, 1);
  std::vector<record> records(600, record(80));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Clusters, with some records repeated: many ties and runs of equal records.
    for (std::size_t k = 0; k < 80; ++k) records[i][k] = double(i % 7) * 3 + noise(rng);
    if (i % 50 == 49) records[i] = records[i - 1];
  }
  dravik::Tree<record, dravik::Euclidean<double>> fast(records);
  dravik::Tree<record, plain_euclidean> plain(records);
  EXPECT_EQ(fast.to_json(), plain.to_json());
  for (std::size_t e = 0; e < 40; ++e) {
    ASSERT_EQ(fast.erase(records[e * 13]), plain.erase(records[e * 13]));
  }
  EXPECT_EQ(fast.to_json(), plain.to_json());
  for (int round = 0; round < 2; ++round) {
    // The second round searches the flat copy.
    if (round == 1) {
      ASSERT_TRUE(fast.prepare_search());
      ASSERT_TRUE(plain.prepare_search());
    }
    for (std::size_t i = 0; i < 60; ++i) {
      record query = records[i * 10];
      for (double& v : query) v += noise(rng) * 0.3;
      const auto a = fast.knn(query, 10);
      const auto b = plain.knn(query, 10);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t j = 0; j < a.size(); ++j) {
        EXPECT_EQ(a[j].first->id(), b[j].first->id());
        EXPECT_TRUE(same_bits(a[j].second, b[j].second));
      }
      const auto ra = fast.rnn(query, 9.0);
      const auto rb = plain.rnn(query, 9.0);
      ASSERT_EQ(ra.size(), rb.size());
      for (std::size_t j = 0; j < ra.size(); ++j) EXPECT_EQ(ra[j].first->id(), rb[j].first->id());
    }
  }
}

}  // namespace
