#pragma once
#include "../cover_tree.hpp"

// The searches of Tree: one depth-first walk, children nearest first, and the
// rules of nn, knn and rnn on top of it. A subtree is dropped when its node's
// bound shows that nothing in it can make the answer; a child is not even
// measured when the triangle inequality through its parent already shows that.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace dravik {

// The live nodes as the walk sees them: a handle is a node.
template <class RecordType, class DistanceType>
struct Tree<RecordType, DistanceType>::live_source {
  using handle = node_type*;
  const Tree& tree;
  const RecordType& record;
  value_view q;
  // The query made ready for many measures, by a distance that can (detail::prepares).
  using prepared_type = typename detail::prepared_for<DistanceType, RecordType>::type;
  prepared_type prepared;

  live_source(const Tree& t, const RecordType& r)
      : tree(t),
        record(r),
        q{},
        prepared(detail::prepared_for<DistanceType, RecordType>::make(t.distance_function, r)) {
    if constexpr (packs_values) {
      if (tree.packed_) q = view_of(record);
    }
  }
  static node_type* node(handle h) { return h; }
  static std::size_t count(handle h) { return h->children.size(); }
  static const child_key_type* keys(handle h) { return h->children.keys(); }
  static handle child(handle h, std::size_t i) { return h->children[i]; }
  // The keys, nodes and values are read one after the other; asking for all
  // of them first lets their cache misses overlap.
  void fetch_children(handle h) const {
    detail::prefetch(h->children.keys());
    detail::prefetch(h->children.data());
    if constexpr (packs_values) {
      if (tree.packed_) detail::prefetch(h->children.values());
    }
  }
  // A child about to be queued is entered soon: the part of it that entering
  // reads is fetched meanwhile.
  static void fetch_child(handle c) { detail::prefetch(&c->children); }
  // `limit` is the search's, and keys[i].bound child i's: a child measured
  // beyond cutoff_for(limit, bound) is out of the search.
  template <class Key>
  void measure(handle h, const std::vector<std::size_t>& order, std::vector<double>& dists, const Key* keys,
               double limit) const {
    if constexpr (packs_values) {
      if (tree.packed_) {
        // The values lie in one array beside the keys: no child is touched.
        tree.measure_rows(h->children.values(), order.data(), order.data() + order.size(), q, dists.data());
        return;
      }
    }
    // Asking for every node and then every record before measuring lets
    // the cache misses overlap instead of queueing one behind the other.
    const auto& children = h->children;
    if (order.size() > 1) {
      for (std::size_t i : order) {
        detail::prefetch(children[i]);
        // A tree that packs values, here with records of several lengths,
        // keeps no addresses in its keys: its records come after their nodes.
        if constexpr (!packs_values) detail::prefetch(h->children.key(i).values);
      }
    }
    if constexpr (detail::prepares<DistanceType>::value) {
      for (std::size_t i : order)
        dists[i] = prepared(children[i]->record(), detail::cutoff_for(limit, keys[i].bound));
    } else if constexpr (detail::takes_cutoff<DistanceType>::value) {
      for (std::size_t i : order)
        dists[i] = tree.dist_within(children[i], record, detail::cutoff_for(limit, keys[i].bound));
    } else {
      (void)keys;
      (void)limit;
      for (std::size_t i : order) dists[i] = tree.dist(children[i], record);
    }
  }
};

// The flat copy as the walk sees it: a handle is a position in it. The copy
// keeps the children in their order and the keys and values as the nodes
// hold them, so the walk takes the same steps and measures the same values.
template <class RecordType, class DistanceType>
struct Tree<RecordType, DistanceType>::flat_source {
  using handle = std::size_t;
  const Tree& tree;
  const layout_type& layout;
  value_view q;

  flat_source(const Tree& t, const layout_type& l, const RecordType& r) : tree(t), layout(l), q(view_of(r)) {}
  node_type* node(handle h) const { return layout.nodes[h]; }
  std::size_t count(handle h) const { return layout.keys[h].count; }
  // The three below only for a node with children.
  const detail::flat_key* keys(handle h) const { return layout.keys.data() + layout.children_of(h).first; }
  handle child(handle h, std::size_t i) const { return layout.children_of(h).first + i; }
  void fetch_children(handle h) const {
    const auto& block = layout.children_of(h);
    detail::prefetch(layout.keys.data() + block.first);
    detail::prefetch(block.values);
  }
  // A child about to be queued is entered soon: where its children lie is
  // fetched meanwhile.
  void fetch_child(handle c) const {
    if (layout.keys[c].count != 0) detail::prefetch(&layout.children_of(c));
  }
  template <class Key>
  void measure(handle h, const std::vector<std::size_t>& order, std::vector<double>& dists, const Key*,
               double) const {
    tree.measure_rows(layout.children_of(h).values, order.data(), order.data() + order.size(), q,
                      dists.data());
  }
};

template <class RecordType, class DistanceType>
template <class Source, class Visit, class Enter>
std::size_t Tree<RecordType, DistanceType>::walk_over(const Source& source, typename Source::handle start,
                                                      double d, Visit&& visit, Enter&& enter) {
  using handle = typename Source::handle;
  // Children still to try, the next one on top: a child is tested when it is
  // popped, after everything pushed above it (its nearer siblings and their
  // subtrees) has been walked, as a recursive walk would test it. Each keeps
  // its bound, so that one that is no longer worth entering is dropped
  // without touching it.
  struct pending_child {
    handle node;
    double d;
    double bound;
  };
  std::vector<pending_child> pending;
  std::vector<std::size_t> order;
  std::vector<double> dists;
  // Where records at distance 0 hold equal values, a subtree of bound 0, or a
  // child at distance 0, is exactly as far as the node measured: no slack, so
  // that a long run of equal records is not walked to its end once the answer
  // holds records as near.
  const bool exact_zero = source.tree.zeros_are_exact();
  const auto least_within = [exact_zero](double bound, double dc) {
    return exact_zero && bound == 0 ? dc : least_below(bound, dc);
  };
  handle node = start;
  std::size_t scanned = 0;
  for (;;) {
    // The node itself is looked up only by a visit that keeps it.
    visit([&source, node] { return source.node(node); }, d);
    const std::size_t n = source.count(node);
    scanned += n;
    if (n != 0) {
      source.fetch_children(node);
      const auto* keys = source.keys(node);
      // |d - parent_dist| is a lower bound on a child's distance: the children
      // it rules out cost no distance evaluation, and the test reads only the
      // parent's array of keys.
      // Nothing is visited until the children are queued, so the limit holds
      // for the whole step.
      const double limit = enter.limit();
      const auto admitted = [&](std::size_t i) {
        const double pd = keys[i].parent_dist;
        const double least = exact_zero && pd == 0 ? d : detail::least_gap(d, pd);
        return enter.admits(least_within(keys[i].bound, least), limit);
      };
      if (n < 16) {
        order.clear();
        for (std::size_t i = 0; i < n; ++i) {
          if (admitted(i)) order.push_back(i);
        }
      } else {
        // A long list, where a branch per child would often guess wrong:
        // every position is written and only the kept ones advance.
        order.resize(n);
        std::size_t* out = order.data();
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
          out[m] = i;
          m += admitted(i) ? 1 : 0;
        }
        order.resize(m);
      }
      dists.resize(n);
      source.measure(node, order, dists, keys, limit);
      // Children that are already out of reach are dropped before sorting:
      // the test only tightens, so they would be dropped when popped anyway,
      // and near the root most of a large child list goes this way.
      std::size_t kept = 0;
      for (std::size_t i : order) {
        if (enter.admits(least_within(keys[i].bound, dists[i]), limit)) order[kept++] = i;
      }
      order.resize(kept);
      detail::sort_by_distance(dists, order);
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const handle c = source.child(node, *it);
        source.fetch_child(c);
        pending.push_back({c, dists[*it], keys[*it].bound});
      }
    }
    for (;;) {
      if (pending.empty()) return scanned;
      const pending_child next = pending.back();
      pending.pop_back();
      if (enter(least_within(next.bound, next.d))) {
        node = next.node;
        d = next.d;
        break;
      }
    }
  }
}

template <class RecordType, class DistanceType>
template <class Visit, class Enter>
std::size_t Tree<RecordType, DistanceType>::walk(node_type* start, double d, const RecordType& record,
                                                 Visit&& visit, Enter&& enter) const {
  if (!prunes_for(record)) return walk_over(live_source(*this, record), start, d, visit, detail::admit_all{});
  if constexpr (packs_values) {
    // Only a walk from the root can start in the flat copy, and only such
    // walks earn one.
    if (start == root_ && packed_) {
      if (const layout_type* layout = layout_for_search()) {
        return walk_over(flat_source(*this, *layout, record), std::size_t(0), d, visit, enter);
      }
      const std::size_t scanned = walk_over(live_source(*this, record), start, d, visit, enter);
      search_work_.fetch_add(scanned, std::memory_order_relaxed);
      return scanned;
    }
  }
  return walk_over(live_source(*this, record), start, d, visit, enter);
}

template <class RecordType, class DistanceType>
const typename Tree<RecordType, DistanceType>::layout_type*
Tree<RecordType, DistanceType>::layout_for_search() const {
  const layout_type* layout = layout_.load(std::memory_order_acquire);
  if (layout != nullptr) return layout;
  if (search_work_.load(std::memory_order_relaxed) < layout_earned_per_node * index_map.size())
    return nullptr;
  // One thread makes it; the others go on with the live nodes meanwhile.
  return layout_now(false);
}

template <class RecordType, class DistanceType>
const typename Tree<RecordType, DistanceType>::layout_type* Tree<RecordType, DistanceType>::layout_now(
    bool wait) const {
  const std::size_t nodes = index_map.size();
  if (!search_copy() || nodes >= std::numeric_limits<std::uint32_t>::max() ||
      nodes > layout_byte_limit /
                  (sizeof(detail::flat_key) + sizeof(node_type*) +
                   (layout_copies_values() ? packed_length_ * sizeof(value_type) : sizeof(value_type*)) +
                   (indexes_its_coordinates() ? coordinate_index::bytes_per_record(packed_length_) : 0))) {
    return nullptr;
  }
  std::unique_lock<std::mutex> guard(layout_mutex_, std::defer_lock);
  if (wait) {
    guard.lock();
  } else if (!guard.try_lock()) {
    return nullptr;
  }
  const layout_type* layout = layout_.load(std::memory_order_relaxed);
  if (layout != nullptr) return layout;
  try {
    layout_owner_ = make_layout();
  } catch (const std::bad_alloc&) {
    // The live nodes answer just as well; try again after as much work.
    search_work_.store(0, std::memory_order_relaxed);
    return nullptr;
  }
  layout_.store(layout_owner_.get(), std::memory_order_release);
  return layout_owner_.get();
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::prepare_search() const {
  if constexpr (packs_values) {
    std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
    return root_ != nullptr && packed_ && layout_now(true) != nullptr;
  } else {
    return false;
  }
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::set_search_copy(bool enabled) {
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  search_copy_on_.store(enabled, std::memory_order_relaxed);
  if (!enabled) drop_layout();
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::memory_bytes() const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  std::size_t bytes = sizeof(*this) + pool_.bytes() + index_map.bytes();
  if (root_ != nullptr) {
    std::vector<const node_type*> stack{root_};
    while (!stack.empty()) {
      const node_type* n = stack.back();
      stack.pop_back();
      bytes += n->record_.heap_bytes() + n->children.bytes();
      stack.insert(stack.end(), n->children.begin(), n->children.end());
    }
  }
  if (const layout_type* layout = layout_.load(std::memory_order_acquire)) {
    bytes += sizeof(*layout) + layout->keys.capacity() * sizeof(detail::flat_key) +
             layout->values.capacity() * sizeof(value_type) +
             layout->rows.capacity() * sizeof(const value_type*) +
             layout->nodes.capacity() * sizeof(node_type*) +
             layout->blocks.capacity() * sizeof(typename layout_type::child_block);
    if (layout->coordinates != nullptr) bytes += layout->coordinates->bytes();
    bytes += layout->norms.capacity() * sizeof(double);
  }
  return bytes;
}

template <class RecordType, class DistanceType>
std::unique_ptr<typename Tree<RecordType, DistanceType>::layout_type>
Tree<RecordType, DistanceType>::make_layout() const {
  const std::size_t n = index_map.size();
  const std::size_t length = packed_length_;
  const bool indexed = indexes_its_coordinates();
  auto layout = std::make_unique<layout_type>();
  layout->length = length;
  layout->keys.resize(n);
  const bool copied = layout_copies_values();
  // Where rows are kept, the position of each record's values.
  const bool with_rows = !copied && !indexed;
  if (copied) {
    layout->values.resize(n * length);
  } else if (with_rows) {
    layout->rows.resize(n);
  }
  layout->nodes.resize(n);
  auto& keys = layout->keys;
  using child_block = typename layout_type::child_block;
  auto& blocks = layout->blocks;
  // With the index, the values gathered in the order of the positions for
  // it, which it reorders in place.
  std::vector<value_type> gathered(indexed ? n * length : 0);
  auto* values = indexed ? gathered.data() : layout->values.data();
  // The `count` records of `from` at position `at` of the copy.
  const auto place = [&](const value_type* from, std::size_t at, std::size_t count) {
    if (with_rows) {
      for (std::size_t c = 0; c < count; ++c) layout->rows[at + c] = from + c * length;
    }
    if (copied || indexed) std::copy(from, from + count * length, values + at * length);
  };
  layout->nodes[0] = root_;
  keys[0] = {0.0, root_->bound_, 0, 0};
  place(std::data(root_->record()), 0, 1);
  // Each node's children take the next free positions when it is reached;
  // reaching nodes depth first keeps every subtree's positions together.
  std::vector<std::pair<const node_type*, std::uint32_t>> stack{{root_, 0}};
  std::uint32_t next = 1;
  while (!stack.empty()) {
    const auto [u, at] = stack.back();
    stack.pop_back();
    const auto count = static_cast<std::uint32_t>(u->children.size());
    keys[at].count = count;
    if (count != 0) {
      keys[at].block = static_cast<std::uint32_t>(blocks.size());
      blocks.push_back(
          {copied ? layout->values.data() + std::size_t(next) * length : u->children.values(), next});
    }
    for (std::uint32_t c = 0; c < count; ++c) {
      layout->nodes[next + c] = u->children[c];
      keys[next + c] = {u->children.key(c).parent_dist, u->children.key(c).bound, 0, 0};
    }
    if (count != 0) place(u->children.values(), next, count);
    for (std::uint32_t c = count; c-- > 0;) {
      if (!u->children[c]->children.empty()) stack.emplace_back(u->children[c], next + c);
    }
    next += count;
  }
  // Grown step by step, the list may hold up to twice the room it uses.
  if (blocks.capacity() != blocks.size()) blocks = std::vector<child_block>(blocks.begin(), blocks.end());
  if constexpr (indexes_coordinates) {
    if (indexed) {
      // Each tag names its parent by position first, and by slot once the
      // index has placed every record.
      std::vector<detail::coordinate_tag> tags(n);
      for (std::size_t i = 0; i < n; ++i) {
        tags[i].id = layout->nodes[i]->ID;
        tags[i].position = static_cast<std::uint32_t>(i);
        if (keys[i].count == 0) continue;
        const std::size_t first = layout->children_of(i).first;
        for (std::size_t c = first; c < first + keys[i].count; ++c)
          tags[c].parent = static_cast<std::uint32_t>(i);
      }
      tags[0].parent = 0;
      const coordinate_norm norm = detail::coordinate_norm_of<DistanceType>::of(distance_function);
      const double moderate = norm.moderate_limit();
      layout->moderate_limit = moderate;
      layout->moderate = std::all_of(gathered.begin(), gathered.end(),
                                     [moderate](value_type v) { return std::fabs(v) <= moderate; });
      auto index = std::make_unique<coordinate_index>(std::move(gathered), std::move(tags), length, norm);
      std::vector<std::uint32_t> slot_of_position(n);
      for (std::uint32_t s = 0; s < n; ++s) slot_of_position[index->tag(s).position] = s;
      for (std::uint32_t s = 0; s < n; ++s) index->tag(s).parent = slot_of_position[index->tag(s).parent];
      layout->root_slot = slot_of_position[0];
      layout->coordinates = std::move(index);
      return layout;
    }
  }
  return layout;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::nn_search(node_type* node, double d, const RecordType& record,
                                               node_distance& best) const {
  walk(
      node, d, record,
      [&best](auto node_of, double dn) {
        if (dn < best.second) best = node_distance(node_of(), dn);
      },
      detail::below_limit([&best] { return best.second; }));
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::knn_search(node_type* node, double d, const RecordType& record,
                                                       std::size_t k,
                                                       std::vector<node_distance>& list) const {
  return walk(
      node, d, record, [&list, k](auto node_of, double dn) { detail::keep_nearer(list, k, dn, node_of); },
      detail::below_limit([&list, k] { return detail::kth_distance(list, k); }));
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::rnn_search(node_type* node, double d, const RecordType& record,
                                                double distance, std::vector<node_distance>& list) const {
  walk(
      node, d, record,
      [&list, distance](auto node_of, double dn) {
        if (dn < distance) list.emplace_back(node_of(), dn);
      },
      detail::below_limit([distance] { return distance; }));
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
      [&found](auto node_of, double dn) {
        if (found == nullptr && dn <= 0) found = node_of();
      },
      // Once one is found, nothing more is entered (but what no distance bounds).
      detail::up_to_limit(
          [&found] { return found == nullptr ? 0.0 : -std::numeric_limits<double>::infinity(); }));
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

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::id_distance> Tree<RecordType, DistanceType>::rnn_ids(
    const RecordType& p, double distance) const {
  std::vector<id_distance> ids;
  rnn_ids_unlocked(p, distance, ids);
  return ids;
}

// A query holding NaN stands at distance NaN from every record: it finds nothing.
template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::nn_unlocked(
    const RecordType& p) const {
  if (root_ == nullptr || detail::any_nan(p, 0)) return nullptr;
  if constexpr (indexes_coordinates) {
    std::vector<node_distance> one;
    if (knn_by_coordinates(p, 1, one)) return one.front().first;
  }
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
  if constexpr (indexes_coordinates) {
    if (k <= coordinate_k_limit && knn_by_coordinates(p, k, list)) return list;
  }
  if constexpr (filters_batches) {
    if (knn_single_filtered(p, k, list)) return list;
  }
  knn_search(root_, dist(root_, p), p, k, list);
  return list;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance>
Tree<RecordType, DistanceType>::knn_walked(const RecordType& p, unsigned k) const {
  std::vector<node_distance> list;
  if (root_ == nullptr || k == 0 || detail::any_nan(p, 0)) return list;
  list.reserve(std::min<std::size_t>(k, index_map.size()));
  knn_search(root_, dist(root_, p), p, k, list);
  return list;
}

// The k nearest records by the coordinate index of the flat copy, when there
// is one, the query has the records' length and finite values, and the answer
// is the walk's. The walk keeps the k least distances, and of equal distances
// the record it reaches first; so where the k distances differ and no record
// left out is as near as the k-th, its answer is the index's, in the same
// order. False, with `list` untouched, otherwise; and false at once for a copy
// whose first queries mostly had to walk anyway.
template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::knn_by_coordinates(const RecordType& p, std::size_t k,
                                                        std::vector<node_distance>& list) const {
  if (!packed_ || std::size(p) != packed_length_) return false;
  const layout_type* layout = layout_for_search();
  if (layout == nullptr || layout->coordinates == nullptr || !layout->coordinates_worth_trying())
    return false;
  const value_view q = view_of(p);
  for (const value_type v : q) {
    if (!std::isfinite(v)) return false;
  }
  const std::size_t length = packed_length_;
  using hit = typename coordinate_index::hit;
  // Room on the stack for the usual k.
  hit local[32];
  std::vector<hit> more(k > 32 ? k : 0);
  hit* found = more.empty() ? local : more.data();
  double tie = 0;
  const std::size_t count = layout->coordinates->nearest(
      q.data(), k,
      [this, &q, length](const value_type* v) { return distance_function(value_view{v, length}, q); }, found,
      tie);
  // An infinite distance in the list (records near both ends of the double
  // range) is one the walk leaves out, and nn would still answer with a node:
  // the walk decides those.
  const double inf = std::numeric_limits<double>::infinity();
  bool tied = tie == inf || (count == k && tie == found[k - 1].first) ||
              (count > 0 && !(found[count - 1].first < inf));
  for (std::size_t i = 1; i < count && !tied; ++i) tied = !(found[i - 1].first < found[i].first);
  layout->note_coordinate_try(tied);
  if (tied) return false;
  // The callers read the nodes next: their misses overlap here instead of
  // queueing one behind the other there.
  node_type* const* nodes = layout->nodes.data();
  for (std::size_t i = 0; i < count; ++i) detail::prefetch(nodes + found[i].second->position);
  for (std::size_t i = 0; i < count; ++i) {
    list.emplace_back(nodes[found[i].second->position], found[i].first);
    detail::prefetch(list.back().first);
  }
  return true;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance>
Tree<RecordType, DistanceType>::rnn_unlocked(const RecordType& p, double distance) const {
  std::vector<node_distance> list;
  // Nothing is closer than a radius of 0 or below, or NaN.
  if (root_ == nullptr || !(distance > 0) || detail::any_nan(p, 0)) return list;
  if constexpr (indexes_coordinates) {
    if (rnn_by_coordinates(p, distance, {&list, nullptr})) return list;
  }
  rnn_search(root_, dist(root_, p), p, distance, list);
  return list;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::rnn_ids_unlocked(const RecordType& p, double distance,
                                                      std::vector<id_distance>& ids) const {
  if (root_ == nullptr || !(distance > 0) || detail::any_nan(p, 0)) return;
  if constexpr (indexes_coordinates) {
    if (rnn_by_coordinates(p, distance, {nullptr, &ids})) return;
  }
  std::vector<node_distance> list;
  rnn_search(root_, dist(root_, p), p, distance, list);
  // The walk does not read the nodes it keeps: asked for all at once, their
  // misses overlap.
  for (const node_distance& e : list) detail::prefetch(e.first);
  detail::reserve_total(ids, ids.size() + list.size());
  for (const node_distance& e : list) ids.emplace_back(e.first->ID, e.second);
}

// The nodes within `distance` of p, in the walk's order, found with the
// coordinate index of the flat copy when there is one, the query has the
// records' length and the radius is finite and above 0; and all values, the
// query's and the records', are moderate: no distance then overflows, and a
// radius whose power is normal (else the index declines) keeps the
// rounding of tiny distances from mattering, so the walk, whose bounds hold
// every record below a node, finds exactly the records within `distance`.
// The index gives them (and maybe a few at the radius, which their distance
// leaves out). The walk reports them in depth-first order, children nearest
// first and equal distances in their stored order; a subtree without one
// adds nothing, so only the paths from the root to them decide it: their
// nodes are measured as the walk measures them and ordered the same way.
// The paths are followed through the index's tags, by slot, and the nodes
// on them measured from the index's values: both lie near what the index
// read to find the records.
// False, with the lists untouched, otherwise.
template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::rnn_by_coordinates(const RecordType& p, double distance,
                                                        rnn_output out) const {
  if (!packed_ || std::size(p) != packed_length_ || !(distance > 0) ||
      !(distance < std::numeric_limits<double>::infinity()))
    return false;
  const layout_type* layout = layout_for_search();
  if (layout == nullptr || layout->coordinates == nullptr || !layout->moderate) return false;
  const value_view q = view_of(p);
  for (const value_type v : q) {
    if (!(std::fabs(v) <= layout->moderate_limit)) return false;
  }
  const coordinate_index& index = *layout->coordinates;
  const std::size_t length = packed_length_;
  const std::uint32_t root_slot = layout->root_slot;
  using tag_type = detail::coordinate_tag;
  const auto measure = [this, &q, &p, length, root_slot](std::uint32_t slot, const value_type* v) {
    // The walk measures the root from its record, the others from the copy.
    return slot == root_slot ? dist(root_, p) : distance_function(value_view{v, length}, q);
  };
  constexpr std::uint32_t none = detail::position_set::none;
  // The working lists of this thread's last search, kept for its next: at a
  // few dozen records, allocating them afresh would cost more than the rest
  // of the work. A search that starts while one runs on this thread (from
  // a distance function that searches) makes its own.
  thread_local scratch_lists kept;
  std::unique_ptr<scratch_lists> own;
  scratch_lists* lists = &kept;
  if (kept.busy) {
    own = std::make_unique<scratch_lists>();
    lists = own.get();
  }
  const typename scratch_lists::use in_use(*lists);
  // The nodes of the paths, by their slots in the index, one per entry of
  // `path`: the distance (NaN until measured) and the tag.
  detail::position_set& paths = lists->paths;
  std::vector<path_node>& path = lists->path;
  const auto add = [&paths, &path](std::uint32_t slot, const tag_type* tag, double d) {
    path.push_back({d, tag, none, none, none, 0});
    return paths.add(slot);
  };
  // The index reports each record once, with values it has just read: they
  // are measured at once. Their tags are read once it is done: asked for as
  // it finds them, their cache misses overlap with its scan, where reading
  // each at once would stall the scan on every one.
  const bool served = index.within(q.data(), distance, [&](const tag_type& tag, const value_type* v) {
    const std::uint32_t slot = index.slot_of(tag);
    const double d = measure(slot, v);
    if (!(d < distance)) return;
    detail::prefetch(&tag);
    add(slot, &tag, d);
  });
  if (!served) return false;
  const std::size_t in_range = path.size();
  if (in_range == 0) return true;
  // Up from the records found to the root, or to a node already on a path,
  // a level at a time: the tags of a level are read together, so that their
  // cache misses overlap instead of queueing along each path. Each node
  // joins its parent's children on the paths, linked from the first through
  // their next siblings, to be put in the walk's order below: nearest first,
  // equal distances in stored order (that of their positions). Most nodes on
  // the paths have one child on them, and few have many: those few are
  // listed (`branching`, each once, as it gains its second), so that the
  // steps below visit only them.
  std::vector<std::uint32_t>& level = lists->level;
  std::vector<std::uint32_t>& next_level = lists->next_level;
  std::vector<std::uint32_t>& branching = lists->branching;
  level.resize(in_range);
  next_level.reserve(in_range);
  for (std::uint32_t s = 0; s < in_range; ++s) level[s] = s;
  // An answer of nodes reads theirs at the end: ask for them now.
  if (out.nodes != nullptr) {
    for (std::uint32_t s = 0; s < in_range; ++s)
      detail::prefetch(layout->nodes.data() + path[s].tag->position);
  }
  // Once one path is left open (none has reached the root, or only the one
  // that has), it holds every node found: the nodes above it have one child
  // each on the paths and none in range, so they add nothing to the answer
  // or its order, and the climb stops there.
  bool at_root = false;
  while (level.size() + (at_root ? 1 : 0) > 1) {
    next_level.clear();
    for (const std::uint32_t s : level) {
      const tag_type& tag = *path[s].tag;
      path[s].position = tag.position;
      if (tag.position == 0) {
        at_root = true;
        continue;
      }
      // A node above those found, measured as the walk measures it, from the
      // values asked for when it was added: the ordering below needs the
      // distances of those that have a sibling on the paths, which is most.
      if (s >= in_range) {
        const std::uint32_t slot = paths.position(s);
        path[s].d = measure(slot, index.values_of(slot));
      }
      // One probe finds the parent or adds it.
      const std::pair<std::uint32_t, bool> joined = paths.insert(tag.parent);
      const std::uint32_t up = joined.first;
      if (joined.second) {
        const tag_type& parent = index.tag(tag.parent);
        detail::prefetch(&parent);
        // Its values too, measured when it is climbed from: asked for now,
        // they arrive meanwhile.
        detail::prefetch(index.values_of(tag.parent));
        path.push_back({std::numeric_limits<double>::quiet_NaN(), &parent, none, none, none, 0});
        next_level.push_back(up);
      }
      path[s].up = up;
      const std::uint32_t first = path[up].first_child;
      if (first != none && path[first].next == none) branching.push_back(up);
      path[s].next = first;
      path[up].first_child = s;
    }
    level.swap(next_level);
  }
  // The top of the one path left, where the climb stopped early.
  for (const std::uint32_t s : level) path[s].position = path[s].tag->position;
  const auto nearer = [&path](std::uint32_t a, std::uint32_t b) {
    return path[a].d < path[b].d || (path[a].d == path[b].d && path[a].position < path[b].position);
  };
  std::vector<std::uint32_t>& siblings = lists->siblings;
  for (const std::uint32_t s : branching) {
    const std::uint32_t c = path[s].first_child;
    const std::uint32_t e = path[c].next;
    if (path[e].next == none) {
      // Two, the usual case: at most a swap.
      if (nearer(e, c)) {
        path[s].first_child = e;
        path[e].next = c;
        path[c].next = none;
      }
      continue;
    }
    siblings.clear();
    for (std::uint32_t x = c; x != none; x = path[x].next) siblings.push_back(x);
    // No two are equal under `nearer`: their positions differ.
    detail::sort_few(siblings, nearer);
    path[s].first_child = siblings.front();
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) path[siblings[i]].next = siblings[i + 1];
    path[siblings.back()].next = none;
  }
  // Depth first from the root, as the walk goes: each node's next sibling
  // waits on a stack while its children go first, and a node without
  // children hands on to the sibling last put there. Which way a node goes
  // is a guess the processor gets wrong for about every other node: the
  // steps are chosen by selects instead, and a sibling put on the stack by
  // a store the stack's height keeps or drops. The bottom entry is none,
  // which the last node reaches.
  // One list is asked for: the test of which costs a branch that always goes
  // the same way, where a copy of all this for each kind of list would cost
  // its room in the code. Every node on the paths is written to the list's
  // next place, which only one in range takes, rather than behind a branch
  // that goes either way (a third of the nodes are not in range); so the list
  // has room for them all until the end.
  const std::size_t room = path.size();
  // Never more waiting than there are nodes, with the bottom entry; made
  // before the answer grows, so that a failure leaves the answer as it was.
  std::vector<std::uint32_t>& waiting = level;
  waiting.resize(room + 1);
  std::uint32_t* const stack = waiting.data();
  node_distance* to_nodes = nullptr;
  id_distance* to_ids = nullptr;
  std::size_t at = 0;
  const auto open = [&](auto& list) {
    at = list.size();
    detail::reserve_total(list, at + room);
    list.resize(at + room);
    return list.data() + at;
  };
  if (out.nodes != nullptr) to_nodes = open(*out.nodes);
  if (out.ids != nullptr) to_ids = open(*out.ids);
  stack[0] = none;
  std::size_t top = 1;
  std::size_t written = 0;
  std::uint32_t s = 0;
  while (path[s].up != none) s = path[s].up;
  do {
    // Every node in range came from the index with its tag: an answer of IDs
    // reads no node.
    const path_node& e = path[s];
    // A node not in range is written only to be overwritten: it reads the
    // root's entry, which is at hand, rather than its own.
    if (to_nodes != nullptr) to_nodes[written] = {layout->nodes[s < in_range ? e.position : 0], e.d};
    if (to_ids != nullptr) to_ids[written] = {e.tag->id, e.d};
    written += e.d < distance ? 1 : 0;
    stack[top] = e.next;
    top += e.next != none ? 1 : 0;
    const bool leaf = e.first_child == none;
    top -= leaf ? 1 : 0;
    s = leaf ? stack[top] : e.first_child;
  } while (s != none);
  if (out.nodes != nullptr) out.nodes->resize(at + written);
  if (out.ids != nullptr) out.ids->resize(at + written);
  return true;
}

}  // namespace dravik
