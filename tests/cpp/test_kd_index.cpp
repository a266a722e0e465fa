// The coordinate index behind knn of the p-norm distances (Euclidean,
// Manhatten, P_norm): its nearest distances must be those of a scan of every
// record, at any length and magnitude, and it must say when a record it left
// out is as near as the last one it kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <dravik/detail/kd_index.hpp>
#include <dravik/distance.hpp>

namespace {

// Tagged with each record's position, bounding boxes by the distance's norm.
template <class Distance>
using index_of = dravik::detail::kd_index<double, std::uint32_t, decltype(Distance().coordinate_norm())>;

struct data_set {
  std::string name;
  std::size_t length;
  std::vector<double> values;  // records one after the other
  // Runs of equal records, at which the index may give up: none, some, or
  // only one run (all records equal), which every query reaches.
  enum { none, some, only } runs = none;
};

std::vector<double> draw(std::size_t n, std::size_t length, std::mt19937& gen, double scale, bool integers) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<double> out(n * length);
  for (double& v : out) v = integers ? double(small(gen)) : unit(gen) * scale;
  return out;
}

// The distances of every record to q, least first.
template <class Distance>
std::vector<double> scan(const Distance& distance, const data_set& set, const std::vector<double>& q) {
  std::vector<double> out;
  for (std::size_t i = 0; i * set.length < set.values.size(); ++i) {
    const double* r = set.values.data() + i * set.length;
    out.push_back(distance(std::vector<double>(r, r + set.length), q));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<data_set> test_sets(std::mt19937& gen) {
  std::vector<data_set> sets = {
      {"1-d", 1, draw(700, 1, gen, 1.0, false)},
      {"3-d", 3, draw(2000, 3, gen, 1.0, false)},
      {"8-d", 8, draw(1500, 8, gen, 1.0, false)},
      {"13-d, a length that is no multiple of 4", 13, draw(600, 13, gen, 1.0, false)},
      {"2-d integers, many ties and runs", 2, draw(900, 2, gen, 1.0, true), data_set::some},
      {"5-d integers, many ties", 5, draw(900, 5, gen, 1.0, true)},
      {"tiny differences, sums below the normal range", 3, draw(800, 3, gen, 1e-170, false)},
      {"huge differences, sums beyond the double range", 4, draw(800, 4, gen, 1e200, false)},
      {"one record", 3, {1.0, 2.0, 3.0}},
      {"all records equal", 2, std::vector<double>(2 * 300, 0.5), data_set::only},
      // The boxes are kept in single precision: rounded any way but outwards,
      // they would leave out records that lie a hair outside them.
      {"values a hair apart, finer than single precision", 3, draw(800, 3, gen, 1e-9, false)},
      {"a run of 100 equal records among others", 3, draw(400, 3, gen, 1.0, false), data_set::some},
  };
  for (double& v : sets[sets.size() - 2].values) v += 1.0;
  auto& with_run = sets.back().values;
  for (std::size_t i = 0; i < 100; ++i)
    std::copy(with_run.begin(), with_run.begin() + 3, with_run.begin() + 3 * (i + 1));
  return sets;
}

template <class Distance>
void nearest_matches_a_scan(const Distance& distance) {
  using index_type = index_of<Distance>;
  using hit = typename index_type::hit;
  std::mt19937 gen(23);
  const std::vector<data_set> sets = test_sets(gen);
  for (const data_set& set : sets) {
    const std::size_t n = set.values.size() / set.length;
    std::vector<std::uint32_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = std::uint32_t(i);
    const index_type index(set.values.data(), positions.data(), n, set.length, distance.coordinate_norm());
    const double scale = set.values.empty() ? 1.0 : std::max(std::abs(set.values.front()), 1.0) * 2;
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < 30; ++i) queries.push_back(draw(1, set.length, gen, scale, false));
    for (std::size_t i = 0; i < n; i += n / 10 + 1) {
      queries.emplace_back(set.values.begin() + std::ptrdiff_t(i * set.length),
                           set.values.begin() + std::ptrdiff_t((i + 1) * set.length));
    }
    std::size_t given_up = 0;
    for (const auto& q : queries) {
      const std::vector<double> all = scan(distance, set, q);
      for (std::size_t want : {std::size_t(1), std::size_t(7), std::size_t(40), n + 3}) {
        std::vector<hit> found(want);
        double tie = 0;
        const std::size_t count = index.nearest(
            q.data(), want,
            [&](const double* r) { return distance(std::vector<double>(r, r + set.length), q); },
            found.data(), tie);
        if (tie == std::numeric_limits<double>::infinity()) {
          // Given up at a run of equal records, which only some sets have,
          // or a tie at an infinite distance (powers that overflow).
          EXPECT_TRUE(set.runs != data_set::none || all[std::min(want, n) - 1] == tie) << set.name;
          ++given_up;
          continue;
        }
        ASSERT_EQ(count, std::min(want, n)) << set.name;
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(found[i].first, all[i]) << set.name << " want " << want << " at " << i;
          const double* r = set.values.data() + std::size_t(*found[i].second) * set.length;
          ASSERT_EQ(distance(std::vector<double>(r, r + set.length), q), found[i].first) << set.name;
        }
        if (count == want && want < n) {
          EXPECT_EQ(tie == found[want - 1].first, all[want] == all[want - 1]) << set.name << " want " << want;
        }
      }
    }
    if (set.runs == data_set::only) {
      EXPECT_EQ(given_up, queries.size() * 4) << set.name;
    }
  }
}

// The same sets under each norm; P_norm(3) overflows on the huge set and
// underflows on the tiny one, which the index must take as the distance does.
TEST(KdIndex, NearestDistancesAreThoseOfAScanAndTiesAreReported) {
  SCOPED_TRACE("Euclidean");
  nearest_matches_a_scan(dravik::Euclidean<double>());
}
TEST(KdIndex, NearestUnderOtherNormsAreThoseOfAScan) {
  {
    SCOPED_TRACE("Manhatten");
    nearest_matches_a_scan(dravik::Manhatten<double>());
  }
  for (const double p : {1.5, 3.0, 4.0, 7.5}) {
    SCOPED_TRACE("P_norm " + std::to_string(p));
    nearest_matches_a_scan(dravik::P_norm<double>(p));
  }
}

// A range search must report every record nearer than the radius, records
// at exactly the radius among them, or decline where squares cannot decide
// (radii whose square leaves the normal range); it may add records at the
// radius within rounding, and nothing farther.
template <class Distance>
void within_matches_a_scan(const Distance& distance) {
  using index_type = index_of<Distance>;
  const auto norm = distance.coordinate_norm();
  std::mt19937 gen(29);
  for (const data_set& set : test_sets(gen)) {
    const std::size_t n = set.values.size() / set.length;
    std::vector<std::uint32_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = std::uint32_t(i);
    const index_type index(set.values.data(), positions.data(), n, set.length, norm);
    const double scale = std::max(std::abs(set.values.front()), 1.0) * 2;
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < 20; ++i) queries.push_back(draw(1, set.length, gen, scale, false));
    queries.emplace_back(set.values.begin(), set.values.begin() + std::ptrdiff_t(set.length));
    for (const auto& q : queries) {
      std::vector<double> d(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double* r = set.values.data() + i * set.length;
        d[i] = distance(std::vector<double>(r, r + set.length), q);
      }
      std::vector<double> sorted = d;
      std::sort(sorted.begin(), sorted.end());
      for (const std::size_t at : {std::size_t(0), n / 50, n / 3, n - 1}) {
        for (const double r : {sorted[at], std::nextafter(sorted[at], 0.0), 0.0, -1.0}) {
          std::vector<int> seen(n, 0);
          const bool served = index.within(q.data(), r, [&](std::uint32_t position, const double* v) {
            ++seen[position];
            // The values handed over are the record's.
            EXPECT_TRUE(
                std::equal(v, v + set.length, set.values.begin() + std::ptrdiff_t(position * set.length)));
          });
          const bool decidable =
              r > 0 && norm.power(r) >= std::numeric_limits<double>::min() && r <= norm.largest();
          ASSERT_EQ(served, decidable) << set.name << " r " << r;
          for (std::size_t i = 0; i < n && served; ++i) {
            ASSERT_LE(seen[i], 1) << set.name;
            if (d[i] < r) {
              ASSERT_EQ(seen[i], 1) << set.name << " r " << r << " d " << d[i];
            }
            if (seen[i] == 1) {
              ASSERT_LE(d[i], r * (1 + 1e-9)) << set.name;
            }
          }
        }
      }
    }
  }
}

TEST(KdIndex, WithinReportsEveryRecordNearerThanTheRadius) {
  {
    SCOPED_TRACE("Euclidean");
    within_matches_a_scan(dravik::Euclidean<double>());
  }
  {
    SCOPED_TRACE("Manhatten");
    within_matches_a_scan(dravik::Manhatten<double>());
  }
  for (const double p : {1.5, 3.0, 7.5}) {
    SCOPED_TRACE("P_norm " + std::to_string(p));
    within_matches_a_scan(dravik::P_norm<double>(p));
  }
}

}  // namespace
