// The summaries that let insertion rule out children of long records without
// measuring them, and the principal coordinates of wide nodes' children: the
// bounds must never rule out a record at or within the distance they are
// tested against (ties included, as the distance function rounds it), and a
// tree built with them must be the very tree built without them, through
// insertion, erasure and saving.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/detail/principal_coordinates.hpp>
#include <dravik/detail/segment_bound.hpp>
#include <dravik/serialize.hpp>

#include "support/tree_builders.hpp"

namespace {

using record = std::vector<double>;
using records = std::vector<record>;
using fast_tree = dravik::Tree<record, dravik::Euclidean<double>>;
// Euclidean under another name: the same distances, but neither the row
// kernel nor the summaries, so a tree of it measures every child it tests.
struct plain_euclidean : dravik::Euclidean<double> {};
using plain_tree = dravik::Tree<record, plain_euclidean>;

using summary = std::vector<dravik::detail::summary_value>;

summary summary_of(const record& r) {
  summary s(dravik::detail::segment_summary_length(r.size()));
  dravik::detail::segment_summary(r.data(), r.size(), s.data());
  return s;
}

// A random walk along the record, steps drawn afresh every `run` values:
// neighbouring values move together, as in image patches, with texture.
records walks(std::size_t n, std::size_t length, double step, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0, 1);
  records out(n, record(length));
  for (auto& r : out) {
    double v = noise(rng);
    for (double& x : r) x = v += step * noise(rng);
  }
  return out;
}

// Walks under much noise: records about equally far apart, so that a few
// nodes take hundreds of children, as textured image patches do.
records noisy_walks(std::size_t n, std::size_t length, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0, 1);
  records out(n, record(length));
  for (auto& r : out) {
    double v = noise(rng);
    for (double& x : r) x = (v += 0.1 * noise(rng)) + 2 * noise(rng);
  }
  return out;
}

records gaussian(std::size_t n, std::size_t length, std::mt19937_64& rng) {
  return dravik_test::drawn_records(n, length, std::normal_distribution<double>(0, 1), rng);
}

// Small integers: many records at exactly equal distances.
records ties(std::size_t n, std::size_t length, std::mt19937_64& rng) {
  return dravik_test::drawn_records(n, length, std::uniform_int_distribution<int>(0, 2), rng);
}

// A data set for the lower bounds: whether they must rule some pairs out
// (pairs at a distance, within half of it) and how to make its records.
struct bound_case {
  const char* name;
  std::size_t length;
  bool rules_out_some;
  std::function<records(std::mt19937_64&)> make;
};

// Gaussian records scaled by `scale`: past the range that squares or single
// precision hold, where a bound must give up rather than err.
bound_case scaled_noise(const char* name, std::size_t length, double scale) {
  return {name, length, false, [length, scale](std::mt19937_64& g) {
            records r = gaussian(100, length, g);
            for (auto& x : r)
              for (double& v : x) v *= scale;
            return r;
          }};
}

// Near-duplicates: every tenth record's successor becomes a copy of it with
// one value moved by the least step.
void add_near_duplicates(records& rs, std::size_t length) {
  for (std::size_t i = 0; i + 1 < rs.size(); i += 10) {
    rs[i + 1] = rs[i];
    rs[i + 1][i % length] = std::nextafter(rs[i][i % length], 1e300);
  }
}

TEST(SegmentBound, NeverRulesOutARecordAtTheDistanceTestedFor) {
  const std::vector<bound_case> cases = {
      {"walks", 256, true, [](std::mt19937_64& g) { return walks(200, 256, 0.1, g); }},
      {"odd length, a short last segment", 35, true,
       [](std::mt19937_64& g) { return walks(200, 35, 0.5, g); }},
      {"noise", 784, false, [](std::mt19937_64& g) { return gaussian(100, 784, g); }},
      {"integers, exact ties", 64, true, [](std::mt19937_64& g) { return ties(200, 64, g); }},
      // Near each other far from the origin: the bound cancels large values.
      {"offset far from zero", 64, true,
       [](std::mt19937_64& g) {
         records r = walks(200, 64, 1e-6, g);
         for (auto& x : r)
           for (double& v : x) v += 1e6;
         return r;
       }},
      // Constant along each segment: the bound is the distance but for the
      // rounding of the summaries, which must not carry it past.
      {"segments of equal values, far from zero", 256, true,
       [](std::mt19937_64& g) {
         std::normal_distribution<double> noise(0, 1);
         records r(100, record(256));
         for (auto& x : r) {
           for (std::size_t k = 0; k < x.size(); k += 4) {
             const double v = 1000 + 10 * noise(g);
             for (std::size_t m = k; m < k + 4; ++m) x[m] = v;
           }
         }
         return r;
       }},
      // Too large or too small to square: the bound gives up rather than err.
      scaled_noise("sums that overflow", 40, 1e160),
      scaled_noise("sums below the normal range", 40, 1e-160),
  };
  const dravik::Euclidean<double> euclidean;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    records rs = c.make(rng);
    add_near_duplicates(rs, c.length);
    std::vector<summary> summaries;
    for (const auto& r : rs) summaries.push_back(summary_of(r));
    std::size_t ruled = 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      for (std::size_t j = 0; j < rs.size(); ++j) {
        const double d = euclidean(rs[i], rs[j]);
        for (const double stop : {0.0, d * d, std::numeric_limits<double>::infinity()}) {
          const double least =
              dravik::detail::segment_least_squared(summaries[i].data(), summaries[j].data(), c.length, stop);
          ASSERT_FALSE(dravik::detail::segment_rules_out(least, d)) << i << ' ' << j << " at " << d;
          if (dravik::detail::segment_rules_out(least, d / 2)) ++ruled;
        }
      }
    }
    if (c.rules_out_some) {
      EXPECT_GT(ruled, rs.size());
    }
  }
}

using coordinates = std::vector<dravik::detail::coordinate_value>;

coordinates coordinates_of(const dravik::detail::principal_basis& b, const record& r) {
  coordinates c(dravik::detail::coordinate_row_length(b));
  dravik::detail::principal_coordinates(b, r.data(), c.data());
  return c;
}

// Child i's coordinates as `list` keeps them, in one row.
template <class List>
coordinates kept_coordinates(const List& list, std::size_t i) {
  coordinates c(dravik::detail::coordinate_row_length(*list.basis()));
  list.copy_coordinates(i, c.data());
  return c;
}

TEST(PrincipalCoordinates, NeverRuleOutARecordAtTheDistanceTestedFor) {
  const std::vector<bound_case> cases = {
      {"walks", 256, true, [](std::mt19937_64& g) { return walks(150, 256, 0.1, g); }},
      {"noisy walks", 80, true, [](std::mt19937_64& g) { return noisy_walks(150, 80, g); }},
      {"noise", 300, false, [](std::mt19937_64& g) { return gaussian(100, 300, g); }},
      {"integers, exact ties", 70, true, [](std::mt19937_64& g) { return ties(150, 70, g); }},
      {"offset far from zero", 66, true,
       [](std::mt19937_64& g) {
         records r = walks(150, 66, 1e-6, g);
         for (auto& x : r)
           for (double& v : x) v += 1e6;
         return r;
       }},
      scaled_noise("values that overflow single precision", 70, 1e160),
      scaled_noise("values below its normal range", 70, 1e-160),
      // The directions come from the even records: the odd ones, stretched
      // far from them, have coordinates beyond the steps' reach.
      {"spread far past the directions' sample", 90, true,
       [](std::mt19937_64& g) {
         records r = walks(150, 90, 0.2, g);
         for (std::size_t i = 1; i < r.size(); i += 2)
           for (double& v : r[i]) v *= i % 4 == 1 ? 300 : -40;
         return r;
       }},
      // Apart in one value by less than a step, far from zero: the bound
      // rests on the allowances alone.
      {"one value apart, far from zero", 72, false,
       [](std::mt19937_64& g) {
         records r = walks(40, 72, 0.5, g);
         for (auto& x : r)
           for (double& v : x) v += 1e4;
         for (std::size_t i = 0; i < 40; ++i) {
           r.push_back(r[i]);
           r.back()[i % 72] += std::ldexp(1.0, -int(i % 40));
         }
         return r;
       }},
  };
  const dravik::Euclidean<double> euclidean;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(12);
    records rs = c.make(rng);
    add_near_duplicates(rs, c.length);
    // Directions from half of the records, bounds for all.
    std::vector<const double*> sample;
    for (std::size_t i = 0; i < rs.size(); i += 2) sample.push_back(rs[i].data());
    const auto basis = dravik::detail::make_principal_basis(sample.data(), sample.size(), c.length,
                                                            dravik::detail::principal_count);
    ASSERT_NE(basis, nullptr);
    EXPECT_LE(basis->scale, 1.0);
    std::vector<coordinates> cs;
    for (const auto& r : rs) cs.push_back(coordinates_of(*basis, r));
    std::size_t held = 0;  // records with a coordinate at the steps' reach
    for (const auto& x : cs) {
      bool at_reach = false;
      for (std::size_t k = 0; k < basis->count; ++k)
        at_reach |=
            std::abs(dravik::detail::coordinate_steps(x.data(), k)) == dravik::detail::coordinate_reach;
      held += at_reach;
    }
    if (std::string(c.name).find("past the directions' sample") != std::string::npos) {
      EXPECT_GT(held, rs.size() / 4);
    }
    // The same records as the children of a list, whose tiles are bounded
    // all at once, summing all coordinates or stopping after a chunk.
    std::vector<int> nodes(rs.size());
    dravik::detail::child_list<int*, double> list;
    list.reserve(rs.size(), c.length, true);
    for (std::size_t i = 0; i < rs.size(); ++i) list.push_back(&nodes[i], {0, 0, 0}, rs[i].data());
    list.set_basis(dravik::detail::make_principal_basis(sample.data(), sample.size(), c.length,
                                                        dravik::detail::principal_count));
    ASSERT_NE(list.basis(), nullptr);
    const std::size_t rows = dravik::detail::coordinate_row_length(*list.basis());
    const std::size_t tile = dravik::detail::coordinate_tile;
    std::vector<double> tiled((rs.size() + tile - 1) / tile * tile);
    std::vector<std::uint16_t> left(tiled.size());
    std::size_t ruled = 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      for (const double tile_stop : {0.0, 1.0, 4.0, std::numeric_limits<double>::infinity()}) {
        const std::size_t lefts =
            dravik::detail::principal_least_tiles(cs[i].data(), list.coordinate_tile_at(0), rows, rs.size(),
                                                  *list.basis(), tile_stop, tiled.data(), left.data());
        // Left: in order, every child not surely past the stop, the records
        // within it among them; none of the lanes past the children.
        std::vector<std::uint16_t> expected;
        for (std::size_t j = 0; j < rs.size(); ++j) {
          const double d = euclidean(rs[i], rs[j]);
          ASSERT_FALSE(dravik::detail::segment_rules_out(tiled[j], d)) << i << ' ' << j << " at " << d;
          if (dravik::detail::principal_detail::least_leaves(tiled[j], tile_stop))
            expected.push_back(std::uint16_t(j));
          if (d * d <= tile_stop) {
            ASSERT_TRUE(dravik::detail::principal_detail::least_leaves(tiled[j], tile_stop)) << i << ' ' << j;
          }
        }
        ASSERT_EQ(std::vector<std::uint16_t>(left.begin(), left.begin() + lefts), expected) << i;
      }
      // Summing every coordinate (the last stop), the tiles give each pair's
      // bound as the rows do, and so does the loop for machines without
      // vector instructions, which leaves the children its bounds leave.
      std::vector<double> portable(tiled.size());
      std::vector<std::uint16_t> portable_left(tiled.size());
      const std::size_t portable_lefts = dravik::detail::principal_detail::least_tiles(
          cs[i].data(), list.coordinate_tile_at(0), rows, rs.size(), *list.basis(), 1.0, portable.data(),
          portable_left.data());
      std::vector<std::uint16_t> expected;
      for (std::size_t j = 0; j < rs.size(); ++j)
        if (dravik::detail::principal_detail::least_leaves(portable[j], 1.0))
          expected.push_back(std::uint16_t(j));
      ASSERT_EQ(std::vector<std::uint16_t>(portable_left.begin(), portable_left.begin() + portable_lefts),
                expected)
          << i;
      dravik::detail::principal_least_tiles(cs[i].data(), list.coordinate_tile_at(0), rows, rs.size(),
                                            *list.basis(), std::numeric_limits<double>::infinity(),
                                            tiled.data(), left.data());
      for (std::size_t j = 0; j < rs.size(); ++j) {
        const double pair = dravik::detail::principal_least_squared(
            cs[i].data(), kept_coordinates(list, j).data(), *list.basis());
        const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        ASSERT_TRUE(same(tiled[j], pair)) << i << ' ' << j << ": " << tiled[j] << " against " << pair;
        ASSERT_TRUE(same(portable[j], pair)) << i << ' ' << j << ": " << portable[j] << " against " << pair;
      }
      for (std::size_t j = 0; j < rs.size(); ++j) {
        const double d = euclidean(rs[i], rs[j]);
        const double least = dravik::detail::principal_least_squared(cs[i].data(), cs[j].data(), *basis);
        ASSERT_FALSE(dravik::detail::segment_rules_out(least, d)) << i << ' ' << j << " at " << d;
        if (dravik::detail::segment_rules_out(least, d / 2)) ++ruled;
      }
    }
    if (c.rules_out_some) {
      EXPECT_GT(ruled, rs.size());
    }
  }
  // Too few distinct records to find a direction in.
  const record same(80, 1.0);
  const double* twice[] = {same.data(), same.data()};
  EXPECT_EQ(dravik::detail::make_principal_basis(twice, 2, 80, 8), nullptr);
}

template <class A, class B>
void expect_same_answers(const A& a, const B& b, const records& queries, double radius) {
  for (const auto& q : queries) {
    const auto ka = a.knn(q, 7);
    const auto kb = b.knn(q, 7);
    ASSERT_EQ(ka.size(), kb.size());
    for (std::size_t j = 0; j < ka.size(); ++j) {
      EXPECT_EQ(ka[j].first->id(), kb[j].first->id());
      EXPECT_EQ(ka[j].second, kb[j].second);
    }
    const auto ra = a.rnn(q, radius);
    const auto rb = b.rnn(q, radius);
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t j = 0; j < ra.size(); ++j) EXPECT_EQ(ra[j].first->id(), rb[j].first->id());
  }
}

struct tree_case {
  const char* name;
  std::function<records(std::mt19937_64&)> make;
};

std::vector<tree_case> tree_cases() {
  return {
      {"walks of 256", [](std::mt19937_64& g) { return walks(700, 256, 0.05, g); }},
      {"walks of 67", [](std::mt19937_64& g) { return walks(700, 67, 0.3, g); }},
      // Below the length that gets summaries: the same trees, by other means.
      {"walks of 64", [](std::mt19937_64& g) { return walks(400, 64, 0.3, g); }},
      {"noise of 80", [](std::mt19937_64& g) { return gaussian(1500, 80, g); }},
      {"ties of 72", [](std::mt19937_64& g) { return ties(700, 72, g); }},
      {"many equal records",
       [](std::mt19937_64& g) {
         records r = walks(300, 66, 0.2, g);
         for (std::size_t i = 0; i < 200; ++i) r.push_back(r[i % 3]);
         return r;
       }},
  };
}

TEST(SegmentBound, TreesBuiltWithSummariesAreTheTreesBuiltWithout) {
  for (const auto& c : tree_cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(5);
    const records rs = c.make(rng);
    fast_tree fast(rs);
    plain_tree plain(rs);
    ASSERT_EQ(fast.to_json(), plain.to_json());
    EXPECT_TRUE(fast.check_covering());
    // Records one at a time and a list into a built tree take the same path.
    const records more = c.make(rng);
    fast.insert(records(more.begin(), more.begin() + 50));
    for (std::size_t i = 0; i < 50; ++i) plain.insert(more[i]);
    EXPECT_EQ(fast.insert(more[50]), plain.insert(more[50]));
    ASSERT_EQ(fast.to_json(), plain.to_json());

    records queries(more.begin() + 60, more.begin() + 80);
    queries.push_back(rs[3]);
    const double radius = dravik::Euclidean<double>{}(rs[0], rs[1]);
    expect_same_answers(fast, plain, queries, radius);

    // Erasure re-places subtrees through the same placement; then the records
    // come back.
    const auto erased = [&](std::size_t e) { return rs[e * 5 % rs.size()]; };
    for (std::size_t e = 0; e < 60; ++e) ASSERT_EQ(fast.erase(erased(e)), plain.erase(erased(e)));
    ASSERT_EQ(fast.to_json(), plain.to_json());
    for (std::size_t e = 0; e < 60; ++e) ASSERT_EQ(fast.insert(erased(e)), plain.insert(erased(e)));
    ASSERT_EQ(fast.to_json(), plain.to_json());
    expect_same_answers(fast, plain, queries, radius);
  }
}

// Whether every list with principal directions keeps its children's
// coordinates along them; returns how many lists have directions.
std::size_t lists_with_coordinates(const fast_tree& t) {
  std::size_t lists = 0;
  std::vector<const fast_tree::node_type*> stack{t.root()};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    const auto* basis = n->children.basis();
    if (basis != nullptr) ++lists;
    for (std::size_t i = 0; i < n->child_count(); ++i) {
      if (basis != nullptr) {
        const coordinates want = coordinates_of(*basis, n->child(i)->record());
        EXPECT_EQ(kept_coordinates(n->children, i), want);
      }
      stack.push_back(n->child(i));
    }
  }
  return lists;
}

void wide_nodes_stay_the_same(std::size_t length) {
  std::mt19937_64 rng(5);
  records rs = noisy_walks(2500, length, rng);
  // A run of equal records and ties among them.
  for (std::size_t i = 0; i < 40; ++i) rs.push_back(rs[i % 4]);
  fast_tree fast(rs);
  plain_tree plain(rs);
  ASSERT_EQ(fast.to_json(), plain.to_json());
  ASSERT_GT(lists_with_coordinates(fast), 0u) << "no node was wide enough";
  EXPECT_TRUE(fast.check_covering());
  std::size_t directions = 0;
  std::vector<const fast_tree::node_type*> stack{fast.root()};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (n->children.basis() != nullptr) directions = std::max(directions, n->children.basis()->count);
    for (std::size_t i = 0; i < n->child_count(); ++i) stack.push_back(n->child(i));
  }
  EXPECT_EQ(directions > dravik::detail::principal_detail::tile_chunk,
            length > 8 * dravik::detail::principal_detail::tile_chunk);

  const records more = noisy_walks(100, length, rng);
  for (const auto& r : more) ASSERT_EQ(fast.insert(r), plain.insert(r));
  ASSERT_EQ(fast.to_json(), plain.to_json());
  // Erasing the children of the wide nodes moves coordinates along their
  // lists; erasing inner nodes re-places whole subtrees; then all come back.
  const auto erased = [&](std::size_t e) { return rs[e * 7 % rs.size()]; };
  for (std::size_t e = 0; e < 150; ++e) ASSERT_EQ(fast.erase(erased(e)), plain.erase(erased(e)));
  ASSERT_EQ(fast.erase(fast.root()->record()), plain.erase(plain.root()->record()));
  ASSERT_EQ(fast.to_json(), plain.to_json());
  lists_with_coordinates(fast);
  for (std::size_t e = 0; e < 150; ++e) ASSERT_EQ(fast.insert(erased(e)), plain.insert(erased(e)));
  ASSERT_EQ(fast.to_json(), plain.to_json());
  lists_with_coordinates(fast);
  records queries(more.begin(), more.begin() + 10);
  queries.push_back(rs[3]);
  expect_same_answers(fast, plain, queries, dravik::Euclidean<double>{}(rs[0], rs[1]));

  // A loaded tree makes its directions anew as records go in.
  std::stringstream bytes;
  dravik::save(bytes, fast);
  const auto loaded = dravik::load_tree<record, dravik::Euclidean<double>>(bytes);
  EXPECT_EQ(lists_with_coordinates(*loaded), 0u);
  const records last = noisy_walks(20, length, rng);
  for (const auto& r : last) ASSERT_EQ(loaded->insert(r), plain.insert(r));
  EXPECT_EQ(loaded->to_json(), plain.to_json());
  EXPECT_GT(lists_with_coordinates(*loaded), 0u);
}

TEST(PrincipalCoordinates, WideNodesGetThemAndTheTreeStaysTheSame) {
  // 80 values: a tile sums all coordinates at once; 300: more directions
  // than it sums before it looks whether its children are all out.
  for (const std::size_t length : {80, 300}) {
    SCOPED_TRACE(length);
    wide_nodes_stay_the_same(length);
  }
}

TEST(SegmentBound, LoadedTreesKeepSummariesAndGrowAlike) {
  std::mt19937_64 rng(8);
  const records rs = walks(500, 96, 0.1, rng);
  fast_tree fast(rs);
  plain_tree plain(rs);
  std::stringstream bytes;
  dravik::save(bytes, fast);
  const auto loaded = dravik::load_tree<record, dravik::Euclidean<double>>(bytes);
  ASSERT_TRUE(*loaded == fast);
  // Every child list of the loaded tree holds the summaries of its children.
  std::vector<const fast_tree::node_type*> stack{loaded->root()};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    for (std::size_t i = 0; i < n->child_count(); ++i) {
      ASSERT_EQ(n->children.summary_length(), dravik::detail::segment_summary_length(96));
      const summary s = summary_of(n->child(i)->record());
      EXPECT_EQ(summary(n->children.summary(i), n->children.summary(i) + s.size()), s);
      stack.push_back(n->child(i));
    }
  }
  const records more = walks(100, 96, 0.1, rng);
  for (const auto& r : more) {
    EXPECT_EQ(loaded->insert(r), plain.insert(r));
  }
  EXPECT_EQ(loaded->to_json(), plain.to_json());
}

TEST(SegmentBound, ChildListSummariesFollowTheirChildren) {
  constexpr std::size_t length = 70;
  std::mt19937_64 rng(2);
  const records values = walks(6, length, 0.5, rng);
  int nodes[6];
  using list_type = dravik::detail::child_list<int*, double>;
  list_type list;
  list.reserve(6, length, true);
  for (int i = 0; i < 6; ++i) list.push_back(&nodes[i], {double(i), 0, i}, values[i].data());
  const auto expect_summaries = [&](const list_type& l, const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(l.summary_length(), dravik::detail::segment_summary_length(length));
    for (std::size_t i = 0; i < l.size(); ++i) {
      const summary s = summary_of(values[std::size_t(l[i] - nodes)]);
      EXPECT_EQ(summary(l.summary(i), l.summary(i) + s.size()), s);
    }
  };
  expect_summaries(list, "pushed");
  list.remove(1);
  expect_summaries(list, "removed");
  list.restore(1, &nodes[1], {1.0, 0, 1}, values[1].data());
  expect_summaries(list, "restored");
  list.reserve(50, length, true);
  expect_summaries(list, "grown");
  list_type prefix;
  prefix.reserve(4, length, true);
  prefix.assign_prefix(list, 4);
  expect_summaries(prefix, "prefix taken");
  // Summaries asked for later are made from the values kept; dropping the
  // values drops them.
  list_type later;
  later.reserve(6, length);
  EXPECT_EQ(later.summary_length(), 0u);
  for (int i = 0; i < 6; ++i) later.push_back(&nodes[i], {double(i), 0, i}, values[i].data());
  later.reserve(6, length, true);
  expect_summaries(later, "made later");
  // Coordinates along directions set later follow the children the same way.
  std::vector<const double*> rows;
  for (const auto& v : values) rows.push_back(v.data());
  list.set_basis(dravik::detail::make_principal_basis(rows.data(), rows.size(), length, 4));
  ASSERT_NE(list.basis(), nullptr);
  const std::size_t bytes_with = list.bytes();
  const auto expect_coordinates = [&](const list_type& l, const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t i = 0; i < l.size(); ++i) {
      const coordinates want = coordinates_of(*l.basis(), values[std::size_t(l[i] - nodes)]);
      EXPECT_EQ(kept_coordinates(l, i), want);
    }
  };
  expect_coordinates(list, "set");
  list.remove(0);
  expect_coordinates(list, "removed");
  list.restore(0, &nodes[0], {0.0, 0, 0}, values[0].data());
  expect_coordinates(list, "restored");
  list.reserve(200, length, true);
  expect_coordinates(list, "grown");
  expect_summaries(list, "grown with coordinates");
  list.pop_back();
  list.push_back(&nodes[5], {5.0, 0, 5}, values[5].data());
  expect_coordinates(list, "pushed");
  EXPECT_GT(list.bytes(), bytes_with);
  list.drop_values();
  EXPECT_EQ(list.summary_length(), 0u);
  EXPECT_EQ(list.value_length(), 0u);
  EXPECT_EQ(list.basis(), nullptr);
  // Short records get none.
  list_type short_list;
  short_list.reserve(2, dravik::detail::segment_bound_min_length - 1, true);
  EXPECT_EQ(short_list.summary_length(), 0u);
}

}  // namespace
