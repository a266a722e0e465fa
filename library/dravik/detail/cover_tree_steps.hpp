#pragma once
// Pieces shared by the cover tree's walks and updates: the order in which a
// node's children are tried; fast arithmetic for covering distances and
// rounded-up bounds; the pruning rules of the searches (slack for rounding,
// limit tests); the tests for values that are not finite; the child keys a
// parent keeps and the flat copy a search may walk instead of the nodes; the
// traits that say what a record type or distance function allows (packed
// values, equal values at distance 0, distances over common prefixes); and the
// scratch records that let insertion and erasure undo their steps when a
// distance evaluation or an allocation throws halfway.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "bulk_allocator.hpp"
#include "kd_index.hpp"
#include "prefetch.hpp"

namespace dravik {
namespace detail {

// A list of the k nearest (node, distance) found so far, nearest first: the
// distance an entry must be below to join it, the k-th's (the largest double
// while it holds fewer).
template <class List>
double kth_distance(const List& list, std::size_t k) {
  return list.size() < k ? std::numeric_limits<double>::max() : list.back().second;
}

// Puts an entry at distance d into such a list if it is near enough: after
// every entry at an equal distance (equal distances stay in the order they
// were found), the k-th leaving a full list. make() gives its node, asked for
// only when it joins.
template <class List, class Make>
void keep_nearer(List& list, std::size_t k, double d, Make&& make) {
  if (!(d < kth_distance(list, k))) return;
  const auto pos =
      std::upper_bound(list.begin(), list.end(), d, [](double v, const auto& e) { return v < e.second; });
  const auto index = pos - list.begin();
  if (list.size() == k) list.pop_back();
  list.insert(list.begin() + index, typename List::value_type(make(), d));
}

// Sorts `items` by `before`, a strict total order (so that every way of
// sorting gives one result). Most lists sorted here hold a handful of
// entries, where a plain insertion sort beats the general sort's set-up.
template <class T, class Before>
void sort_few(std::vector<T>& items, const Before& before) {
  if (items.size() > 16) {
    std::sort(items.begin(), items.end(), before);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    const T v = items[i];
    std::size_t j = i;
    for (; j > 0 && before(v, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = v;
  }
}

// Fills `order` with 0, ..., dists.size() - 1 in ascending order of dists[i].
// Equal distances keep ascending index order (the children's stored order), so
// every platform walks a tree alike; NaN distances come last. That is a strict
// total order, so std::sort is safe on any input and allocates nothing.
inline void sort_by_distance(const std::vector<double>& dists, std::vector<std::size_t>& order);

inline void order_by_distance(const std::vector<double>& dists, std::vector<std::size_t>& order) {
  order.resize(dists.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  sort_by_distance(dists, order);
}

// Sorts the positions in `order` (ascending on entry) as order_by_distance
// would order them: by dists[i], equal distances by position, NaN last.
inline void sort_by_distance(const std::vector<double>& dists, std::vector<std::size_t>& order) {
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
  sort_few(order, before);
}

// 2^level, exactly what std::pow(2.0, double(level)) gives, without the cost
// of a general pow (or of ldexp's call) on every child a search looks at: in
// the normal range the exponent bits are written directly.
inline double power_of_two(int level) {
  if (level < -1022 || level > 1023) return std::ldexp(1.0, level);
  const std::uint64_t bits = static_cast<std::uint64_t>(level + 1023) << 52;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// The next value up from a finite v >= 0 of a floating type: one more in its
// bits, which costs no library call (bounds are rounded up per node checked).
template <class T>
T next_up_from_finite(T v) noexcept {
  using bits_type = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(T) == sizeof(bits_type), "a float or a double");
  bits_type bits;
  std::memcpy(&bits, &v, sizeof bits);
  ++bits;
  T up;
  std::memcpy(&up, &bits, sizeof up);
  return up;
}

// a + b rounded up, so that a bound made of a distance and a bound stays at
// least the true radius that it stands for. NaN becomes infinity: a NaN bound
// would fail every test and hide its subtree.
inline double add_up(double a, double b) {
  const double inf = std::numeric_limits<double>::infinity();
  if (b == 0) return std::isnan(a) ? inf : a;
  const double sum = a + b;
  // The usual case (sums of distances and bounds); loading checks a bound
  // per node with it, where a library call each time shows.
  if (sum > 0 && sum < inf) return next_up_from_finite(sum);
  const double up = std::nextafter(sum, inf);
  return std::isnan(up) ? inf : up;
}

// Slack on the pruning tests of the searches: measured distances carry
// rounding errors, and a subtree must not be dropped for an error in the last
// bits when a record in it ties with the current answer. Below the normal
// range a distance is rounded to a multiple of the least subnormal, an error
// far above the relative part there, so a few of those are always allowed.
inline double prune_slack(double a, double b) {
  constexpr double subnormal_rounding = 4 * std::numeric_limits<double>::denorm_min();
  return 1e-10 * (std::fabs(a) + std::fabs(b)) + subnormal_rounding;
}

// A lower bound on x - y for the distances x and y as measured, less the
// slack for their rounding. Where a distance is infinite (one beyond the
// largest double) the formula can give NaN, which bounds nothing: the limit
// tests below admit it.
inline double least_difference(double x, double y) { return (x - y) - prune_slack(x, y); }

// A lower bound on |x - y| for the distances x and y as measured; NaN as above.
inline double least_gap(double x, double y) { return std::fabs(x - y) - prune_slack(x, y); }

// Whether every value of a record is finite. Records that are ranges of
// floating-point values are checked value by value; a floating-point record
// is checked itself; any other record counts as finite.
template <class V>
bool finite_value(const V& v) {
  if constexpr (std::is_floating_point<V>::value) {
    return std::isfinite(v);
  } else {
    return true;
  }
}
template <class V>
bool nan_value(const V& v) {
  if constexpr (std::is_floating_point<V>::value) {
    return std::isnan(v);
  } else {
    return false;
  }
}
template <class Record>
auto all_finite(const Record& r, int) -> decltype(std::begin(r) != std::end(r), bool()) {
  for (const auto& v : r)
    if (!finite_value(v)) return false;
  return true;
}
template <class Record>
bool all_finite(const Record& r, long) {
  return finite_value(r);
}
template <class Record>
auto any_nan(const Record& r, int) -> decltype(std::begin(r) != std::end(r), bool()) {
  for (const auto& v : r)
    if (nan_value(v)) return true;
  return false;
}
template <class Record>
bool any_nan(const Record& r, long) {
  return nan_value(r);
}

// The pruning rule of a search: a subtree whose least possible distance is
// below limit() (or, Inclusive, at most limit()) may hold an answer. The
// limit only falls as a search goes on. A NaN least distance (inf - inf: a
// node at infinite distance whose bound is infinite can still have records
// near the query below it) is admitted, as is everything under a NaN limit.
template <class Limit, bool Inclusive>
struct limit_test {
  Limit limit;
  static bool admits(double least, double at) { return Inclusive ? !(least > at) : !(least >= at); }
  bool operator()(double least) const { return admits(least, limit()); }
};
template <class Limit>
limit_test<Limit, false> below_limit(Limit limit) {
  return {limit};
}
template <class Limit>
limit_test<Limit, true> up_to_limit(Limit limit) {
  return {limit};
}

// The rule of a search that may rule nothing out (the triangle inequality does
// not hold for its query): every subtree is entered.
struct admit_all {
  static double limit() { return std::numeric_limits<double>::infinity(); }
  static bool admits(double, double) { return true; }
  bool operator()(double) const { return true; }
};

// A set of positions in a tree's flat copy, each with a slot of its own
// (0, 1, 2, ... in the order they were added): open addressing in a table of
// at least twice as many entries, which stays small where a range search
// finds a few dozen records. Each entry holds its position beside its slot,
// so that a probe reads one entry rather than the entry and then the list of
// positions. Made empty, it allocates nothing until its first position;
// cleared, it keeps its room for the next search.
class position_set {
 public:
  // The slot of `position`, or `none`.
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t find(std::uint32_t position) const {
    if (table_.empty()) return none;
    for (std::size_t at = start(position);; at = (at + 1) & (table_.size() - 1)) {
      const std::uint64_t entry = table_[at];
      if (entry == 0) return none;
      if (std::uint32_t(entry >> 32) == position) return std::uint32_t(entry) - 1;
    }
  }
  // Adds a position that is not in the set; returns its slot.
  std::uint32_t add(std::uint32_t position) { return insert(position).first; }
  // The slot of `position`, added first if it is not in the set, and whether
  // it was added. Inlined always: rnn's climb calls it for every node on its
  // paths, and the call cost about as much as the probe.
  [[gnu::always_inline]] std::pair<std::uint32_t, bool> insert(std::uint32_t position) {
    if (2 * (positions_.size() + 1) > table_.size()) grow();
    std::size_t at = start(position);
    for (;; at = (at + 1) & (table_.size() - 1)) {
      const std::uint64_t entry = table_[at];
      if (entry == 0) break;
      if (std::uint32_t(entry >> 32) == position) return {std::uint32_t(entry) - 1, false};
    }
    positions_.push_back(position);
    const auto slot = static_cast<std::uint32_t>(positions_.size() - 1);
    table_[at] = entry_of(position, slot);
    return {slot, true};
  }
  std::size_t size() const { return positions_.size(); }
  std::uint32_t position(std::uint32_t slot) const { return positions_[slot]; }
  // Empties the set: the entries it used go back to 0, or all its room,
  // where one large search made it large.
  void clear() noexcept {
    if (table_.size() > kept_room) {
      std::vector<std::uint64_t>().swap(table_);
      std::vector<std::uint32_t>().swap(positions_);
      return;
    }
    // A small table is quicker to wipe whole than entry by entry.
    if (table_.size() <= 2048) {
      std::fill(table_.begin(), table_.end(), 0);
    } else {
      for (const std::uint32_t position : positions_) {
        std::size_t at = start(position);
        while (table_[at] != 0) {
          table_[at] = 0;
          at = (at + 1) & (table_.size() - 1);
        }
      }
    }
    positions_.clear();
  }

 private:
  // Above this many entries a cleared set frees its table.
  static constexpr std::size_t kept_room = 1 << 14;
  // The position in the high half and slot + 1 in the low half of the entry
  // it is hashed to; 0 for none.
  std::vector<std::uint64_t> table_;
  std::vector<std::uint32_t> positions_;

  static std::uint64_t entry_of(std::uint32_t position, std::uint32_t slot) {
    return (std::uint64_t(position) << 32) | (std::uint64_t(slot) + 1);
  }
  std::size_t start(std::uint32_t position) const {
    return std::size_t((std::uint64_t(position) * 0x9E3779B97F4A7C15u) >> 32) & (table_.size() - 1);
  }
  void grow() {
    // Room for the position about to be added, so that adding it cannot
    // fail once the table is rebuilt.
    positions_.reserve(positions_.size() + 1);
    std::vector<std::uint64_t> wider(table_.empty() ? 256 : table_.size() * 2, 0);
    table_.swap(wider);
    for (std::uint32_t s = 0; s < positions_.size(); ++s) {
      std::size_t at = start(positions_[s]);
      while (table_[at] != 0) at = (at + 1) & (table_.size() - 1);
      table_[at] = entry_of(positions_[s], s);
    }
  }
};

// A node's entry in a tree's flat copy (search_layout): its key, as its
// parent keeps it, and where its own children lie in the copy.
struct flat_key {
  double parent_dist;
  double bound;
  std::uint32_t block;  // its children's entry in the copy's blocks, if count != 0
  std::uint32_t count;  // number of children
};

// What the coordinate index keeps of a record: its ID, for an answer of IDs
// (which then reads no node), its position in the flat copy, whose nodes give
// the other answers, and its parent's slot in the index (the root's own),
// with which rnn orders the records it finds: a parent usually lies near its
// children, so its tag and values are near those the index just read rather
// than a cache miss away in the copy's order.
struct coordinate_tag {
  std::size_t id;
  std::uint32_t position;
  std::uint32_t parent;
};

// A copy of a tree's structure made for searching: nodes in one array, the
// children of each node side by side in their stored order. Sibling subtrees
// lie one after the other, so a walk reads memory that is near what it read
// last. The children's values are copied in the same order into a second
// array, except where the coordinate index holds the records: it keeps a
// copy of its own, and a walk then reads each node's children's values from
// the node's child list, which is as contiguous and stays put while the copy
// lives (every change drops the copy).
template <class Value, class NodePtr, class Norm = euclidean_norm>
struct search_layout {
  std::size_t length = 0;  // values per record
  std::vector<flat_key> keys;
  // The records' values in the copy's order, made uninitialized and filled
  // once (bulk_allocator), where neither of the following holds them. With
  // the coordinate index, the index keeps them; for long records, copying
  // them would cost as much as the first batch of queries it serves, for
  // little gain where every record spans many cache lines anyway. `rows`
  // then says, per position, where its record's values lie in its parent's
  // child list (the root's in its record): the tree's own child lists hold
  // each node's children side by side just the same, and they stay put while
  // the copy lives (every change drops the copy).
  // `rows` is kept for long records only, whose filter reads any record by
  // its position; the walk finds each node's children through `blocks`.
  std::vector<Value, bulk_allocator<Value>> values;
  std::vector<const Value*> rows;
  std::vector<NodePtr> nodes;
  // Where the children of a node lie: the values of the first (the others
  // follow, one row each) and its position. One per node with children, in
  // the order of their positions: most nodes have none, so this takes less
  // room than a row address for every position would.
  struct child_block {
    const Value* values;
    std::size_t first;
  };
  std::vector<child_block> blocks;
  // The values of the record at `position`; for copies that keep `values`
  // or `rows`.
  const Value* row(std::size_t position) const {
    return rows.empty() ? values.data() + position * length : rows[position];
  }
  // The children of the node at `position`; only if it has some.
  const child_block& children_of(std::size_t position) const { return blocks[keys[position].block]; }
  // The same records by their coordinates, for a distance that bounds boxes
  // only (coordinate_norm_of).
  std::unique_ptr<kd_index<Value, coordinate_tag, Norm>> coordinates;
  // With the index: whether every value is at most moderate_limit in
  // magnitude, the norm's, so that no sum of powers of differences overflows
  // (see Tree::rnn_by_coordinates); and the root's slot in it.
  bool moderate = false;
  std::uint32_t root_slot = 0;
  double moderate_limit = 0;
  // How the index has served the first queries: where equal distances keep
  // sending them on to the walk (records on a grid, many equal records), the
  // index only adds its own cost, and later queries walk at once.
  static constexpr std::uint32_t coordinate_trial = 256;
  mutable std::atomic<std::uint32_t> coordinate_tries{0};
  mutable std::atomic<std::uint32_t> coordinate_walks{0};
  bool coordinates_worth_trying() const {
    const std::uint32_t tries = coordinate_tries.load(std::memory_order_relaxed);
    return tries < coordinate_trial || 2 * coordinate_walks.load(std::memory_order_relaxed) < tries;
  }
  // How much of the tree the walks of a batch scanned, measured by the first
  // batch on this copy that asked: k in the high half, and 1 more than the
  // children scanned per query in 1/1024ths of the records in the low half;
  // 0 until measured. Later batches with that k need not measure it again.
  mutable std::atomic<std::uint64_t> batch_scan{0};
  // Queries answered by that filter (in batches or one a call) rather than
  // by the walk.
  mutable std::atomic<std::size_t> filtered_answers{0};
  // The same for knn one query a call: the children the walks of the first
  // single_trial calls scanned, counted only during that trial.
  static constexpr std::uint32_t single_trial = 32;
  mutable std::atomic<std::uint32_t> single_tries{0};
  mutable std::atomic<std::size_t> single_scanned{0};
  // The squared norms of the records (summed in any order) and the largest,
  // for that filter; made when it first needs them.
  mutable std::once_flag norms_made;
  mutable std::vector<double> norms;
  mutable double largest_norm = 0;
  // Whether every value suits the filter's single-precision dot products
  // (detail::single_safe).
  mutable bool single_safe = false;
  // Counted only during the trial, so that later queries write nothing shared.
  void note_coordinate_try(bool walked) const {
    if (coordinate_tries.load(std::memory_order_relaxed) >= coordinate_trial) return;
    if (walked) coordinate_walks.fetch_add(1, std::memory_order_relaxed);
    coordinate_tries.fetch_add(1, std::memory_order_relaxed);
  }
};

// What a search needs of a child before it touches the child itself, kept by
// the parent in an array beside its list of children (same positions): the
// distance to the parent, and the child's bound and level.
struct child_key {
  double parent_dist;
  double bound;
  int level;
};
// The key of a tree that keeps no values beside its child lists: also where
// the child's record keeps its values, so that a search fetches them together
// with the node instead of after it. A tree that packs values reads them from
// the list, and its keys go without the address (8 bytes a child).
struct addressed_child_key : child_key {
  const void* values;
};
template <bool PacksValues>
using child_key_for = std::conditional_t<PacksValues, child_key, addressed_child_key>;

// The address of a record's values: its own storage for records that have one
// (std::vector and the like; it does not move, as a stored record never
// changes), else the record itself.
template <class Record>
auto values_address_of(const Record& record, int) -> decltype(static_cast<const void*>(record.data())) {
  return static_cast<const void*>(record.data());
}
template <class Record>
const void* values_address_of(const Record& record, long) {
  return static_cast<const void*>(&record);
}
template <class Record>
const void* values_address(const Record& record) {
  return values_address_of(record, 0);
}

// Records whose values a tree may keep packed beside its child lists:
// contiguous containers of arithmetic values, such as std::vector<double>.
template <class Record, class = void>
struct record_values {
  static constexpr bool packable = false;
  using value_type = char;  // unused
};
template <class Record>
struct record_values<Record, std::void_t<decltype(std::data(std::declval<const Record&>())),
                                         decltype(std::size(std::declval<const Record&>()))>> {
  using value_type =
      std::remove_cv_t<std::remove_reference_t<decltype(*std::data(std::declval<const Record&>()))>>;
  static constexpr bool packable = std::is_arithmetic<value_type>::value;
};

// The type of the values a node keeps of its children: the records' own
// where they can be packed, else a stand-in that is never stored.
template <class Record>
using packed_value_t =
    std::conditional_t<record_values<Record>::packable, typename record_values<Record>::value_type, char>;

// Whether a distance function may be handed value_views instead of records:
// it says so with a member `using reads_value_views = std::true_type;`.
template <class Distance, class = void>
struct reads_value_views : std::false_type {};
template <class Distance>
struct reads_value_views<Distance, std::void_t<typename Distance::reads_value_views>>
    : Distance::reads_value_views {};

// Whether a tree of these records and this distance keeps its children's
// values packed beside its child lists (while its records have one length).
template <class Record, class Distance>
struct packs_values
    : std::integral_constant<bool, record_values<Record>::packable && reads_value_views<Distance>::value> {};

// Whether a distance function puts records of one length at distance 0 only
// when they hold equal values, and so at one distance from any record: it says
// so with a member `using zero_means_equal = std::true_type;`. A search may
// then take such records to be exactly as far as the one it measured.
template <class Distance, class = void>
struct zero_means_equal : std::false_type {};
template <class Distance>
struct zero_means_equal<Distance, std::void_t<typename Distance::zero_means_equal>>
    : Distance::zero_means_equal {};

// Whether a distance function measures records of different lengths over
// their common leading positions, which makes it no metric across lengths
// (two records that differ only past the shorter one's end are at distance 0
// from it, yet apart): it says so with a member
// `using measures_common_prefix = std::true_type;`. A tree then prunes only
// while all its records and the query have one length.
template <class Distance, class = void>
struct measures_common_prefix : std::false_type {};
template <class Distance>
struct measures_common_prefix<Distance, std::void_t<typename Distance::measures_common_prefix>>
    : Distance::measures_common_prefix {};

// Whether a distance function can stop early: it says so with a member
// `using takes_cutoff = std::true_type;` and a call operator (a, b, cutoff)
// that returns the distance where it is at most `cutoff`, and otherwise any
// value above `cutoff` that is no more than the distance (for the edit
// distance, the difference of the lengths is one). The walks pass the
// distance beyond which a child is out of the search anyway.
template <class Distance, class = void>
struct takes_cutoff : std::false_type {};
template <class Distance>
struct takes_cutoff<Distance, std::void_t<typename Distance::takes_cutoff>> : Distance::takes_cutoff {};

// Whether a distance function that takes a cutoff can also make ready for one
// record, to measure many others against it for less (an edit distance builds
// the record's match masks once rather than per pair): it says so with a
// member `using prepares = std::true_type;` and `prepare(x)`, whose result m
// answers m(a, cutoff) as the distance's (a, x, cutoff) does. Insertion
// measures the new record against every child on its way down this way.
template <class Distance, class = void>
struct prepares : std::false_type {};
template <class Distance>
struct prepares<Distance, std::void_t<typename Distance::prepares>> : Distance::prepares {};

// What prepare(x) gives, or a placeholder for a distance that does not prepare.
template <class Distance, class Record, bool = prepares<Distance>::value>
struct prepared_for {
  using type = char;
  static type make(const Distance&, const Record&) { return 0; }
};
template <class Distance, class Record>
struct prepared_for<Distance, Record, true> {
  using type = decltype(std::declval<const Distance&>().prepare(std::declval<const Record&>()));
  static type make(const Distance& d, const Record& x) { return d.prepare(x); }
};

// Whether a distance function measures a fixed_view (a record whose length is
// known when compiled) with the same operations in the same order as a
// value_view of the same values, and so gives the same value: it says so with
// a member `using unrolls_fixed_lengths = std::true_type;`. Insertion, which
// measures a short record against a few packed children at every node on its
// way, then measures records of 2, 3, 4 or 8 values through loops unrolled for
// their length.
template <class Distance, class = void>
struct unrolls_fixed_lengths : std::false_type {};
template <class Distance>
struct unrolls_fixed_lengths<Distance, std::void_t<typename Distance::unrolls_fixed_lengths>>
    : Distance::unrolls_fixed_lengths {};

// Which covering child insertion descends into. By default the nearest, as
// a cover tree's searches like it: each record sits below the node nearest
// to it among those that could take it. A distance of few distinct values
// over records of large fan-out (the edit distance: small integers, and
// thousands of words within a covering distance of 4 or 8 of one another)
// rules out almost no child by the parent distances, so finding the nearest
// means measuring nearly every child on the way down; such a distance says
// `using descends_first_cover = std::true_type;`, and insertion then takes,
// at a node of more than first_cover_fan_out children, the first child that
// covers the record, trying the newest children first (in a list inserted in
// order, a word's newest siblings are its neighbours). Nodes of fewer
// children, near the root, still give the nearest: they are cheap to measure
// in full, and where a record goes near the root decides how tight the bounds
// below are (on the web2 words, nearest-word queries took about twice as
// long when the root's children also took the first cover). Covering,
// nesting and every bound hold as before; only which covering child takes a
// record differs, and the searches, which rely on the bounds alone, stay
// exact.
template <class Distance, class = void>
struct descends_first_cover : std::false_type {};
template <class Distance>
struct descends_first_cover<Distance, std::void_t<typename Distance::descends_first_cover>>
    : Distance::descends_first_cover {};
constexpr std::size_t first_cover_fan_out = 64;

// The distance beyond which a child of this bound is surely ruled out by a
// search whose limit is `limit`: what least_difference and the limit tests
// admit, with room to spare for their slack.
inline double cutoff_for(double limit, double bound) {
  return (limit + bound) * (1 + 1e-9) + 8 * std::numeric_limits<double>::denorm_min();
}

// Whether a distance function is a p-norm (p >= 1) of the differences of
// the coordinates of records of one length, and which: it says so with a
// member `coordinate_norm()` returning one of the norms of coordinate_norm.hpp
// (euclidean_norm, manhatten_norm, lp_norm). A tree's flat copy may then
// index the records by their coordinates (kd_index), whose boxes bound the
// distance from below by that norm of the gaps. A norm whose exponent is
// below 1 (no metric) gets no index.
template <class Distance, class = void>
struct coordinate_norm_of {
  static constexpr bool value = false;
  using type = euclidean_norm;  // unused
  static type of(const Distance&) { return {}; }
};
template <class Distance>
struct coordinate_norm_of<Distance,
                          std::void_t<decltype(std::declval<const Distance&>().coordinate_norm())>> {
  static constexpr bool value = true;
  using type = decltype(std::declval<const Distance&>().coordinate_norm());
  static type of(const Distance& d) { return d.coordinate_norm(); }
};

// The bytes a record keeps outside itself: its elements' storage, for records
// that say how much room they hold (std::vector, std::string); 0 otherwise.
template <class Record>
auto record_heap_bytes(const Record& r, int) -> decltype(r.capacity(), std::size_t()) {
  return r.capacity() * sizeof(*std::data(r));
}
template <class Record>
std::size_t record_heap_bytes(const Record&, long) {
  return 0;
}

// A record's values seen in place, as a contiguous range.
template <class V>
struct value_view {
  const V* first;
  std::size_t count;
  const V* data() const { return first; }
  std::size_t size() const { return count; }
  const V* begin() const { return first; }
  const V* end() const { return first + count; }
};
// A value_view of a length known when compiled: a distance's loop over it
// unrolls, doing the same operations in the same order.
template <class V, std::size_t N>
struct fixed_view {
  const V* first;
  const V* data() const { return first; }
  static constexpr std::size_t size() { return N; }
  const V* begin() const { return first; }
  const V* end() const { return first + N; }
};

// A node's bound, set to `bound` (or, in a log, as it was); `slot` is the
// node's position among its parent's children, where the copy in the
// parent's keys lives.
template <class NodePtr>
struct bound_change {
  NodePtr node;
  double bound;
  std::size_t slot;
};

// Where a node is put by one placement below a subtree: `target` receives the
// node as its last child; `raises` lists the nodes on the way down whose bound
// must grow. `chain_start`, if set, is the top of a run of records all at
// distance 0 from the placed one; it learns where the run now ends.
template <class NodePtr>
struct placement {
  NodePtr target = nullptr;
  double parent_dist = 0;
  std::vector<bound_change<NodePtr>> raises;
  NodePtr chain_start = nullptr;
  // A node on the way wide enough for principal coordinates that has none
  // (detail/principal_coordinates.hpp): they are made once the placement is
  // done, so that a placement that fails leaves no trace.
  NodePtr wants_basis = nullptr;
};

// What a committed placement changed, so that erasure can take it back.
template <class NodePtr>
struct placement_undo {
  NodePtr node;
  NodePtr old_parent;
  int old_level;
  double old_parent_dist;
  std::size_t raises_begin;  // first entry of this placement in the log of old bounds
};

// One leaf rotation of the upward growth: `leaf` was the last child of
// `old_parent` and went on top of the previous top node.
template <class NodePtr>
struct rotation_undo {
  NodePtr leaf;
  NodePtr old_parent;
  int old_level;
  double old_parent_dist;
  double old_bound;
  double top_parent_dist;  // parent_dist of the previous top node
};

}  // namespace detail
}  // namespace dravik
