#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <numeric>
#include <vector>

#include <dravik/cover_tree.hpp>

#include "support/tree_builders.hpp"

using dravik_test::child_ids;
using dravik_test::EuclideanTree;
using dravik_test::Record;

namespace {

using Clusters = std::vector<std::vector<std::size_t>>;
using Distribution = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::size_t> flatten(const Clusters& clusters) {
  std::vector<std::size_t> all;
  for (const auto& c : clusters) all.insert(all.end(), c.begin(), c.end());
  return all;
}

std::vector<std::size_t> sizes_of(const Clusters& clusters) {
  std::vector<std::size_t> sizes;
  for (const auto& c : clusters) sizes.push_back(c.size());
  return sizes;
}

std::vector<std::size_t> stored_ids(const EuclideanTree& tree) {
  std::vector<std::size_t> ids;
  std::vector<const dravik_test::TreeNode*> stack{tree.root()};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    ids.push_back(n->ID);
    stack.insert(stack.end(), n->children.begin(), n->children.end());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(CoverTreeClustering, DistributionChecksComeFirst) {
  enum Expect { kUnsorted, kBad };
  struct Case {
    Distribution distribution;
    Expect expect;
  } cases[] = {
      {{0.5, 0.25}, kUnsorted},
      {{0.25, 1.5}, kBad},
      {{0.75, -0.25}, kUnsorted},  // both faults: the order test comes first
      {{1.5, 1.0}, kUnsorted},
      {{0.1, 0.2, 0.3, 0.2}, kUnsorted},
      {{-0.5}, kBad},  // the first value is range-checked as well
      {{1.5}, kBad},
      {{-0.1, 0.5}, kBad},
      {{kNaN}, kBad},  // a NaN fraction has no cluster size
      {{0.5, kNaN}, kBad},
      {{kNaN, 0.5}, kBad},
  };
  const EuclideanTree tree(dravik_test::five_node_records());
  const EuclideanTree empty_tree;
  const std::vector<Record> points{{0.1}, {0.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.distribution));
    const std::vector<std::function<void()>> calls = {
        [&] { tree.clustering(c.distribution, points); },
        [&] { tree.clustering(c.distribution, {1, 0}, points); },
        // Thrown before the other arguments or the tree are looked at.
        [&] { empty_tree.clustering(c.distribution, {}); },
        [&] { tree.clustering(c.distribution, {7}, {}); },
    };
    for (const auto& call : calls) {
      if (c.expect == kUnsorted) {
        EXPECT_THROW(call(), dravik::unsorted_distribution_exception);
      } else {
        EXPECT_THROW(call(), dravik::bad_distribution_exception);
      }
    }
  }
  EXPECT_STREQ(dravik::bad_distribution_exception().what(), "distribution value outside [0, 1]");
  EXPECT_STREQ(dravik::unsorted_distribution_exception().what(), "distribution is not sorted");
}

TEST(CoverTreeClustering, RejectsInputItCannotUse) {
  const EuclideanTree tree(dravik_test::five_node_records());
  const EuclideanTree empty_tree;
  const std::vector<Record> points{{0.1}, {0.2}, {0.3}};
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"the list of points is empty", [&] { tree.clustering({1.0}, {}); }},
      {"the list of points is empty", [&] { tree.clustering({1.0}, {0}, {}); }},
      {"the list of points is empty", [&] { empty_tree.clustering({1.0}, {}); }},
      {"the list of IDs is empty", [&] { tree.clustering({1.0}, {}, points); }},
      {"ID 3 is not a position in the 3 points", [&] { tree.clustering({1.0}, {0, 3}, points); }},
      {"ID 18446744073709551615 is not a position",
       [&] { tree.clustering({1.0}, {std::numeric_limits<std::size_t>::max()}, points); }},
      {"the tree is empty", [&] { empty_tree.clustering({1.0}, points); }},
      {"the tree is empty", [&] { empty_tree.clustering({}, {2}, points); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A rejected call leaves nothing locked: the tree still takes a record, and
  // a single record is its own cluster.
  EuclideanTree grows;
  EXPECT_THROW(grows.clustering({1.0}, points), std::invalid_argument);
  EXPECT_THROW(grows.clustering({0.5, 0.25}, points), dravik::unsorted_distribution_exception);
  grows.insert(Record{0.5});
  EXPECT_EQ(grows.clustering({1.0}, points), (Clusters{{0}}));
  EXPECT_EQ(grows.clustering({0.0, 1.0}, {2, 0}, points), (Clusters{{}, {0}}));
}

TEST(CoverTreeClustering, ClusterSizesFollowTheDistribution) {
  struct Case {
    std::size_t n;
    Distribution distribution;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {4, {0.5, 1.0}, {2, 2}},         {3, {0.5, 1.0}, {1, 2}},  // 1.5 truncates to 1
      {4, {0.0, 1.0}, {0, 4}},         {4, {}, {}},
      {4, {0.0, 0.0}, {0, 0}},         {4, {0.2}, {0}},
      {5, {0.25, 0.75}, {1, 2}},        // the rest of the tree stays unplaced
      {4, {0.5, 0.5, 1.0}, {2, 0, 2}},  // a zero-size cluster in the middle is skipped
      {4, {0.5, 0.5}, {2, 0}},         {10, {0.1, 0.1, 0.1, 0.5, 1.0, 1.0}, {1, 0, 0, 4, 5, 0}},
  };
  const auto records = dravik_test::uniform_records(10, 2, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.distribution) + " of " + std::to_string(c.n));
    EuclideanTree tree(std::vector<Record>(records.begin(), records.begin() + std::ptrdiff_t(c.n)));
    const Clusters clusters = tree.clustering(c.distribution, {{1.0, 1.0}});
    EXPECT_EQ(sizes_of(clusters), c.sizes);
    auto all = flatten(clusters);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an ID placed twice";
  }
}

// Trees small enough to work the walk out by hand (see tree_builders.hpp for
// the five-node shape).
TEST(CoverTreeClustering, PlacementOrderOnKnownTrees) {
  const EuclideanTree five(dravik_test::five_node_records());
  // Root 1 = [1.5, 0] at level 1 with children 0 = [0, 0] and 2 = [1.5, 1.5].
  const EuclideanTree three(std::vector<Record>{{0.0, 0.0}, {1.5, 0.0}, {1.5, 1.5}});
  ASSERT_EQ(three.root()->ID, 1u);
  ASSERT_EQ(child_ids(three.root()), (std::vector<std::size_t>{0, 2}));

  struct Case {
    const char* name;
    const EuclideanTree& tree;
    Distribution distribution;
    std::vector<Record> points;
    Clusters expected;
  } cases[] = {
      // Start at 3; 1 goes just before its farther child 4; 0 before 2.
      {"start at a leaf", five, {1.0}, {{0.62}}, {{3, 1, 4, 0, 2}}},
      {"two clusters", five, {0.4, 1.0}, {{0.62}}, {{3, 1}, {4, 0, 2}}},
      {"an empty cluster between", five, {0.4, 0.4, 1.0}, {{0.62}}, {{3, 1}, {}, {4, 0, 2}}},
      {"an empty first cluster", five, {0.0, 0.4, 1.0}, {{0.62}}, {{}, {3, 1}, {4, 0, 2}}},
      {"stop early", five, {0.2, 0.6}, {{0.62}}, {{3}, {1, 4}}},
      {"nearer child first", five, {1.0}, {{0.2}}, {{4, 1, 3, 0, 2}}},
      // The radius 0.7 lifts the start from 4 to the root (covering distance 1),
      // which comes first because its nearest child is already farther.
      {"radius lifts the start", five, {1.0}, {{0.2}, {0.9}}, {{0, 4, 1, 3, 2}}},
      // A radius beyond the root's covering distance stops at the root.
      {"radius beyond the root", five, {1.0}, {{0.2}, {40.0}}, {{0, 4, 1, 3, 2}}},
      // Both children are nearer to the centre than the root: it comes last.
      {"parent after its children", three, {1.0}, {{0.6, 0.8}}, {{0, 2, 1}}},
      // An empty centre is at distance 0 from everything (the root is its nearest
      // node, every child ties with its parent), and the radius stays tiny.
      {"empty centre", five, {1.0}, {{}, {40.0}}, {{3, 4, 1, 2, 0}}},
      {"empty distribution", five, {}, {{0.62}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.clustering(c.distribution, c.points), c.expected);
  }
}

TEST(CoverTreeClustering, IdsSelectQueryPoints) {
  const EuclideanTree five(dravik_test::five_node_records());
  const std::vector<Record> points{{0.9}, {40.0}, {0.2}};
  struct Case {
    std::vector<std::size_t> ids;
    std::vector<Record> same_as;
  } cases[] = {
      {{2, 0}, {{0.2}, {0.9}}},  // centre p2, radius |p2 - p0|; p1 is not used
      {{2}, {{0.2}}},           {{2, 2, 2}, {{0.2}}}, {{0, 2}, {{0.9}, {0.2}}}, {{2, 1}, {{0.2}, {40.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(five.clustering({0.4, 1.0}, c.ids, points), five.clustering({0.4, 1.0}, c.same_as));
  }
  EXPECT_EQ(five.clustering({1.0}, {2, 0}, points), (Clusters{{0, 4, 1, 3, 2}}));
}

TEST(CoverTreeClustering, AStoredRecordAsCentreComesFirst) {
  const auto records = dravik_test::uniform_records(300, 3, 17);
  const EuclideanTree tree(records);
  for (std::size_t id : {0u, 1u, 57u, 150u, 299u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tree.clustering({0.3, 1.0}, {records[id]})[0].front(), id);
    EXPECT_EQ(tree.clustering({0.3, 1.0}, {1}, {records[0], records[id]})[0].front(), id);
  }
}

// With a last value of 1 every stored ID is placed exactly once, whatever the
// tree, centre and radius; the sizes follow the distribution.
TEST(CoverTreeClustering, EveryRecordExactlyOnce) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t dim = 1 + seed % 4;
    const auto records = seed % 2 ? dravik_test::uniform_records(400, dim, seed)
                                  : dravik_test::blob_records(400, dim, 6, seed);
    EuclideanTree tree(records);
    if (seed > 3) {
      for (int i = 0; i < 100; ++i)
        tree.erase(records[std::uniform_int_distribution<std::size_t>(0, 399)(rng)]);
    }
    const std::vector<std::size_t> ids = stored_ids(tree);
    ASSERT_EQ(ids.size(), tree.size());

    const auto points = dravik_test::uniform_records(1 + seed % 3, dim, seed + 100);
    std::vector<Distribution> distributions = {{1.0}, {0.0, 0.5, 1.0}};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Distribution random(5);
    for (double& v : random) v = u(rng);
    std::sort(random.begin(), random.end());
    random.push_back(1.0);
    distributions.push_back(random);

    for (const Distribution& distribution : distributions) {
      SCOPED_TRACE(::testing::PrintToString(distribution));
      for (const Clusters& clusters :
           {tree.clustering(distribution, points), tree.clustering(distribution, {0}, points)}) {
        auto all = flatten(clusters);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, ids);
        ASSERT_EQ(clusters.size(), distribution.size());
        std::size_t previous = 0;
        for (std::size_t k = 0; k < distribution.size(); ++k) {
          const auto cumulative = static_cast<std::size_t>(distribution[k] * double(ids.size()));
          EXPECT_EQ(clusters[k].size(), cumulative - previous);
          previous = cumulative;
        }
      }
    }
  }
}

// NaN and infinite coordinates in the centre or the other query points (an
// infinite or NaN search radius) must neither crash nor lose or repeat a
// record: NaN distances compare false everywhere. Trees refuse such records.
TEST(CoverTreeClustering, NonFiniteCentres) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<Record>> trees = {
      {{0.0}, {1.0}, {2.0}, {0.5}},
      {{0.0}, {1.0}, {1e300}, {-1e300}},
  };
  const std::vector<std::vector<Record>> point_sets = {
      {{0.4}}, {{kNaN}}, {{inf}}, {{-inf}}, {{0.4}, {inf}}, {{0.4}, {kNaN}}, {{kNaN}, {0.4}}, {{inf}, {-inf}},
  };
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const EuclideanTree tree(trees[t]);
    const std::vector<std::size_t> ids = stored_ids(tree);
    for (const auto& points : point_sets) {
      SCOPED_TRACE("tree " + std::to_string(t) + ", points " + ::testing::PrintToString(points));
      for (const Distribution& distribution : {Distribution{1.0}, Distribution{0.5, 1.0}}) {
        Clusters clusters;
        ASSERT_NO_THROW(clusters = tree.clustering(distribution, points));
        auto all = flatten(clusters);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, ids);
        EXPECT_EQ(clusters.front().size(),
                  static_cast<std::size_t>(distribution.front() * double(ids.size())));
        std::vector<std::size_t> positions(points.size());
        std::iota(positions.begin(), positions.end(), std::size_t(0));
        EXPECT_EQ(tree.clustering(distribution, positions, points), clusters);
      }
    }
  }
}

TEST(CoverTreeClustering, DeepChainOnASmallStack) {
  constexpr std::size_t kDepth = 3000;
  const EuclideanTree chain(std::vector<Record>(kDepth, Record{2.0}));
  Clusters clusters, far;
  dravik_test::run_on_small_stack([&] {
    clusters = chain.clustering({0.5, 1.0}, {{2.0}});
    far = chain.clustering({1.0}, {{2.0}, {1e300}});
  });
  // Every child is as near as its parent, so each node follows its subtree:
  // the bottom of the chain comes first.
  std::vector<std::size_t> bottom_up(kDepth);
  for (std::size_t i = 0; i < kDepth; ++i) bottom_up[i] = kDepth - 1 - i;
  EXPECT_EQ(sizes_of(clusters), (std::vector<std::size_t>{kDepth / 2, kDepth / 2}));
  EXPECT_TRUE(flatten(clusters) == bottom_up);
  EXPECT_TRUE(flatten(far) == bottom_up);
}

}  // namespace
