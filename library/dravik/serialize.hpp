#pragma once
// Saving and loading matrices and cover trees.
//
// Each object has a state of flat arrays (the Python modules pickle it as
// numpy arrays) and a compact binary stream form: a magic, a version, then the
// state in little-endian order. Records are std::vector<double>; the
// distance function's parameters (P_norm's exponent) travel with the state.
//
// Loading checks the whole state before it builds anything and throws
// std::invalid_argument with a message naming the first fault; nothing is
// half-built. A loaded object behaves like the one saved: for a tree the same
// structure node by node (child order included), the same record IDs, next
// ID and truncate value; for a matrix the same records, and distances measured
// again, which for the distance functions of distance.hpp are bit-identical
// since each of them is symmetric to the last bit.
//
// A tree's parent distances are measured again on loading and must match the
// stored ones, and its bounds are checked against the records below them: the
// searches prune with the bounds, so a state whose numbers do not fit its
// records is refused rather than trusted.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cover_tree.hpp"
#include "detail/serialize_io.hpp"
#include "distance.hpp"
#include "matrix.hpp"

namespace dravik {

// Version of the state layout; loading accepts this version only.
inline constexpr std::uint32_t state_version = 1;
// Levels beyond this are refused: insertion steps a level up or down from a
// stored one, which must not overflow an int. Real trees stay far inside.
inline constexpr std::int64_t state_level_limit = std::int64_t(1) << 30;
inline constexpr std::int64_t state_root_level_limit = 1100;
// Record IDs and the next ID stay below this, so the ID counter never wraps.
inline constexpr std::uint64_t state_id_limit = std::uint64_t(1) << 62;

// Name and parameters of a distance function, so that a state records which
// function it was made with and a P_norm keeps its exponent.
template <class Distance>
struct distance_state;

namespace detail {
inline void require_parameters(const std::vector<double>& p, std::size_t n, const char* name) {
  if (p.size() != n) {
    throw std::invalid_argument(std::string(name) + " takes " + std::to_string(n) +
                                " parameter(s), the state has " + std::to_string(p.size()));
  }
}
}  // namespace detail

template <>
struct distance_state<Euclidean<double>> {
  static constexpr const char* name = "Euclidean";
  static std::vector<double> parameters(const Euclidean<double>&) { return {}; }
  static Euclidean<double> make(const std::vector<double>& p) {
    detail::require_parameters(p, 0, name);
    return {};
  }
};

template <>
struct distance_state<Manhatten<double>> {
  static constexpr const char* name = "Manhatten";
  static std::vector<double> parameters(const Manhatten<double>&) { return {}; }
  static Manhatten<double> make(const std::vector<double>& p) {
    detail::require_parameters(p, 0, name);
    return {};
  }
};

template <>
struct distance_state<P_norm<double>> {
  static constexpr const char* name = "P_norm";
  static std::vector<double> parameters(const P_norm<double>& d) { return {d.exponent}; }
  static P_norm<double> make(const std::vector<double>& p) {
    detail::require_parameters(p, 1, name);
    return P_norm<double>(p[0]);
  }
};

// Records as one array of values; record i is values[offsets[i], offsets[i+1]).
struct record_table {
  std::vector<double> values;
  std::vector<std::uint64_t> offsets{0};

  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  template <class Record>
  void append(const Record& r) {
    values.insert(values.end(), std::begin(r), std::end(r));
    offsets.push_back(values.size());
  }
  // Throws unless the offsets describe exactly `n` records over the values.
  void check(std::size_t n, const char* what) const;
  std::vector<double> record(std::size_t i) const {
    return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                               values.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
  }
};

// A read-only array in storage owned elsewhere (a vector's, a numpy array's),
// which must outlive the view and stay unchanged while it is read.
template <class T>
struct array_view {
  const T* data = nullptr;
  std::size_t size = 0;

  array_view() = default;
  array_view(const T* values, std::size_t count) : data(values), size(count) {}
  // Implicit, so that a tree_state reads as a view of itself.
  array_view(const std::vector<T>& values) : data(values.data()), size(values.size()) {}
  const T& operator[](std::size_t i) const { return data[i]; }
};

// Records read in place: values and offsets as in record_table, or, when
// `uniform`, `rows` records of `width` values each (the rows of a 2-d array),
// which needs no offsets at all.
struct record_table_view {
  array_view<double> values;
  array_view<std::uint64_t> offsets;
  bool uniform = false;
  std::size_t rows = 0;
  std::size_t width = 0;

  record_table_view() = default;
  explicit record_table_view(const record_table& t) : values(t.values), offsets(t.offsets) {}
  static record_table_view of_rows(const double* values, std::size_t rows, std::size_t width) {
    record_table_view v;
    v.values = {values, rows * width};
    v.uniform = true;
    v.rows = rows;
    v.width = width;
    return v;
  }

  // Throws unless the view describes exactly `n` records over its values.
  void check(std::size_t n, const char* what) const {
    if (!uniform) {
      if (offsets.size != n + 1) {
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(offsets.size) +
                                    " record offsets for " + std::to_string(n) +
                                    " records (need one more than records)");
      }
      if (offsets[0] != 0)
        throw std::invalid_argument(std::string(what) + ": the first record offset is not 0");
      for (std::size_t i = 0; i < n; ++i) {
        if (offsets[i + 1] < offsets[i]) {
          throw std::invalid_argument(std::string(what) + ": record offsets decrease at record " +
                                      std::to_string(i));
        }
      }
      if (offsets[n] != values.size) {
        throw std::invalid_argument(std::string(what) + ": the last record offset " +
                                    std::to_string(offsets[n]) + " is not the number of values " +
                                    std::to_string(values.size));
      }
      return;
    }
    if (rows != n) {
      throw std::invalid_argument(std::string(what) + ": " + std::to_string(rows) + " record rows for " +
                                  std::to_string(n) + " records");
    }
    if (width == 0 ? values.size != 0 : (values.size / width != rows || values.size % width != 0)) {
      throw std::invalid_argument(std::string(what) + ": " + std::to_string(values.size) +
                                  " values are not " + std::to_string(rows) + " rows of " +
                                  std::to_string(width));
    }
  }
  // Record i's values; valid once check() has passed.
  const double* begin(std::size_t i) const { return values.data + (uniform ? i * width : offsets[i]); }
  const double* end(std::size_t i) const {
    return values.data + (uniform ? (i + 1) * width : offsets[i + 1]);
  }
};

inline void record_table::check(std::size_t n, const char* what) const {
  record_table_view(*this).check(n, what);
}

struct matrix_state {
  std::vector<double> distance_parameters;
  record_table records;
};

// Nodes in pre-order from the root, children in their stored order: a node's
// parent always comes before it (parents[0] is -1), which makes a forest with
// one root and no cycles checkable in one pass. records[i] is node i's record.
struct tree_state {
  std::vector<double> distance_parameters;
  std::int32_t truncate = -1;
  std::uint64_t next_id = 0;
  std::vector<std::uint64_t> ids;
  std::vector<std::int64_t> parents;
  std::vector<std::int32_t> levels;
  std::vector<double> parent_dists;
  std::vector<double> bounds;
  record_table records;
};

// The same state read in place, so that loading copies nothing but into the
// nodes it builds. IDs and parent indices keep the layout of tree_state.
struct tree_state_view {
  std::vector<double> distance_parameters;
  std::int32_t truncate = -1;
  std::uint64_t next_id = 0;
  array_view<std::uint64_t> ids;
  array_view<std::int64_t> parents;
  array_view<std::int32_t> levels;
  array_view<double> parent_dists;
  array_view<double> bounds;
  record_table_view records;

  tree_state_view() = default;
  explicit tree_state_view(const tree_state& s)
      : distance_parameters(s.distance_parameters),
        truncate(s.truncate),
        next_id(s.next_id),
        ids(s.ids),
        parents(s.parents),
        levels(s.levels),
        parent_dists(s.parent_dists),
        bounds(s.bounds),
        records(s.records) {}
};

namespace detail {

// Records travel as doubles: a record type of other arithmetic values (the
// code points of a std::u32string, bytes) is saved exactly, and a caller that
// loads one checks first that every value fits its type.
template <class RecordType>
void require_double_records() {
  static_assert(record_values<RecordType>::packable,
                "saving and loading take contiguous records of arithmetic values");
}

// Same bits, or both NaN: a measured distance is reproducible to the bit.
inline bool same_distance(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof a);
  std::memcpy(&y, &b, sizeof b);
  return x == y;
}

// One record inside a flat array, in the shape the distance functions take:
// they read it exactly as they read a std::vector, so distances come out to
// the same bit.
struct record_span {
  const double* first;
  const double* last;
  const double* begin() const { return first; }
  const double* end() const { return last; }
  const double* data() const { return first; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
};

// Position of the first value that is NaN or infinite, or n if there is none.
// A block is tested by summing value * 0, which is 0 for finite values and
// NaN otherwise, in four independent sums that the compiler can vectorise;
// only a block with a fault is looked at value by value.
inline std::size_t first_non_finite(const double* values, std::size_t n) {
  constexpr std::size_t block = 512;
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t end = std::min(n, start + block);
    double sums[4] = {0, 0, 0, 0};
    std::size_t k = start;
    for (; k + 4 <= end; k += 4) {
      for (std::size_t j = 0; j < 4; ++j) sums[j] += values[k + j] * 0.0;
    }
    for (; k < end; ++k) sums[0] += values[k] * 0.0;
    if ((sums[0] + sums[1]) + (sums[2] + sums[3]) == 0) continue;
    for (k = start; k < end; ++k) {
      if (!std::isfinite(values[k])) return k;
    }
  }
  return n;
}

// The children of each node of a state, in their stored order, as ranges of
// one array: node i's are at [first[i], first[i + 1]).
class child_table {
 public:
  explicit child_table(array_view<std::int64_t> parents) {
    const std::size_t n = parents.size;
    first_.assign(n + 1, 0);
    children_.resize(n > 0 ? n - 1 : 0);
    // Counts, summed up to each node's end; filling backwards then moves each
    // entry to its node's start.
    for (std::size_t c = 1; c < n; ++c) ++first_[static_cast<std::size_t>(parents[c])];
    for (std::size_t i = 1; i < n; ++i) first_[i] += first_[i - 1];
    if (n > 0) first_[n] = first_[n - 1];
    for (std::size_t c = n; c-- > 1;) children_[--first_[static_cast<std::size_t>(parents[c])]] = c;
  }
  std::size_t count(std::size_t i) const { return first_[i + 1] - first_[i]; }
  // Pushes the children of node i, last first (so that they pop in order).
  void push_reversed(std::vector<std::size_t>& stack, std::size_t i) const {
    for (std::size_t k = first_[i + 1]; k-- > first_[i];) stack.push_back(children_[k]);
  }

 private:
  std::vector<std::size_t> first_;
  std::vector<std::size_t> children_;
};

template <class RecordType, class DistanceType>
struct tree_access {
  using tree_type = Tree<RecordType, DistanceType>;
  using node_type = typename tree_type::node_type;

  static tree_state save(const tree_type& t) {
    std::shared_lock<std::shared_timed_mutex> lock(t.tree_mutex);
    tree_state s;
    s.distance_parameters = distance_state<DistanceType>::parameters(t.distance_function);
    s.truncate = t.truncate_level;
    s.next_id = t.next_ID.load();
    const std::size_t n = t.index_map.size();
    s.ids.reserve(n);
    s.parents.reserve(n);
    s.levels.reserve(n);
    s.parent_dists.reserve(n);
    s.bounds.reserve(n);
    s.records.offsets.reserve(n + 1);
    if (t.root_ == nullptr) return s;
    // (node, index of its parent in the output); children pushed last to
    // first so that they come out in their stored order.
    // With each node, where its values lie: a node may keep no record.
    struct entry {
      const node_type* node;
      std::int64_t parent;
      const RecordType* record;
      const detail::packed_value_t<RecordType>* values;
    };
    std::vector<entry> stack{{t.root_, -1, &t.root_->record(), nullptr}};
    while (!stack.empty()) {
      const auto [node, parent, record, values] = stack.back();
      stack.pop_back();
      const auto index = static_cast<std::int64_t>(s.ids.size());
      s.ids.push_back(node->ID);
      s.parents.push_back(parent);
      s.levels.push_back(node->level);
      s.parent_dists.push_back(node->parent_dist);
      s.bounds.push_back(node->bound_);
      if (record != nullptr) {
        s.records.append(*record);
      } else {
        s.records.append(typename tree_type::value_view{values, t.packed_length_});
      }
      for (std::size_t i = node->children.size(); i-- > 0;) {
        const node_type* c = node->children[i];
        const RecordType* kept = c->record_.get();
        stack.push_back({c, index, kept, kept != nullptr ? nullptr : t.child_values(node, i)});
      }
    }
    if constexpr (tree_type::checks_lengths) {
      // Bounds made while records of several lengths were stored are no radii.
      // Written as what the parent distances add up to, which is one once the
      // records are of one length again, they load whatever was erased since.
      if (t.mixed_lengths_) {
        std::fill(s.bounds.begin(), s.bounds.end(), 0.0);
        for (std::size_t c = s.ids.size(); c-- > 1;) {
          double& b = s.bounds[static_cast<std::size_t>(s.parents[c])];
          b = std::max(b, add_up(s.parent_dists[c], s.bounds[c]));
        }
      }
    }
    return s;
  }

  // Checks everything, then builds into `t`, which must be empty and fresh.
  // Every check reads the state in place; the nodes are the only copy made.
  static void load(tree_type& t, const tree_state_view& s) {
    const DistanceType distance = distance_state<DistanceType>::make(s.distance_parameters);
    const std::size_t n = s.ids.size;
    const auto sizes_fit = [n](std::size_t m, const char* what) {
      if (m != n) {
        throw std::invalid_argument("tree state: " + std::to_string(m) + " " + what + " for " +
                                    std::to_string(n) + " nodes");
      }
    };
    sizes_fit(s.parents.size, "parent indices");
    sizes_fit(s.levels.size, "levels");
    sizes_fit(s.parent_dists.size, "parent distances");
    sizes_fit(s.bounds.size, "bounds");
    s.records.check(n, "tree state");
    const std::size_t bad = first_non_finite(s.records.values.data, s.records.values.size);
    if (bad < s.records.values.size) {
      throw std::invalid_argument("tree state: record value " + std::to_string(bad) +
                                  " is not finite; a tree holds finite records only");
    }
    if (s.next_id > state_id_limit) {
      throw std::invalid_argument("tree state: next ID " + std::to_string(s.next_id) +
                                  " is beyond the limit " + std::to_string(state_id_limit));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t p = s.parents[i];
      if (i == 0 ? p != -1 : (p < 0 || static_cast<std::uint64_t>(p) >= i)) {
        throw std::invalid_argument(
            "tree state: node " + std::to_string(i) + " has parent index " + std::to_string(p) +
            (i == 0 ? "; the first node is the root and must have -1"
                    : "; it must be a node before it (0 to " + std::to_string(i - 1) + ")"));
      }
      // Growth above the root steps its level up until the covering distance
      // exceeds a distance, so a real root never passes 2^1100.
      const std::int64_t limit = i == 0 ? state_root_level_limit : state_level_limit;
      if (s.levels[i] > limit || s.levels[i] < -limit) {
        throw std::invalid_argument("tree state: node " + std::to_string(i) + " has level " +
                                    std::to_string(s.levels[i]) + ", beyond +-" + std::to_string(limit));
      }
      if (s.ids[i] >= s.next_id) {
        throw std::invalid_argument("tree state: node " + std::to_string(i) + " has ID " +
                                    std::to_string(s.ids[i]) + ", not below the next ID " +
                                    std::to_string(s.next_id));
      }
      if (!(s.bounds[i] >= 0)) {
        throw std::invalid_argument("tree state: node " + std::to_string(i) + " has bound " +
                                    std::to_string(s.bounds[i]) + "; a bound is not negative and not NaN");
      }
    }
    const std::vector<std::size_t> by_id = check_unique(s.ids, s.next_id);
    if (n > 0 && !same_distance(s.parent_dists[0], 0.0)) {
      throw std::invalid_argument("tree state: the root's parent distance is not 0");
    }
    // Nodes whose parent distance matched only when measured from the child;
    // none for the distances of distance.hpp, which are symmetric to the bit.
    std::vector<bool> backward;
    for (std::size_t i = 1; i < n; ++i) {
      const auto p = static_cast<std::size_t>(s.parents[i]);
      // Insertion and erasure measure in either order; both are accepted.
      const record_span parent = record_of(s, p), child = record_of(s, i);
      if (same_distance(s.parent_dists[i], distance(parent, child))) continue;
      if (!same_distance(s.parent_dists[i], distance(child, parent))) {
        throw std::invalid_argument("tree state: the parent distance of node " + std::to_string(i) +
                                    " does not match its records");
      }
      if (backward.empty()) backward.assign(n, false);
      backward[i] = true;
    }
    const std::size_t length = n > 0 ? static_cast<std::size_t>(s.records.end(0) - s.records.begin(0)) : 0;
    bool one_length = true;
    for (std::size_t i = 1; one_length && i < n; ++i) {
      one_length = static_cast<std::size_t>(s.records.end(i) - s.records.begin(i)) == length;
    }
    // Where lengths differ, a distance over the common leading positions is no
    // metric and the tree will not prune by its bounds: there is nothing
    // they must cover.
    const bool mixed = tree_type::checks_lengths && !one_length;
    const child_table children(s.parents);
    std::vector<double> bounds;  // the bounds to build with; empty: the state's own
    if (!mixed) bounds = check_bounds(s, children, backward, distance);

    // Building. Each node is linked to its parent (which comes before it) as
    // soon as it is made; on failure the root takes every linked node with it.
    std::vector<node_type*> nodes(n);
    // Records of one length are packed beside their parents' child lists, as
    // the tree does when it builds them itself.
    const bool pack = tree_type::packs_values && n > 0 && one_length;
    std::unique_lock<std::shared_timed_mutex> lock(t.tree_mutex);
    if (t.root_ != nullptr || !t.index_map.empty())
      throw std::logic_error("tree state: loading into a used tree");
    node_type* root = nullptr;
    try {
      t.pool_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        RecordType record(s.records.begin(i), s.records.end(i));
        auto x = t.make_node(std::move(record));  // a node that keeps records lazily leaves it here
        // Where nodes keep records lazily, the root and unpacked nodes keep theirs.
        if (i == 0 || !pack) t.keep_record(x.get(), record, &record);
        const auto* values =
            x->record_.get() != nullptr ? tree_type::values_of(x.get()) : tree_type::values_in(record);
        x->level = s.levels[i];
        x->parent_dist = s.parent_dists[i];
        x->bound_ = bounds.empty() ? s.bounds[i] : bounds[i];
        x->ID = static_cast<std::size_t>(s.ids[i]);
        const std::size_t k = children.count(i);
        if (k > 0)
          x->children.reserve(k, pack ? length : 0, pack && tree_type::summarises(length), t.blocks_);
        // Nothing below can fail: every child list has its room.
        if (i > 0) {
          node_type* parent = nodes[static_cast<std::size_t>(s.parents[i])];
          x->parent = parent;
          tree_type::push_child(parent, x.get(), x->parent_dist, values);
        }
        nodes[i] = x.release();
        if (i == 0) root = nodes[0];
      }
      // The index in a loop of its own, and in ID order where it is known: for
      // dense IDs it is an array, then written front to back, and otherwise
      // it keeps runs of consecutive IDs together.
      t.index_map.reserve(n, static_cast<std::size_t>(s.next_id));
      if (by_id.empty()) {
        for (std::size_t i = 0; i < n; ++i) t.index_map.insert(nodes[i]->ID, nodes[i]);
      } else {
        for (std::size_t id = 0; id < by_id.size(); ++id) {
          if (by_id[id] < n) t.index_map.insert(id, nodes[by_id[id]]);
        }
      }
    } catch (...) {
      t.index_map.clear();
      t.free_subtree(root);
      throw;
    }
    t.distance_function = distance;
    t.truncate_level = s.truncate;
    t.next_ID.store(static_cast<std::size_t>(s.next_id));
    t.packed_ = pack;
    t.packed_length_ = pack ? length : 0;
    t.mixed_lengths_ = mixed;
    t.record_length_ = length;
    t.root_ = root;
  }

  static record_span record_of(const tree_state_view& s, std::size_t i) {
    return {s.records.begin(i), s.records.end(i)};
  }

  // Throws for an ID that appears twice. When the IDs are dense (the usual
  // case: few erasures) returns, for each ID below next_id, the index of its
  // node, or n for none; otherwise sorts them and returns nothing.
  static std::vector<std::size_t> check_unique(array_view<std::uint64_t> ids, std::uint64_t next_id) {
    const auto twice = [](std::uint64_t id) {
      return std::invalid_argument("tree state: ID " + std::to_string(id) + " appears twice");
    };
    const std::size_t n = ids.size;
    if (next_id / 4 <= n) {
      std::vector<std::size_t> by_id(static_cast<std::size_t>(next_id), n);
      for (std::size_t i = 0; i < n; ++i) {  // every ID is below next_id, checked before
        const auto id = static_cast<std::size_t>(ids[i]);
        if (by_id[id] != n) throw twice(id);
        by_id[id] = i;
      }
      return by_id;
    }
    std::vector<std::uint64_t> sorted(ids.data, ids.data + n);
    std::sort(sorted.begin(), sorted.end());
    const auto at = std::adjacent_find(sorted.begin(), sorted.end());
    if (at != sorted.end()) throw twice(*at);
    return {};
  }

  // A bound that is too small would make the searches skip records, so no
  // stored bound is trusted. One that covers every child's reach (its parent
  // distance plus its own bound, rounded up as the tree does) is sound by the
  // triangle inequality; a tighter one, which insertion makes from direct
  // distances, is checked against the records below, walking down only where
  // the children's own bounds cannot settle it. Children come after their
  // parents, so going backwards checks every child before its parent.
  // The distance from a node to a child of its own is its parent distance,
  // checked above to be what measuring parent to child gives (`backward`
  // marks the children for which it is not), so it is not measured again.
  // Nor is a node whose distance the triangle inequality already bounds (the
  // distance to its parent plus its parent distance) so that its own bound
  // stays within: its subtree is settled unmeasured.
  // Which nodes are measured does not depend on the order of the walk, so the
  // node named by a refusal is the first (from the back) whose bound fails.
  //
  // The walks below a node are paid from one budget, a fixed number of steps
  // per node: a state can make every walk as long as the subtree (a chain of
  // nodes whose exact bounds each fall an ulp short of the rounded-up reach),
  // which would take time quadratic in the nodes. Once the budget is spent, a
  // bound that its children's reach does not settle is raised to that reach,
  // which is sound without a walk. Returns the bounds to build with, or
  // nothing when they are the state's own.
  template <class Distance>
  static std::vector<double> check_bounds(const tree_state_view& s, const child_table& children,
                                          const std::vector<bool>& backward, const Distance& distance) {
    const std::size_t n = s.ids.size;
    const auto parent_of = [&s](std::size_t c) { return static_cast<std::size_t>(s.parents[c]); };
    std::vector<std::size_t> size(n, 1);  // nodes in the subtree
    for (std::size_t c = n; c-- > 1;) size[parent_of(c)] += size[c];
    // The walks below go through the nodes in pre-order, the order a saved
    // state has: the subtree of the node at position k then fills positions
    // k to k + size - 1, and a settled subtree is skipped by jumping past it,
    // reading the arrays front to back. A state in another order (parents
    // still first) is put in pre-order here.
    bool pre_order = true;
    for (std::size_t c = 1; c < n && pre_order; ++c) {
      // Every subtree's range within its parent's makes the ranges nest, and
      // then each holds exactly its subtree.
      pre_order = c + size[c] <= parent_of(c) + size[parent_of(c)];
    }
    std::vector<std::size_t> order;  // node at each position; empty: the state's own order
    if (!pre_order) {
      order.reserve(n);
      std::vector<std::size_t> stack{0};
      while (!stack.empty()) {
        const std::size_t u = stack.back();
        stack.pop_back();
        order.push_back(u);
        children.push_reversed(stack, u);
      }
    }
    std::vector<std::size_t> position;  // inverse of order
    if (!order.empty()) {
      position.resize(n);
      for (std::size_t k = 0; k < n; ++k) position[order[k]] = k;
    }
    const auto node_at = [&order](std::size_t k) { return order.empty() ? k : order[k]; };
    const auto position_of = [&position](std::size_t u) { return position.empty() ? u : position[u]; };

    std::vector<double> bound(s.bounds.data, s.bounds.data + n);
    bool raised = false;
    std::vector<double> reach(n, 0.0);  // max over children of add_up(parent_dist, bound)
    std::size_t budget = walk_steps_per_node * n + walk_steps_spare;
    std::vector<double> from(n);  // distance from node i to the nodes walked into below it
    for (std::size_t i = n; i-- > 0;) {
      const double b = bound[i];
      if (reach[i] > b && !walk_settles(s, i, b, bound, size, from, backward, budget, parent_of, node_at,
                                        position_of, distance)) {
        bound[i] = reach[i];
        raised = true;
      }
      if (i > 0) {
        double& r = reach[parent_of(i)];
        r = std::max(r, add_up(s.parent_dists[i], bound[i]));
      }
    }
    if (!raised) bound.clear();
    return bound;
  }

  // Walk steps that checking the bounds may take, per node of the state and
  // once: far more than the states a tree saves need.
  static constexpr std::size_t walk_steps_per_node = 32;
  static constexpr std::size_t walk_steps_spare = 4096;

  // Whether `b`, node i's bound, covers every record below i: true when the
  // walk shows it, false when `budget` ran out first. Throws when a record
  // lies beyond it.
  template <class Distance, class ParentOf, class NodeAt, class PositionOf>
  static bool walk_settles(const tree_state_view& s, std::size_t i, double b,
                           const std::vector<double>& bound, const std::vector<std::size_t>& size,
                           std::vector<double>& from, const std::vector<bool>& backward, std::size_t& budget,
                           ParentOf&& parent_of, NodeAt&& node_at, PositionOf&& position_of,
                           const Distance& distance) {
    const record_span here = record_of(s, i);
    from[i] = 0;
    const std::size_t first = position_of(i), last = first + size[i];
    for (std::size_t k = first + 1; k < last;) {
      if (budget == 0) return false;
      --budget;
      const std::size_t u = node_at(k);
      const std::size_t p = parent_of(u);
      const bool own_child = p == i && (backward.empty() || !backward[u]);
      if (!own_child && add_up(add_up(from[p], s.parent_dists[u]), bound[u]) <= b) {
        k += size[u];
        continue;
      }
      const double d = own_child ? s.parent_dists[u] : distance(here, record_of(s, u));
      // An infinite distance is beyond every finite bound.
      if (d == std::numeric_limits<double>::infinity() ? b < d : least_difference(d, b) > 0) {
        throw std::invalid_argument("tree state: the bound of node " + std::to_string(i) +
                                    " is below the distance to node " + std::to_string(u) + " beneath it");
      }
      if (add_up(d, bound[u]) <= b) {
        k += size[u];
        continue;
      }
      from[u] = d;
      ++k;
    }
    return true;
  }
};

}  // namespace detail

template <class RecordType, class DistanceType>
matrix_state save_state(const Matrix<RecordType, DistanceType>& m) {
  detail::require_double_records<RecordType>();
  matrix_state s;
  s.distance_parameters = distance_state<DistanceType>::parameters(m.get_distance_function());
  s.records.offsets.reserve(m.size() + 1);
  for (std::size_t i = 0; i < m.size(); ++i) s.records.append(m[i]);
  return s;
}

// Builds the matrix by inserting the records, which measures every pair again.
template <class RecordType, class DistanceType>
Matrix<RecordType, DistanceType> load_matrix_state(const matrix_state& s) {
  detail::require_double_records<RecordType>();
  const DistanceType distance = distance_state<DistanceType>::make(s.distance_parameters);
  s.records.check(s.records.size(), "matrix state");
  std::vector<RecordType> records(s.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = s.records.record(i);
  return Matrix<RecordType, DistanceType>(records, distance);
}

template <class RecordType, class DistanceType>
tree_state save_state(const Tree<RecordType, DistanceType>& t) {
  detail::require_double_records<RecordType>();
  return detail::tree_access<RecordType, DistanceType>::save(t);
}

template <class RecordType, class DistanceType>
std::unique_ptr<Tree<RecordType, DistanceType>> load_tree_state(const tree_state_view& s) {
  detail::require_double_records<RecordType>();
  auto t = std::make_unique<Tree<RecordType, DistanceType>>(s.truncate);
  detail::tree_access<RecordType, DistanceType>::load(*t, s);
  return t;
}

template <class RecordType, class DistanceType>
std::unique_ptr<Tree<RecordType, DistanceType>> load_tree_state(const tree_state& s) {
  return load_tree_state<RecordType, DistanceType>(tree_state_view(s));
}

// The same into a tree that was just constructed empty (a derived class, say);
// on failure it stays empty.
template <class RecordType, class DistanceType>
void load_tree_state_into(Tree<RecordType, DistanceType>& t, const tree_state_view& s) {
  detail::require_double_records<RecordType>();
  detail::tree_access<RecordType, DistanceType>::load(t, s);
}

template <class RecordType, class DistanceType>
void load_tree_state_into(Tree<RecordType, DistanceType>& t, const tree_state& s) {
  load_tree_state_into(t, tree_state_view(s));
}

// --- streams -------------------------------------------------------------------------

namespace detail {

inline constexpr char matrix_magic[8] = {'D', 'R', 'V', 'K', 'M', 'T', 'R', 'X'};
inline constexpr char tree_magic[8] = {'D', 'R', 'V', 'K', 'T', 'R', 'E', 'E'};
// A distance name or parameter list longer than these is damage, not data.
inline constexpr std::uint64_t name_limit = 64;
inline constexpr std::uint64_t parameter_limit = 16;

template <class DistanceType>
void write_header(wire_writer& w, const char (&magic)[8], const std::vector<double>& parameters) {
  w.bytes(magic, sizeof magic);
  w.value<std::uint32_t>(state_version);
  const std::string name = distance_state<DistanceType>::name;
  w.value<std::uint64_t>(name.size());
  w.bytes(name.data(), name.size());
  w.array(parameters);
}

template <class DistanceType>
std::vector<double> read_header(wire_reader& r, const char (&magic)[8], const char* kind) {
  char got[8];
  r.bytes(got, sizeof got, "the magic");
  if (std::memcmp(got, magic, sizeof got) != 0) {
    throw std::invalid_argument(std::string("stream: not a saved ") + kind + " (wrong magic)");
  }
  const auto version = r.value<std::uint32_t>("the version");
  if (version != state_version) {
    throw std::invalid_argument("stream: version " + std::to_string(version) + ", this build reads version " +
                                std::to_string(state_version));
  }
  const auto length = r.value<std::uint64_t>("the distance name");
  if (length > name_limit) throw std::invalid_argument("stream: distance name too long");
  std::string name(static_cast<std::size_t>(length), '\0');
  r.bytes(name.data(), name.size(), "the distance name");
  if (name != distance_state<DistanceType>::name) {
    throw std::invalid_argument(std::string("stream: saved with distance ") + name + ", loading with " +
                                distance_state<DistanceType>::name);
  }
  return r.array<double>("the distance parameters", parameter_limit);
}

inline void write_records(wire_writer& w, const record_table& records) {
  w.array(records.values);
  w.array(records.offsets);
}

inline record_table read_records(wire_reader& r) {
  record_table records;
  records.values = r.array<double>("the record values");
  records.offsets = r.array<std::uint64_t>("the record offsets");
  if (records.offsets.empty()) throw std::invalid_argument("stream: no record offsets");
  return records;
}

}  // namespace detail

template <class RecordType, class DistanceType>
void save(std::ostream& out, const Matrix<RecordType, DistanceType>& m) {
  const matrix_state s = save_state(m);
  detail::wire_writer w(out);
  detail::write_header<DistanceType>(w, detail::matrix_magic, s.distance_parameters);
  detail::write_records(w, s.records);
  w.finish();
}

template <class RecordType, class DistanceType>
void save(std::ostream& out, const Tree<RecordType, DistanceType>& t) {
  const tree_state s = save_state(t);
  detail::wire_writer w(out);
  detail::write_header<DistanceType>(w, detail::tree_magic, s.distance_parameters);
  w.value<std::int32_t>(s.truncate);
  w.value<std::uint64_t>(s.next_id);
  w.array(s.ids);
  w.array(s.parents);
  w.array(s.levels);
  w.array(s.parent_dists);
  w.array(s.bounds);
  detail::write_records(w, s.records);
  w.finish();
}

// Reads what save wrote; throws std::invalid_argument for anything else.
template <class RecordType, class DistanceType>
Matrix<RecordType, DistanceType> load_matrix(std::istream& in) {
  detail::wire_reader r(in);
  matrix_state s;
  s.distance_parameters = detail::read_header<DistanceType>(r, detail::matrix_magic, "matrix");
  s.records = detail::read_records(r);
  return load_matrix_state<RecordType, DistanceType>(s);
}

template <class RecordType, class DistanceType>
std::unique_ptr<Tree<RecordType, DistanceType>> load_tree(std::istream& in) {
  detail::wire_reader r(in);
  tree_state s;
  s.distance_parameters = detail::read_header<DistanceType>(r, detail::tree_magic, "tree");
  s.truncate = r.value<std::int32_t>("the truncate level");
  s.next_id = r.value<std::uint64_t>("the next ID");
  s.ids = r.array<std::uint64_t>("the IDs");
  s.parents = r.array<std::int64_t>("the parent indices");
  s.levels = r.array<std::int32_t>("the levels");
  s.parent_dists = r.array<double>("the parent distances");
  s.bounds = r.array<double>("the bounds");
  s.records = detail::read_records(r);
  return load_tree_state<RecordType, DistanceType>(s);
}

}  // namespace dravik
