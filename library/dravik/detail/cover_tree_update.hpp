#pragma once
#include "../cover_tree.hpp"

// The updates of Tree: insertion (placement below the root and upward growth),
// conditional insertion, and erasure with its re-placement of subtrees. Each
// keeps every node's bound at least the radius of its subtree, and each does
// all that can throw (distances, allocation) before it changes the tree, or
// undoes what it changed, so that a failure leaves the tree as it was.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace dravik {

// --- construction and insertion ----------------------------------------------

template <class RecordType, class DistanceType>
Tree<RecordType, DistanceType>::Tree(const std::vector<RecordType>& p, int truncate, DistanceType distance)
    : distance_function(std::move(distance)), truncate_level(truncate) {
  for (const RecordType& record : p) check_finite(record);
  // A throwing constructor runs no destructor: free the nodes made so far.
  try {
    for (const RecordType& record : p) {
      std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
      insert_checked(record);
    }
  } catch (...) {
    delete root_;
    throw;
  }
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert(const RecordType& p) {
  check_finite(p);
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  return insert_checked(p);
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::insert(const std::vector<RecordType>& p) {
  for (const RecordType& record : p) check_finite(record);
  for (const RecordType& record : p) {
    std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
    insert_checked(record);
  }
  return true;
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_checked(const RecordType& p) {
  auto x = std::make_unique<node_type>(this, p);
  if (root_ == nullptr) {
    const std::size_t id = add_value(x.get());
    root_ = x.release();
    return id;
  }
  const double d = dist(root_, p);
  if (!(d <= covering(root_))) return insert_above(d, std::move(x));

  placement plan;
  plan_below(root_, d, p, 0.0, plan);
  const std::size_t id = add_value(x.get());
  commit_below(plan, x.release(), nullptr);
  return id;
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_above(double d, std::unique_ptr<node_type> x) {
  ++epoch_;  // rotations take last children away from their parents
  node_type* r = root_;
  const int root_level = r->level;
  std::vector<detail::rotation_undo<node_type*>> rotations;
  std::size_t id = 0;
  try {
    // Each pass doubles r's maxdist until it reaches infinity, which covers
    // every distance but NaN; a NaN distance satisfies no comparison, so the
    // record then goes on top of r at once instead of looping forever.
    while (!(d <= r->maxdist()) && !std::isnan(d)) {
      if (r->children.empty()) {
        ++r->level;  // r is the only node; d stays the same
        continue;
      }
      node_type* t = leaf_of(r);
      const double d_rt = dist(r, t);
      t->children.reserve(1);
      rotations.push_back({t, t->parent, t->level, t->parent_dist, t->bound_, r->parent_dist});
      t->parent->children.pop_back();
      t->level = r->level + 1;
      t->children.push_back(r);
      // The ancestors t leaves keep their bounds: a subtree that loses a node
      // stays within them.
      t->bound_ = detail::add_up(d_rt, r->bound_);
      r->parent = t;
      r->parent_dist = d_rt;
      t->parent = nullptr;
      t->parent_dist = 0;
      r = t;
      d = dist(r, x->record());
    }
    x->children.reserve(1);
    id = add_value(x.get());
  } catch (...) {
    for (auto it = rotations.rbegin(); it != rotations.rend(); ++it) {
      node_type* t = it->leaf;
      node_type* top = t->children.back();
      t->children.pop_back();
      top->parent = nullptr;
      top->parent_dist = it->top_parent_dist;
      t->level = it->old_level;
      t->parent = it->old_parent;
      t->parent_dist = it->old_parent_dist;
      t->bound_ = it->old_bound;
      it->old_parent->children.push_back(t);  // within capacity: it held t before
    }
    root_->level = root_level;
    throw;
  }
  x->level = r->level + 1;
  x->children.push_back(r);
  x->bound_ = detail::add_up(d, r->bound_);
  r->parent = x.get();
  r->parent_dist = d;
  root_ = x.release();
  return id;
}

template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::chain_end(
    node_type* n) const {
  node_type* m = (n->chain_end_ != nullptr && n->chain_epoch_ == epoch_) ? n->chain_end_ : n;
  while (!m->children.empty()) m = m->children.front();
  return m;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::plan_below(node_type* p, double d_p, const RecordType& x_record,
                                                double x_bound, placement& plan) const {
  plan.raises.clear();
  plan.chain_start = nullptr;
  node_type* node = p;
  double d = d_p;
  for (;;) {
    // Every node on the way down gets x's subtree below it.
    const double grown = detail::add_up(d, x_bound);
    if (grown > node->bound_) plan.raises.emplace_back(node, grown);
    if (d == 0 && x_bound == 0 && node->bound_ == 0 && !node->children.empty()) {
      // Everything below is at distance 0 from x: the descent would take the
      // first child all the way down (equal distances go in stored order, and
      // 0 is within any covering distance), and no bound on it grows.
      plan.chain_start = node;
      node = chain_end(node);
      d = dist(node, x_record);
      break;
    }
    // The first covering child in order of distance, equal distances in
    // stored order. After erasure children of one node can differ in level,
    // so a farther child may cover where a nearer one does not.
    node_type* next = nullptr;
    double d_next = 0;
    for (node_type* c : node->children) {
      const double cover = covering(c);
      if (std::fabs(d - c->parent_dist) - detail::prune_slack(d, c->parent_dist) > cover) continue;
      const double dc = dist(c, x_record);
      if (dc <= cover && (next == nullptr || dc < d_next)) {
        next = c;
        d_next = dc;
      }
    }
    if (next == nullptr) break;
    node = next;
    d = d_next;
  }
  plan.parent_dist = d;
  detail::reserve_total(node->children, node->children.size() + 1);
  plan.target = node;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::commit_below(const placement& plan, node_type* x,
                                                  std::vector<node_distance>* old_bounds) noexcept {
  for (const node_distance& raise : plan.raises) {
    if (old_bounds != nullptr) old_bounds->emplace_back(raise.first, raise.first->bound_);
    raise.first->bound_ = raise.second;
  }
  node_type* parent = plan.target;
  parent->children.push_back(x);  // room reserved by plan_below
  x->parent = parent;
  x->parent_dist = plan.parent_dist;
  x->level = parent->level - 1;
  if (plan.chain_start != nullptr && x->children.empty()) {
    plan.chain_start->chain_end_ = x;
    plan.chain_start->chain_epoch_ = epoch_;
  }
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::place_from_root(node_type* x, placement& plan,
                                                     std::vector<detail::placement_undo<node_type*>>& undo,
                                                     std::vector<node_distance>& old_bounds) {
  plan_below(root_, dist(root_, x), x->record(), x->bound_, plan);
  detail::reserve_total(old_bounds, old_bounds.size() + plan.raises.size());
  undo.push_back({x, x->parent, x->level, x->parent_dist, old_bounds.size()});
  commit_below(plan, x, &old_bounds);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::undo_placements(std::vector<detail::placement_undo<node_type*>>& undo,
                                                     const std::vector<node_distance>& old_bounds) noexcept {
  std::size_t end = old_bounds.size();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    for (std::size_t i = end; i > it->raises_begin; --i) old_bounds[i - 1].first->bound_ = old_bounds[i - 1].second;
    end = it->raises_begin;
    node_type* x = it->node;
    x->parent->children.pop_back();  // later placements are undone already
    x->parent = it->old_parent;
    x->level = it->old_level;
    x->parent_dist = it->old_parent_dist;
  }
  undo.clear();
}

// --- conditional insertion -------------------------------------------------------

template <class RecordType, class DistanceType>
std::pair<std::size_t, bool> Tree<RecordType, DistanceType>::insert_if(const RecordType& p, double threshold) {
  check_finite(p);
  if (empty()) return {insert(p), true};
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  if (best.second <= threshold) return {best.first->ID, false};
  return {insert(p), true};  // also when the threshold is NaN
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_if(const std::vector<RecordType>& p, double threshold) {
  for (const RecordType& record : p) check_finite(record);
  std::size_t inserted = 0;
  for (const RecordType& record : p) {
    // Against the root of the moment only; with no root, nothing to compare.
    if (root_ == nullptr || dist(root_, record) > threshold) {
      insert(record);
      ++inserted;
    }
  }
  return inserted;
}

// --- erasure -----------------------------------------------------------------------

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::erase(const RecordType& p) {
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  if (root_ == nullptr || detail::any_nan(p, 0)) return false;
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  if (best.second > 0 || std::isnan(best.second)) return false;
  // Runs of equal records may be cut or re-joined, and hints set by undone
  // placements must not survive: every erasure, done or failed, ends an epoch.
  struct epoch_end {
    std::uint64_t& epoch;
    ~epoch_end() { ++epoch; }
  } end{epoch_};
  node_type* h = best.first;
  if (h == root_) {
    erase_root(h);
  } else {
    erase_inner(h);
  }
  return true;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::erase_root(node_type* h) {
  if (h->children.empty()) {
    notify_erase(h);
    delete h;
    root_ = nullptr;
    index_map.clear();
    return;
  }
  // The leaf takes the root's place; everything that can throw comes first.
  node_type* t = leaf_of(h);
  node_type* t_parent = t->parent;
  const std::size_t n = h->children.size() - (t_parent == h ? 1 : 0);
  std::vector<double> dists(n);
  double bound = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dists[i] = dist(h->children[i], t);
    bound = std::max(bound, detail::add_up(dists[i], h->children[i]->bound_));
  }
  t->children.reserve(n);

  t_parent->children.pop_back();
  t->parent = nullptr;
  t->parent_dist = 0;
  t->level = h->level;
  t->bound_ = bound;
  t->children.assign(h->children.begin(), h->children.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    t->children[i]->parent = t;
    t->children[i]->parent_dist = dists[i];
  }
  root_ = t;
  remove_value(h->ID);
  h->children.clear();
  notify_erase(h);
  delete h;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::erase_inner(node_type* h) {
  std::vector<node_type*>& siblings = h->parent->children;
  const std::size_t slot = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), h) - siblings.begin());
  std::vector<detail::placement_undo<node_type*>> undo;
  undo.reserve(h->children.size());
  std::vector<node_distance> old_bounds;
  placement plan;

  siblings[slot] = siblings.back();
  siblings.pop_back();
  // The ancestors of h keep their bounds: h's subtree only leaves them.
  try {
    for (node_type* c : h->children) place_from_root(c, plan, undo, old_bounds);
  } catch (...) {
    undo_placements(undo, old_bounds);
    // Put h back in its slot; the list has room, as it held h before.
    if (slot == siblings.size()) {
      siblings.push_back(h);
    } else {
      siblings.push_back(siblings[slot]);
      siblings[slot] = h;
    }
    throw;
  }
  h->children.clear();
  remove_value(h->ID);
  notify_erase(h);
  delete h;
}

}  // namespace dravik
