#pragma once
// Cover tree over data records, for nearest-neighbour search and clustering.
//
// Tree<RecordType, DistanceType> indexes records by a distance function: a value
// type with `double operator()(const RecordType&, const RecordType&) const`
// (see distance.hpp). Every node carries an integer level; its covering
// distance is covdist() = 2^level.
//
// Guarantees of a tree built by insertion only:
//  - nesting: a child sits exactly one level below its parent;
//  - covering: every node lies within its parent's covering distance
//    (parent_dist <= parent->covdist());
//  - so every node below a node at level l lies within 2 * 2^l of it, the bound
//    that the searches prune with; they are then exact.
// Erasure re-attaches subtrees without restoring these properties (the queries
// then return what their pruned search reaches; check_covering() reports the
// pairs that are out of covering distance).
//
// Record IDs come from a counter that starts at 0; an ID stays with its record
// and is never reused, not even after erasing the last record.
//
// Thread safety: one reader-writer lock per tree. insert and erase hold it
// exclusively; nn, knn, size, check_covering, level_size, print_levels,
// to_vector, to_json (while collecting) and equality (left-hand tree) hold it
// shared. rnn, record lookup, empty, print, distance_by_id, the checks of
// insert_if and clustering read without it and must not run while another
// thread changes the same tree.
//
// No operation recurses with the depth of the tree: many equal records form a
// chain as deep as their count, so every walk uses an explicit stack.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detail/cover_tree_search.hpp"
#include "detail/growth.hpp"
#include "distance.hpp"

namespace dravik {

template <class RecordType, class DistanceType>
class Tree;

namespace detail {
// Saving and loading (serialize.hpp) reach the tree's storage through this.
template <class RecordType, class DistanceType>
struct tree_access;
}  // namespace detail

// Thrown by Tree::clustering for a distribution value outside [0, 1].
struct bad_distribution_exception : std::exception {};
// Thrown by Tree::clustering for a distribution that decreases.
struct unsorted_distribution_exception : std::exception {};

template <class RecordType, class DistanceType>
class Node {
 public:
  using tree_type = Tree<RecordType, DistanceType>;

  tree_type* tree_ptr = nullptr;   // the owning tree; not owning
  double base = 2;                 // base of the level scale
  Node* parent = nullptr;          // null at the root; not owning
  std::vector<Node*> children;     // owning; order is significant
  int level = 0;
  double parent_dist = 0;          // distance to the parent's record, 0 at the root
  std::size_t ID = 0;              // record ID of this node's record

  explicit Node(tree_type* tree) : tree_ptr(tree) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Frees every node below this one, iteratively.
  ~Node() {
    std::vector<Node*> pending;
    pending.swap(children);
    while (!pending.empty()) {
      Node* n = pending.back();
      pending.pop_back();
      pending.insert(pending.end(), n->children.begin(), n->children.end());
      n->children.clear();
      delete n;
    }
  }

  // Read accessors: the stable face of a node, whatever its storage becomes.
  std::size_t id() const { return ID; }
  int get_level() const { return level; }
  const Node* get_parent() const { return parent; }
  // Distance to the parent's record; 0 at the root.
  double get_parent_dist() const { return parent_dist; }
  std::size_t child_count() const { return children.size(); }
  // The i-th child in stored order; i < child_count().
  const Node* child(std::size_t i) const { return children[i]; }

  double covdist() const { return std::pow(base, double(level)); }
  // Largest distance at which a new root can be put above this node:
  // base * covdist / (base - 1), which is 2 * covdist for base 2.
  double maxdist() const;

  // The node's data record, held by its tree. O(1), no hashing.
  const RecordType& record() const;

 private:
  friend class Tree<RecordType, DistanceType>;
  std::size_t position = 0;  // index of this node's entry in the tree's data
};

template <class RecordType, class DistanceType>
class Tree {
 public:
  using record_type = RecordType;
  using distance_type = DistanceType;
  using node_type = Node<RecordType, DistanceType>;
  using node_distance = std::pair<node_type*, double>;
  using record_formatter = std::function<std::string(const RecordType&)>;

  // An empty tree. `truncate` is stored only; levels are never limited.
  explicit Tree(int truncate = -1, DistanceType distance = DistanceType())
      : distance_function(std::move(distance)), truncate_level(truncate) {}
  // A tree holding the records of `p` in order; their IDs are their positions.
  // An empty list gives an empty tree.
  explicit Tree(const std::vector<RecordType>& p, int truncate = -1,
                DistanceType distance = DistanceType());

  // Nodes point back into their tree, so a tree is neither copied nor moved.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  ~Tree() { delete root_; }

  // --- storage -------------------------------------------------------------
  std::size_t size() const {
    std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
    return data.size();
  }
  bool empty() const { return root_ == nullptr; }
  // A copy of the record with this ID; std::runtime_error "tree has no such ID:<ID>".
  RecordType operator[](std::size_t ID) const {
    auto it = index_map.find(ID);
    if (it == index_map.end()) throw std::runtime_error("tree has no such ID:" + std::to_string(ID));
    return data[it->second].first;
  }
  // The root, or null for an empty tree. A reference into the tree: never free it.
  node_type* root() const { return root_; }
  const DistanceType& get_distance_function() const { return distance_function; }
  int get_truncate_level() const { return truncate_level; }

  // --- insertion -----------------------------------------------------------
  std::size_t insert(const RecordType& p);
  bool insert(const std::vector<RecordType>& p);
  // Inserts `p` only when its nearest stored record is farther than `threshold`.
  // Returns (new ID, true), or (nearest node's ID, false).
  std::pair<std::size_t, bool> insert_if(const RecordType& p, double threshold);
  // Inserts each record that is farther than `threshold` from the root's record
  // at its turn; returns how many were inserted.
  std::size_t insert_if(const std::vector<RecordType>& p, double threshold);

  // --- erasure -------------------------------------------------------------
  // Removes the first node at distance 0 from `p` that the search reaches.
  bool erase(const RecordType& p);

  // Called with each node just before erase frees it, under the exclusive
  // lock, once the erasure can no longer fail; it must not throw. Not called by
  // the destructor. An empty function (the default) switches it off.
  void set_erase_listener(std::function<void(const node_type*)> listener) {
    std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
    erase_listener = std::move(listener);
  }

  // --- queries -------------------------------------------------------------
  class reader;
  // A view that holds the tree lock shared for its lifetime.
  reader read() const { return reader(*this); }

  // Null for an empty tree.
  node_type* nn(const RecordType& p) const;
  // Up to k (node, distance) pairs, nearest first.
  std::vector<node_distance> knn(const RecordType& p, unsigned k) const;
  // Every (node, distance) with distance < `distance`, in discovery order.
  std::vector<node_distance> rnn(const RecordType& p, double distance) const;

  // --- inspection and export ---------------------------------------------------
  bool check_covering() const;
  int level_size() const;
  void print() const;
  std::map<int, unsigned> print_levels() const;
  std::string to_json(const record_formatter& formatter) const;
  std::string to_json() const;
  std::vector<RecordType> to_vector() const;
  double distance_by_id(std::size_t id1, std::size_t id2) const;
  double distance(const RecordType& a, const RecordType& b) const;
  bool operator==(const Tree& other) const;

  // --- clustering ------------------------------------------------------------
  std::vector<std::vector<std::size_t>> clustering(const std::vector<double>& distribution,
                                                   const std::vector<std::size_t>& IDs,
                                                   const std::vector<RecordType>& points) const;
  std::vector<std::vector<std::size_t>> clustering(const std::vector<double>& distribution,
                                                   const std::vector<RecordType>& points) const;

 private:
  friend class Node<RecordType, DistanceType>;
  friend struct detail::tree_access<RecordType, DistanceType>;

  DistanceType distance_function;
  double base = 2;
  node_type* root_ = nullptr;  // owning
  int truncate_level = -1;
  std::atomic<std::size_t> next_ID{0};
  mutable std::shared_timed_mutex tree_mutex;
  std::vector<std::pair<RecordType, node_type*>> data;  // in ID order
  std::unordered_map<std::size_t, std::size_t> index_map;  // ID -> position in data
  std::function<void(const node_type*)> erase_listener;

  // The queries without their lock; callers hold what they need.
  node_type* nn_unlocked(const RecordType& p) const;
  std::vector<node_distance> knn_unlocked(const RecordType& p, unsigned k) const;
  std::vector<node_distance> rnn_unlocked(const RecordType& p, double distance) const;
  void notify_erase(const node_type* n) const noexcept {
    if (erase_listener) erase_listener(n);
  }

  double dist(const node_type* a, const RecordType& b) const { return distance_function(a->record(), b); }
  double dist(const node_type* a, const node_type* b) const {
    return distance_function(a->record(), b->record());
  }

  // Stores a copy of `record` for `node`, sets node->ID and returns it.
  // Strong guarantee: on failure nothing is stored and no ID is used up.
  std::size_t add_value(const RecordType& record, node_type* node) {
    const std::size_t pos = data.size();
    data.emplace_back(record, node);  // on failure, data is left as it was
    // The map entry allocates too. Callers hold the lock exclusively (or are
    // the constructor), so reading the ID first and advancing after is safe.
    const std::size_t id = next_ID.load();
    try {
      index_map.emplace(id, pos);
    } catch (...) {
      data.pop_back();
      throw;
    }
    next_ID.fetch_add(1);
    node->ID = id;
    node->position = pos;
    return id;
  }

  // Removes the record of a live ID; the records behind it move down by one.
  void remove_value(std::size_t ID) {
    auto it = index_map.find(ID);
    const std::size_t pos = it->second;
    index_map.erase(it);
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(pos));
    for (std::size_t i = pos; i < data.size(); ++i) {
      node_type* n = data[i].second;
      n->position = i;
      index_map[n->ID] = i;
    }
  }

  // --- search machinery ----------------------------------------------------
  using placement = detail::placement<node_type*>;

  static double covering(const node_type* n) {
    return n->base == 2.0 ? detail::power_of_two(n->level) : n->covdist();
  }
  // Bound on the distance between a node and any node below it (exact for
  // trees built by insertion): twice its covering distance.
  static double reach(const node_type* n) { return 2.0 * covering(n); }
  // The leaf of a subtree: follow last children down.
  static node_type* leaf_of(node_type* n) {
    while (!n->children.empty()) n = n->children.back();
    return n;
  }

  // Fills `dists` with the distance of each child of `node` to `record`,
  // indexed by child position, and `order` with the child positions in the
  // order to visit them: ascending distance, equal distances in stored order,
  // NaN last. Both buffers are overwritten and keep their capacity, so a
  // caller that reuses them across nodes allocates only on a node with more
  // children than any before. Takes no lock.
  void sort_children_by_distance(const node_type* node, const RecordType& record,
                                 std::vector<std::size_t>& order, std::vector<double>& dists) const;

  // Depth-first walk of the subtree of `start` (at distance `d` from `record`),
  // children nearest first: visit(node, d) runs on every node entered, and a
  // child c at distance dc is entered only if enter(c, dc) holds when its turn
  // comes, i.e. after the subtrees of its nearer siblings are done. `enter`
  // must be a test whose answer, once false, stays false as the walk goes on
  // (the bounds of the searches only tighten); it is also asked when a child
  // is queued, to keep hopeless children off the stack.
  template <class Visit, class Enter>
  void walk(node_type* start, double d, const RecordType& record, Visit&& visit, Enter&& enter) const;

  // The searches below take no lock; their callers hold what they need.
  // nn_search: `best` starts as (node, d) or better; equal distances keep the
  // node reached first.
  void nn_search(node_type* node, double d, const RecordType& record, node_distance& best) const;
  // knn_search: `list` holds the real candidates, nearest first, at most k of
  // them, and has capacity min(k, size()); the slots it does not fill stand for
  // placeholders at the largest finite double.
  void knn_search(node_type* node, double d, const RecordType& record, std::size_t k,
                  std::vector<node_distance>& list) const;
  void rnn_search(node_type* node, double d, const RecordType& record, double distance,
                  std::vector<node_distance>& list) const;

  // insert_below in two steps, so that every step that can throw (distances,
  // allocation) runs before the tree changes. plan_below finds where a node
  // with record `x_record` goes below `p`; commit_below links `x` there and
  // cannot fail. `rewrites`, if given, receives (node, old parent_dist) for
  // every parent_dist the commit rewrites and must have room for them.
  void plan_below(node_type* p, const RecordType& x_record, placement& plan,
                  std::vector<std::size_t>& order, std::vector<double>& dists) const;
  void commit_below(const placement& plan, node_type* x, std::vector<node_distance>* rewrites) noexcept;
  // Places `x` (not in the tree, with whatever subtree hangs below it) in the
  // subtree of `p` and records how to undo it. Returns `p`.
  node_type* insert_below(node_type* p, node_type* x, placement& plan, std::vector<std::size_t>& order,
                          std::vector<double>& dists,
                          std::vector<detail::placement_undo<node_type*>>& undo,
                          std::vector<node_distance>& rewrites);
  static void undo_placements(std::vector<detail::placement_undo<node_type*>>& undo,
                              const std::vector<node_distance>& rewrites) noexcept;

  // The upward growth of insert: `x` goes on top, `d` is the distance from the
  // root's record to `p`. Caller holds the lock exclusively.
  std::size_t insert_above(const RecordType& p, double d, std::unique_ptr<node_type> x);
  void erase_root(node_type* h);
  void erase_inner(node_type* h);
};

// Holds the tree lock shared from read() until it is destroyed, so that many
// queries see one state of the tree without locking each. Its queries give
// exactly the Tree's answers and take no further lock; several threads may
// use one reader at once. Do not insert into or erase from the tree on a
// thread that holds a reader: that waits for the reader forever.
template <class RecordType, class DistanceType>
class Tree<RecordType, DistanceType>::reader {
 public:
  reader(reader&&) noexcept = default;
  reader& operator=(reader&&) noexcept = default;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // As Tree::nn, Tree::knn and Tree::rnn.
  node_type* nn(const RecordType& p) const { return tree_->nn_unlocked(p); }
  std::vector<node_distance> knn(const RecordType& p, unsigned k) const { return tree_->knn_unlocked(p, k); }
  std::vector<node_distance> rnn(const RecordType& p, double distance) const {
    return tree_->rnn_unlocked(p, distance);
  }

 private:
  friend class Tree;
  explicit reader(const Tree& tree) : tree_(&tree), lock_(tree.tree_mutex) {}
  const Tree* tree_;
  std::shared_lock<std::shared_timed_mutex> lock_;
};

template <class RecordType, class DistanceType>
const RecordType& Node<RecordType, DistanceType>::record() const {
  return tree_ptr->data[position].first;
}

template <class RecordType, class DistanceType>
double Node<RecordType, DistanceType>::maxdist() const {
  return tree_ptr->base * covdist() / (tree_ptr->base - 1);
}


// --- construction and insertion ----------------------------------------------

template <class RecordType, class DistanceType>
Tree<RecordType, DistanceType>::Tree(const std::vector<RecordType>& p, int truncate, DistanceType distance)
    : distance_function(std::move(distance)), truncate_level(truncate) {
  // A throwing constructor runs no destructor: free the nodes made so far.
  try {
    for (const RecordType& record : p) insert(record);
  } catch (...) {
    delete root_;
    throw;
  }
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert(const RecordType& p) {
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  auto x = std::make_unique<node_type>(this);
  if (root_ == nullptr) {
    const std::size_t id = add_value(p, x.get());
    root_ = x.release();
    return id;
  }
  const double d = dist(root_, p);
  if (!(d <= covering(root_))) return insert_above(p, d, std::move(x));

  placement plan;
  std::vector<std::size_t> order;
  std::vector<double> dists;
  plan_below(root_, p, plan, order, dists);
  const std::size_t id = add_value(p, x.get());
  commit_below(plan, x.release(), nullptr);
  return id;
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::insert(const std::vector<RecordType>& p) {
  for (const RecordType& record : p) insert(record);
  return true;
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_above(const RecordType& p, double d,
                                                         std::unique_ptr<node_type> x) {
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
      rotations.push_back({t, t->parent, t->level, t->parent_dist, r->parent_dist});
      t->parent->children.pop_back();
      t->level = r->level + 1;
      t->children.push_back(r);
      r->parent = t;
      r->parent_dist = d_rt;
      t->parent = nullptr;
      t->parent_dist = 0;
      r = t;
      d = dist(r, p);
    }
    x->children.reserve(1);
    id = add_value(p, x.get());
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
      it->old_parent->children.push_back(t);  // within capacity: it held t before
    }
    root_->level = root_level;
    throw;
  }
  x->level = r->level + 1;
  x->children.push_back(r);
  r->parent = x.get();
  r->parent_dist = d;
  root_ = x.release();
  return id;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::sort_children_by_distance(const node_type* node, const RecordType& record,
                                                               std::vector<std::size_t>& order,
                                                               std::vector<double>& dists) const {
  const std::size_t n = node->children.size();
  dists.resize(n);
  // Reaching a child's values takes three dependent loads (node, data entry,
  // the record's own storage), each usually a cache miss in a large tree.
  // Asking for each step for all children first lets those misses overlap
  // instead of queueing one child behind the other.
  const auto& children = node->children;
  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) detail::prefetch(children[i]);
    for (std::size_t i = 0; i < n; ++i) detail::prefetch(&children[i]->record());
    for (std::size_t i = 0; i < n; ++i) detail::prefetch_values(children[i]->record());
  }
  for (std::size_t i = 0; i < n; ++i) dists[i] = dist(children[i], record);
  detail::order_by_distance(dists, order);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::plan_below(node_type* p, const RecordType& x_record, placement& plan,
                                                std::vector<std::size_t>& order,
                                                std::vector<double>& dists) const {
  plan.path.clear();
  node_type* node = p;
  for (;;) {
    node_type* next = nullptr;
    if (!node->children.empty()) {
      sort_children_by_distance(node, x_record, order, dists);
      // After erasure children of one node can differ in level, so a farther
      // child may cover where a nearer one does not.
      for (std::size_t i : order) {
        if (dists[i] <= covering(node->children[i])) {
          next = node->children[i];
          break;
        }
      }
    }
    if (next == nullptr) break;
    plan.path.emplace_back(next, dist(node, next));
    node = next;
  }
  plan.parent_dist = dist(node, x_record);
  detail::reserve_total(node->children, node->children.size() + 1);
  plan.target = node;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::commit_below(const placement& plan, node_type* x,
                                                  std::vector<node_distance>* rewrites) noexcept {
  node_type* parent = plan.target;
  parent->children.push_back(x);  // room reserved by plan_below
  x->parent = parent;
  x->parent_dist = plan.parent_dist;
  x->level = parent->level - 1;
  for (const node_distance& step : plan.path) {
    if (rewrites != nullptr) rewrites->emplace_back(step.first, step.first->parent_dist);
    step.first->parent_dist = step.second;
  }
}

template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::insert_below(
    node_type* p, node_type* x, placement& plan, std::vector<std::size_t>& order, std::vector<double>& dists,
    std::vector<detail::placement_undo<node_type*>>& undo, std::vector<node_distance>& rewrites) {
  plan_below(p, x->record(), plan, order, dists);
  detail::reserve_total(rewrites, rewrites.size() + plan.path.size());
  undo.push_back({x, x->parent, x->level, x->parent_dist, rewrites.size()});
  commit_below(plan, x, &rewrites);
  return p;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::undo_placements(std::vector<detail::placement_undo<node_type*>>& undo,
                                                     const std::vector<node_distance>& rewrites) noexcept {
  std::size_t rewrites_end = rewrites.size();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    for (std::size_t i = rewrites_end; i > it->rewrites_begin; --i) {
      rewrites[i - 1].first->parent_dist = rewrites[i - 1].second;
    }
    rewrites_end = it->rewrites_begin;
    node_type* x = it->node;
    x->parent->children.pop_back();  // later placements are undone already
    x->parent = it->old_parent;
    x->level = it->old_level;
    x->parent_dist = it->old_parent_dist;
  }
  undo.clear();
}

// --- queries -------------------------------------------------------------------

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
    if (!node->children.empty()) {
      sort_children_by_distance(node, record, order, dists);
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        node_type* c = node->children[*it];
        if (enter(c, dists[*it])) pending.emplace_back(c, dists[*it]);
      }
    }
    for (;;) {
      if (pending.empty()) return;
      const node_distance next = pending.back();
      pending.pop_back();
      if (enter(next.first, next.second)) {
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
      [&best](const node_type* c, double dc) { return best.second > dc - reach(c); });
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
      [&last](const node_type* c, double dc) { return last() > dc - reach(c); });
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::rnn_search(node_type* node, double d, const RecordType& record,
                                                double distance, std::vector<node_distance>& list) const {
  walk(
      node, d, record,
      [&list, distance](node_type* n, double dn) {
        if (dn < distance) list.emplace_back(n, dn);
      },
      [distance](const node_type* c, double dc) { return dc < distance + reach(c); });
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
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::nn_unlocked(
    const RecordType& p) const {
  if (root_ == nullptr) return nullptr;
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  return best.first;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance> Tree<RecordType, DistanceType>::knn_unlocked(
    const RecordType& p, unsigned k) const {
  std::vector<node_distance> list;
  if (root_ == nullptr || k == 0) return list;
  // Never more than there are nodes, however large k is.
  list.reserve(std::min<std::size_t>(k, data.size()));
  knn_search(root_, dist(root_, p), p, k, list);
  return list;
}

template <class RecordType, class DistanceType>
std::vector<typename Tree<RecordType, DistanceType>::node_distance> Tree<RecordType, DistanceType>::rnn_unlocked(
    const RecordType& p, double distance) const {
  std::vector<node_distance> list;
  if (root_ == nullptr) return list;
  rnn_search(root_, dist(root_, p), p, distance, list);
  return list;
}

// --- conditional insertion -------------------------------------------------------

template <class RecordType, class DistanceType>
std::pair<std::size_t, bool> Tree<RecordType, DistanceType>::insert_if(const RecordType& p, double threshold) {
  if (empty()) return {insert(p), true};
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  if (best.second <= threshold) return {best.first->ID, false};
  return {insert(p), true};  // also when the distance or the threshold is NaN
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_if(const std::vector<RecordType>& p, double threshold) {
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
  if (root_ == nullptr) return false;
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  if (best.second > 0 || std::isnan(best.second)) return false;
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
    data.clear();
    index_map.clear();
    return;
  }
  // The leaf takes the root's place; everything that can throw comes first.
  node_type* t = leaf_of(h);
  node_type* t_parent = t->parent;
  const std::size_t n = h->children.size() - (t_parent == h ? 1 : 0);
  std::vector<double> dists(n);
  for (std::size_t i = 0; i < n; ++i) dists[i] = dist(h->children[i], t);
  t->children.reserve(n);

  t_parent->children.pop_back();
  t->parent = nullptr;
  t->parent_dist = 0;
  t->level = h->level;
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
  std::vector<node_distance> rewrites;
  placement plan;
  std::vector<std::size_t> order;
  std::vector<double> dists;

  siblings[slot] = siblings.back();
  siblings.pop_back();
  try {
    for (node_type* c : h->children) insert_below(root_, c, plan, order, dists, undo, rewrites);
  } catch (...) {
    undo_placements(undo, rewrites);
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

#include "detail/cover_tree_examine.hpp"
#include "detail/cover_tree_clustering.hpp"
