#pragma once
// Cover tree over data records, for nearest-neighbour search and clustering.
//
// Tree<RecordType, DistanceType> indexes records by a distance function: a value
// type with `double operator()(const RecordType&, const RecordType&) const`
// (see distance.hpp). The searches rely on the triangle inequality.
//
// Every node carries an integer level; its covering distance is covdist() =
// 2^level. Invariants:
//  - one node per stored record; the root has no parent and parent_dist 0;
//    every other node is in its parent's children exactly once, and its
//    parent_dist is the distance between its record and its parent's;
//  - bound: every node's bound() is at least the distance from its record to
//    every record below it. The searches prune with it, so they are exact
//    after any mix of insertions and erasures. A bound may be loose: it grows
//    as records come, and erasure lowers it only as far as the children's
//    reach (parent distance plus bound) shows;
//  - a tree built by insertion only is also nested (a child sits one level
//    below its parent) and covering (parent_dist <= parent->covdist()).
//    Erasure re-attaches subtrees without restoring these two (check_covering()
//    reports the pairs that are out of covering distance).
//
// Record IDs come from a counter that starts at 0; an ID stays with its record
// and is never reused, not even after erasing the last record.
//
// Records holding NaN or an infinity are refused (std::invalid_argument): one
// would stand at distance NaN or infinity from everything. A query holding NaN
// finds nothing. Finite records may still lie at an infinite distance from
// each other (near both ends of the double range); searches stay exact there.
//
// A distance over the common leading positions of records of different
// lengths (Euclidean's; see detail::measures_common_prefix) is no metric
// across lengths: such a tree prunes only while its records and the query
// have one length, and otherwise measures every record.
//
// Thread safety: one reader-writer lock per tree.
//   exclusive: insert (each record of a list on its own), erase,
//              set_erase_listener
//   shared:    nn, knn, size, check_covering, level_size, print_levels,
//              to_vector, to_json (while collecting), equality (left-hand
//              tree), and a reader from read() for its whole life
//   none:      rnn, rnn_ids, record lookup, empty, print, distance_by_id, the checks of
//              insert_if and clustering; these must not run while another
//              thread changes the same tree.
//
// A tree that is searched much more than it is changed makes itself a flat
// copy of its structure and packed values, in the order a search reads them,
// and searches that (the same answers, found faster); for a p-norm distance
// (Euclidean, Manhatten, P_norm with p >= 1) and records of at most 64 values
// the copy also indexes the values by coordinates, which answers knn and nn
// where its answer is the walk's, and finds rnn's records, which the paths
// from the root to them put in the walk's order. For Euclidean<double> and
// longer records, where walks on the copy scan a large share of it, knn
// filters every record by expanded squares with a bound on their rounding
// and measures only the records that bound cannot rule out, a batch of
// queries at once (reader::knn_many) or one a call; it takes that answer
// where it must be the walk's, and walks otherwise.
// The copy holds the packed values of records of at most 64 values once
// more (in the index, where there is one, and the walks read those of the
// child lists) and none of longer ones, which it reads where the tree keeps
// them; one squared norm per record more once knn filters. Any change drops
// it.
//
// For Euclidean<double> and records of more than 64 values the child lists
// also keep a summary of each child's values (detail/segment_bound.hpp; in
// single precision, about an eighth of the values' room), whose differences
// bound a distance from below: insertion rules out with them the children of
// a wide node that cannot be the one it descends into, and measures only the
// rest. The tree it builds is the one it would build measuring every child.
//
// For a p-norm distance (one that names its norm, detail::coordinate_norm_of)
// and records of at most 64 values, the child lists with room for 32 children
// or more also keep each child's values as coarse offsets of a byte each
// (detail/child_grid.hpp), from which insertion bounds the distances of all
// the children at once (where the processor has AVX2) and measures only those
// the bound leaves. Here too the tree built is the one built measuring every
// child.
//
// No operation recurses with the depth of the tree: many equal records form a
// chain as deep as their count, so every walk uses an explicit stack.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/child_list.hpp"
#include "detail/cover_tree_steps.hpp"
#include "detail/growth.hpp"
#include "detail/id_map.hpp"
#include "detail/node_pool.hpp"
#include "detail/node_record.hpp"
#include "detail/row_distance.hpp"
#include "detail/segment_bound.hpp"
#include "distance.hpp"

namespace dravik {

template <class RecordType, class DistanceType>
class Tree;

namespace detail {
// Saving and loading (serialize.hpp) reach the tree's storage through this.
template <class RecordType, class DistanceType>
struct tree_access;
// Tests look inside a tree through this; the library does not define it.
struct tree_probe;
// Tree::clustering's walk (cover_tree_clustering.hpp), which measures
// children from where the tree keeps their values.
template <class TreeT>
class clustering_walk;
}  // namespace detail

// Thrown by Tree::clustering for a distribution value outside [0, 1].
struct bad_distribution_exception : std::exception {
  const char* what() const noexcept override { return "distribution value outside [0, 1]"; }
};
// Thrown by Tree::clustering for a distribution that decreases.
struct unsorted_distribution_exception : std::exception {
  const char* what() const noexcept override { return "distribution is not sorted"; }
};

template <class RecordType, class DistanceType>
class Node {
 public:
  using tree_type = Tree<RecordType, DistanceType>;

  tree_type* tree_ptr = nullptr;  // the owning tree; not owning
  // Base of the level scale, the same for every node: a constant rather
  // than a field, which would cost every node eight bytes.
  static constexpr double base = 2;
  Node* parent = nullptr;  // null at the root; not owning
  double parent_dist = 0;  // distance to the parent's record, 0 at the root
  std::size_t ID = 0;      // record ID of this node's record
  // Owning; order is significant. Each child comes with its key and, while
  // the tree packs values, its values (see detail::child_list): a search
  // decides whether a child is worth measuring from the keys alone, and
  // measures the children from one array read front to back, instead of a
  // cache miss on every child.
  // The list's block is in its tree's pool (Tree::blocks_).
  detail::child_list<Node*, detail::packed_value_t<RecordType>,
                     detail::grids_children<RecordType, DistanceType>::value, detail::block_pool,
                     detail::child_key_for<detail::packs_values<RecordType, DistanceType>::value>>
      children;
  // Last of the public fields, so that chain_epoch_ fills the four bytes
  // after it rather than a word of its own: a node costs eight bytes less.
  int level = 0;

  Node(tree_type* tree, const RecordType& record) : tree_ptr(tree), record_(record) {}
  Node(tree_type* tree, RecordType&& record) : tree_ptr(tree), record_(std::move(record)) {}
  // A node that keeps no record yet; only for trees that keep them lazily.
  explicit Node(tree_type* tree) : tree_ptr(tree) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Frees this node's own storage only: the tree frees the nodes below
  // (Tree::free_subtree), whose slots belong to its pool, and gives the
  // list's block back to its pool of blocks (Tree::free_node).
  ~Node() = default;

  // Read accessors: the stable face of a node, whatever its storage becomes.
  std::size_t id() const { return ID; }
  int get_level() const { return level; }
  const Node* get_parent() const { return parent; }
  // Distance to the parent's record; 0 at the root.
  double get_parent_dist() const { return parent_dist; }
  std::size_t child_count() const { return children.size(); }
  // The i-th child in stored order; i < child_count().
  const Node* child(std::size_t i) const { return children[i]; }
  // The node's data record. Valid until the node is erased. Where the tree
  // packs its children's values beside their parents (Euclidean and the
  // other p-norms over std::vector records of one length), a node keeps its
  // record only once asked for it: read it under the tree's lock (read()),
  // as its other fields. record_copy() gives a copy without keeping one.
  const RecordType& record() const {
    if (const RecordType* r = record_.get()) return *r;
    return kept_record();
  }
  // A copy of the record.
  RecordType record_copy() const;
  // At least the distance from this record to every record below it.
  double bound() const { return bound_; }

  double covdist() const { return std::pow(base, double(level)); }
  // Largest distance at which a new root can be put above this node:
  // base * covdist / (base - 1), which is 2 * covdist for base 2.
  double maxdist() const;

 private:
  friend class Tree<RecordType, DistanceType>;
  friend struct detail::tree_access<RecordType, DistanceType>;
  // The tree's epoch_ when chain_end_ was set (see chain_end_).
  std::uint32_t chain_epoch_ = 0;
  // The record lives in its node, so that a search reaches it in one step
  // from the child pointer, and erasing it moves no other record; where the
  // parents pack their children's values, only while it is needed
  // (detail/node_record.hpp).
  static constexpr bool lazy_record = detail::keeps_records_lazily<RecordType, DistanceType>::value;
  detail::node_record<RecordType, lazy_record> record_;
  // Makes and keeps the record from the values in the parent's list.
  const RecordType& kept_record() const;
  double bound_ = 0;
  // The last node of the run of equal records that starts here, valid while
  // chain_epoch_ equals the tree's epoch_; spares insertion a walk down a run
  // of equal records as long as the run.
  Node* chain_end_ = nullptr;
};

template <class RecordType, class DistanceType>
class Tree {
 public:
  using record_type = RecordType;
  using distance_type = DistanceType;
  using node_type = Node<RecordType, DistanceType>;
  using node_distance = std::pair<node_type*, double>;
  using id_distance = std::pair<std::size_t, double>;
  using record_formatter = std::function<std::string(const RecordType&)>;

  // An empty tree. `truncate` is stored only; levels are never limited.
  explicit Tree(int truncate = -1, DistanceType distance = DistanceType())
      : distance_function(std::move(distance)), truncate_level(truncate) {}
  // A tree holding the records of `p` in order; their IDs are their positions.
  // An empty list gives an empty tree. Refuses the whole list if one record
  // is not finite.
  explicit Tree(const std::vector<RecordType>& p, int truncate = -1, DistanceType distance = DistanceType());
  // As above, moving the records into the tree instead of copying them.
  explicit Tree(std::vector<RecordType>&& p, int truncate = -1, DistanceType distance = DistanceType());
  // A tree holding `count` records of `length` values each, read row after
  // row from `values`; their IDs are their positions. For records made from
  // a range of values (std::vector and the like): where the tree packs its
  // children's values, the rows are read in place and no record is made
  // but the root's. Refuses the whole array if one value is not finite.
  Tree(const typename detail::record_values<RecordType>::value_type* values, std::size_t count,
       std::size_t length, int truncate = -1, DistanceType distance = DistanceType());

  // Nodes point back into their tree, so a tree is neither copied nor moved.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  ~Tree() {
    // In ID order, which is about the order the nodes and their records were
    // made in and so lie in memory: going down the tree instead jumps around
    // memory and waits for a cache miss at nearly every node. Only what a
    // node holds apart from the pools is freed one by one (its record); the
    // child lists' blocks and the nodes' slots go with their pools' slabs.
    index_map.for_each([](std::size_t, node_type* n) { n->~node_type(); });
  }

  // --- storage -------------------------------------------------------------
  // The number of stored records.
  std::size_t size() const {
    std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
    return index_map.size();
  }
  // True when no record is stored.
  bool empty() const { return root_ == nullptr; }
  // A copy of the record with this ID; std::runtime_error "tree has no such ID:<ID>".
  RecordType operator[](std::size_t ID) const {
    const node_type* n = index_map.find(ID);
    if (n == nullptr) throw std::runtime_error("tree has no such ID:" + std::to_string(ID));
    return n->record_copy();
  }
  // The root, or null for an empty tree. A reference into the tree: never free it.
  node_type* root() const { return root_; }
  // The distance function the tree measures with.
  const DistanceType& get_distance_function() const { return distance_function; }
  // The truncation level given to the constructor.
  int get_truncate_level() const { return truncate_level; }

  // --- insertion -----------------------------------------------------------
  // Stores `p` and returns its new ID; std::invalid_argument if `p` is not finite.
  std::size_t insert(const RecordType& p);
  // Stores every record of `p` in order; checks them all before storing any. Returns true.
  bool insert(const std::vector<RecordType>& p);
  // Inserts `p` only when its nearest stored record is farther than `threshold`.
  // Returns (new ID, true), or (nearest node's ID, false).
  std::pair<std::size_t, bool> insert_if(const RecordType& p, double threshold);
  // Inserts each record that is farther than `threshold` from the root's record
  // at its turn; returns how many were inserted. Checks all records first.
  std::size_t insert_if(const std::vector<RecordType>& p, double threshold);

  // --- erasure -------------------------------------------------------------
  // Removes the first node at distance 0 from `p` that the search reaches;
  // false if there is none.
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

  // The nearest node; null for an empty tree or a query holding NaN.
  node_type* nn(const RecordType& p) const;
  // Up to k (node, distance) pairs, nearest first, equal distances in the
  // order found; infinite distances are left out.
  std::vector<node_distance> knn(const RecordType& p, unsigned k) const;
  // Every (node, distance) with distance < `distance`, in discovery order.
  std::vector<node_distance> rnn(const RecordType& p, double distance) const;
  // rnn's answer as (record ID, distance), in the same order; where the
  // coordinate index serves, no node is read.
  std::vector<id_distance> rnn_ids(const RecordType& p, double distance) const;

  // --- search structures and memory ------------------------------------------
  // Makes the flat copy for searching now, with its coordinate index where the
  // distance allows one, instead of once searches have earned it. Returns
  // whether the tree has a copy: none for an empty tree, records of several
  // lengths, a distance that does not read packed values, a copy beyond
  // layout_byte_limit, or while copies are switched off. Takes the lock shared.
  bool prepare_search() const;
  // Switches the flat copy off (it is freed at once and searches walk the
  // nodes) or on again (made once searches earn it, or by prepare_search).
  // Takes the lock exclusively.
  void set_search_copy(bool enabled);
  // Whether the flat copy is switched on (the default).
  bool search_copy() const { return search_copy_on_.load(std::memory_order_relaxed); }
  // Bytes the tree holds: its nodes, records, child lists and ID index, and
  // its flat copy and coordinate index when they are made. What the
  // allocator keeps on top is not counted. Takes the lock shared.
  std::size_t memory_bytes() const;

  // --- inspection and export ---------------------------------------------------
  // True when every child lies within its parent's covering distance; prints the others.
  bool check_covering() const;
  // The root's level; 0 for an empty tree.
  int level_size() const;
  // Draws the tree on std::cout.
  void print() const;
  // Prints one line per node; returns the number of nodes per level.
  std::map<int, unsigned> print_levels() const;
  // Nodes and edges as JSON text, records written by `formatter`.
  std::string to_json(const record_formatter& formatter) const;
  std::string to_json() const;
  // Copies of all records in ascending ID order.
  std::vector<RecordType> to_vector() const;
  // Mean edge length along the tree between the nodes of two IDs.
  double distance_by_id(std::size_t id1, std::size_t id2) const;
  // Tree path distance between the nodes nearest to `a` and `b`.
  double distance(const RecordType& a, const RecordType& b) const;
  // Same shape, IDs, levels, parent distances, records and child order.
  bool operator==(const Tree& other) const;

  // --- clustering ------------------------------------------------------------
  // Clusters of IDs around points[IDs[0]], sized by the cumulative `distribution`.
  std::vector<std::vector<std::size_t>> clustering(const std::vector<double>& distribution,
                                                   const std::vector<std::size_t>& IDs,
                                                   const std::vector<RecordType>& points) const;
  std::vector<std::vector<std::size_t>> clustering(const std::vector<double>& distribution,
                                                   const std::vector<RecordType>& points) const;

 private:
  friend class Node<RecordType, DistanceType>;
  friend struct detail::tree_probe;
  friend class detail::clustering_walk<Tree>;
  friend struct detail::tree_access<RecordType, DistanceType>;

  DistanceType distance_function;
  double base = 2;
  // Every node of the tree lives in a slot of pool_ (make_node, free_node),
  // and every child list's block in blocks_ (reserve_children, free_node);
  // mutable, as plan_below, which finds room for a child, is const.
  detail::node_pool<node_type> pool_;
  mutable detail::block_pool blocks_;
  node_type* root_ = nullptr;  // owning
  int truncate_level = -1;
  std::atomic<std::size_t> next_ID{0};
  mutable std::shared_timed_mutex tree_mutex;
  // Live ID -> its node (see detail/id_map.hpp), not a list in ID order:
  // erasure then costs O(1) instead of moving every later record.
  detail::id_map<node_type*> index_map;
  std::function<void(const node_type*)> erase_listener;
  // Advanced by every change that may cut a run of equal records (upward
  // growth, erasure); chain hints of older epochs are ignored.
  std::uint32_t epoch_ = 1;
  // Starts the next epoch. Epochs are counted in 32 bits, which a node keeps
  // in otherwise unused room: when they wrap, every hint is forgotten, so
  // that none set 2^32 epochs ago passes for current.
  void next_epoch() noexcept {
    if (++epoch_ != 0) return;
    index_map.for_each([](std::size_t, node_type* n) { n->chain_end_ = nullptr; });
    epoch_ = 1;
  }

  // Whether the nodes keep their children's values packed (in Node::children):
  // possible for contiguous records of arithmetic values measured by a
  // distance function that takes views, and done while every stored record has
  // the same length, packed_length_. A record of another length ends it for
  // the life of the tree's current contents.
  using value_type = typename detail::record_values<RecordType>::value_type;
  using value_view = detail::value_view<value_type>;
  static constexpr bool packs_values = detail::packs_values<RecordType, DistanceType>::value;
  bool packed_ = false;
  std::size_t packed_length_ = 0;

  static value_view view_of(const RecordType& r) { return {std::data(r), std::size(r)}; }
  // The distance from the i-th child of `parent` to `q`, from the packed values.
  double packed_dist(const node_type* parent, std::size_t i, const value_view& q) const {
    return distance_function(value_view{parent->children.values(i), packed_length_}, q);
  }
  // The same distance taken the other way, from `from` to the child.
  double packed_dist_from(const value_view& from, const node_type* parent, std::size_t i) const {
    return distance_function(from, value_view{parent->children.values(i), packed_length_});
  }
  // packed_dist from child i of `parent` to the record x, for insertion,
  // which measures a short record against a few children at every node on
  // its way: for a distance that allows it (detail::unrolls_fixed_lengths)
  // records of 2, 3, 4 or 8 values then run unrolled for their length (the
  // same value).
  double insert_dist(const node_type* parent, std::size_t i, const RecordType& x) const {
    if constexpr (packs_values && detail::unrolls_fixed_lengths<DistanceType>::value) {
      if (std::size(x) == packed_length_) {
        const value_type* a = parent->children.values(i);
        const value_type* b = std::data(x);
        switch (packed_length_) {
          case 2: return fixed_dist<2>(a, b);
          case 3: return fixed_dist<3>(a, b);
          case 4: return fixed_dist<4>(a, b);
          case 8: return fixed_dist<8>(a, b);
          default: break;
        }
      }
    }
    return packed_dist(parent, i, view_of(x));
  }
  template <std::size_t N>
  double fixed_dist(const value_type* a, const value_type* b) const {
    return distance_function(detail::fixed_view<value_type, N>{a}, detail::fixed_view<value_type, N>{b});
  }
  // dists[i] for every i of [first, last): the distance from row i of `values`
  // (packed rows of packed_length_) to q, several rows at once where the
  // distance has a kernel for it (the same values as packed_dist's).
  void measure_rows(const value_type* values, const std::size_t* first, const std::size_t* last,
                    const value_view& q, double* dists) const {
    if constexpr (detail::row_kernel<DistanceType, value_type>::value) {
      if (packed_length_ >= detail::row_kernel_min_length && q.size() == packed_length_) {
        detail::euclidean_rows(values, packed_length_, first, last, q.data(), dists);
        return;
      }
    }
    for (; first != last; ++first) {
      dists[*first] = distance_function(value_view{values + *first * packed_length_, packed_length_}, q);
    }
  }
  // Values kept per child in the child lists: the record length while the
  // tree packs, else none.
  std::size_t kept_length() const noexcept {
    if constexpr (packs_values) {
      return packed_ ? packed_length_ : 0;
    } else {
      return 0;
    }
  }
  // Where the values of `c` lie: in its record, or, for a node that keeps
  // none, in its parent's list, found by a scan of the list.
  static const detail::packed_value_t<RecordType>* values_of(const node_type* c) noexcept {
    if constexpr (packs_values) {
      if (const RecordType* r = c->record_.get()) return std::data(*r);
      const auto& siblings = c->parent->children;
      return siblings.values(
          static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), c) - siblings.begin()));
    } else {
      (void)c;
      return nullptr;
    }
  }
  // Whether child lists of packed records of `length` values keep summaries
  // of them (detail/segment_bound.hpp), from which insertion bounds the
  // distances of a wide node's children before it measures any.
  static constexpr bool summarises_values =
      packs_values && detail::segment_bound<DistanceType, value_type>::value;
  static constexpr bool summarises(std::size_t length) noexcept {
    return summarises_values && length >= detail::segment_bound_min_length;
  }
  bool keeps_summaries() const noexcept { return packed_ && summarises(packed_length_); }
  // Room for `count` children in n's list. May throw, changing nothing; adding
  // children within the room cannot fail.
  void reserve_children(node_type* n, std::size_t count) const {
    n->children.reserve(count, kept_length(), keeps_summaries(), blocks_);
  }
  // Appends `c` to its parent's list, at distance `parent_dist`, within reserved room.
  static void push_child(node_type* parent, node_type* c, double parent_dist) noexcept {
    parent->children.push_back(c, key_of(c, parent_dist), values_of(c));
  }
  // As push_child, with c's values read from `values`.
  static void push_child(node_type* parent, node_type* c, double parent_dist,
                         const detail::packed_value_t<RecordType>* values) noexcept {
    parent->children.push_back(c, key_of(c, parent_dist), values);
  }
  // Decides, before `p` is stored, whether the values stay packed, and notes
  // its length where lengths decide whether the searches may prune. Where
  // packing ends and records are kept lazily, every node first keeps its
  // record: may throw then, changing nothing.
  void pack_for(const RecordType& p);

  // For a distance over the common leading positions (see
  // detail::measures_common_prefix) the triangle inequality holds only among
  // records of one length. Once a record of another length is stored, the
  // bounds are no longer trusted for the life of the tree's current contents
  // (erasing the odd records does not make bounds made across lengths
  // right), and every search goes through every node, as does a search for a
  // query of another length.
  static constexpr bool checks_lengths = detail::measures_common_prefix<DistanceType>::value;
  bool mixed_lengths_ = false;
  std::size_t record_length_ = 0;  // the length of every record while !mixed_lengths_
  // Whether a search for `p` may rule out subtrees by the triangle inequality.
  bool prunes_for(const RecordType& p) const {
    if constexpr (checks_lengths) {
      return !mixed_lengths_ && detail::record_length(p) == record_length_;
    } else {
      (void)p;
      return true;
    }
  }

  // Distances from a node measure its record, or, for a node that keeps
  // none, its values in its parent's list (found by a scan of that list:
  // loops over a node's children measure them by position instead).
  double dist(const node_type* a, const RecordType& b) const {
    if constexpr (lazy_records) {
      if (a->record_.get() == nullptr)
        return distance_function(value_view{values_of(a), packed_length_}, view_of(b));
    }
    return distance_function(a->record(), b);
  }
  // As dist, but a distance function that takes a cutoff (detail::takes_cutoff)
  // may stop once the distance must be above `cutoff`, and return a value above it.
  double dist_within(const node_type* a, const RecordType& b, double cutoff) const {
    if constexpr (lazy_records) {
      if (a->record_.get() == nullptr) return dist(a, b);
    }
    if constexpr (detail::takes_cutoff<DistanceType>::value) {
      return distance_function(a->record(), b, cutoff);
    } else {
      (void)cutoff;
      return distance_function(a->record(), b);
    }
  }
  double dist(const node_type* a, const node_type* b) const {
    if constexpr (lazy_records) {
      if (a->record_.get() == nullptr || b->record_.get() == nullptr) {
        return distance_function(value_view{values_of(a), packed_length_},
                                 value_view{values_of(b), packed_length_});
      }
    }
    return distance_function(a->record(), b->record());
  }
  // The distance from child i of `parent` to `q`, from the packed values where the tree packs.
  double child_dist(const node_type* parent, std::size_t i, const RecordType& q) const {
    if constexpr (packs_values) {
      if (packed_) return packed_dist(parent, i, view_of(q));
    }
    return dist(parent->children[i], q);
  }
  // Where the values of child i of `parent` lie.
  const detail::packed_value_t<RecordType>* child_values(const node_type* parent,
                                                         std::size_t i) const noexcept {
    if constexpr (packs_values) {
      if (packed_) return parent->children.values(i);
    }
    return values_of(parent->children[i]);
  }
  // The values of `p` as a child list packs them; null where none are packed.
  static const detail::packed_value_t<RecordType>* values_in(const RecordType& p) noexcept {
    if constexpr (packs_values) {
      return std::data(p);
    } else {
      (void)p;
      return nullptr;
    }
  }
  // Where the nodes keep their records only while needed (detail/node_record.hpp).
  static constexpr bool lazy_records = node_type::lazy_record;
  // The record of `n` as a RecordType to measure with: its own, or else a
  // copy made from its values, which `scratch` then holds.
  const RecordType& record_to_measure(const node_type* n, const detail::packed_value_t<RecordType>* values,
                                      RecordType& scratch) const {
    if (const RecordType* r = n->record_.get()) return *r;
    if constexpr (lazy_records) scratch.assign(values, values + packed_length_);
    (void)values;
    return scratch;
  }
  // Calls visit(n, record) for every node, in the order of
  // detail::stack_walk, without making any node keep its record: one it
  // does not keep is copied from its parent's list for the call.
  template <class Visit>
  void walk_records(Visit&& visit) const {
    if (root_ == nullptr) return;
    std::vector<std::pair<const node_type*, const detail::packed_value_t<RecordType>*>> stack{
        {root_, nullptr}};
    RecordType scratch;
    while (!stack.empty()) {
      const auto [n, values] = stack.back();
      stack.pop_back();
      visit(n, record_to_measure(n, values, scratch));
      for (std::size_t i = 0; i < n->children.size(); ++i)
        stack.emplace_back(n->children[i], child_values(n, i));
    }
  }
  // Makes `n` keep a record of its own where it keeps none: a copy of `p`,
  // or `p` itself where `movable` points to it. For a node about to become
  // the root or to lose the list its values lie in. May throw, changing nothing.
  void keep_record(node_type* n, const RecordType& p, RecordType* movable) const {
    if constexpr (lazy_records) {
      if (n->record_.get() != nullptr) return;
      n->record_.keep(movable != nullptr ? std::make_unique<RecordType>(std::move(*movable))
                                         : std::make_unique<RecordType>(p));
    } else {
      (void)n;
      (void)p;
      (void)movable;
    }
  }

  // A node not (yet) in the tree, freed into the pool unless released.
  struct node_deleter {
    void operator()(node_type* n) const noexcept { n->tree_ptr->free_node(n); }
  };
  using node_ptr = std::unique_ptr<node_type, node_deleter>;

  // A new node in a slot of the pool, with its record, or with none where
  // records are kept lazily (insertion keeps one where it is needed).
  // Strong guarantee: if the slot or the record's copy cannot be had, the
  // pool is as it was.
  template <class Record>
  node_ptr make_node(Record&& record) {
    void* slot = pool_.allocate();
    try {
      if constexpr (lazy_records) {
        (void)record;
        return node_ptr(new (slot) node_type(this));
      } else {
        return node_ptr(new (slot) node_type(this, std::forward<Record>(record)));
      }
    } catch (...) {
      pool_.release(slot);
      throw;
    }
  }
  // Frees one node; its children are not touched.
  void free_node(node_type* n) noexcept {
    n->children.release(blocks_);
    n->~node_type();
    pool_.release(n);
  }
  // Frees `n` (may be null) and every node below it. No stack to allocate:
  // the walk goes down last children, frees a leaf, takes it off its
  // parent's list and goes on from the parent.
  void free_subtree(node_type* n) noexcept {
    if (n == nullptr) return;
    node_type* x = n;
    for (;;) {
      while (!x->children.empty()) x = x->children.back();
      node_type* up = x == n ? nullptr : x->parent;
      free_node(x);
      if (up == nullptr) return;
      up->children.pop_back();
      x = up;
    }
  }

  static void check_finite(const RecordType& p) {
    if (!detail::all_finite(p, 0)) throw_not_finite();
  }
  [[noreturn]] static void throw_not_finite() {
    throw std::invalid_argument("tree: the record holds a value that is not finite (NaN or infinity)");
  }

  // Gives `node` the next ID and indexes it. Strong guarantee: on failure
  // nothing is indexed and no ID is used up.
  std::size_t add_value(node_type* node) {
    // Callers hold the lock exclusively (or are the constructor), so reading
    // the ID first and advancing after is safe.
    const std::size_t id = next_ID.load();
    index_map.insert(id, node);
    next_ID.fetch_add(1);
    node->ID = id;
    return id;
  }
  // Forgets a live ID. O(1); no other record moves.
  void remove_value(std::size_t ID) { index_map.erase(ID); }

  void notify_erase(const node_type* n) const noexcept {
    if (erase_listener) erase_listener(n);
  }

  // --- search (detail/cover_tree_search.hpp) ----------------------------------
  // covdist() without the library call: the base is 2 for every node.
  static double covering(const node_type* n) {
    static_assert(node_type::base == 2, "covering distances are powers of two");
    return detail::power_of_two(n->level);
  }
  // The least distance from the query that a record at or below a node of
  // this bound can have, given a distance `dc` (or a lower bound on it) from
  // the query to the node.
  static double least_below(double bound, double dc) { return detail::least_difference(dc, bound); }
  // Whether records at distance 0 from each other are at one distance from
  // any query: equal values, by the distance function, of one length.
  bool zeros_are_exact() const { return detail::zero_means_equal<DistanceType>::value && packed_; }
  // The key a parent keeps for child `c` at distance `parent_dist`.
  using child_key_type = typename decltype(node_type::children)::key_type;
  static child_key_type key_of(const node_type* c, double parent_dist) noexcept {
    if constexpr (packs_values) {
      return {parent_dist, c->bound_, c->level};
    } else {
      return {{parent_dist, c->bound_, c->level}, detail::values_address(c->record())};
    }
  }
  // Asks for what insertion reads of `n` when it reaches it: its list's
  // header, which may straddle two lines.
  static void prefetch_list_header(const node_type* n) noexcept {
    const char* header = reinterpret_cast<const char*>(&n->children);
    detail::prefetch(header);
    detail::prefetch(header + sizeof(n->children) - 1);
  }
  // Sets a node's bound and its copy in its parent's keys.
  static void set_bound(node_type* n, std::size_t slot, double bound) noexcept {
    n->bound_ = bound;
    if (n->parent != nullptr) n->parent->children.key(slot).bound = bound;
  }
  // The leaf of a subtree: follow last children down.
  static node_type* leaf_of(node_type* n) {
    while (!n->children.empty()) n = n->children.back();
    return n;
  }

  // --- the flat copy for searching (detail/cover_tree_search.hpp) --------------
  // Once the searches since the last change have scanned about as many
  // children as the tree has nodes, the tree copies its structure into one
  // flat layout (detail::search_layout) and walks that instead of the nodes:
  // the same steps over memory that lies together, which is what a search
  // waits for. Every change drops the copy. Only for packed values, and only
  // up to layout_byte_limit: a larger tree is searched node by node rather
  // than held twice.
  static constexpr std::size_t layout_byte_limit = std::size_t(1) << 30;
  // Making the copy costs about a walk over every node: the searches earn it
  // once their walks on the live nodes have scanned layout_earned_per_node
  // children per stored record since the last change (prepare_search makes
  // it at once).
  static constexpr std::size_t layout_earned_per_node = 1;
  // For a distance that is a p-norm of the coordinates' differences
  // (detail::coordinate_norm_of: Euclidean, Manhatten, P_norm with p >= 1)
  // the copy also indexes the records by their coordinates
  // (detail::kd_index), whose boxes bound that norm and rule out more records
  // per query than the nodes' balls. knn and nn take its answer where it is
  // the tree's own: where the k nearest records are at k different distances
  // and no other record is as near as the k-th, the walk would give the same
  // nodes in the same order. Otherwise they walk.
  using coordinate_norm = typename detail::coordinate_norm_of<DistanceType>::type;
  using layout_type = detail::search_layout<value_type, node_type*, coordinate_norm>;
  static constexpr bool indexes_coordinates = packs_values &&
                                              detail::coordinate_norm_of<DistanceType>::value &&
                                              std::is_same<value_type, double>::value;
  using coordinate_index = detail::kd_index<value_type, detail::coordinate_tag, coordinate_norm>;
  // Larger k walk: the list of found records is kept sorted by insertion.
  static constexpr unsigned coordinate_k_limit = 256;
  // Longer records walk: in many dimensions a box rules out little, and past
  // about 64 values the walk was measured faster (twice as fast at 784).
  static constexpr std::size_t coordinate_length_limit = 64;
  // Whether the copy of this tree, as its records are now, gets the index.
  bool indexes_its_coordinates() const {
    return indexes_coordinates && packed_length_ != 0 && packed_length_ <= coordinate_length_limit &&
           detail::coordinate_norm_of<DistanceType>::of(distance_function).exponent() >= 1;
  }
  bool knn_by_coordinates(const RecordType& p, std::size_t k, std::vector<node_distance>& list) const;
  // rnn takes the index's records in range, and orders them as the walk
  // would by the paths from the root to them; it appends them to the one of
  // the lists of `out` that is not null.
  struct rnn_output {
    std::vector<node_distance>* nodes;
    std::vector<id_distance>* ids;
  };
  bool rnn_by_coordinates(const RecordType& p, double distance, rnn_output out) const;
  // A node on the paths rnn_by_coordinates follows: its distance (NaN until
  // measured), its tag in the index, and the entries of its parent, its
  // first child and its next sibling there; and its position, copied from
  // the tag once the climb reads it, so that ordering and writing the
  // answer follow no pointer.
  struct path_node {
    double d;
    const detail::coordinate_tag* tag;
    std::uint32_t up;
    std::uint32_t first_child;
    std::uint32_t next;
    std::uint32_t position;
  };
  // The lists rnn_by_coordinates works in, emptied after each search but for
  // their room (all of it freed where one search made them large).
  struct scratch_lists {
    detail::position_set paths;
    std::vector<path_node> path;
    std::vector<std::uint32_t> level, next_level, branching, siblings;
    bool busy = false;
    class use {
     public:
      explicit use(scratch_lists& l) noexcept : lists_(l) { lists_.busy = true; }
      ~use() {
        lists_.paths.clear();
        const bool large = lists_.path.capacity() > large_lists;
        clear_list(lists_.path, large);
        clear_list(lists_.level, large);
        clear_list(lists_.next_level, large);
        clear_list(lists_.branching, large);
        clear_list(lists_.siblings, large);
        lists_.busy = false;
      }
      use(const use&) = delete;
      use& operator=(const use&) = delete;

     private:
      static constexpr std::size_t large_lists = 1 << 13;
      scratch_lists& lists_;
      template <class List>
      static void clear_list(List& list, bool large) noexcept {
        if (large) {
          List().swap(list);
        } else {
          list.clear();
        }
      }
    };
  };
  struct live_source;
  struct flat_source;
  // The copy, made now if the searches have earned it; null when there is none.
  const layout_type* layout_for_search() const;
  // The copy, made now if the tree can have one; `wait`: wait for another
  // thread that is making it, rather than go on without.
  const layout_type* layout_now(bool wait) const;
  std::atomic<bool> search_copy_on_{true};
  std::unique_ptr<layout_type> make_layout() const;
  // Whether the copy holds the records' values itself: long records stay
  // where the nodes keep them, and the coordinate index keeps its own; other
  // short ones are copied, for walks that read several records a cache line.
  bool layout_copies_values() const {
    return packed_length_ < filter_length_min && !indexes_its_coordinates();
  }
  // Forgets the copy; called with the lock held exclusively (or by no other thread).
  void drop_layout() noexcept {
    std::lock_guard<std::mutex> guard(layout_mutex_);
    layout_.store(nullptr, std::memory_order_relaxed);
    layout_owner_.reset();
    search_work_.store(0, std::memory_order_relaxed);
  }
  // Drops the copy on entry to a change and again on exit, so that a search
  // run inside the change (erase's) cannot leave a copy of a passing state.
  struct layout_guard {
    Tree& tree;
    explicit layout_guard(Tree& t) noexcept : tree(t) { tree.drop_layout(); }
    ~layout_guard() { tree.drop_layout(); }
    layout_guard(const layout_guard&) = delete;
    layout_guard& operator=(const layout_guard&) = delete;
  };
  mutable std::mutex layout_mutex_;                          // guards the making of the copy
  mutable std::unique_ptr<const layout_type> layout_owner_;  // set under layout_mutex_
  mutable std::atomic<const layout_type*> layout_{nullptr};
  // Children scanned by walks from the root of the live nodes since the last change.
  mutable std::atomic<std::size_t> search_work_{0};

  // The walk below, over either the live nodes or the flat copy (`Source`);
  // returns the number of children it scanned.
  template <class Source, class Visit, class Enter>
  static std::size_t walk_over(const Source& source, typename Source::handle start, double d, Visit&& visit,
                               Enter&& enter);

  // Depth-first walk of the subtree of `start` (at distance `d` from `record`),
  // children nearest first: visit(node_of, d) runs on every node entered
  // (node_of() gives the node; not calling it spares a memory access), and a
  // child c is entered only if enter(least) holds for the least distance a
  // record below it can have, asked when its turn comes, i.e. after the
  // subtrees of its nearer siblings are done. `enter` is a detail::limit_test:
  // its limit() only falls as the walk goes on (the bounds of the searches
  // only tighten). The limit is also applied before a child is measured, to
  // what the triangle inequality gives from the parent, and when it is queued.
  // Returns the number of children scanned.
  template <class Visit, class Enter>
  std::size_t walk(node_type* start, double d, const RecordType& record, Visit&& visit, Enter&& enter) const;

  // The searches take no lock; their callers hold what they need.
  // nn_search: `best` starts as (node, d) or better; equal distances keep the
  // node reached first.
  void nn_search(node_type* node, double d, const RecordType& record, node_distance& best) const;
  // knn_search: `list` holds the real candidates, nearest first, at most k of
  // them; the slots it does not fill stand for placeholders at the largest
  // finite double. Returns the number of children scanned.
  std::size_t knn_search(node_type* node, double d, const RecordType& record, std::size_t k,
                         std::vector<node_distance>& list) const;
  void rnn_search(node_type* node, double d, const RecordType& record, double distance,
                  std::vector<node_distance>& list) const;

  // The first node at distance 0 from `p` that nn_search reaches, or null.
  // Needs a root.
  node_type* find_equal(const RecordType& p) const;
  node_type* nn_unlocked(const RecordType& p) const;
  std::vector<node_distance> knn_unlocked(const RecordType& p, unsigned k) const;
  // knn_unlocked by the walk alone.
  std::vector<node_distance> knn_walked(const RecordType& p, unsigned k) const;
  std::vector<node_distance> rnn_unlocked(const RecordType& p, double distance) const;
  // Appends rnn_ids' answer to `ids`.
  void rnn_ids_unlocked(const RecordType& p, double distance, std::vector<id_distance>& ids) const;

  // --- many knn queries at once (detail/cover_tree_batch.hpp) ------------------
  // Where the walk rules out little (long records without structure), a batch
  // measures every query against every record through the expanded squares
  // of detail/expanded_squares.hpp, which only filter: the records they
  // cannot rule out are measured as the walk measures them, and an answer is
  // taken only where it must be the walk's (k different distances, none left
  // out as near as the k-th). Otherwise that query walks.
  static constexpr bool filters_batches = packs_values && detail::row_kernel<DistanceType, value_type>::value;
  // Shorter records have the coordinate index, or chains of sums too short
  // for the filter to gain.
  static constexpr std::size_t filter_length_min = coordinate_length_limit + 1;
  // A batch filters once its first walks on the copy scan more than
  // 1 / filter_scan_share of the records each on average, or
  // 1 / filter_scan_share_large where the records' values take more than
  // filter_cache_bytes: on image patches the filter was measured as fast as
  // the walk at about a quarter (a tenth) of them.
  static constexpr std::size_t filter_scan_share = 4;
  static constexpr std::size_t filter_scan_share_large = 10;
  static constexpr std::size_t filter_cache_bytes = std::size_t(32) << 20;
  // One query a call shares no reads with others: it filters only once the
  // walks of the first calls scan more than half the records each.
  static constexpr std::size_t single_scan_share = 2;
  // Smaller batches walk: the filter's fixed costs are not worth it.
  static constexpr std::size_t filter_batch_min = 16;
  template <class Run, class Write>
  void knn_many_unlocked(const std::vector<RecordType>& queries, const std::size_t* order, unsigned k,
                         std::size_t threads, Run&& run, Write&& write) const;
  // The filtered answers of the queries `picked` (of the records' length,
  // finite, with squared norms `norms`); those it cannot answer walk.
  // knn of one query by that filter, once the first calls on the flat copy
  // have shown that the walk scans a large share of it; false, with `list`
  // untouched, where the walk answers instead.
  bool knn_single_filtered(const RecordType& p, unsigned k, std::vector<node_distance>& list) const;
  template <class Run, class Write>
  void knn_filtered(const layout_type& layout, const std::vector<RecordType>& queries,
                    const std::vector<std::size_t>& picked, const std::vector<double>& norms, unsigned k,
                    std::size_t threads, Run& run, Write& write) const;

  // --- updates (detail/cover_tree_update.hpp) ---------------------------------
  using placement = detail::placement<node_type*>;

  // insert with the lock held and the record checked, in a node of its own.
  std::size_t insert_checked(const RecordType& p);
  // insert_checked without dropping the flat copy, planning in `plan`: for
  // the constructors, whose tree has no copy yet (dropping it takes a lock,
  // twice an insertion), and which keep one plan for all their records
  // (a plan of its own would allocate its list of raised bounds each time).
  // `x` is the new node and `p` its record (x's own, or where x keeps none,
  // the caller's, which x takes if it must keep one: moved where `movable`
  // points to it).
  std::size_t insert_unguarded(node_ptr x, const RecordType& p, RecordType* movable, placement& plan);
  // Stores `record` in a new node; where records are kept lazily, it is read
  // in place (and moved into the node, if it keeps one, when it is an rvalue).
  template <class Record>
  std::size_t insert_record(Record&& record, placement& plan) {
    node_ptr x = make_node(std::forward<Record>(record));
    if constexpr (lazy_records) {
      RecordType* movable = nullptr;
      if constexpr (!std::is_reference<Record>::value) movable = &record;
      return insert_unguarded(std::move(x), record, movable, plan);
    } else {
      const RecordType& p = x->record();
      return insert_unguarded(std::move(x), p, nullptr, plan);
    }
  }

  // Placement below `p` in two steps, so that every step that can throw
  // (distances, allocation) runs before the tree changes. plan_below finds
  // where a node with record `x_record` and bound `x_bound` goes below `p`,
  // which is at distance `d_p` from it, and which bounds grow on the way;
  // commit_below links `x` there and cannot fail. `old_bounds`, if given,
  // receives (node, old bound) for every bound the commit raises and must have
  // room for them. `below`, if given, is the node being placed, with its
  // subtree: a bound that must grow then grows to the farthest distance of a
  // record in it (farthest_below), not to the distance to x plus x's bound.
  void plan_below(node_type* p, double d_p, const RecordType& x_record, double x_bound, placement& plan,
                  const node_type* below = nullptr) const;
  // The bound that `node`, at distance d from x, needs for x's subtree: at
  // most `fallback` (d plus x's bound), d when node's bound already covers
  // the subtree, and `fallback` when finding it would cost too much.
  // `slot` is node's position among its parent's children.
  double farthest_below(const node_type* node, std::size_t slot, double d, const node_type& x,
                        double fallback) const;
  // Whether the packed children are measured against `x` several at once.
  bool measures_rows_at_once(const RecordType& x) const {
    if constexpr (detail::row_kernel<DistanceType, value_type>::value) {
      return packed_ && packed_length_ >= detail::row_kernel_min_length && std::size(x) == packed_length_;
    } else {
      (void)x;
      return false;
    }
  }
  // plan_below's distance from x to child i of `node` (at distance d from x)
  // from the packed values, where measures_rows_at_once(x): the children that
  // plan_below's test would still measure (given the nearest covering child so
  // far, if has_next, at d_next) are measured together when the first of
  // them is asked for.
  // Out of line: plan_below's loop stays as tight as it is for short records.
  // Whether plan_below may take the child of `key` for x at distance d from
  // its parent, given the nearest covering child so far (if has_next, at
  // d_next), as far as the parent distance shows: one out of covering
  // distance, or no nearer than the child taken (which an equal distance
  // would not displace), is not worth measuring.
  static bool may_take(const detail::child_key& key, double d, bool has_next, double d_next) {
    const double least = std::fabs(d - key.parent_dist) - detail::prune_slack(d, key.parent_dist);
    return !(least > detail::power_of_two(key.level) || (has_next && least >= d_next));
  }
  // The distance from x to child i of `node` through the rows measured
  // ahead, where the row kernel serves: `wanted(j)` tells which children
  // plan_below would still measure.
  template <class Wanted>
  double ahead_child_dist(detail::rows_ahead& ahead, const node_type* node, std::size_t i,
                          const RecordType& x_record, Wanted&& wanted) const;
  // Where `node`'s list keeps a grid (detail/child_grid.hpp), plan_below's
  // choice among its children: the nearest that covers x, equal distances in
  // stored order, given the one so far (next, at d_next, in slot next_slot)
  // and measuring only the children the grid cannot rule out. False, with
  // nothing changed, where the grid bounds nothing for x.
  bool grid_scan(const node_type* node, double d, const RecordType& x_record, double widen, node_type*& next,
                 std::size_t& next_slot, double& d_next) const;
  static constexpr bool grids_values = detail::grids_children<RecordType, DistanceType>::value;
  // How far the grid's Euclidean bound is widened for the tree's norm.
  double grid_widening() const {
    return detail::grid_widening(detail::coordinate_norm_of<DistanceType>::of(distance_function).exponent(),
                                 packed_length_);
  }
  [[gnu::noinline]] double packed_child_dist(detail::rows_ahead& ahead, const node_type* node, std::size_t i,
                                             double d, bool has_next, double d_next,
                                             const RecordType& x_record) const;
  // What the summaries (keeps_summaries) leave at the node at hand: the
  // children candidates[0, count), in order, but those of
  // segment_rules_out(least[j], limit) and the child `probe`, measured
  // already.
  struct bounded_rows {
    const double* least;
    const std::size_t* candidates;
    std::size_t count;
    double limit;
    std::size_t probe;
  };
  // As packed_child_dist for the child candidates[at] of `rule`, with the
  // candidates after it that are left; exact only where the child could be
  // taken (within its covering distance and nearer than d_next), some value
  // beyond that elsewhere. Apart from it: the loop for records without
  // summaries stays as it was.
  [[gnu::noinline]] double bounded_child_dist(detail::rows_ahead& ahead, const node_type* node,
                                              std::size_t at, double d, bool has_next, double d_next,
                                              const bounded_rows& rule, const RecordType& x_record) const;
  // For plan_below at `node` (at distance d from x, whose summary is
  // x_summary): `candidates`, in order, the children that neither the parent
  // distance nor the bounds put out of covering distance or surely farther
  // than `limit`, and least[i] for each of them, the bound on its squared
  // distance to x (detail::segment_least_squared); `probe`, the child
  // measured last (n if none), at d_probe; and `limit`, the least distance
  // of a measured child that covers x, else inf.
  // Where node's list has principal coordinates, x_coordinates are x's along
  // its directions (else null): they are tried before the summaries.
  void bound_children(const node_type* node, double d, const RecordType& x_record,
                      const detail::summary_value* x_summary, const detail::coordinate_value* x_coordinates,
                      std::vector<double>& least, std::vector<std::size_t>& candidates, std::size_t& probe,
                      double& d_probe, double& limit) const;
  // Gives `n`'s list principal directions found from its children; a
  // failure to allocate them leaves it as it was.
  static void make_basis(node_type* n) noexcept;
  // Whether the bounds pay: they cost about a quarter of a measurement per
  // child, so where they put fewer than a third of the children they bound
  // out of covering distance (records without neighbouring values that move
  // together, such as noise) insertion measures without them, and tries them
  // again after a while. Only the cost depends on this, never the tree: the same children
  // are taken either way. Changed by plan_below, which runs with the lock
  // held exclusively.
  struct bound_record {
    std::size_t bounded = 0;  // children bounded lately
    std::size_t ruled = 0;    // of them, those ruled out
    std::size_t skipped = 0;  // children measured without bounds since they last paid
    static constexpr std::size_t warm_up = 1024;
    static constexpr std::size_t window = std::size_t(1) << 20;
    static constexpr std::size_t retry = std::size_t(1) << 18;
    bool pays(std::size_t children) {
      if (bounded < warm_up || 3 * ruled >= bounded) return true;
      skipped += children;
      if (skipped >= retry) *this = bound_record();
      return false;
    }
    void note(std::size_t children, std::size_t out) {
      bounded += children;
      ruled += out;
      if (bounded >= window) {
        bounded /= 2;
        ruled /= 2;
      }
    }
  };
  mutable bound_record bounding_;
  // `x_values`: where x's values are read from as it joins its parent's list.
  void commit_below(const placement& plan, node_type* x, const detail::packed_value_t<RecordType>* x_values,
                    std::vector<detail::bound_change<node_type*>>* old_bounds) noexcept;
  // The end of the run of records at distance 0 that starts at `n`: first
  // children followed down, from the hint when it is current.
  node_type* chain_end(node_type* n) const;
  // Places `x` (not in the tree, with whatever subtree hangs below it) from the
  // root and records how to undo it; x's values are read from `x_values`
  // (its old parent's list, which stays as it is meanwhile).
  void place_from_root(node_type* x, const detail::packed_value_t<RecordType>* x_values, placement& plan,
                       std::vector<detail::placement_undo<node_type*>>& undo,
                       std::vector<detail::bound_change<node_type*>>& old_bounds);
  void undo_placements(std::vector<detail::placement_undo<node_type*>>& undo,
                       const std::vector<detail::bound_change<node_type*>>& old_bounds) noexcept;

  // The upward growth of insert: `x` goes on top, `d` is the distance from the
  // root's record to `x`'s, `p` and `movable` as for insert_unguarded.
  // Caller holds the lock exclusively.
  std::size_t insert_above(double d, node_ptr x, const RecordType& p, RecordType* movable);
  void erase_root(node_type* h);
  void erase_inner(node_type* h);
  // Lowers the bounds of `n` and of the nodes above it, as far as their
  // children's reach (parent distance plus bound) allows: erasure empties
  // subtrees, and bounds kept at their old width make the searches enter
  // regions that no longer hold anything. Reads keys only; cannot fail.
  void tighten_bounds(node_type* n) noexcept;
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

  // As Tree::nn, Tree::knn, Tree::rnn and Tree::rnn_ids.
  node_type* nn(const RecordType& p) const { return tree_->nn_unlocked(p); }
  std::vector<node_distance> knn(const RecordType& p, unsigned k) const { return tree_->knn_unlocked(p, k); }
  std::vector<node_distance> rnn(const RecordType& p, double distance) const {
    return tree_->rnn_unlocked(p, distance);
  }
  std::vector<id_distance> rnn_ids(const RecordType& p, double distance) const {
    std::vector<id_distance> ids;
    tree_->rnn_ids_unlocked(p, distance, ids);
    return ids;
  }
  // rnn_ids' answer appended to `ids`: a caller that gathers many answers
  // in one list allocates none for each.
  void rnn_ids(const RecordType& p, double distance, std::vector<id_distance>& ids) const {
    tree_->rnn_ids_unlocked(p, distance, ids);
  }
  // knn(queries[i], k) for every query, handed to write(i, list) (a
  // std::vector<node_distance>&&); `order` is a permutation of the queries'
  // positions, the order in which walks take them. run(n, task) must call
  // task(j) once for every j < n, on as many threads at once as it likes
  // (`threads`, about); write may be called on any of them, once per query.
  template <class Run, class Write>
  void knn_many(const std::vector<RecordType>& queries, const std::size_t* order, unsigned k,
                std::size_t threads, Run&& run, Write&& write) const {
    tree_->knn_many_unlocked(queries, order, k, threads, run, write);
  }

 private:
  friend class Tree;
  explicit reader(const Tree& tree) : tree_(&tree), lock_(tree.tree_mutex) {}
  const Tree* tree_;
  std::shared_lock<std::shared_timed_mutex> lock_;
};

template <class RecordType, class DistanceType>
const RecordType& Node<RecordType, DistanceType>::kept_record() const {
  if constexpr (lazy_record) {
    return record_.keep(std::make_unique<RecordType>(record_copy()));
  } else {
    return *record_.get();
  }
}

template <class RecordType, class DistanceType>
RecordType Node<RecordType, DistanceType>::record_copy() const {
  if (const RecordType* r = record_.get()) return *r;
  if constexpr (lazy_record) {
    const auto* values = tree_ptr->values_of(this);
    return RecordType(values, values + tree_ptr->packed_length_);
  } else {
    return *record_.get();
  }
}

template <class RecordType, class DistanceType>
double Node<RecordType, DistanceType>::maxdist() const {
  return tree_ptr->base * covdist() / (tree_ptr->base - 1);
}

}  // namespace dravik

#include "detail/cover_tree_search.hpp"
#include "detail/cover_tree_batch.hpp"
#include "detail/cover_tree_update.hpp"
#include "detail/cover_tree_examine.hpp"
#include "detail/cover_tree_clustering.hpp"
