#pragma once
// A k-d tree over the records of a tree's flat copy, for the k nearest
// records of a query under a distance that is a p-norm of the differences of
// the coordinates (Euclidean, Manhatten, P_norm with p >= 1), and for the
// records within a radius of it. The box of a subtree's coordinates bounds
// its distance from a query more tightly than a ball does: on uniform 8-d
// records this index measures about half the records per query that the
// cover tree's walk measures. It finds the nearest distances, or a set of records that holds
// every one in range, only; the tree decides, from what it finds, what its
// own answer is (see Tree::knn_by_coordinates, Tree::rnn_by_coordinates).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "coordinate_norm.hpp"
#include "prefetch.hpp"

namespace dravik {
namespace detail {

template <class Value, class Tag, class Norm = euclidean_norm>
class kd_index {
 public:
  // A found record: its distance and its tag, which stays in the index (a
  // tag may be larger than the pointer, and the list moves its entries as it
  // keeps them in order). Trivial, so that a caller's array of them costs
  // nothing to set up.
  struct hit {
    double first;
    const Tag* second;
  };

  // Indexes the n records of `length` values at values[i * length], record i
  // tagged tags[i]; both are copied. Needs n >= 1, length >= 1 and n < 2^32.
  // Distances are measured under `norm`.
  kd_index(const Value* values, const Tag* tags, std::size_t n, std::size_t length, Norm norm = Norm())
      : kd_index(std::vector<Value>(values, values + n * length), std::vector<Tag>(tags, tags + n), length,
                 norm) {}
  // As above for the tags.size() records of `values`, taking both lists,
  // which the index reorders in place rather than copy: a caller that made
  // them for the index holds them once, and needs no room for a second copy
  // while the index is made.
  kd_index(std::vector<Value>&& values, std::vector<Tag>&& tags, std::size_t length, Norm norm = Norm())
      : length_(length),
        norm_(norm),
        // A root taken and raised to the p-th power again is off by about p
        // roundings: the slack grows with the exponent.
        slack_(1 + (1e-12 + 4 * double(length) * std::numeric_limits<double>::epsilon()) *
                       std::max(1.0, norm.exponent())),
        values_(std::move(values)),
        tags_(std::move(tags)) {
    build();
  }

  // Bytes the index holds.
  std::size_t bytes() const noexcept {
    return values_.capacity() * sizeof(Value) + tags_.capacity() * sizeof(Tag) +
           nodes_.capacity() * sizeof(node) + boxes_.capacity() * sizeof(box_value);
  }

  // Bytes the index holds per record, at most: the copy of its values, its
  // tag, and its share of the boxes (a leaf holds at least leaf_size / 2
  // records, so there are at most 4 / leaf_size nodes per record).
  static std::size_t bytes_per_record(std::size_t length) {
    return length * sizeof(Value) + sizeof(Tag) +
           (sizeof(node) + 2 * length * sizeof(box_value)) / (leaf_size / 4) + 1;
  }

  // Up to `want` (>= 1) records nearest to q (its `length` values all finite)
  // into list[0..count), nearest first, returning count: their distances, as
  // measure(values) gives them, are the `want` least distances of all
  // records. Records at equal distances are in no particular order. When the
  // list is full, `tie` equals the distance of its last record if some record
  // left out is at that distance too (which record the list should keep is
  // then not the index's to say); it is less otherwise. It is infinity when
  // the search stopped early at a run of more than leaf_size equal records
  // that could make the list: equal distances decide the answer then too.
  //
  // `measure` must give a record a distance of at least the norm of its
  // differences to q, so that a box rules out no record that could be among
  // the nearest.
  template <class Measure>
  std::size_t nearest(const Value* q, std::size_t want, Measure&& measure, hit* list, double& tie) const {
    return by_length(
        [&](auto fixed) { return nearest_at<decltype(fixed)::value>(q, want, measure, list, tie); });
  }

  // Calls found(tag, values) for every record within r of q (its `length` values all
  // finite), and for no record farther than r but for rounding: every record
  // whose distance by a measure as for nearest is below r, and maybe a few
  // at r or a hair beyond it. Returns false, having called nothing, where
  // r's p-th power leaves the normal range (where powers say too little to
  // rule anything out) or r is not above 0.
  template <class Found>
  bool within(const Value* q, double r, Found&& found) const {
    return by_length([&](auto fixed) { return within_at<decltype(fixed)::value>(q, r, found); });
  }

  // The records by their slots 0 .. size() - 1, the index's own order, in
  // which records near each other lie near each other: a tag may name other
  // records by their slots (which are known only once the index is made, so
  // it may be rewritten then), and a caller that follows such names reads
  // memory near what the search read.
  std::size_t size() const noexcept { return tags_.size(); }
  std::uint32_t slot_of(const Tag& tag) const noexcept {
    return static_cast<std::uint32_t>(&tag - tags_.data());
  }
  const Tag& tag(std::uint32_t slot) const noexcept { return tags_[slot]; }
  Tag& tag(std::uint32_t slot) noexcept { return tags_[slot]; }
  const Value* values_of(std::uint32_t slot) const noexcept {
    return values_.data() + std::size_t(slot) * length_;
  }

 private:
  static constexpr std::size_t leaf_size = 32;
  // Each split halves its node (rounding the larger half up), so no path
  // from the root of an index of fewer than 2^32 records is longer than this.
  static constexpr std::size_t max_depth = 34;
  struct node {
    std::uint32_t begin, end;  // its records: positions begin..end-1 of values_
    std::uint32_t left;        // its children are nodes left and left + 1; 0 for a leaf
  };
  std::size_t length_;
  Norm norm_;
  double slack_;
  std::vector<Value> values_;  // the records, each subtree's together
  std::vector<Tag> tags_;      // in the same order
  std::vector<node> nodes_;
  // Per node: the least values, then the greatest, in single precision,
  // rounded outwards: the box holds every record of the node all the same,
  // and takes half the room (a tenth of the index's at 8 values a record).
  using box_value = float;
  std::vector<box_value> boxes_;

  // Calls f with the records' length as a constant where it is short, and
  // with 0 (read the length at run time) otherwise: at a few values per
  // record the loops over them cost more than their sums, and unrolled they
  // vanish. The sums are the same either way.
  template <class F>
  decltype(auto) by_length(F&& f) const {
    switch (length_) {
      case 1: return f(std::integral_constant<std::size_t, 1>());
      case 2: return f(std::integral_constant<std::size_t, 2>());
      case 3: return f(std::integral_constant<std::size_t, 3>());
      case 4: return f(std::integral_constant<std::size_t, 4>());
      default: return f(std::integral_constant<std::size_t, 0>());
    }
  }

  template <std::size_t Fixed, class Measure>
  std::size_t nearest_at(const Value* q, std::size_t want, Measure& measure, hit* list, double& tie) const {
    const std::size_t length = Fixed != 0 ? Fixed : length_;
    std::size_t count = 0;
    tie = -std::numeric_limits<double>::infinity();
    // Subtrees still to try, the next on top: at most one sibling per node of
    // the path to the current one.
    struct pending {
      std::uint32_t node;
      double least;  // a lower bound on the distance's p-th power for every record in it
    };
    pending stack[2 * max_depth];
    std::size_t top = 0;
    double limit = std::numeric_limits<double>::infinity();
    stack[top++] = {0, box_least<Fixed>(0, q)};
    while (top != 0) {
      const pending next = stack[--top];
      if (next.least > limit) continue;
      const node& n = nodes_[next.node];
      if (n.left == 0) {
        // Only equal records make a leaf this large. If one of them can make
        // the list, equal distances decide it: the search stops, rather than
        // measure them all.
        if (n.end - n.begin > leaf_size) {
          const double d = measure(values_.data() + std::size_t(n.begin) * length);
          if (count < want || !(d > list[want - 1].first)) {
            tie = std::numeric_limits<double>::infinity();
            return count;
          }
          continue;
        }
        for (std::uint32_t i = n.begin; i < n.end; ++i) {
          const Value* v = values_.data() + std::size_t(i) * length;
          // The sum of powers first: a record beyond the limit by it is
          // beyond it by its distance too, which then need not be measured.
          if (powers<Fixed>(v, q) > limit) continue;
          const double d = measure(v);
          const bool full = count == want;
          if (full && !(d < list[want - 1].first)) {
            if (d == list[want - 1].first) tie = d;
            continue;
          }
          const double evicted = full ? list[want - 1].first : 0.0;
          std::size_t at = full ? want - 1 : count++;
          for (; at > 0 && list[at - 1].first > d; --at) list[at] = list[at - 1];
          list[at] = hit{d, tags_.data() + i};
          // A record left out earlier was at least as far as the last one
          // then: a tie now only if the evicted one is as near as the new last.
          if (full)
            tie = evicted == list[want - 1].first ? evicted : -std::numeric_limits<double>::infinity();
          if (count == want) limit = power_limit(list[want - 1].first);
        }
        continue;
      }
      // The nearer child is popped first; a child already out of reach is not pushed.
      double left, right;
      box_least_pair<Fixed>(n.left, q, left, right);
      const bool left_first = left <= right;
      const double near = left_first ? left : right;
      const double far = left_first ? right : left;
      if (far <= limit) stack[top++] = {left_first ? n.left + 1 : n.left, far};
      if (near <= limit) stack[top++] = {left_first ? n.left : n.left + 1, near};
    }
    return count;
  }

  template <std::size_t Fixed, class Found>
  bool within_at(const Value* q, double r, Found& found) const {
    if (!(r > 0)) return false;
    const double limit = power_limit(r);
    if (!(limit < std::numeric_limits<double>::infinity())) return false;
    if constexpr (Fixed == 0) {
      const std::size_t length = length_;
      // Long records: each leaf is scanned as it is reached. A leaf spans
      // many cache lines, which the processor fetches ahead by itself once
      // the scan reads the first; holding leaves back to fetch them all
      // first was measured slower.
      std::uint32_t stack[2 * max_depth];
      std::size_t top = 0;
      if (box_least<Fixed>(0, q) <= limit) stack[top++] = 0;
      while (top != 0) {
        const node& n = nodes_[stack[--top]];
        if (n.left != 0) {
          if (box_least<Fixed>(n.left + 1, q) <= limit) stack[top++] = n.left + 1;
          if (box_least<Fixed>(n.left, q) <= limit) stack[top++] = n.left;
          continue;
        }
        if (n.end - n.begin > leaf_size) {
          equal_leaf<Fixed>(n, q, limit, found);
          continue;
        }
        const Value* v = values_.data() + std::size_t(n.begin) * length;
        for (const Tag *tag = tags_.data() + n.begin, *end = tags_.data() + n.end; tag != end;
             ++tag, v += length) {
          if (powers<Fixed>(v, q) <= limit) found(*tag, v);
        }
      }
      return true;
    } else {
      return within_short<Fixed>(q, limit, found);
    }
  }

  // within_at for records of Fixed (1 to 4) values, once r is checked:
  // apart, so that the code for long records, which has no use for it, is
  // not weighed down with it when the compiler decides what to inline there.
  template <std::size_t Fixed, class Found>
  bool within_short(const Value* q, double limit, Found& found) const {
    constexpr std::size_t length = Fixed;
    const auto scan = [&](const node& n) {
      const Value* v = values_.data() + std::size_t(n.begin) * length;
      const Tag* tag = tags_.data() + n.begin;
      // Short records in range are listed first, without a branch: which of
      // a leaf's records are in range is a guess a processor gets wrong often
      // enough to cost a third of the search (on clustered 3-d records).
      // Longer ones are in range rarely enough for the guess to be right, and
      // there the list cost a third more (uniform 8-d).
      std::uint32_t hits[leaf_size];
      std::uint32_t h = 0;
      for (std::uint32_t i = 0; i < n.end - n.begin; ++i) {
        hits[h] = i;
        h += powers<Fixed>(v + std::size_t(i) * length, q) <= limit ? 1 : 0;
      }
      for (std::uint32_t j = 0; j < h; ++j) found(tag[hits[j]], v + std::size_t(hits[j]) * length);
    };
    // The leaves of short records in reach wait in a ring of `ahead` before
    // they are scanned, their values asked for as they join it: the cache
    // misses of several leaves overlap with each other and with the descent
    // to the next ones.
    constexpr std::size_t ahead = 8;
    const node* waiting[ahead];
    std::size_t first = 0, count = 0;
    // Subtrees still to try: at most one sibling per node of the path to the
    // current one, and its two children.
    std::uint32_t stack[2 * max_depth];
    std::size_t top = 0;
    if (box_least<Fixed>(0, q) <= limit) stack[top++] = 0;
    while (top != 0) {
      const node& n = nodes_[stack[--top]];
      if (n.left != 0) {
        double left, right;
        box_least_pair<Fixed>(n.left, q, left, right);
        if (right <= limit) stack[top++] = n.left + 1;
        if (left <= limit) stack[top++] = n.left;
        continue;
      }
      if (n.end - n.begin > leaf_size) {
        equal_leaf<Fixed>(n, q, limit, found);
        continue;
      }
      const char* from = reinterpret_cast<const char*>(values_.data() + std::size_t(n.begin) * length);
      const char* to = reinterpret_cast<const char*>(values_.data() + std::size_t(n.end) * length);
      for (; from < to; from += 64) prefetch(from);
      if (count == ahead) {
        scan(*waiting[first]);
        waiting[first] = &n;
        first = (first + 1) % ahead;
      } else {
        waiting[(first + count++) % ahead] = &n;
      }
    }
    for (; count != 0; --count, first = (first + 1) % ahead) scan(*waiting[first]);
    return true;
  }

  // A leaf of more than leaf_size records: only equal records make one,
  // and one of them speaks for all.
  template <std::size_t Fixed, class Found>
  void equal_leaf(const node& n, const Value* q, double limit, Found& found) const {
    const std::size_t length = Fixed != 0 ? Fixed : length_;
    if (powers<Fixed>(values_.data() + std::size_t(n.begin) * length, q) <= limit) {
      for (std::uint32_t i = n.begin; i < n.end; ++i)
        found(tags_[i], values_.data() + std::size_t(i) * length);
    }
  }

  // The p-th power beyond which a box holds no record nearer than d: a
  // little above d's power, enough for the rounding of d, of its power, and
  // of a sum of powers added in another order than the distance adds them;
  // 0 for d = 0 (a box at any distance above 0 holds no record at 0); and no
  // limit where the power leaves the normal range, where it says too little.
  double power_limit(double d) const {
    if (d == 0) return 0;
    const double s = norm_.power(d);
    if (!(s >= std::numeric_limits<double>::min()) || !(d <= norm_.largest()))
      return std::numeric_limits<double>::infinity();
    return s * slack_;
  }

  // Sums of four independent parts, so that the additions overlap; the
  // order differs from the distance's, which slack_ allows for. This and
  // the two below run for every record and box a search looks at: inlined
  // always, since the compiler, weighing a whole module at once, was seen to
  // leave them out of line for long records and take twice the time.
  template <std::size_t Fixed, class Term>
  [[gnu::always_inline]] double sum_of(Term&& term) const {
    if constexpr (Fixed != 0 && Fixed < 4) {
      // One part: the same sum as below, without adding the empty ones
      // (terms are never -0, so a sum that starts at 0 starts at the first).
      double a = term(0);
      for (std::size_t j = 1; j < Fixed; ++j) a += term(j);
      return a;
    }
    const std::size_t length = Fixed != 0 ? Fixed : length_;
    double a = 0, b = 0, c = 0, e = 0;
    std::size_t j = 0;
    for (; j + 4 <= length; j += 4) {
      a += term(j);
      b += term(j + 1);
      c += term(j + 2);
      e += term(j + 3);
    }
    for (; j < length; ++j) a += term(j);
    return (a + b) + (c + e);
  }

  template <std::size_t Fixed>
  [[gnu::always_inline]] double powers(const Value* v, const Value* q) const {
    const Norm norm = norm_;
    return sum_of<Fixed>([norm, v, q](std::size_t j) { return norm.term(double(v[j]) - double(q[j])); });
  }

  // The p-th power of the distance from q to the box along each position,
  // summed: no more than the sum of powers of any record in the box but for
  // rounding, since every term is no more. Without branches: which side of
  // the box q lies on is a guess a processor gets wrong half the time.
  template <std::size_t Fixed>
  [[gnu::always_inline]] double box_least(std::uint32_t i, const Value* q) const {
    const std::size_t length = Fixed != 0 ? Fixed : length_;
    const box_value* low = boxes_.data() + std::size_t(i) * 2 * length;
    const box_value* high = low + length;
    const Norm norm = norm_;
    return sum_of<Fixed>([norm, low, high, q](std::size_t j) {
      const double v = double(q[j]);
      return norm.term(std::max(double(low[j]) - v, 0.0) + std::max(v - double(high[j]), 0.0));
    });
  }

  // box_least of siblings i and i + 1, whose boxes lie side by side. For a
  // few values a record under the Euclidean norm, both at once, a lane each
  // of a pair of doubles: the same operations on each, so the same sums, in
  // half the instructions (a quarter off the range search on clustered 3-d
  // records). GCC's vectors, whose lane-wise ?: the others may lack.
  template <std::size_t Fixed>
  void box_least_pair(std::uint32_t i, const Value* q, double& first, double& second) const {
#if defined(__GNUC__) && !defined(__clang__)
    if constexpr (Fixed != 0 && Fixed < 4 && std::is_same<Norm, euclidean_norm>::value) {
      using pair = double __attribute__((vector_size(2 * sizeof(double))));
      const box_value* a = boxes_.data() + std::size_t(i) * 2 * Fixed;
      const box_value* b = a + 2 * Fixed;
      const pair zero = {0.0, 0.0};
      pair sum = zero;
      for (std::size_t j = 0; j < Fixed; ++j) {
        const pair low = {double(a[j]), double(b[j])};
        const pair high = {double(a[Fixed + j]), double(b[Fixed + j])};
        const pair v = {double(q[j]), double(q[j])};
        const pair below = low - v, above = v - high;
        // std::max(x, 0.0), lane by lane.
        const pair gap = (below < zero ? zero : below) + (above < zero ? zero : above);
        sum = j == 0 ? gap * gap : sum + gap * gap;
      }
      first = sum[0];
      second = sum[1];
      return;
    }
#endif
    first = box_least<Fixed>(i, q);
    second = box_least<Fixed>(i + 1, q);
  }

  // The greatest box_value at most v, and the least at least v (v finite).
  static box_value box_below(double v) noexcept {
    constexpr double most = std::numeric_limits<box_value>::max();
    if (v > most) return box_value(most);
    if (v < -most) return -std::numeric_limits<box_value>::infinity();
    box_value b = static_cast<box_value>(v);
    if (double(b) > v) b = std::nextafter(b, -std::numeric_limits<box_value>::infinity());
    return b;
  }
  static box_value box_above(double v) noexcept { return -box_below(-v); }

  // The nodes of an index of n records whose every split halves its node.
  static std::size_t node_count(std::size_t n) {
    std::size_t count = 0;
    std::vector<std::size_t> sizes{n};
    while (!sizes.empty()) {
      const std::size_t m = sizes.back();
      sizes.pop_back();
      ++count;
      if (m <= leaf_size) continue;
      sizes.push_back(m / 2);
      sizes.push_back(m - m / 2);
    }
    return count;
  }

  void build() {
    const std::size_t n = tags_.size();
    const Value* values = values_.data();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // Room for as many nodes as halving the records makes (runs of equal
    // records may stop a split early, never add one): grown step by step,
    // the boxes would hold up to twice the room they use.
    const std::size_t most = node_count(n);
    nodes_.reserve(most);
    boxes_.reserve(most * 2 * length_);
    nodes_.push_back({0, static_cast<std::uint32_t>(n), 0});
    boxes_.resize(2 * length_);
    // Splits run from a list of nodes still to split, not by recursion: the
    // halves shrink, but a list is safe whatever the data.
    std::vector<std::uint32_t> to_split{0};
    // Each box in full precision, which decides the split; it is stored rounded.
    std::vector<Value> low(length_), high(length_);
    while (!to_split.empty()) {
      const std::uint32_t at = to_split.back();
      to_split.pop_back();
      const node n = nodes_[at];
      for (std::size_t j = 0; j < length_; ++j) {
        low[j] = high[j] = values[std::size_t(order[n.begin]) * length_ + j];
      }
      for (std::uint32_t r = n.begin + 1; r < n.end; ++r) {
        const Value* v = values + std::size_t(order[r]) * length_;
        for (std::size_t j = 0; j < length_; ++j) {
          low[j] = std::min(low[j], v[j]);
          high[j] = std::max(high[j], v[j]);
        }
      }
      box_value* stored = boxes_.data() + std::size_t(at) * 2 * length_;
      for (std::size_t j = 0; j < length_; ++j) {
        stored[j] = box_below(low[j]);
        stored[length_ + j] = box_above(high[j]);
      }
      if (n.end - n.begin <= leaf_size) continue;
      std::size_t axis = 0;
      for (std::size_t j = 1; j < length_; ++j) {
        if (high[j] - low[j] > high[axis] - low[axis]) axis = j;
      }
      // Records all equal stay one leaf, however many.
      if (!(high[axis] - low[axis] > 0)) continue;
      const std::uint32_t mid = n.begin + (n.end - n.begin) / 2;
      const std::size_t length = length_;
      std::nth_element(order.begin() + n.begin, order.begin() + mid, order.begin() + n.end,
                       [values, axis, length](std::uint32_t a, std::uint32_t b) {
                         return values[std::size_t(a) * length + axis] <
                                values[std::size_t(b) * length + axis];
                       });
      const auto left = static_cast<std::uint32_t>(nodes_.size());
      nodes_[at].left = left;
      nodes_.push_back({n.begin, mid, 0});
      nodes_.push_back({mid, n.end, 0});
      boxes_.resize(nodes_.size() * 2 * length_);
      to_split.push_back(left + 1);
      to_split.push_back(left);
    }
    // Record order[r] and its tag to position r, in place, a cycle of the
    // permutation at a time: each position is written once, after the record
    // it held was moved on, and one record waits aside per cycle.
    std::vector<bool> placed(n, false);
    std::vector<Value> aside(length_);
    Value* at = values_.data();
    for (std::size_t start = 0; start < n; ++start) {
      if (placed[start] || order[start] == start) continue;
      std::copy(at + start * length_, at + (start + 1) * length_, aside.begin());
      const Tag aside_tag = tags_[start];
      std::size_t r = start;
      for (;;) {
        placed[r] = true;
        const std::size_t from = order[r];
        if (from == start) {
          std::copy(aside.begin(), aside.end(), at + r * length_);
          tags_[r] = aside_tag;
          break;
        }
        std::copy(at + from * length_, at + (from + 1) * length_, at + r * length_);
        tags_[r] = tags_[from];
        r = from;
      }
    }
  }
};

}  // namespace detail
}  // namespace dravik
