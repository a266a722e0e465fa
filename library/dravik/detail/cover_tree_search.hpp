#pragma once
#include "../cover_tree.hpp"

// The searches of Tree: one depth-first walk, children nearest first, and the
// rules of nn, knn and rnn on top of it. A subtree is dropped when its node's
// bound shows that nothing in it can make the answer; a child is not even
// measured when the triangle inequality through its parent already shows that.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace dravik {

template <class RecordType, class DistanceType>
template <class Visit, class Enter>
void Tree<RecordType, DistanceType>::walk(node_type* start, double d, const RecordType& record, Visit&& visit,
                                          Enter&& enter) const {
  // Children still to try, the next one on top: a child is tested when it is
  // popped, after everything pushed above it (its nearer siblings and their
  // subtrees) has been walked, as a recursive walk would test it. Each keeps
  // its bound, so that one that is no longer worth entering is dropped
  // without touching it.
  struct pending_child {
    node_type* node;
    double d;
    double bound;
  };
  std::vector<pending_child> pending;
  std::vector<std::size_t> order;
  std::vector<double> dists;
  node_type* node = start;
  value_view q{};
  if constexpr (packs_values) {
    if (packed_) q = view_of(record);
  }
  for (;;) {
    visit(node, d);
    const auto& children = node->children;
    const auto& keys = node->keys_;
    const std::size_t n = children.size();
    if (n != 0) {
      // |d - parent_dist| is a lower bound on a child's distance: the children
      // it rules out cost no distance evaluation, and the test reads only the
      // parent's array of keys.
      order.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const detail::child_key& key = keys[i];
        const double least = std::fabs(d - key.parent_dist) - detail::prune_slack(d, key.parent_dist);
        if (enter(least_below(key.bound, least))) order.push_back(i);
      }
      dists.resize(n);
      bool measured = false;
      if constexpr (packs_values) {
        if (packed_) {
          // The values lie in one array beside the keys: no child is touched.
          for (std::size_t i : order) dists[i] = packed_dist(node, i, q);
          measured = true;
        }
      }
      if (!measured) {
        // Asking for every node and then every record before measuring lets
        // the cache misses overlap instead of queueing one behind the other.
        if (order.size() > 1) {
          for (std::size_t i : order) {
            detail::prefetch(children[i]);
            detail::prefetch(keys[i].values);
          }
        }
        for (std::size_t i : order) dists[i] = dist(children[i], record);
      }
      detail::sort_by_distance(dists, order);
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const double bound = keys[*it].bound;
        if (enter(least_below(bound, dists[*it]))) pending.push_back({children[*it], dists[*it], bound});
      }
    }
    for (;;) {
      if (pending.empty()) return;
      const pending_child next = pending.back();
      pending.pop_back();
      if (enter(least_below(next.bound, next.d))) {
        node = next.node;
        d = next.d;
        break;
      }
    }
  }
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::nn_search(node_type* node, double d, const RecordType& record,
                                               node_distance& best) const {
  walk(
      node, d, record,
      [&best](node_type* n, double dn) {
        if (dn < best.second) best = node_distance(n, dn);
      },
      [&best](double least) { return best.second > least; });
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::knn_search(node_type* node, double d, const RecordType& record,
                                                std::size_t k, std::vector<node_distance>& list) const {
  // The distance of the last of k entries; unfilled entries are placeholders.
  const auto last = [&list, k]() {
    return list.size() < k ? std::numeric_limits<double>::max() : list.back().second;
  };
  walk(
      node, d, record,
      [&list, &last, k](node_type* n, double dn) {
        if (!(dn < last())) return;
        // After all entries at an equal distance: equal distances stay in the
        // order they were found.
        const auto pos = std::upper_bound(list.begin(), list.end(), dn,
                                          [](double v, const node_distance& e) { return v < e.second; });
        const auto index = pos - list.begin();
        if (list.size() == k) list.pop_back();
        list.insert(list.begin() + index, node_distance(n, dn));
      },
      [&last](double least) { return last() > least; });
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::rnn_search(node_type* node, double d, const RecordType& record,
                                                double distance, std::vector<node_distance>& list) const {
  walk(
      node, d, record,
      [&list, distance](node_type* n, double dn) {
        if (dn < distance) list.emplace_back(n, dn);
      },
      [distance](double least) { return least < distance; });
}

// The node that nn_search would give when some record is at distance 0: the
// first such node in the walk's order. Only subtrees that may hold a record
// at distance 0 are entered, which spares most of an nn search.
template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::find_equal(
    const RecordType& p) const {
  node_type* found = nullptr;
  walk(
      root_, dist(root_, p), p,
      [&found](node_type* n, double dn) {
        if (found == nullptr && dn <= 0) found = n;
      },
      [&found](double least) { return found == nullptr && least <= 0; });
  return found;
}

template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::nn(
    const RecordType& p) const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  return nn_unlocked(p);
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance> Tree<RecordType, DistanceType>::knn(
    const RecordType& p, unsigned k) const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  return knn_unlocked(p, k);
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance> Tree<RecordType, DistanceType>::rnn(
    const RecordType& p, double distance) const {
  return rnn_unlocked(p, distance);
}

// A query holding NaN stands at distance NaN from every record: it finds nothing.
template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::nn_unlocked(
    const RecordType& p) const {
  if (root_ == nullptr || detail::any_nan(p, 0)) return nullptr;
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  return best.first;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance>
Tree<RecordType, DistanceType>::knn_unlocked(const RecordType& p, unsigned k) const {
  std::vector<node_distance> list;
  if (root_ == nullptr || k == 0 || detail::any_nan(p, 0)) return list;
  // Never more than there are nodes, however large k is.
  list.reserve(std::min<std::size_t>(k, index_map.size()));
  knn_search(root_, dist(root_, p), p, k, list);
  return list;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance>
Tree<RecordType, DistanceType>::rnn_unlocked(const RecordType& p, double distance) const {
  std::vector<node_distance> list;
  if (root_ == nullptr || detail::any_nan(p, 0)) return list;
  rnn_search(root_, dist(root_, p), p, distance, list);
  return list;
}

}  // namespace dravik
