// Allocation failure at every step of the tree's updates: each allocation an
// operation makes is made to fail in turn, and after every failure the tree
// must be exactly as it was, down to its child lists' keys and packed values.
// The global operator new of this program fails on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/serialize.hpp>

#include "support/cover_tree_reference.hpp"
#include "support/tree_builders.hpp"

// This program's operator new and delete are malloc and free: once inlined,
// GCC's optimiser takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Allocations left before one fails; negative: none fails.
long allocations_left = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Tree = dravik::Tree<std::vector<double>, dravik::Euclidean<double>>;
using Node = Tree::node_type;

// describe() and, for every child, what its parent's list keeps of it.
std::string full_state(const Tree& t) {
  std::string out = dravik_test::describe(t);
  for (const Node* n : dravik_test::all_nodes(t)) {
    const auto& kids = n->children;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const Node* c = kids[i];
      const auto& key = kids.key(i);
      out += ' ' + std::to_string(c->id()) + (c->parent == n ? "" : "!parent");
      if (key.parent_dist != c->parent_dist || key.bound != c->bound() || key.level != c->level)
        out += "!key";
      // A copy, not record(): the tree under test stays as it is.
      const std::vector<double> record = c->record_copy();
      if (kids.value_length() != 0) {
        for (std::size_t v = 0; v < kids.value_length(); ++v) {
          if (kids.values(i)[v] != record[v]) out += "!values";
        }
      }
      if (kids.summary_length() != 0) {
        std::vector<dravik::detail::summary_value> want(kids.summary_length());
        dravik::detail::segment_summary(record.data(), record.size(), want.data());
        if (!std::equal(want.begin(), want.end(), kids.summary(i))) out += "!summary";
      }
      // The grid's codes need only bound the children: a failed change may
      // leave it made anew, around another centre.
      const dravik::detail::grid_ref g = kids.grid();
      if (g.centre != nullptr && g.header->exponent != dravik::detail::grid_unusable) {
        if (key.level > g.header->top_level) out += "!grid";
        for (std::size_t v = 0; v < g.length; ++v) {
          const double steps = std::ldexp(record[v] - g.centre[v], -g.header->exponent);
          if (!(std::fabs(steps - g.codes[dravik::detail::grid_at(g, v, i)]) <= 0.5 + 1e-9)) out += "!grid";
        }
      }
      if (const auto* basis = kids.basis()) {
        std::vector<dravik::detail::coordinate_value> want(dravik::detail::coordinate_row_length(*basis));
        dravik::detail::principal_coordinates(*basis, record.data(), want.data());
        std::vector<dravik::detail::coordinate_value> kept(want.size());
        kids.copy_coordinates(i, kept.data());
        if (want != kept) out += "!coordinates";
      }
    }
  }
  return out;
}

// Runs `op` with the k-th allocation failing, for k = 0, 1, ... until it
// succeeds; every failure must leave the tree as it was. Returns the number
// of failures seen.
template <class Op>
int fail_each_allocation(Tree& t, Op op) {
  const std::string before = full_state(t);
  for (long k = 0;; ++k) {
    allocations_left = k;
    bool failed = false;
    try {
      op();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocations_left = -1;
    if (!failed) return static_cast<int>(k);
    EXPECT_EQ(full_state(t), before) << "allocation " << k << " failed";
    if (full_state(t) != before) return static_cast<int>(k);
  }
}

std::vector<std::vector<double>> records(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 10);
  std::vector<std::vector<double>> out(n, std::vector<double>(3));
  for (auto& r : out)
    for (double& v : r) v = u(gen);
  // A run of equal records, which insertion and erasure treat apart.
  for (std::size_t i = 0; i < 6 && i < n; ++i) out[n - 1 - i] = {5, 5, 5};
  return out;
}

void expect_exact(const Tree& t, const std::vector<std::vector<double>>& stored) {
  const auto faults = dravik_test::bound_faults(t);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(t.size(), stored.size());
  for (const auto& q : {std::vector<double>{1, 2, 3}, std::vector<double>{5, 5, 5.1}}) {
    const auto found = t.knn(q, 5);
    std::vector<double> want;
    for (const auto& r : stored) want.push_back(dravik::Euclidean<double>{}(r, q));
    std::sort(want.begin(), want.end());
    want.resize(5);
    ASSERT_EQ(found.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(found[i].second, want[i]);
  }
}

// The three nearest of `stored` to q, found by knn, at exactly their distances.
void expect_three_nearest(const Tree& t, const std::vector<std::vector<double>>& stored,
                          const std::vector<double>& q) {
  const auto found = t.knn(q, 3);
  std::vector<double> want;
  for (const auto& r : stored) want.push_back(dravik::Euclidean<double>{}(r, q));
  std::sort(want.begin(), want.end());
  ASSERT_EQ(found.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(found[i].second, want[i]);
}

TEST(CoverTreeAllocation, EveryFailedAllocationOfAnUpdateChangesNothing) {
  auto stored = records(300, 3);
  Tree t(stored);
  const std::vector<std::vector<double>> inserts = {
      {2, 3, 4},        // below the root
      {5, 5, 5},        // at the end of the run of equal records
      {1e4, 1e4, 1e4},  // far away: the tree grows upwards
  };
  int failures = 0;
  for (const auto& r : inserts) {
    failures += fail_each_allocation(t, [&] { t.insert(r); });
    stored.push_back(r);
    expect_exact(t, stored);
  }
  // Erasure: the root, an inner node with children, one of the equal records, a leaf.
  std::vector<std::vector<double>> erasures = {t.root()->record_copy(), {5, 5, 5}, stored[7], stored[150]};
  for (const Node* n : dravik_test::all_nodes(t)) {
    if (n->children.size() >= 3 && n != t.root()) {
      erasures.push_back(n->record_copy());
      break;
    }
  }
  for (const auto& r : erasures) {
    bool erased = false;
    failures += fail_each_allocation(t, [&] { erased = t.erase(r); });
    EXPECT_TRUE(erased);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (*it == r) {
        stored.erase(it);
        break;
      }
    }
    expect_exact(t, stored);
  }
  // The sweep reached the updates' allocations, not only a first one.
  EXPECT_GT(failures, 10);
}

// Records long enough that the child lists keep summaries of them, which
// insertion reads and every list change rewrites.
TEST(CoverTreeAllocation, LongRecordUpdatesChangeNothingOnFailure) {
  std::mt19937 gen(4);
  std::normal_distribution<double> step(0, 0.3);
  std::vector<std::vector<double>> stored(250, std::vector<double>(70));
  for (auto& r : stored) {
    double v = step(gen) * 10;
    for (double& x : r) x = v += step(gen);
  }
  Tree t(stored);
  std::vector<double> near = stored[10];
  near[3] += 0.01;
  const std::vector<double> far(70, 1e4);
  const auto expect_exact_long = [&] {
    const auto faults = dravik_test::bound_faults(t);
    EXPECT_TRUE(faults.empty()) << faults.front();
    const std::vector<double> q = stored[20];
    const auto found = t.knn(q, 5);
    std::vector<double> want;
    for (const auto& r : stored) want.push_back(dravik::Euclidean<double>{}(r, q));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(found.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(found[i].second, want[i]);
  };
  int failures = 0;
  for (const auto& r : {near, stored[30], far}) {
    failures += fail_each_allocation(t, [&] { t.insert(r); });
    stored.push_back(r);
    expect_exact_long();
  }
  std::vector<std::vector<double>> erasures = {t.root()->record_copy()};
  for (const Node* n : dravik_test::all_nodes(t)) {
    if (n->children.size() >= 3 && n != t.root()) {
      erasures.push_back(n->record_copy());
      break;
    }
  }
  for (const auto& r : erasures) {
    failures += fail_each_allocation(t, [&] { EXPECT_TRUE(t.erase(r)); });
    stored.erase(std::find(stored.begin(), stored.end(), r));
    expect_exact_long();
  }
  EXPECT_GT(failures, 5);
}

// Records of 8 values, whose wide nodes keep grids of their children that
// insertion reads and every list change rewrites.
TEST(CoverTreeAllocation, ShortRecordGridsChangeNothingOnFailure) {
  std::mt19937 gen(5);
  std::vector<std::vector<double>> stored =
      dravik_test::drawn_records(1500, 8, std::uniform_real_distribution<double>(0, 1), gen);
  Tree t(stored);
  std::size_t grids = 0;
  for (const Node* n : dravik_test::all_nodes(t)) grids += n->children.grid().centre != nullptr;
  if (dravik::detail::grid_kernels) {
    ASSERT_GT(grids, 0u);
  }
  std::vector<double> near = stored[10];
  near[3] += 0.01;
  const std::vector<double> far(8, 1e4);
  int failures = 0;
  for (const auto& r : {near, stored[30], far}) {
    failures += fail_each_allocation(t, [&] { t.insert(r); });
    stored.push_back(r);
  }
  // The root, and the inner nodes of most children, whose subtrees go back
  // through the wide lists.
  std::vector<const Node*> inner;
  for (const Node* n : dravik_test::all_nodes(t))
    if (n != t.root() && n->children.size() >= 2) inner.push_back(n);
  std::sort(inner.begin(), inner.end(),
            [](const Node* a, const Node* b) { return a->children.size() > b->children.size(); });
  std::vector<std::vector<double>> erasures = {t.root()->record_copy()};
  for (std::size_t i = 0; i < 2 && i < inner.size(); ++i) erasures.push_back(inner[i]->record_copy());
  for (const auto& r : erasures) {
    failures += fail_each_allocation(t, [&] { EXPECT_TRUE(t.erase(r)); });
    stored.erase(std::find(stored.begin(), stored.end(), r));
  }
  EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  EXPECT_TRUE(dravik_test::bound_faults(t).empty());
  EXPECT_GT(failures, 5);
  expect_three_nearest(t, stored, stored[20]);
}

// A node wide enough for principal coordinates gets them after an insertion
// through it: a failure there costs only the coordinates, and one before
// it changes nothing. A loaded tree has none yet.
TEST(CoverTreeAllocation, WideNodesChangeNothingOnFailure) {
  std::mt19937 gen(6);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::vector<double>> stored(2000, std::vector<double>(72));
  for (auto& r : stored) {
    double v = noise(gen);
    for (double& x : r) x = (v += 0.1 * noise(gen)) + 2 * noise(gen);
  }
  std::stringstream bytes;
  dravik::save(bytes, Tree(stored));
  const auto loaded = dravik::load_tree<std::vector<double>, dravik::Euclidean<double>>(bytes);
  Tree& t = *loaded;
  const auto bases = [&] {
    std::size_t count = 0;
    for (const Node* n : dravik_test::all_nodes(t)) count += n->children.basis() != nullptr;
    return count;
  };
  ASSERT_EQ(bases(), 0u);
  int failures = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<double> r = stored[i * 100];
    r[5] += 0.5;
    // The first allocation that does not fail may be the coordinates' own,
    // given up: the insertion is done all the same.
    failures += fail_each_allocation(t, [&] { t.insert(r); });
    stored.push_back(r);
    EXPECT_TRUE(dravik_test::bound_faults(t).empty());
    EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  }
  EXPECT_EQ(bases(), 0u);
  stored.push_back(stored[0]);
  t.insert(stored.back());
  EXPECT_GT(bases(), 0u);
  EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  EXPECT_GT(failures, 3);
  expect_three_nearest(t, stored, stored[20]);
}

TEST(CoverTreeAllocation, AFailedSearchCopyLeavesSearchesExact) {
  const auto stored = records(400, 5);
  Tree t(stored);
  fail_each_allocation(t, [&] { t.prepare_search(); });
  expect_exact(t, stored);
  EXPECT_TRUE(t.prepare_search());
  expect_exact(t, stored);
}

// A record of another length ends the packing of values: every node first
// gets a record of its own, all or none.
TEST(CoverTreeAllocation, ARecordOfAnotherLengthChangesNothingOnFailure) {
  auto stored = records(300, 9);
  Tree t(stored);
  const std::vector<double> other{1, 2};
  EXPECT_GT(fail_each_allocation(t, [&] { t.insert(other); }), 100);
  stored.push_back(other);
  EXPECT_EQ(t.to_vector(), stored);
  EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  for (const auto& r : stored) EXPECT_EQ(t.nn(r)->record(), r);
}

// A tree grown from empty asks its pools for fresh slabs and regions as it
// grows (and its lists for grids once wide): every failure on the way changes
// nothing.
TEST(CoverTreeAllocation, AGrowingTreeChangesNothingOnFailure) {
  std::mt19937 gen(7);
  std::vector<std::vector<double>> stored =
      dravik_test::drawn_records(300, 8, std::uniform_real_distribution<double>(0, 1), gen);
  Tree t;
  int failures = 0;
  for (const auto& r : stored) failures += fail_each_allocation(t, [&] { t.insert(r); });
  EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  EXPECT_TRUE(dravik_test::bound_faults(t).empty());
  // The nodes keep no copies of their records: what fails is the pools'
  // slabs, the lists' blocks and grids, and the ID index.
  EXPECT_GT(failures, 100);
  expect_three_nearest(t, stored, stored[20]);
  // Erasing half gives blocks back, and growing again takes them.
  for (std::size_t i = 0; i < stored.size(); i += 2) EXPECT_TRUE(t.erase(stored[i]));
  for (std::size_t i = 0; i < stored.size(); i += 2) t.insert(stored[i]);
  EXPECT_EQ(full_state(t).find('!'), std::string::npos);
  expect_three_nearest(t, stored, stored[40]);
}

// The pool of child-list blocks, on its own: a failed allocation leaves it
// able to go on, blocks never overlap, given-back blocks are reused, and a
// block may be given back for less than it was asked for.
TEST(BlockPool, BlocksStayApartThroughFailuresAndReuse) {
  struct held {
    unsigned char* p;
    std::size_t bytes;
    unsigned char mark;
  };
  // Sizes from the smallest class to blocks that are slabs of their own
  // (64 KiB and up) and one of several huge pages.
  const std::size_t sizes[] = {1, 16, 17, 104, 129, 208, 3672, 40000, 70000, 300000, std::size_t(5) << 20};
  dravik::detail::block_pool pool;
  std::vector<held> live;
  unsigned char mark = 0;
  int failures = 0;
  const auto take = [&](std::size_t bytes) {
    allocations_left = 0;
    void* p = nullptr;
    try {
      p = pool.allocate(bytes);
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    allocations_left = -1;
    if (p == nullptr) p = pool.allocate(bytes);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    ++mark;
    std::memset(p, mark, bytes);
    live.push_back({static_cast<unsigned char*>(p), bytes, mark});
  };
  const auto intact = [&] {
    for (const held& h : live) {
      for (std::size_t i = 0; i < h.bytes; i += 1 + h.bytes / 64) ASSERT_EQ(h.p[i], h.mark);
      ASSERT_EQ(h.p[h.bytes - 1], h.mark);
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t bytes : sizes) {
      const int count = bytes < 100000 ? 40 : 2;
      for (int i = 0; i < count; ++i) take(bytes);
    }
    intact();
    // Every other block back, some for less than they were asked for.
    std::vector<held> kept;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i % 2 == 0) {
        pool.deallocate(live[i].p, i % 4 == 0 ? live[i].bytes : (live[i].bytes + 1) / 2);
      } else {
        kept.push_back(live[i]);
      }
    }
    live = kept;
    intact();
  }
  EXPECT_GT(failures, 5);
  EXPECT_GT(pool.bytes(), 0u);
  for (const held& h : live) pool.deallocate(h.p, h.bytes);
}

// The pool of nodes, reserved ahead as a build from a list reserves it: a
// failed reservation changes nothing, a reservation holds exactly what was
// asked for, the slots left in the current chunk and the reserved ones are
// all handed out, none twice, and the pool grows on its own past them.
TEST(NodePool, ReservedRoomHoldsWhatWasAskedAndNoSlotTwice) {
  struct item {
    std::uint64_t a, b, c;
  };
  dravik::detail::node_pool<item> pool;
  std::vector<item*> live;
  const auto take = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto* p = static_cast<item*>(pool.allocate());
      *p = {live.size(), live.size() + 1, live.size() + 2};
      live.push_back(p);
    }
  };
  take(5);  // the first chunk, partly used
  const std::size_t before = pool.bytes();
  // Small enough for operator new, which fails on request; one of several
  // huge pages and a tail, which does not.
  for (std::size_t count : {std::size_t(1000), std::size_t(300000)}) {
    allocations_left = 0;
    bool failed = false;
    try {
      pool.reserve(count);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocations_left = -1;
    if (count == 1000) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(pool.bytes(), before);
    }
    if (!failed) break;
    pool.reserve(count);
    const std::size_t reserved = pool.bytes();
    take(count);
    EXPECT_EQ(pool.bytes(), reserved) << count;
  }
  take(100);  // beyond the reservations
  std::vector<item*> sorted = live;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(live[i]->a, i);
    ASSERT_EQ(live[i]->c, i + 2);
  }
  for (item* p : live) pool.release(p);
}

// A pooled list whose values cannot be dropped into a smaller block keeps
// its block, and gives it back for the smaller size it then has, which the
// pool hands out again.
TEST(ChildList, APooledListKeepsItsBlockWhenDroppingValuesFails) {
  using list_type = dravik::detail::child_list<int*, double, false, dravik::detail::block_pool>;
  dravik::detail::block_pool pool;
  list_type list;
  int nodes[40];
  list.reserve(40, 2, false, pool);
  for (int i = 0; i < 40; ++i) {
    const double values[2] = {double(i), i + 0.5};
    list.push_back(&nodes[i], {double(i), 10.0 + i, i}, values);
  }
  allocations_left = 0;  // the smaller block needs a slab of a class not yet used
  list.drop_values(pool);
  const bool failed = allocations_left == -1;
  allocations_left = -1;
  EXPECT_TRUE(failed);
  EXPECT_EQ(list.value_length(), 0u);
  ASSERT_EQ(list.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(list[i], &nodes[i]);
    EXPECT_EQ(list.key(i).bound, 10.0 + double(i));
  }
  const void* kept = list.keys();  // the block starts with the keys
  list.release(pool);
  EXPECT_EQ(list.capacity(), 0u);
  // Given back for the layout without values: the next block of that size is it.
  list_type again;
  again.reserve(40, 0, false, pool);
  EXPECT_EQ(static_cast<const void*>(again.keys()), kept);
  again.release(pool);
}

TEST(ChildList, RemoveAndRestoreAreInverse) {
  dravik::detail::child_list<int*, double> list;
  int nodes[4];
  const double values[4][2] = {{0, 0.5}, {1, 1.5}, {2, 2.5}, {3, 3.5}};
  list.reserve(4, 2);
  for (int i = 0; i < 4; ++i) list.push_back(&nodes[i], {double(i), 10.0 + i, i}, values[i]);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto key = list.key(slot);
    int* node = list[slot];
    list.remove(slot);
    ASSERT_EQ(list.size(), 3u);
    list.restore(slot, node, key, values[node - nodes]);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i], &nodes[i]);
      EXPECT_EQ(list.key(i).parent_dist, double(i));
      EXPECT_EQ(list.values(i)[1], values[i][1]);
    }
  }
  // Growing keeps entries and values; dropping values keeps the entries.
  list.reserve(40, 2);
  EXPECT_EQ(list.values(3)[0], 3.0);
  list.drop_values();
  EXPECT_EQ(list.value_length(), 0u);
  EXPECT_EQ(list[2], &nodes[2]);
  EXPECT_EQ(list.key(2).bound, 12.0);
}

}  // namespace
