#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/edit_distance.hpp>

#include "support/brute_force.hpp"
#include "support/cover_tree_reference.hpp"

namespace dravik::detail {
struct tree_probe {
  template <class T>
  static std::uint32_t epoch(const T& t) {
    return t.epoch_;
  }
  // Lets epochs pass, as if that many changes had cut runs of equal records,
  // until the tree's 32-bit count has wrapped back to `to`; nothing else
  // changes.
  template <class T>
  static void pass_epochs(T& t, std::uint32_t to) {
    t.epoch_ = std::numeric_limits<std::uint32_t>::max();
    do {
      t.next_epoch();
    } while (t.epoch_ != to);
  }
};
}  // namespace dravik::detail

namespace {

using record = std::vector<double>;
using records = std::vector<record>;
using tree_type = dravik::Tree<record, dravik::Euclidean<double>>;
using node_type = tree_type::node_type;
using dravik_test::covering_faults;
using dravik_test::describe;
using dravik_test::structure_faults;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Seeded records of two values in [0, 10).
records spread_records(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 10);
  records out(n, record(2));
  for (auto& r : out) r = {u(gen), u(gen)};
  return out;
}

// The node that holds `value` in a tree of one-element records.
const node_type* node_of(const tree_type& t, double value) {
  for (auto* n : dravik_test::all_nodes(t)) {
    if (n->record() == record{value}) return n;
  }
  return nullptr;
}

struct expected_node {
  double value;
  int level;
  double parent_dist;
};

// Checks that the tree is a single chain from the root down with these nodes.
void expect_chain(const tree_type& t, const std::vector<expected_node>& chain) {
  const node_type* n = t.root();
  const node_type* parent = nullptr;
  for (const auto& e : chain) {
    ASSERT_NE(n, nullptr) << "chain too short at " << e.value;
    EXPECT_EQ(n->record(), record{e.value});
    EXPECT_EQ(n->level, e.level) << "node " << e.value;
    EXPECT_EQ(n->parent_dist, e.parent_dist) << "node " << e.value;
    EXPECT_EQ(n->parent, parent) << "node " << e.value;
    ASSERT_LE(n->children.size(), 1u);
    parent = n;
    n = n->children.empty() ? nullptr : n->children.front();
  }
  EXPECT_EQ(n, nullptr) << "chain too long";
}

// Records 0, 3, 1, 100 in that order grow the tree upward through level
// raises and leaf rotations into one chain.
// Children are visited nearest first, ties in stored order, NaN last. Small
// and large child lists take different sorting paths; both must give the
// order of a stable sort.
TEST(CoverTreeChildOrder, AscendingStableNanLast) {
  std::mt19937_64 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values{0.0, -0.0, 1.0, 1.0, 2.5, inf, nan};
  std::vector<std::size_t> order;
  for (std::size_t n = 0; n <= 40; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> dists(n);
      for (double& d : dists) d = values[rng() % values.size()];
      std::vector<std::size_t> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = i;
      std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(dists[a]) || std::isnan(dists[b]))
          return !std::isnan(dists[a]) && std::isnan(dists[b]);
        return dists[a] < dists[b];
      });
      dravik::detail::order_by_distance(dists, order);
      ASSERT_EQ(order, expected) << "n = " << n;
    }
  }
}

TEST(CoverTreeInsert, WorkedExampleStepByStep) {
  tree_type t;
  EXPECT_EQ(t.insert(record{0}), 0u);
  expect_chain(t, {{0, 0, 0}});
  EXPECT_EQ(t.insert(record{3}), 1u);  // root level raised to 1, then [3] on top
  expect_chain(t, {{3, 2, 0}, {0, 1, 3}});
  EXPECT_EQ(t.insert(record{1}), 2u);
  expect_chain(t, {{3, 2, 0}, {0, 1, 3}, {1, 0, 1}});
  EXPECT_EQ(t.insert(record{100}), 3u);  // four rotations, then [100] on top
  expect_chain(t, {{100, 7, 0}, {1, 6, 99}, {3, 5, 2}, {0, 4, 3}});
  EXPECT_TRUE(structure_faults(t).empty());
  EXPECT_TRUE(covering_faults(t).empty());

  tree_type built(records{{0}, {3}, {1}, {100}});
  EXPECT_EQ(describe(built), describe(t));
}

TEST(CoverTreeInsert, NnOnWorkedExampleTakesFirstReached) {
  tree_type t(records{{0}, {3}, {1}, {100}});
  // [1] and [3] are both at distance 1; [1] lies above [3].
  EXPECT_EQ(t.nn(record{2}), node_of(t, 1));
  EXPECT_EQ(t.nn(record{2})->ID, 2u);
  EXPECT_EQ(t.nn(record{}), t.root());  // an empty record is at distance 0 from all
}

TEST(CoverTreeInsert, EqualRecordsFormAChainEachNewCopyAtTheBottom) {
  tree_type t;
  const int k = 6;
  for (int i = 0; i < k; ++i) EXPECT_EQ(t.insert(record{1.5, -2}), std::size_t(i));
  EXPECT_EQ(t.size(), std::size_t(k));
  const node_type* n = t.root();
  for (int i = 0; i < k; ++i) {
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ID, std::size_t(i));
    EXPECT_EQ(n->level, -i);
    EXPECT_EQ(n->parent_dist, 0.0);
    n = n->children.empty() ? nullptr : n->children.front();
  }
  EXPECT_EQ(n, nullptr);
}

// Starts of runs of equal records remember their ends for the epoch the hint
// was set in; erasures and upward growth below make such hints stale. Once
// the epoch count wraps back to a stale hint's epoch, the hint must not be
// taken: the tree grows as if no epoch had passed.
TEST(CoverTreeInsert, ChainHintsDoNotOutliveTheWrapOfTheEpochCount) {
  const auto build = [](tree_type& t) {
    for (const double v : {-86.0, 1.0, 1.0, 1.0, -95.0, 1.0}) t.insert(record{v});
    t.erase(record{1});
  };
  tree_type plain;
  build(plain);
  const std::uint32_t now = dravik::detail::tree_probe::epoch(plain);
  const auto grow = [](tree_type& t) {
    for (int i = 0; i < 3; ++i) t.insert(record{1});
  };
  grow(plain);
  for (std::uint32_t e = 1; e <= now; ++e) {
    tree_type wrapped;
    build(wrapped);
    dravik::detail::tree_probe::pass_epochs(wrapped, e);
    grow(wrapped);
    EXPECT_EQ(wrapped.to_json(), plain.to_json()) << "wrapped back to epoch " << e;
  }
}

TEST(CoverTreeInsert, IdsAndRecordsFollowTheInputList) {
  const records input{{1, 2}, {3, 4, 5}, {}};
  tree_type t(input);
  ASSERT_EQ(t.size(), 3u);
  for (std::size_t id = 0; id < input.size(); ++id) EXPECT_EQ(t[id], input[id]);
  EXPECT_TRUE(t.insert(records{}));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.insert(records{{7}, {7}}));
  EXPECT_EQ(t.size(), 5u);  // duplicates count
  EXPECT_EQ(t.insert(record{8}), 5u);
}

TEST(CoverTreeInsert, TruncateIsStoredOnly) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-5, 5);
  records input(60, record(2));
  for (auto& r : input) r = {u(gen), u(gen)};
  const tree_type reference(input);
  for (int truncate : {-1, 0, 5, -20}) {
    const tree_type t(input, truncate);
    EXPECT_EQ(t.get_truncate_level(), truncate);
    EXPECT_EQ(describe(t), describe(reference)) << "truncate " << truncate;
  }
}

TEST(CoverTreeIds, EmptyTree) {
  std::vector<std::unique_ptr<const tree_type>> trees;
  trees.push_back(std::make_unique<const tree_type>());
  trees.push_back(std::make_unique<const tree_type>(records{}));
  for (const auto& t : trees) {
    EXPECT_EQ(t->size(), 0u);
    EXPECT_TRUE(t->empty());
    EXPECT_EQ(t->root(), nullptr);
    EXPECT_EQ(t->nn(record{1}), nullptr);
    EXPECT_TRUE(t->knn(record{1}, 3).empty());
    EXPECT_TRUE(t->rnn(record{1}, 10).empty());
    try {
      (*t)[0];
      ADD_FAILURE() << "lookup of ID 0 did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "tree has no such ID:0");
    }
  }
  tree_type t;
  EXPECT_FALSE(t.erase(record{1}));
}

// Erasures in several orders; each remaining ID keeps its record, erased IDs
// are gone with the message ending in the ID, and new IDs are never reused.
TEST(CoverTreeIds, ErasureKeepsOtherIdsAndNeverReusesOne) {
  struct erase_case {
    std::size_t count;
    std::vector<std::size_t> erased;
  };
  const std::vector<erase_case> cases{{4, {1}}, {6, {0, 1, 4, 2}}, {1, {0}}, {3, {2, 1, 0}}};
  for (const auto& c : cases) {
    records input;
    for (std::size_t i = 0; i < c.count; ++i) input.push_back({double(i * i), double(i % 2)});
    tree_type t(input);
    std::vector<bool> live(c.count, true);
    for (std::size_t id : c.erased) {
      EXPECT_TRUE(t.erase(input[id]));
      live[id] = false;
    }
    for (std::size_t id = 0; id < c.count; ++id) {
      if (live[id]) {
        EXPECT_EQ(t[id], input[id]);
      } else {
        try {
          t[id];
          ADD_FAILURE() << "erased ID " << id << " still found";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "tree has no such ID:" + std::to_string(id));
        }
      }
    }
    EXPECT_EQ(t.size(), c.count - c.erased.size());
    EXPECT_EQ(t.empty(), t.size() == 0);
    EXPECT_EQ(t.insert(record{0.5}), c.count);
    EXPECT_TRUE(structure_faults(t).empty());
  }
}

TEST(CoverTreeErase, RootWithChildrenIsReplacedByTheLeaf) {
  tree_type t(records{{0}, {3}, {1}, {100}});
  EXPECT_TRUE(t.erase(record{100}));
  expect_chain(t, {{0, 7, 0}, {1, 6, 1}, {3, 5, 2}});
  for (std::size_t id : {0, 1, 2}) EXPECT_EQ(t[id], (record{std::vector<double>{0, 3, 1}[id]}));
  EXPECT_THROW(t[3], std::runtime_error);
  EXPECT_TRUE(structure_faults(t).empty());
}

TEST(CoverTreeErase, InnerNodeChildrenArePlacedFromTheRoot) {
  tree_type t(records{{0}, {3}, {1}, {100}});
  EXPECT_TRUE(t.erase(record{1}));
  expect_chain(t, {{100, 7, 0}, {3, 6, 97}, {0, 4, 3}});
  EXPECT_TRUE(structure_faults(t).empty());
  EXPECT_FALSE(covering_faults(t).empty());  // [0] is two levels below [3] now
}

TEST(CoverTreeErase, AbsentRecordChangesNothing) {
  tree_type t(records{{0}, {3}, {1}, {100}});
  const std::string before = describe(t);
  EXPECT_FALSE(t.erase(record{2}));
  EXPECT_FALSE(t.erase(record{nan}));
  EXPECT_EQ(describe(t), before);
}

TEST(CoverTreeErase, OnlyRecordEmptiesTheTree) {
  tree_type t(records{{4, 4}});
  EXPECT_TRUE(t.erase(record{4, 4}));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.root(), nullptr);
  EXPECT_EQ(t.insert(record{4, 4}), 1u);
  EXPECT_EQ(t.root()->level, 0);
}

TEST(CoverTreeErase, OneCopyPerCallAndAnyRecordAtDistanceZero) {
  tree_type t(records{{2, 2}, {5, 5}, {2, 2}});
  EXPECT_TRUE(t.erase(record{2, 2}));
  EXPECT_TRUE(t.erase(record{2, 2}));
  EXPECT_FALSE(t.erase(record{2, 2}));
  EXPECT_EQ(t.size(), 1u);

  // Euclidean compares the common length: [1, 2] is at distance 0 from [1, 2, 3].
  tree_type u(records{{1, 2, 3}, {9, 9}});
  EXPECT_TRUE(u.erase(record{1, 2}));
  EXPECT_EQ(u.size(), 1u);
  EXPECT_EQ(u[1], (record{9, 9}));
  tree_type v(records{{1}, {2}, {40}});
  const std::size_t root_id = v.root()->ID;
  EXPECT_TRUE(v.erase(record{}));  // distance 0 to every record: the root goes
  EXPECT_THROW(v[root_id], std::runtime_error);
}

TEST(CoverTreeQueries, EdgeCases) {
  tree_type t(records{{0}, {3}, {1}, {100}, {3}});
  EXPECT_TRUE(t.knn(record{2}, 0).empty());

  // A huge k: one entry per record, nearest first, nothing allocated for the rest.
  const auto all = t.knn(record{2}, std::numeric_limits<unsigned>::max());
  ASSERT_EQ(all.size(), 5u);
  const std::vector<double> expected{1, 1, 1, 2, 98};
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].second, expected[i]);
  // Equal distances in the order found: [1] (ID 2) is reached before both [3].
  EXPECT_EQ(all[0].first->ID, 2u);

  const auto exact = t.knn(record{3}, 2);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].second, 0.0);
  EXPECT_EQ(exact[1].second, 0.0);
  EXPECT_EQ(t.nn(record{3})->record(), record{3});

  // rnn: strictly below the radius.
  EXPECT_EQ(t.rnn(record{2}, 1.0).size(), 0u);
  EXPECT_EQ(t.rnn(record{2}, std::nextafter(1.0, 2.0)).size(), 3u);
  EXPECT_TRUE(t.rnn(record{2}, 0.0).empty());
  EXPECT_TRUE(t.rnn(record{2}, -1.0).empty());
  EXPECT_TRUE(t.rnn(record{2}, nan).empty());
  EXPECT_EQ(t.rnn(record{2}, inf).size(), 5u);
}

// A record holding NaN or an infinity would stand at distance NaN or infinity
// from every other and hide them from the searches: every way in refuses it,
// lists as a whole, and the tree stays as it was. A NaN query finds nothing.
TEST(CoverTreeNonFinite, RecordsAreRefusedAndNanQueriesFindNothing) {
  tree_type t(records{{0}, {1}, {2}});
  const std::string before = describe(t);
  const std::vector<std::function<void(tree_type&, const record&)>> ways_in{
      [](tree_type& tree, const record& r) { tree.insert(r); },
      [](tree_type& tree, const record& r) { tree.insert(records{{7}, r, {8}}); },
      [](tree_type& tree, const record& r) { tree.insert_if(r, 0.5); },
      [](tree_type& tree, const record& r) { tree.insert_if(records{{7}, r}, 0.5); },
      [](tree_type&, const record& r) { tree_type fresh(records{{7}, r}); },
  };
  for (const record& bad : {record{nan}, record{inf}, record{-inf}, record{1, nan, 2}}) {
    for (std::size_t way = 0; way < ways_in.size(); ++way) {
      try {
        ways_in[way](t, bad);
        ADD_FAILURE() << "way " << way << " took a record that is not finite";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos);
      }
      EXPECT_EQ(describe(t), before) << "way " << way;
    }
  }
  EXPECT_EQ(t.insert(record{5}), 3u);  // no ID used up

  for (const record& q : {record{nan}, record{0, nan}}) {
    EXPECT_EQ(t.nn(q), nullptr);
    EXPECT_TRUE(t.knn(q, 3).empty());
    EXPECT_TRUE(t.rnn(q, inf).empty());
    EXPECT_FALSE(t.erase(q));
  }
  // An infinite query is at distance infinity from all: knn enters none.
  EXPECT_TRUE(t.knn(record{inf}, 3).empty());
  // The witness: before, a NaN record on top hid [0] and [1] from knn and erase.
  const auto near = t.knn(record{0}, 2);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].first->record(), record{0});
  EXPECT_EQ(near[1].first->record(), record{1});
  EXPECT_TRUE(t.erase(record{0}));
  EXPECT_TRUE(t.erase(record{}));  // distance 0 to the root, whatever it holds
}

TEST(CoverTreeQueries, PowerOfTwoMatchesPow) {
  for (int level = -1100; level <= 1100; ++level) {
    EXPECT_EQ(dravik::detail::power_of_two(level), std::pow(2.0, double(level))) << level;
  }
}

// --- exactness on seeded random data ----------------------------------------

enum class layout { uniform, clustered, grid, runs };

records make_records(layout kind, std::size_t n, std::size_t dim, std::mt19937& gen) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, 0.05);
  std::uniform_int_distribution<int> cell(0, 3);
  records centres(5, record(dim));
  for (auto& c : centres) {
    for (auto& v : c) v = unit(gen);
  }
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  records out(n, record(dim));
  for (std::size_t i = 0; i < n; ++i) {
    record& r = out[i];
    // Runs: a grid record repeated a few times over.
    if (kind == layout::runs && i > 0 && unit(gen) < 0.7) {
      r = out[i - 1];
      continue;
    }
    const record& centre = centres[pick(gen)];
    for (std::size_t j = 0; j < dim; ++j) {
      switch (kind) {
        case layout::uniform: r[j] = unit(gen); break;
        case layout::clustered: r[j] = centre[j] + noise(gen); break;
        case layout::grid:  // many ties and duplicates
        case layout::runs: r[j] = cell(gen); break;
      }
    }
  }
  return out;
}

struct data_case {
  layout kind;
  std::size_t dim;
};

std::string case_name(const data_case& c) {
  const char* names[] = {"uniform", "clustered", "grid", "runs"};
  return std::string(names[int(c.kind)]) + " dim " + std::to_string(c.dim);
}

const std::vector<data_case> data_cases{
    {layout::uniform, 1},   {layout::uniform, 2},   {layout::uniform, 3},   {layout::uniform, 8},
    {layout::clustered, 1}, {layout::clustered, 2}, {layout::clustered, 3}, {layout::clustered, 8},
    {layout::grid, 1},      {layout::grid, 2},      {layout::grid, 3},      {layout::grid, 8},
    {layout::runs, 1},      {layout::runs, 3},
};

using live_list = std::vector<dravik_test::live_record<record>>;

// The tree's answers equal the literal recursive searches node for node, and
// when `exact`, their distances equal brute force over the live records.
void check_queries(const tree_type& t, const live_list& live, const records& queries, bool exact,
                   const std::string& name) {
  const dravik::Euclidean<double> dist;
  for (const auto& q : queries) {
    const auto ref_nn = dravik_test::reference_nn(t, q);
    const node_type* got = t.nn(q);
    ASSERT_EQ(got, ref_nn.first) << name;
    if (exact) {
      EXPECT_EQ(dist(got->record(), q), dravik_test::brute_nn_distance(live, q, dist)) << name;
    }

    for (unsigned k : {1u, 4u, 10u, unsigned(live.size() + 3)}) {
      const auto got_knn = t.knn(q, k);
      ASSERT_EQ(got_knn, dravik_test::reference_knn(t, q, k)) << name << " k " << k;
      if (exact) {
        const auto want = dravik_test::brute_knn_distances(live, q, k, dist);
        ASSERT_EQ(got_knn.size(), want.size()) << name;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got_knn[i].second, want[i]) << name;
      }
    }

    const double radius = live.empty() ? 1.0 : 0.3 * std::sqrt(double(q.size()));
    const auto got_rnn = t.rnn(q, radius);
    ASSERT_EQ(got_rnn, dravik_test::reference_rnn(t, q, radius)) << name;
    if (exact) {
      std::vector<std::pair<std::size_t, double>> ids;
      for (const auto& e : got_rnn) ids.emplace_back(e.first->ID, e.second);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, dravik_test::brute_rnn(live, q, radius, dist)) << name;
    }
  }
}

// Searches where rounding, overflow or the records' lengths break what the
// pruning assumes: every answer must still equal brute force. knn leaves
// infinite distances out; brute force is cut to the finite ones to match.
TEST(CoverTreeQueries, ExactAtTheEndsOfTheRangeAndAcrossLengths) {
  const double u = std::numeric_limits<double>::denorm_min();
  std::mt19937 gen(99);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> cell(0, 11);
  std::uniform_int_distribution<std::size_t> length(0, 4);
  struct edge_case {
    const char* name;
    records stored;
    records queries;
    std::vector<double> radii;
  };
  std::vector<edge_case> cases;
  {
    records huge(200, record(2)), q(20, record(2));
    for (auto& r : huge) r = {unit(gen) * 1e308, unit(gen) * 1e308};
    for (auto& r : q) r = {unit(gen) * 1e308, unit(gen) * 1e308};
    huge.insert(huge.end(), {{1e308, 1e308}, {-1e308, -1e308}, {0, 0}});
    cases.push_back({"near both ends of the range", huge, q, {1e307, 1e308, 1.7e308, inf}});
  }
  {
    records tiny(300, record(3)), q(30, record(3));
    for (auto& r : tiny) r = {cell(gen) * u, cell(gen) * u, cell(gen) * u};
    for (auto& r : q) r = {cell(gen) * u, cell(gen) * u, cell(gen) * u};
    tiny.insert(tiny.end(),
                {{7 * u, 2 * u, 0}, {5 * u, u, 0}, {6 * u, 2 * u, 0}, {0, 5 * u, 0}, {6 * u, u, 0}});
    q.push_back({7 * u, 0, 0});
    cases.push_back({"subnormal", tiny, q, {u, 2 * u, 5 * u, 1e-322}});
  }
  {
    records mixed(300), q(40);
    for (auto& r : mixed) {
      r.resize(length(gen));
      for (double& v : r) v = unit(gen);
    }
    for (auto& r : q) {
      r.resize(length(gen));
      for (double& v : r) v = unit(gen);
    }
    mixed.insert(mixed.end(), {{0, 0}, {0, 10}});
    q.push_back({0});
    cases.push_back({"several lengths", mixed, q, {0.5, 1.0}});
  }
  {
    records one(300, record(4)), q(40);
    for (auto& r : one) r = {unit(gen), unit(gen), unit(gen), unit(gen)};
    for (std::size_t i = 0; i < q.size(); ++i)
      q[i] = record(one[i].begin(), one[i].begin() + long(i % 6 == 5 ? 4 : i % 5));
    cases.push_back({"queries of other lengths", one, q, {0.3, 1.0}});
  }
  const dravik::Euclidean<double> dist;
  for (const auto& c : cases) {
    const tree_type t(c.stored);
    live_list live;
    for (std::size_t i = 0; i < c.stored.size(); ++i) live.push_back({i, c.stored[i]});
    // Several rounds: later ones also search the tree's flat copy.
    for (int round = 0; round < 3; ++round) {
      for (const record& q : c.queries) {
        for (std::size_t k : {1u, 5u, 400u}) {
          auto want = dravik_test::brute_knn_distances(live, q, k, dist);
          want.erase(std::remove(want.begin(), want.end(), inf), want.end());
          const auto got = t.knn(q, unsigned(k));
          ASSERT_EQ(got.size(), want.size()) << c.name << " k " << k;
          for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].second, want[i]) << c.name;
        }
        ASSERT_EQ(dist(t.nn(q)->record(), q), dravik_test::brute_nn_distance(live, q, dist)) << c.name;
        for (double r : c.radii) {
          std::vector<std::pair<std::size_t, double>> ids;
          for (const auto& e : t.rnn(q, r)) ids.emplace_back(e.first->ID, e.second);
          std::sort(ids.begin(), ids.end());
          ASSERT_EQ(ids, dravik_test::brute_rnn(live, q, r, dist)) << c.name << " radius " << r;
        }
      }
    }
    // Every record can be found again to be erased (across lengths, distance
    // 0 does not single a record out: erase takes the first it reaches).
    if (std::string(c.name) == "several lengths") continue;
    tree_type erased(c.stored);
    for (const record& r : c.stored) ASSERT_TRUE(erased.erase(r)) << c.name;
    EXPECT_TRUE(erased.empty()) << c.name;
  }
}

// The edit distance of words, with and without a cutoff: the one that may stop
// early (at the difference of the lengths) must build the same tree and give
// the same answers, since it stops only where the walk or the insertion rules
// the word out anyway.
struct word_edit {
  double operator()(const std::string& a, const std::string& b) const {
    return static_cast<double>(dravik::Edit<char>()(a, b));
  }
};
struct word_edit_with_cutoff : word_edit {
  using takes_cutoff = std::true_type;
  using word_edit::operator();
  double operator()(const std::string& a, const std::string& b, double cutoff) const {
    const double gap = std::fabs(double(a.size()) - double(b.size()));
    return gap > cutoff ? gap : (*this)(a, b);
  }
};

// Fills each list with random words of up to `longest` letters drawn from
// the first `letters` of the alphabet, one list after the other.
void random_words(std::mt19937& gen, int letters, int longest,
                  std::initializer_list<std::vector<std::string>*> lists) {
  std::uniform_int_distribution<int> letter(0, letters - 1), length(0, longest);
  for (auto* list : lists) {
    for (auto& w : *list) {
      w.resize(std::size_t(length(gen)));
      for (char& c : w) c = char('a' + letter(gen));
    }
  }
}

TEST(CoverTreeQueries, DistancesWithACutoffChangeNothing) {
  std::mt19937 gen(321);
  std::vector<std::string> words(600), queries(60);
  random_words(gen, 4, 9, {&words, &queries});
  dravik::Tree<std::string, word_edit> plain(words);
  dravik::Tree<std::string, word_edit_with_cutoff> cut(words);
  EXPECT_EQ(describe(plain), describe(cut));
  const auto ids = [](const auto& list) {
    std::vector<std::pair<std::size_t, double>> out;
    for (const auto& e : list) out.emplace_back(e.first->ID, e.second);
    return out;
  };
  for (const std::string& q : queries) {
    EXPECT_EQ(plain.nn(q)->ID, cut.nn(q)->ID) << q;
    for (unsigned k : {1u, 5u, 700u}) EXPECT_EQ(ids(plain.knn(q, k)), ids(cut.knn(q, k))) << q;
    for (double r : {0.5, 1.5, 2.5, 4.0}) EXPECT_EQ(ids(plain.rnn(q, r)), ids(cut.rnn(q, r))) << q;
  }
  for (std::size_t i = 0; i < words.size(); i += 3) EXPECT_EQ(plain.erase(words[i]), cut.erase(words[i]));
  EXPECT_EQ(describe(plain), describe(cut));
}

// A distance that takes the first covering child on insertion, newest
// first, and makes the new word ready once, as the edit trees do: another
// tree, with covering, nesting and bounds kept and the same answers as a
// scan, in sorted and in random order, with many ties (six letters), after
// erasures and insertions again.
struct word_edit_first_cover : word_edit_with_cutoff {
  using descends_first_cover = std::true_type;
  using prepares = std::true_type;
  struct prepared {
    const std::string* x;
    dravik::detail::Edit_prepared_bytes kernel;
    double operator()(const std::string& a, double cutoff) const {
      const std::size_t most = a.size() + x->size();
      const std::size_t limit = !(cutoff < double(most)) ? most : cutoff < 0 ? 0 : std::size_t(cutoff);
      return double(kernel.distance(a, a.size(), limit));
    }
  };
  prepared prepare(const std::string& x) const {
    return {&x, dravik::detail::Edit_prepared_bytes(x, x.size())};
  }
};

TEST(CoverTreeQueries, FirstCoverInsertionKeepsInvariantsAndAnswers) {
  std::mt19937 gen(99);
  std::vector<std::string> words(2500), queries(40);
  random_words(gen, 6, 10, {&words, &queries});
  const word_edit plain;
  using tree = dravik::Tree<std::string, word_edit_first_cover>;
  using live = std::vector<dravik_test::live_record<std::string>>;
  const auto check = [&](const tree& t, const live& records, const std::string& name) {
    for (const std::string& q : queries) {
      ASSERT_EQ(plain(t.nn(q)->record(), q), dravik_test::brute_nn_distance(records, q, plain)) << name << q;
      for (unsigned k : {1u, 7u, 900u}) {
        std::vector<double> got;
        for (const auto& e : t.knn(q, k)) got.push_back(e.second);
        EXPECT_EQ(got, dravik_test::brute_knn_distances(records, q, k, plain)) << name << q;
      }
      for (double r : {0.5, 1.5, 2.5, 5.0}) {
        auto got = t.rnn(q, r);
        std::vector<std::pair<std::size_t, double>> ids;
        for (const auto& e : got) ids.emplace_back(e.first->ID, e.second);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, dravik_test::brute_rnn(records, q, r, plain)) << name << q;
      }
    }
  };
  std::vector<std::string> sorted = words;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [name, input] : {std::pair<std::string, std::vector<std::string>>{"sorted ", sorted},
                                    std::pair<std::string, std::vector<std::string>>{"random ", words}}) {
    tree t(input);
    live records;
    for (std::size_t i = 0; i < input.size(); ++i) records.push_back({i, input[i]});
    EXPECT_TRUE(structure_faults(t).empty()) << name;
    EXPECT_TRUE(covering_faults(t).empty()) << name;
    EXPECT_TRUE(t.check_covering()) << name;
    // Some node has children enough for the first cover to apply.
    std::size_t widest = 0;
    std::vector<const tree::node_type*> stack{t.root()};
    while (!stack.empty()) {
      const auto* node = stack.back();
      stack.pop_back();
      widest = std::max(widest, node->child_count());
      for (std::size_t i = 0; i < node->child_count(); ++i) stack.push_back(node->child(i));
    }
    EXPECT_GT(widest, dravik::detail::first_cover_fan_out) << name;
    check(t, records, name);
    // Erase a third (the listener names the copy a duplicate word loses),
    // then insert them again one by one.
    std::size_t erased = 0;
    t.set_erase_listener([&erased](const auto* n) { erased = n->id(); });
    for (std::size_t i = 0; i < input.size(); i += 3) {
      ASSERT_TRUE(t.erase(input[i])) << name;
      records.erase(
          std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == erased; }));
    }
    EXPECT_TRUE(dravik_test::bound_faults(t).empty()) << name;
    check(t, records, name + "after erasures ");
    for (std::size_t i = 0; i < input.size(); i += 3) records.push_back({t.insert(input[i]), input[i]});
    EXPECT_TRUE(dravik_test::bound_faults(t).empty()) << name;
    check(t, records, name + "inserted again ");
  }
}

TEST(CoverTreeQueries, InsertionOnlyTreesAreExact) {
  std::mt19937 gen(20240601);
  for (const auto& c : data_cases) {
    const std::string name = case_name(c);
    const records input = make_records(c.kind, 300, c.dim, gen);
    const tree_type t(input);
    EXPECT_TRUE(structure_faults(t).empty()) << name;
    EXPECT_TRUE(covering_faults(t).empty()) << name;
    live_list live;
    for (std::size_t i = 0; i < input.size(); ++i) live.push_back({i, input[i]});
    records queries = make_records(c.kind, 25, c.dim, gen);
    queries.insert(queries.end(), input.begin(), input.begin() + 5);  // stored records too
    check_queries(t, live, queries, true, name);
  }
}

// Seeded random batches of insertions and erasures against a shadow list of
// live records. Erasure may break covering but not the bounds, so the searches
// stay exact and equal the literal pruned search; every live ID must still
// resolve to its record, an erase removes exactly the node that the pruned
// search reaches first, and every record left can be erased.
TEST(CoverTreeShadow, RandomInsertAndErase) {
  std::mt19937 gen(777);
  for (const auto& c : data_cases) {
    const std::string name = case_name(c);
    tree_type t;
    live_list live;
    bool erased_any = false;
    for (int batch = 0; batch < 6; ++batch) {
      const records fresh = make_records(c.kind, 40, c.dim, gen);
      for (const auto& r : fresh) {
        const std::size_t id = t.insert(r);
        live.push_back({id, r});
      }
      if (!erased_any) {
        EXPECT_TRUE(covering_faults(t).empty()) << name;
      }
      std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
      for (int e = 0; e < 25 && !live.empty(); ++e) {
        // Mostly stored records, sometimes a record that may be absent.
        const record target =
            e % 5 == 4 ? make_records(c.kind, 1, c.dim, gen)[0] : live[pick(gen) % live.size()].values;
        const auto expect = dravik_test::reference_nn(t, target);
        const bool removable = expect.first != nullptr && expect.second <= 0;
        const std::size_t removed_id = removable ? expect.first->ID : 0;
        ASSERT_EQ(t.erase(target), removable) << name;
        if (removable) {
          erased_any = true;
          live.erase(
              std::find_if(live.begin(), live.end(), [&](const auto& l) { return l.id == removed_id; }));
          EXPECT_THROW(t[removed_id], std::runtime_error) << name;
        }
      }
      auto faults = structure_faults(t);
      const auto loose = dravik_test::bound_faults(t);
      faults.insert(faults.end(), loose.begin(), loose.end());
      EXPECT_TRUE(faults.empty()) << name << ": " << (faults.empty() ? "" : faults.front());
      ASSERT_EQ(t.size(), live.size()) << name;
      for (const auto& l : live) ASSERT_EQ(t[l.id], l.values) << name;
      check_queries(t, live, make_records(c.kind, 8, c.dim, gen), true, name);
    }
    // Whatever is left can be removed, each erase taking the node the pruned
    // search reaches first.
    while (!live.empty()) {
      const auto expect = dravik_test::reference_nn(t, live.back().values);
      ASSERT_EQ(expect.second, 0.0) << name;
      const std::size_t removed_id = expect.first->ID;
      ASSERT_TRUE(t.erase(live.back().values)) << name;
      live.erase(std::find_if(live.begin(), live.end(), [&](const auto& l) { return l.id == removed_id; }));
    }
    EXPECT_TRUE(t.empty()) << name;
  }
}

// After every single insertion or erasure, on every layout: each bound covers
// its subtree, nn, knn and rnn equal brute force over the live records, and
// (at the end) every stored record can be erased. Which node an erase removes
// comes from the erase listener.
TEST(CoverTreeProperty, EveryStepKeepsBoundsAndExactAnswers) {
  std::mt19937 gen(4242);
  const dravik::Euclidean<double> dist;
  for (layout kind : {layout::uniform, layout::clustered, layout::grid, layout::runs}) {
    for (std::size_t dim : {1u, 3u}) {
      const std::string name = case_name({kind, dim});
      tree_type t;
      live_list live;
      std::size_t removed = 0;
      t.set_erase_listener([&removed](const node_type* n) { removed = n->ID; });
      const records pool = make_records(kind, 400, dim, gen);
      std::size_t next = 0;
      std::uniform_real_distribution<double> coin(0, 1);
      for (int step = 0; step < 260; ++step) {
        if (live.size() < 15 || coin(gen) < 0.6) {
          const record& r = pool[next++ % pool.size()];
          live.push_back({t.insert(r), r});
        } else {
          const record target =
              live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(gen)].values;
          ASSERT_TRUE(t.erase(target)) << name << " step " << step;
          const auto it =
              std::find_if(live.begin(), live.end(), [&](const auto& l) { return l.id == removed; });
          ASSERT_NE(it, live.end()) << name;
          EXPECT_EQ(dist(it->values, target), 0.0) << name;
          live.erase(it);
        }
        const auto faults = dravik_test::bound_faults(t);
        ASSERT_TRUE(faults.empty()) << name << " step " << step << ": " << faults.front();
        records queries = make_records(kind, 2, dim, gen);
        queries.push_back(live[step % live.size()].values);
        for (const record& q : queries) {
          ASSERT_EQ(dist(t.nn(q)->record(), q), dravik_test::brute_nn_distance(live, q, dist)) << name;
          std::vector<double> got;
          for (const auto& e : t.knn(q, 5)) got.push_back(e.second);
          ASSERT_EQ(got, dravik_test::brute_knn_distances(live, q, 5, dist)) << name << " step " << step;
          std::vector<std::pair<std::size_t, double>> ids;
          for (const auto& e : t.rnn(q, 0.4)) ids.emplace_back(e.first->ID, e.second);
          std::sort(ids.begin(), ids.end());
          ASSERT_EQ(ids, dravik_test::brute_rnn(live, q, 0.4, dist)) << name << " step " << step;
        }
      }
      for (const auto& l : live) ASSERT_TRUE(t.erase(l.values)) << name;
      EXPECT_TRUE(t.empty()) << name;
    }
  }
}

// Euclidean as a function of records only: a tree measuring with it reads
// every record itself, never the values packed beside the child lists.
struct record_euclidean {
  using measures_common_prefix = std::true_type;
  double operator()(const record& a, const record& b) const { return dravik::Euclidean<double>{}(a, b); }
};

// (ID, distance) answers of nn, knn and rnn for each query.
template <class Tree>
std::vector<std::vector<std::pair<std::size_t, double>>> id_answers(const Tree& t, const records& queries) {
  std::vector<std::vector<std::pair<std::size_t, double>>> out;
  for (const record& q : queries) {
    const auto* n = t.nn(q);
    out.push_back({{n == nullptr ? SIZE_MAX : n->ID, 0.0}});
    for (const auto& found : {t.knn(q, 7), t.rnn(q, 0.9)}) {
      out.emplace_back();
      for (const auto& e : found) out.back().emplace_back(e.first->ID, e.second);
    }
  }
  return out;
}

// Records of one length are measured from copies packed beside the child
// lists; a record of another length ends that, and an emptied tree starts it
// afresh. Through all of it the tree has the structure and the answers of a
// tree that measures the records themselves.
TEST(CoverTreeQueries, PackedValuesChangeNothing) {
  tree_type packed;
  dravik::Tree<record, record_euclidean> plain;
  const records queries = spread_records(25, 32);
  const auto same = [&](const std::string& when) {
    EXPECT_EQ(describe(packed), describe(plain)) << when;
    EXPECT_EQ(id_answers(packed, queries), id_answers(plain, queries)) << when;
  };
  const records input = spread_records(150, 31);
  for (const record& r : input) ASSERT_EQ(packed.insert(r), plain.insert(r));
  for (std::size_t i = 0; i < input.size(); i += 5) ASSERT_EQ(packed.erase(input[i]), plain.erase(input[i]));
  same("one length");
  for (const record& r : records{{5}, {5, 5, 5}, {9, 0.5}, {0.25}}) {
    ASSERT_EQ(packed.insert(r), plain.insert(r));
  }
  for (std::size_t i = 1; i < input.size(); i += 4) ASSERT_EQ(packed.erase(input[i]), plain.erase(input[i]));
  same("several lengths");

  // The records of other lengths first: then every erase is exact again.
  for (const record& r : records{{5}, {5, 5, 5}, {0.25}}) ASSERT_EQ(packed.erase(r), plain.erase(r));
  for (const record& r : packed.to_vector()) ASSERT_EQ(packed.erase(r), plain.erase(r));
  ASSERT_TRUE(packed.empty());
  ASSERT_TRUE(plain.empty());
  const records again = spread_records(100, 33);
  for (const record& r : again) ASSERT_EQ(packed.insert(r), plain.insert(r));
  for (std::size_t i = 0; i < again.size(); i += 3) ASSERT_EQ(packed.erase(again[i]), plain.erase(again[i]));
  same("emptied and refilled");
  live_list live;
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (i % 3 != 0) live.push_back({input.size() + 4 + i, again[i]});
  }
  check_queries(packed, live, queries, true, "emptied and refilled");
}

// The cases that lost records before the searches pruned with bounds.
TEST(CoverTreeProperty, RecordsAreNotLostAfterErasure) {
  tree_type small(records{{27}, {38}, {34}, {27}, {15}, {38}, {33}});
  ASSERT_TRUE(small.erase(record{38}));
  const auto near = small.knn(record{33}, 1);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].second, 0.0);
  EXPECT_TRUE(small.erase(record{33}));

  // All of 1,000 random records erased one by one.
  const records input = spread_records(1000, 21);
  tree_type all(input);
  std::size_t refused = 0;
  for (const record& r : input) refused += all.erase(r) ? 0 : 1;
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(all.empty());

  // A third of 300 records erased, then queries against brute force.
  const records more = spread_records(300, 22);
  tree_type third(more);
  live_list live;
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(third.erase(more[i]));
    } else {
      live.push_back({i, more[i]});
    }
  }
  check_queries(third, live, spread_records(60, 23), true, "a third erased");
}

// Records inserted first sit high, over large subtrees: erasing them places
// subtrees of hundreds of nodes from the root, where a bound that must grow
// is worked out from the records below or, past a cost, from the sum.
TEST(CoverTreeProperty, LargeSubtreesPlacedAgainKeepBounds) {
  const records input = spread_records(2000, 31);
  tree_type t(input);
  live_list live;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i < 50) {
      ASSERT_TRUE(t.erase(input[i]));
    } else {
      live.push_back({i, input[i]});
    }
  }
  const auto faults = dravik_test::bound_faults(t);
  EXPECT_TRUE(faults.empty()) << faults.front();
  check_queries(t, live, spread_records(20, 32), true, "high nodes erased");
}

// --- conditional insertion -----------------------------------------------------

TEST(CoverTreeInsertIf, ThresholdIsExclusive) {
  tree_type t(records{{0}, {10}});
  EXPECT_EQ(t.insert_if(record{4}, 4.0), (std::pair<std::size_t, bool>{0, false}));
  EXPECT_EQ(t.insert_if(record{-4}, 4.0), (std::pair<std::size_t, bool>{0, false}));
  EXPECT_EQ(t.insert_if(record{std::nextafter(4.0, 5.0)}, 4.0), (std::pair<std::size_t, bool>{2, true}));
  EXPECT_EQ(t.insert_if(record{8}, 2.0), (std::pair<std::size_t, bool>{1, false}));
  EXPECT_EQ(t.insert_if(record{6}, nan), (std::pair<std::size_t, bool>{3, true}));
  EXPECT_THROW(t.insert_if(record{nan}, 1e300), std::invalid_argument);
  EXPECT_EQ(t.size(), 4u);

  tree_type empty;
  EXPECT_EQ(empty.insert_if(record{3}, 100.0), (std::pair<std::size_t, bool>{0, true}));
}

TEST(CoverTreeInsertIf, ListFormComparesWithTheRootOnly) {
  tree_type list_form(records{{0}});
  EXPECT_EQ(list_form.insert_if(records{{0.8}, {0.9}}, 0.5), 2u);
  EXPECT_EQ(list_form.size(), 3u);

  tree_type single(records{{0}});
  EXPECT_EQ(single.insert_if(record{0.8}, 0.5), (std::pair<std::size_t, bool>{1, true}));
  EXPECT_EQ(single.insert_if(record{0.9}, 0.5), (std::pair<std::size_t, bool>{1, false}));

  // The root of the moment: [5] becomes the root above [0], so [0.2] is
  // compared with [5], not with [0].
  tree_type moving(records{{0}});
  EXPECT_EQ(moving.insert_if(records{{5}, {0.2}, {5.1}}, 1.0), 2u);
  EXPECT_EQ(moving.size(), 3u);
  EXPECT_EQ(moving[2], record{0.2});

  // An empty tree takes the first record unconditionally, then compares.
  tree_type empty;
  EXPECT_EQ(empty.insert_if(records{{1}, {1.2}, {9}}, 0.5), 2u);
  EXPECT_EQ(empty[0], record{1});
  EXPECT_EQ(empty[1], record{9});
  // The list form inserts only when strictly greater: NaN inserts nothing.
  EXPECT_EQ(empty.insert_if(records{{50}}, nan), 0u);
  EXPECT_THROW(empty.insert_if(records{{nan}}, 0.5), std::invalid_argument);
  EXPECT_EQ(empty.insert_if(records{}, 0.5), 0u);
}

// --- failures: a throwing distance function and a failing record copy ---------------

// Counts down on every evaluation and throws when the count reaches zero.
// With Views, the tree keeps the children's values packed and measures those;
// without, it measures the records: both ways of keeping the nodes must undo.
template <bool Views>
struct flaky_distance_of {
  using reads_value_views = std::integral_constant<bool, Views>;
  long* countdown = nullptr;
  template <class Record>
  double operator()(const Record& a, const Record& b) const {
    if (countdown != nullptr && --*countdown == 0) throw std::runtime_error("distance failed");
    return dravik::Euclidean<double>{}(a, b);
  }
};
using flaky_distance = flaky_distance_of<false>;
using flaky_tree = dravik::Tree<record, flaky_distance>;

template <class Distance>
class CoverTreeThrowingDistance : public ::testing::Test {};
using throwing_distances = ::testing::Types<flaky_distance_of<false>, flaky_distance_of<true>>;
TYPED_TEST_SUITE(CoverTreeThrowingDistance, throwing_distances);

// Every operation, failing at each of its distance evaluations in turn, leaves
// the tree exactly as it was and the lock free for the next call.
TYPED_TEST(CoverTreeThrowingDistance, LeavesTreeAsItWas) {
  using flaky_distance = TypeParam;
  using flaky_tree = dravik::Tree<record, flaky_distance>;
  const records input = spread_records(80, 5);
  // A near record (insert below), a far one (leaf rotations), stored records
  // (erasure of inner nodes, of the root and of a leaf).
  std::vector<std::function<void(flaky_tree&)>> operations{
      [](flaky_tree& t) { t.insert(record{5, 5}); },
      [](flaky_tree& t) { t.insert(record{1000, -1000}); },
      [&](flaky_tree& t) { t.insert_if(input[7], 0.0); },
  };
  for (std::size_t i = 0; i < input.size(); i += 9) {
    operations.push_back([&input, i](flaky_tree& t) { t.erase(input[i]); });
  }
  operations.push_back([](flaky_tree& t) { t.erase(t.root()->record()); });

  std::vector<dravik_test::live_record<record>> live;
  for (std::size_t i = 0; i < input.size(); ++i) live.push_back({i, input[i]});
  for (std::size_t op = 0; op < operations.size(); ++op) {
    long calls = -1;  // count without failing first
    flaky_tree probe(input, -1, flaky_distance{&calls});
    calls = 0;
    operations[op](probe);
    const long needed = -calls;
    ASSERT_GT(needed, 0);
    for (long fail_at = 1; fail_at <= needed; ++fail_at) {
      long countdown = -1;
      flaky_tree t(input, -1, flaky_distance{&countdown});
      const std::string before = describe(t);
      countdown = fail_at;
      EXPECT_THROW(operations[op](t), std::runtime_error) << "operation " << op << " evaluation " << fail_at;
      countdown = -1;
      EXPECT_EQ(describe(t), before) << "operation " << op << " evaluation " << fail_at;
      EXPECT_TRUE(structure_faults(t).empty());
      // The copies of bounds and parent distances that parents keep for the
      // searches are restored too: the answers stay exact.
      for (std::size_t q = 0; q < input.size(); q += 16) {
        std::vector<double> got;
        for (const auto& e : t.knn(input[q], 4)) got.push_back(e.second);
        EXPECT_EQ(got, dravik_test::brute_knn_distances(live, input[q], 4, dravik::Euclidean<double>{}))
            << "operation " << op << " evaluation " << fail_at;
      }
      EXPECT_EQ(t.insert(record{3, 3}), input.size());  // no ID used up, lock free
    }
  }
}

// A record type whose copy can be made to fail, as a failed allocation would.
struct fragile_record {
  static inline bool fail_copy = false;
  record values;
  fragile_record(std::initializer_list<double> v) : values(v) {}
  fragile_record(const fragile_record& other) : values(other.values) {
    if (fail_copy) throw std::bad_alloc();
  }
  fragile_record(fragile_record&&) noexcept = default;
  fragile_record& operator=(const fragile_record&) = default;
  fragile_record& operator=(fragile_record&&) noexcept = default;
  bool operator==(const fragile_record& o) const { return values == o.values; }
};
struct fragile_distance {
  double operator()(const fragile_record& a, const fragile_record& b) const {
    return dravik::Euclidean<double>{}(a.values, b.values);
  }
};

TEST(CoverTreeFailure, FailedRecordCopyUndoesUpwardGrowth) {
  dravik::Tree<fragile_record, fragile_distance> t(std::vector<fragile_record>{{0}, {3}, {1}, {2.5}});
  const std::string before = describe(t);
  for (const fragile_record& r : {fragile_record{100}, fragile_record{1.2}, fragile_record{1e6}}) {
    fragile_record::fail_copy = true;
    EXPECT_THROW(t.insert(r), std::bad_alloc);
    fragile_record::fail_copy = false;
    EXPECT_EQ(describe(t), before);
  }
  EXPECT_EQ(t.insert(fragile_record{100}), 4u);
  EXPECT_EQ(t.root()->record(), fragile_record{100});
}

// --- deep chains on a small stack ------------------------------------------------

// Runs `body` on a thread with a 256 KiB stack: any walk that recursed with the
// depth of the tree would overflow it.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete task;
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(CoverTreeDeepChain, EveryOperationOnThousandsOfEqualRecords) {
  const std::size_t n = 3000;
  struct results {
    std::size_t size_built = 0, size_after_inserts = 0, size_after_erase = 0;
    int deepest_level = 0;
    double nn_distance = -1;
    std::size_t knn_count = 0, rnn_count = 0, far_rnn_count = 0;
    std::pair<std::size_t, bool> single_if;
    std::size_t list_if = 0;
    bool all_erased = true, absent_erase = true;
    std::vector<std::string> faults;
  } out;
  run_on_small_stack([&] {
    auto t = std::make_unique<tree_type>(records(n, record{1, 1}));
    out.size_built = t->size();
    for (int i = 0; i < 10; ++i) t->insert(record{1, 1});
    t->insert(record{5, 5});  // a rotation of the deepest leaf to the top
    out.size_after_inserts = t->size();
    out.faults = structure_faults(*t);
    for (const node_type* node = t->root(); node != nullptr;
         node = node->children.empty() ? nullptr : node->children.back()) {
      out.deepest_level = std::min(out.deepest_level, node->level);
    }
    out.nn_distance = t->get_distance_function()(t->nn(record{1, 1})->record(), record{1, 1});
    out.knn_count = t->knn(record{1, 1}, 10).size();
    out.rnn_count = t->rnn(record{1, 1}, 0.5).size();
    out.far_rnn_count = t->rnn(record{1, 1}, 100).size();
    out.single_if = t->insert_if(record{1, 1}, 0.0);
    out.list_if = t->insert_if(records{{1, 1}, {1, 1}}, 0.0);
    for (std::size_t i = 0; i < n / 2; ++i) out.all_erased = t->erase(record{1, 1}) && out.all_erased;
    out.size_after_erase = t->size();
    out.absent_erase = t->erase(record{2, 2});
    t.reset();  // destruction of a deep chain
  });
  EXPECT_EQ(out.size_built, n);
  EXPECT_EQ(out.size_after_inserts, n + 11);
  EXPECT_TRUE(out.faults.empty());
  EXPECT_LE(out.deepest_level, -int(n));
  EXPECT_EQ(out.nn_distance, 0.0);
  EXPECT_EQ(out.knn_count, 10u);
  EXPECT_EQ(out.rnn_count, n + 10);
  EXPECT_EQ(out.far_rnn_count, n + 11);
  EXPECT_FALSE(out.single_if.second);
  EXPECT_EQ(out.list_if, 2u);  // compared with the root [5, 5], not with their equals
  EXPECT_TRUE(out.all_erased);
  EXPECT_FALSE(out.absent_erase);
}

// --- reader view, erase listener and node accessors ------------------------------

TEST(CoverTreeReader, SameAnswersAsTheTreeFromSeveralThreads) {
  const records input = spread_records(300, 11);
  tree_type t(input);
  for (std::size_t i = 0; i < input.size(); i += 4) t.erase(input[i]);
  const records queries = spread_records(40, 12);
  std::vector<std::vector<tree_type::node_distance>> want_knn, want_rnn;
  std::vector<const node_type*> want_nn;
  for (const record& q : queries) {
    want_nn.push_back(t.nn(q));
    want_knn.push_back(t.knn(q, 7));
    want_rnn.push_back(t.rnn(q, 1.5));
  }
  auto view = t.read();
  const auto moved = std::move(view);  // the lock moves with it
  std::vector<int> faults(2, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = 0; i < queries.size(); ++i) {
        if (moved.nn(queries[i]) != want_nn[i] || moved.knn(queries[i], 7) != want_knn[i] ||
            moved.rnn(queries[i], 1.5) != want_rnn[i]) {
          ++faults[w];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults, std::vector<int>(2, 0));
}

TEST(CoverTreeEraseListener, SeesEachFreedNodeOnceAndOnlyThen) {
  long countdown = -1;
  const records input = spread_records(60, 13);
  flaky_tree t(input, -1, flaky_distance{&countdown});
  std::vector<std::size_t> seen;
  t.set_erase_listener([&seen](const flaky_tree::node_type* n) { seen.push_back(n->id()); });
  EXPECT_FALSE(t.erase(record{-50, -50}));
  countdown = 3;  // fails inside the search
  EXPECT_THROW(t.erase(input[5]), std::runtime_error);
  countdown = -1;
  EXPECT_TRUE(seen.empty());
  std::vector<std::size_t> want;
  // Inner nodes, the root and finally the only node.
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::size_t id = (i * 7) % input.size();
    ASSERT_TRUE(t.erase(input[id])) << id;
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(t.get_distance_function()(input[seen.back()], input[id]), 0.0);
  }
  EXPECT_TRUE(t.empty());
  t.insert(record{1, 1});
  t.set_erase_listener(nullptr);
  EXPECT_TRUE(t.erase(record{1, 1}));
  EXPECT_EQ(seen.size(), input.size());
}

TEST(CoverTreeNode, AccessorsMatchTheStructure) {
  tree_type t(records{{0}, {3}, {1}, {100}});
  for (const node_type* n : dravik_test::all_nodes(t)) {
    EXPECT_EQ(n->id(), n->ID);
    EXPECT_EQ(n->get_level(), n->level);
    EXPECT_EQ(n->get_parent(), n->parent);
    EXPECT_EQ(n->get_parent_dist(), n->parent_dist);
    ASSERT_EQ(n->child_count(), n->children.size());
    for (std::size_t i = 0; i < n->child_count(); ++i) EXPECT_EQ(n->child(i), n->children[i]);
  }
}

// A tree that packs its children's values keeps a record in a node only
// where one is needed or asked for; what it hands out stays put.
TEST(CoverTreeNode, RecordsAreKeptOnceAskedForAndStayValidUntilErased) {
  const records input = spread_records(400, 41);
  tree_type t(input);
  const std::size_t bytes = t.memory_bytes();
  for (const node_type* n : dravik_test::all_nodes(t)) ASSERT_EQ(n->record_copy(), input[n->id()]);
  EXPECT_EQ(t.memory_bytes(), bytes);  // copies keep nothing
  std::vector<std::pair<const node_type*, const record*>> kept;
  for (const node_type* n : dravik_test::all_nodes(t)) {
    if (n->id() % 7 != 0) continue;
    const record& r = n->record();
    ASSERT_EQ(r, input[n->id()]);
    EXPECT_EQ(&n->record(), &r);
    kept.emplace_back(n, &r);
  }
  EXPECT_GT(t.memory_bytes(), bytes);
  // Insertions and erasures move values within and between the lists
  // (erasing the root's leaves hands the root over), not the records kept.
  for (const record& r : spread_records(400, 42)) t.insert(r);
  for (std::size_t i = 1; i < input.size(); i += 7) ASSERT_TRUE(t.erase(input[i]));
  const node_type* old_root = t.root();
  ASSERT_TRUE(t.erase(old_root->record_copy()));
  for (const auto& [n, r] : kept) {
    if (n == old_root) continue;
    EXPECT_EQ(&n->record(), r);
    EXPECT_EQ(*r, input[n->id()]);
  }
  EXPECT_TRUE(dravik_test::bound_faults(t).empty());
  EXPECT_TRUE(structure_faults(t).empty());
}

TEST(CoverTreeInsert, RowsGiveTheTreeOfTheirRecords) {
  const records input = spread_records(300, 43);
  const std::size_t length = input[0].size();
  std::vector<double> rows;
  for (const record& r : input) rows.insert(rows.end(), r.begin(), r.end());
  const tree_type from_rows(rows.data(), input.size(), length);
  const tree_type from_records(input);
  EXPECT_TRUE(from_rows == from_records);
  EXPECT_EQ(describe(from_rows), describe(from_records));
  // Also where nodes keep their records, and for no rows at all.
  using plain_tree = dravik::Tree<record, record_euclidean>;
  EXPECT_EQ(describe(plain_tree(rows.data(), input.size(), length)), describe(plain_tree(input)));
  EXPECT_TRUE(tree_type(rows.data(), 0, length).empty());
  rows[5 * length + 2] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(tree_type(rows.data(), input.size(), length), std::invalid_argument);
}

}  // namespace
