// The coarse coordinates that wide nodes keep of their children's short
// records: insertion rules children out by them, so a tree built with them
// must be the very tree built measuring every child, for every p-norm,
// through insertion, erasure, re-insertion and loading; and every list's codes
// must stay within half a step of its children's values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>
#include <dravik/serialize.hpp>

#include "support/tree_builders.hpp"

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// A distance under another name that does not name its norm: the same
// distances and traits, but no grid, so a tree of it measures every child
// that the parent distances leave.
template <class Distance>
struct unnamed_norm {
  using reads_value_views = std::true_type;
  using zero_means_equal = dravik::detail::zero_means_equal<Distance>;
  using measures_common_prefix = dravik::detail::measures_common_prefix<Distance>;
  Distance distance;
  template <class R>
  double operator()(const R& a, const R& b) const {
    return distance(a, b);
  }
};

template <class Distance>
using grid_tree = dravik::Tree<record, Distance>;
template <class Distance>
using plain_tree = dravik::Tree<record, unnamed_norm<Distance>>;

// Grids are kept where their kernels are compiled.
constexpr bool grids = dravik::detail::grid_kernels;
static_assert(dravik::detail::grids_children<record, dravik::P_norm<double>>::value == grids,
              "p-norms get grids");
static_assert(!dravik::detail::grids_children<record, unnamed_norm<dravik::Euclidean<double>>>::value,
              "the reference trees have none");

records uniform(std::size_t n, std::size_t length, double scale, std::mt19937_64& g) {
  return dravik_test::drawn_records(n, length, std::uniform_real_distribution<double>(0, scale), g);
}

// Small integers: many children at exactly equal distances, ties the grid
// must leave to stored order.
records lattice(std::size_t n, std::size_t length, std::mt19937_64& g) {
  return dravik_test::drawn_records(n, length, std::uniform_int_distribution<int>(0, 3), g);
}

// Records with copies and runs of equal records among them.
records with_equal(records rs) {
  const std::size_t n = rs.size();
  for (std::size_t i = 0; i < n / 10; ++i) rs.push_back(rs[i * 7 % n]);
  for (std::size_t i = 0; i < 40; ++i) rs.push_back(rs[3]);
  return rs;
}

// Whether every list of packed values with room for grid_min_children has a grid, with its
// children within half a step of their codes and their levels within its top
// level; returns how many lists have one.
template <class Tree>
std::size_t lists_with_grids(const Tree& t) {
  std::size_t lists = 0;
  if (t.root() == nullptr) return 0;
  std::vector<const typename Tree::node_type*> stack{t.root()};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    const dravik::detail::grid_ref g = n->children.grid();
    if (g.centre != nullptr) ++lists;
    EXPECT_EQ(g.centre != nullptr, grids && n->children.value_length() != 0 &&
                                       n->children.capacity() >= dravik::detail::grid_min_children);
    for (std::size_t i = 0; i < n->child_count(); ++i) {
      const auto* c = n->child(i);
      if (g.centre != nullptr && g.header->exponent != dravik::detail::grid_unusable) {
        EXPECT_LE(c->get_level(), g.header->top_level);
        for (std::size_t k = 0; k < g.length; ++k) {
          const double steps = std::ldexp(c->record()[k] - g.centre[k], -g.header->exponent);
          EXPECT_LE(std::fabs(steps - g.codes[dravik::detail::grid_at(g, k, i)]), 0.5 + 1e-9);
        }
      }
      stack.push_back(c);
    }
  }
  return lists;
}

template <class A, class B>
void expect_same_answers(const A& a, const B& b, const records& queries) {
  for (const auto& q : queries) {
    const auto ka = a.knn(q, 5);
    const auto kb = b.knn(q, 5);
    ASSERT_EQ(ka.size(), kb.size());
    for (std::size_t j = 0; j < ka.size(); ++j) {
      EXPECT_EQ(ka[j].first->id(), kb[j].first->id());
      EXPECT_EQ(ka[j].second, kb[j].second);
    }
  }
}

struct grid_case {
  const char* name;
  bool wide;  // whether some node surely gets room for grid_min_children
  std::function<records(std::mt19937_64&)> make;
};

std::vector<grid_case> grid_cases() {
  return {
      // Few nodes, if any, are wide enough for grids in two or three dimensions.
      {"uniform 2", false, [](std::mt19937_64& g) { return with_equal(uniform(2000, 2, 1, g)); }},
      {"uniform 3", false, [](std::mt19937_64& g) { return with_equal(uniform(2000, 3, 1, g)); }},
      // Each length up to eight has a kernel of its own.
      {"uniform 4", false, [](std::mt19937_64& g) { return with_equal(uniform(2500, 4, 1, g)); }},
      {"uniform 5", true, [](std::mt19937_64& g) { return with_equal(uniform(2500, 5, 1, g)); }},
      {"uniform 7", true, [](std::mt19937_64& g) { return with_equal(uniform(2500, 7, 1, g)); }},
      {"uniform 8", true, [](std::mt19937_64& g) { return with_equal(uniform(2500, 8, 1, g)); }},
      {"uniform 12", true, [](std::mt19937_64& g) { return with_equal(uniform(2000, 12, 1, g)); }},
      {"lattice 3", false, [](std::mt19937_64& g) { return with_equal(lattice(1500, 3, g)); }},
      {"lattice 8", true, [](std::mt19937_64& g) { return with_equal(lattice(2000, 8, g)); }},
      // Far from 0 and tiny: the steps go where the children are.
      {"offset 8", true,
       [](std::mt19937_64& g) {
         records rs = uniform(2000, 8, 1e-3, g);
         for (auto& r : rs)
           for (double& v : r) v += 1e6;
         return rs;
       }},
      // For P_norm the powers of subnormal differences vanish: no wide node.
      {"subnormal 8", false, [](std::mt19937_64& g) { return uniform(1500, 8, 1e-310, g); }},
      {"huge 8", true, [](std::mt19937_64& g) { return uniform(1500, 8, 1e300, g); }},
  };
}

// `metric`: whether the distance is one, so that a saved tree loads (loading
// checks the bounds by the triangle inequality).
template <class Distance>
void expect_grid_trees_equal(const Distance& distance, bool metric = true) {
  for (const auto& c : grid_cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    const records rs = c.make(rng);
    grid_tree<Distance> fast(rs, -1, distance);
    plain_tree<Distance> plain(rs, -1, {distance});
    ASSERT_EQ(fast.to_json(), plain.to_json());
    if (c.wide && grids) {
      ASSERT_GT(lists_with_grids(fast), 0u);
    }
    const records queries(rs.begin() + 5, rs.begin() + 25);
    expect_same_answers(fast, plain, queries);

    // Erasure re-places subtrees through the same descent; the roots go too.
    const auto erased = [&](std::size_t e) { return rs[e * 13 % rs.size()]; };
    for (std::size_t e = 0; e < 300; ++e) ASSERT_EQ(fast.erase(erased(e)), plain.erase(erased(e)));
    for (int e = 0; e < 3; ++e)
      ASSERT_EQ(fast.erase(fast.root()->record()), plain.erase(plain.root()->record()));
    ASSERT_EQ(fast.to_json(), plain.to_json());
    lists_with_grids(fast);
    for (std::size_t e = 0; e < 300; ++e) ASSERT_EQ(fast.insert(erased(e)), plain.insert(erased(e)));
    ASSERT_EQ(fast.to_json(), plain.to_json());
    lists_with_grids(fast);
    expect_same_answers(fast, plain, queries);

    // A loaded tree makes its grids as it links its children, and grows alike.
    if (!metric) continue;
    std::stringstream bytes;
    dravik::save(bytes, fast);
    const auto loaded = dravik::load_tree<record, Distance>(bytes);
    ASSERT_TRUE(*loaded == fast);
    lists_with_grids(*loaded);
    const records more = c.make(rng);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(loaded->insert(more[i]), plain.insert(more[i]));
    ASSERT_EQ(loaded->to_json(), plain.to_json());
    lists_with_grids(*loaded);
  }
}

TEST(ChildGrid, EuclideanTreesAreTheTreesBuiltWithout) {
  expect_grid_trees_equal(dravik::Euclidean<double>{});
}

TEST(ChildGrid, ManhattenTreesAreTheTreesBuiltWithout) {
  expect_grid_trees_equal(dravik::Manhatten<double>{});
}

// Below 2 the Euclidean bound holds as it is; above 2 it is widened.
TEST(ChildGrid, PNormTreesAreTheTreesBuiltWithout) {
  for (const double p : {0.5, 1.5, 3.0}) {
    SCOPED_TRACE(p);
    expect_grid_trees_equal(dravik::P_norm<double>(p), p >= 1);
  }
}

// The record's offsets four values at a time are the offsets one at a time:
// the same floats, and where they all fit, the same whole steps; out of
// reach (or NaN) both refuse.
TEST(ChildGrid, OffsetsFourAtATimeAreTheOffsetsOneAtATime) {
  if (!dravik::detail::grid_has_avx2()) GTEST_SKIP() << "no AVX2";
  struct offsets_case {
    const char* name;
    int exponent;
    double spread;  // of the record's values about the centre, in steps
  };
  const offsets_case cases[] = {
      {"near", -6, 100},
      {"halves", 0, 0},
      {"beyond narrow", -3, 40000},
      {"out of reach", -3, 1e5},
      {"coarse", 1020, 50},
      {"beyond scaling", 1030, 50},
      {"fine", -1040, 50},
      {"unusable", dravik::detail::grid_unusable, 1},
  };
  std::mt19937_64 rng(5);
  for (const auto& c : cases) {
    for (std::size_t length = 1; length <= 13; ++length) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
      std::vector<double> centre(length), x(length);
      std::uniform_real_distribution<double> u(-1, 1);
      for (std::size_t k = 0; k < length; ++k) {
        centre[k] = std::ldexp(
            u(rng), c.exponent == dravik::detail::grid_unusable ? 0 : std::min(c.exponent + 3, 1000));
        // Halves of a step, to round to even; else anywhere within the spread.
        const double steps = c.spread == 0 ? double(k) - 6.5 : u(rng) * c.spread;
        x[k] =
            c.exponent == dravik::detail::grid_unusable ? steps : centre[k] + std::ldexp(steps, c.exponent);
      }
      dravik::detail::grid_header header{c.exponent, 0};
      const dravik::detail::grid_ref g{centre.data(), &header, nullptr, 0, length};
      float out_one[16], out_four[16];
      std::int16_t whole_one[16], whole_four[16];
      bool narrow_one = false, narrow_four = false;
      const bool one = dravik::detail::grid_offsets(g, x.data(), out_one, whole_one, narrow_one);
      const bool four = dravik::detail::grid_offsets_avx2(g, x.data(), out_four, whole_four, narrow_four);
      ASSERT_EQ(one, four);
      if (!one) continue;
      ASSERT_EQ(narrow_one, narrow_four);
      for (std::size_t k = 0; k < length; ++k) {
        EXPECT_EQ(out_one[k], out_four[k]);
        if (narrow_one) {
          EXPECT_EQ(whole_one[k], whole_four[k]);
        }
      }
      if (length == 1) continue;
      // A NaN anywhere is out of reach.
      x[length / 2] = std::nan("");
      EXPECT_FALSE(dravik::detail::grid_offsets_avx2(g, x.data(), out_four, whole_four, narrow_four));
    }
  }
}

// The bound of a block of children, in whole steps or in single precision,
// leaves every child whose values (each within half a step of its code) lie
// within the limit, in order, and never exceeds the child's squared distance
// in steps: for offsets far outside the codes' range, odd lengths, blocks
// that end within a register, and limits up to the whole steps' largest.
TEST(ChildGrid, BlockBoundLeavesEveryChildWithinTheLimit) {
  if (!dravik::detail::grid_has_avx2()) GTEST_SKIP() << "no AVX2";
  struct bound_case {
    const char* name;
    std::size_t length;
    std::size_t first, count;
    double spread;  // of the record's offsets, in steps
    double limit;   // squared, in steps
  };
  const bound_case cases[] = {
      {"near 8", 8, 0, 40, 60, 3000},         {"one", 1, 3, 21, 100, 500},
      {"odd 7", 7, 0, 33, 80, 8000},          {"odd 13", 13, 16, 17, 60, 20000},
      {"far 8", 8, 0, 48, 30000, 60000},      {"beyond a byte 3", 3, 5, 11, 400, 40000},
      {"wide limit 2", 2, 0, 40, 200, 65534}, {"tight 8", 8, 8, 32, 40, 50},
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t capacity = c.first + c.count + 3;
    std::vector<double> centre(c.length, 0.0);
    dravik::detail::grid_header header{0, 0};  // a step of 1
    std::vector<dravik::detail::grid_code> codes(dravik::detail::grid_code_count(capacity, c.length), 0);
    const dravik::detail::grid_ref g{centre.data(), &header, codes.data(), capacity, c.length};
    std::vector<double> values(capacity * c.length);
    for (std::size_t i = 0; i < capacity; ++i) {
      for (std::size_t k = 0; k < c.length; ++k) {
        const double code = std::round(u(rng) * 127);
        codes[dravik::detail::grid_at(g, k, i)] = static_cast<dravik::detail::grid_code>(code);
        values[i * c.length + k] = code + 0.5 * u(rng);
      }
    }
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> x(c.length);
      for (double& v : x) v = u(rng) * c.spread;
      float offsets[16];
      std::int16_t whole[16];
      bool narrow = false;
      ASSERT_TRUE(dravik::detail::grid_offsets(g, x.data(), offsets, whole, narrow));
      for (const bool use_whole : {true, false}) {
        if (use_whole && !narrow) continue;
        float least[dravik::detail::grid_block];
        std::uint16_t picks[dravik::detail::grid_block + dravik::detail::grid_pick_spare];
        const std::size_t picked = dravik::detail::grid_least(g, offsets, whole, use_whole, c.first, c.count,
                                                              float(c.limit), least, picks);
        std::size_t p = 0;
        for (std::size_t j = 0; j < c.count; ++j) {
          double squared = 0;
          for (std::size_t k = 0; k < c.length; ++k) {
            const double gap = x[k] - values[(c.first + j) * c.length + k];
            squared += gap * gap;
          }
          const bool is_picked = p < picked && picks[p] == j;
          if (squared <= c.limit) {
            EXPECT_TRUE(is_picked) << "child " << j;
          }
          if (is_picked) {
            EXPECT_LE(least[j], squared * (1 + 1e-6)) << "child " << j;
            ++p;
          }
        }
        EXPECT_EQ(p, picked) << "picks out of order or out of the block";
      }
    }
  }
}

// A record of another length stops the packing, and the grids go with it.
TEST(ChildGrid, RecordsOfAnotherLengthEndTheGrids) {
  std::mt19937_64 rng(3);
  records rs = uniform(2000, 6, 1, rng);
  grid_tree<dravik::Euclidean<double>> fast(rs);
  plain_tree<dravik::Euclidean<double>> plain(rs);
  if (grids) {
    ASSERT_GT(lists_with_grids(fast), 0u);
  }
  const record shorter = {0.5, 0.5, 0.5};
  EXPECT_EQ(fast.insert(shorter), plain.insert(shorter));
  EXPECT_EQ(lists_with_grids(fast), 0u);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(fast.insert(rs[i]), plain.insert(rs[i]));
  EXPECT_EQ(fast.to_json(), plain.to_json());
}

}  // namespace
