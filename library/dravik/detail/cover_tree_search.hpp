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
  // subtrees) has been walked, as a recursive walk would test it.
  std::vector<node_distance> pending;
  std::vector<std::size_t> order;
  std::vector<double> dists;
  node_type* node = start;
  for (;;) {
    visit(node, d);
    const auto& children = node->children;
    const std::size_t n = children.size();
    if (n != 0) {
      // |d - parent_dist| is a lower bound on a child's distance: the children
      // it rules out cost no distance evaluation. The nodes are needed for
      // that test anyway; asking for all of them first lets the cache misses
      // overlap instead of queueing one behind the other.
      if (n > 1)
        for (std::size_t i = 0; i < n; ++i) detail::prefetch(children[i]);
      order.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const node_type* c = children[i];
        const double least = std::fabs(d - c->parent_dist);
        if (enter(least_below(c, least - detail::prune_slack(d, c->parent_dist)))) order.push_back(i);
      }
      if (order.size() > 1)
        for (std::size_t i : order) detail::prefetch_values(children[i]->record_);
      dists.resize(n);
      for (std::size_t i : order) dists[i] = dist(children[i], record);
      detail::sort_by_distance(dists, order);
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        node_type* c = children[*it];
        if (enter(least_below(c, dists[*it]))) pending.emplace_back(c, dists[*it]);
      }
    }
    for (;;) {
      if (pending.empty()) return;
      const node_distance next = pending.back();
      pending.pop_back();
      if (enter(least_below(next.first, next.second))) {
        node = next.first;
        d = next.second;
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
