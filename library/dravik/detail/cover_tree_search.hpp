#pragma once
// Traversal helpers of the cover tree: the order in which a node's children are
// tried, and the scratch records that let insertion and erasure undo their
// steps when a distance evaluation or an allocation throws halfway.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace dravik {
namespace detail {

// Fills `order` with 0, ..., dists.size() - 1 in ascending order of dists[i].
// Equal distances keep ascending index order (the children's stored order), so
// every platform walks a tree alike; NaN distances come last. That is a strict
// total order, so std::sort is safe on any input and allocates nothing.
inline void order_by_distance(const std::vector<double>& dists, std::vector<std::size_t>& order) {
  order.resize(dists.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  const auto before = [&dists](std::size_t a, std::size_t b) {
    const double da = dists[a];
    const double db = dists[b];
    if (da < db) return true;
    if (db < da) return false;
    const bool a_nan = std::isnan(da);
    const bool b_nan = std::isnan(db);
    if (a_nan != b_nan) return b_nan;
    return a < b;
  };
  // Most nodes have a handful of children, where a plain insertion sort beats
  // the general sort's set-up; the order is total, so both give one result.
  if (order.size() <= 16) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::size_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
    return;
  }
  std::sort(order.begin(), order.end(), before);
}

// A hint that `address` will be read soon; no effect on results.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Prefetches the first values of a record that keeps them in contiguous
// storage of its own (std::vector and the like); other records are left alone.
template <class Record>
auto prefetch_values(const Record& record) -> decltype((void)record.data(), void()) {
  prefetch(record.data());
}
inline void prefetch_values(...) {}

// 2^level, exactly what std::pow(2.0, double(level)) gives, without the cost
// of a general pow on every child a search looks at.
inline double power_of_two(int level) { return std::ldexp(1.0, level); }

// Where a node is put by one placement below a subtree: `target` receives the
// node as its last child; `path` lists the children stepped into on the way
// down together with their recomputed distance to their parent.
template <class NodePtr>
struct placement {
  NodePtr target = nullptr;
  double parent_dist = 0;
  std::vector<std::pair<NodePtr, double>> path;
};

// What a committed placement changed, so that erasure can take it back.
template <class NodePtr>
struct placement_undo {
  NodePtr node;
  NodePtr old_parent;
  int old_level;
  double old_parent_dist;
  std::size_t rewrites_begin;  // first entry of this placement in the rewrite log
};

// One leaf rotation of the upward growth: `leaf` was the last child of
// `old_parent` and went on top of the previous top node.
template <class NodePtr>
struct rotation_undo {
  NodePtr leaf;
  NodePtr old_parent;
  int old_level;
  double old_parent_dist;
  double top_parent_dist;  // parent_dist of the previous top node
};

}  // namespace detail
}  // namespace dravik
