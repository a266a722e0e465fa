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
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distance.hpp"

namespace dravik {

template <class RecordType, class DistanceType>
class Tree;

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

  // --- queries -------------------------------------------------------------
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

  DistanceType distance_function;
  double base = 2;
  node_type* root_ = nullptr;  // owning
  int truncate_level = -1;
  std::atomic<std::size_t> next_ID{0};
  mutable std::shared_timed_mutex tree_mutex;
  std::vector<std::pair<RecordType, node_type*>> data;  // in ID order
  std::unordered_map<std::size_t, std::size_t> index_map;  // ID -> position in data

  double dist(const node_type* a, const RecordType& b) const { return distance_function(a->record(), b); }
  double dist(const node_type* a, const node_type* b) const {
    return distance_function(a->record(), b->record());
  }

  // Stores a copy of `record` for `node`, sets node->ID and returns it.
  // Strong guarantee: on failure nothing is stored and no ID is used up.
  std::size_t add_value(const RecordType& record, node_type* node) {
    data.reserve(data.size() + 1);
    const std::size_t pos = data.size();
    index_map.reserve(index_map.size() + 1);
    data.emplace_back(record, node);   // the only step that can still throw
    const std::size_t id = next_ID.fetch_add(1);
    index_map.emplace(id, pos);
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
};

template <class RecordType, class DistanceType>
const RecordType& Node<RecordType, DistanceType>::record() const {
  return tree_ptr->data[position].first;
}

template <class RecordType, class DistanceType>
double Node<RecordType, DistanceType>::maxdist() const {
  return tree_ptr->base * covdist() / (tree_ptr->base - 1);
}

}  // namespace dravik

#include "detail/cover_tree_inspect.hpp"
#include "detail/cover_tree_clustering.hpp"
