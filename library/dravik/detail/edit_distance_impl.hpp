#pragma once
// Bit-parallel kernels behind dravik::Edit.
//
// Sources: G. Myers, "A fast bit-vector algorithm for approximate string
// matching based on dynamic programming", J. ACM 46(3), 1999, for the block
// decomposition; H. Hyyrö, "A bit-vector algorithm for computing Levenshtein
// and Damerau edit distances", Nordic J. of Computing 10(1), 2003, for the
// formulation of one step.
//
// The pattern (the shorter sequence) runs down the rows of the dynamic-
// programming table, one bit per row, 64 rows per word. A column is held as
// its vertical differences, +1 in VP and -1 in VN (every other difference is
// 0), and each element of the text advances it by one column in O(p / 64)
// word operations. The running value of the bottom cell is the distance.
//
// A step needs, for the text element, the mask of the pattern rows whose
// element equals it. Bytes find their mask through a 256-entry table. Other
// arithmetic elements are sorted, under which equal elements, and only those,
// meet: -0.0 meets 0.0, and a NaN is left out, so its mask is empty and no
// mask has its row set: it equals nothing, itself included. Other element
// types fall back to the plain one-row table, since equality is all they are
// known to offer.
//
// Lengths and distances are std::size_t throughout. Memory is linear in the
// pattern's length, a few words per element at most, and none is allocated
// for bytes when the pattern fits one word.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace dravik {
namespace detail {

// --- element kinds ----------------------------------------------------------

// Only types whose `==` is known to compare values take the fast paths; an
// enumeration may overload it, so it goes to the table (std::byte excepted).
template <class E>
constexpr bool is_byte_symbol_v = sizeof(E) == 1 && (std::is_integral_v<E> || std::is_same_v<E, std::byte>);

template <class E>
constexpr bool is_keyed_symbol_v = std::is_arithmetic_v<E>;

template <class E>
bool equals_nothing(E e) {
  if constexpr (std::is_floating_point_v<E>) {
    return std::isnan(e);
  } else {
    static_cast<void>(e);
    return false;
  }
}

constexpr std::size_t word_bits = 64;

constexpr std::size_t word_count(std::size_t length) {
  return length / word_bits + (length % word_bits != 0);
}

// --- one word: patterns of 1 to 64 elements ---------------------------------

// One column of the bit-parallel recurrence for a pattern of one word: the
// vertical deltas (vp, vn) move on by a text element whose match mask is
// `x`, and `dist`, the bottom cell, follows them.
struct word_column {
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  std::uint64_t bottom;
  std::size_t dist;

  explicit word_column(std::size_t p) : bottom(std::uint64_t{1} << (p - 1)), dist(p) {}
  void step(std::uint64_t x) {
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    dist += (hp & bottom) != 0;
    dist -= (hn & bottom) != 0;
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
};

// `mask_of(i)` is the match mask of text element i.
template <class MaskOf>
std::size_t edit_single_word(std::size_t p, std::size_t t, MaskOf mask_of) {
  word_column column(p);
  for (std::size_t i = 0; i < t; ++i) column.step(mask_of(i));
  return column.dist;
}

// --- one pattern against many texts -------------------------------------------

// The edit distance from one sequence of at most 64 bytes, the pattern, to
// many texts: its match masks are built once instead of per pair, and each
// text stops once its distance must exceed a limit. Tree insertion measures
// a new record this way against every child on its way down.
class Edit_prepared_bytes {
 public:
  // `pattern[0..p)` read through operator[]; needs p <= 64 and every element
  // in [0, 256).
  template <class Seq>
  Edit_prepared_bytes(const Seq& pattern, std::size_t p) : p_(p) {
    for (std::size_t j = 0; j < p; ++j) {
      masks_[static_cast<std::size_t>(pattern[j]) & 255] |= std::uint64_t{1} << j;
    }
  }

  // The distance to `text[0..t)` (integer elements; those past 255 match
  // nothing) when it is at most `limit`, else a value above `limit` that is
  // no more than the distance.
  template <class Seq>
  std::size_t distance(const Seq& text, std::size_t t, std::size_t limit) const {
    if (p_ == 0) return t;
    limit = std::min(limit, p_ + t);  // no distance exceeds p + t; no sum below overflows
    word_column column(p_);
    for (std::size_t i = 0; i < t; ++i) {
      column.step(mask_of(text[i]));
      // Each column left can lower the bottom cell by one at most.
      const std::size_t left = t - 1 - i;
      if (column.dist > limit + left) return column.dist - left;
    }
    return column.dist;
  }

 private:
  template <class E>
  std::uint64_t mask_of(E e) const {
    if constexpr (sizeof(E) == 1) {
      return masks_[static_cast<unsigned char>(e)];
    } else {
      const auto code = static_cast<std::uint64_t>(e);
      return code < 256 ? masks_[code] : 0;
    }
  }
  std::size_t p_;
  std::uint64_t masks_[256] = {};
};

// --- blocks of 64: longer patterns -------------------------------------------

struct Edit_block {
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
};

// Horizontal differences (0 or 1 each) leaving the bottom row of one block
// for the top row of the next; above the first block the top row of the
// table grows by one per column.
struct Edit_carry {
  std::uint64_t hp = 1;
  std::uint64_t hn = 0;
};

// One column step of one block, whose bottom row is bit `bottom`. The carry
// of the addition does not cross blocks: the incoming -1 stands in for it
// (Myers' hin).
inline void edit_block_step(Edit_block& b, std::uint64_t x, Edit_carry& carry, unsigned bottom) {
  x |= carry.hn;
  const std::uint64_t d0 = (((x & b.vp) + b.vp) ^ b.vp) | x | b.vn;
  const std::uint64_t hp = b.vn | ~(d0 | b.vp);
  const std::uint64_t hn = d0 & b.vp;
  const std::uint64_t hp_shifted = (hp << 1) | carry.hp;
  const std::uint64_t hn_shifted = (hn << 1) | carry.hn;
  b.vp = hn_shifted | ~(d0 | hp_shifted);
  b.vn = hp_shifted & d0;
  carry.hp = (hp >> bottom) & 1;
  carry.hn = (hn >> bottom) & 1;
}

// `row_of(i, w)` returns, for text element i, a callable that yields the
// match masks of blocks w, w + 1, ... in that order, one per call. Needs
// 64 < p <= t.
//
// Band (Ukkonen 1985): the distance is at most t, and a path through row r at
// column j costs at least |j - r| + |(t - j) - (p - r)|, so only the rows with
// j - t + p / 2 <= r <= j + p / 2 can lie on a path of cost t or less: a
// quarter of the table is skipped when p = t. Outside the band the table may
// hold any values that are not too small: the row above the first block
// computed grows by one per column from where it was left, and a block entering
// at the bottom starts with values growing by one per row. Paths through them
// cost no less than their true cost, so the result stays exact.
//
// Block w at column j waits only for block w - 1 at column j and for itself
// at column j - 1, so two columns go through the blocks together, the second
// one block behind the first: two independent chains of dependent operations,
// and one load and store of each block per two columns.
template <class RowOf>
std::size_t edit_blockwise(std::size_t p, std::size_t t, RowOf row_of) {
  const std::size_t words = word_count(p);
  const auto bottom = static_cast<unsigned>((p - 1) % word_bits);
  const std::size_t above = t - p + p / 2;  // band: j - above <= r <= j + below
  const std::size_t below = p / 2;
  const auto first_block = [&](std::size_t j) {  // column j, 1-based
    return j > above + 1 ? (j - above - 1) / word_bits : 0;
  };
  const auto last_block = [&](std::size_t j) { return (std::min(p, j + below) - 1) / word_bits; };

  std::vector<Edit_block> blocks(words);
  std::size_t computed = 0;  // blocks [0, computed) have entered the band
  std::size_t score = 0;     // the bottom cell of block computed - 1
  const auto enter_until = [&](std::size_t last) {
    for (; computed <= last; ++computed) {
      score += computed + 1 < words ? word_bits : p - word_bits * computed;
    }
  };
  const auto shift_of = [&](std::size_t w) { return w + 1 == words ? bottom : 63u; };

  std::size_t j = 1;
  for (; j < t; j += 2) {
    const std::size_t first = first_block(j);
    const std::size_t last = last_block(j + 1);
    enter_until(last);
    auto row_a = row_of(j - 1, first);
    auto row_b = row_of(j, first);
    Edit_carry carry_a;
    Edit_carry carry_b;
    Edit_block lagging = blocks[first];
    edit_block_step(lagging, row_a(), carry_a, first == last ? shift_of(last) : 63);
    if (first != last) {
      for (std::size_t w = first + 1; w < last; ++w) {
        Edit_block leading = blocks[w];
        edit_block_step(leading, row_a(), carry_a, 63);
        edit_block_step(lagging, row_b(), carry_b, 63);
        blocks[w - 1] = lagging;
        lagging = leading;
      }
      Edit_block leading = blocks[last];
      edit_block_step(leading, row_a(), carry_a, shift_of(last));
      edit_block_step(lagging, row_b(), carry_b, 63);
      blocks[last - 1] = lagging;
      lagging = leading;
    }
    edit_block_step(lagging, row_b(), carry_b, shift_of(last));
    blocks[last] = lagging;
    score = score + carry_a.hp + carry_b.hp - carry_a.hn - carry_b.hn;
  }
  if (j == t) {
    const std::size_t first = first_block(j);
    const std::size_t last = last_block(j);
    enter_until(last);
    auto row = row_of(j - 1, first);
    Edit_carry carry;
    for (std::size_t w = first; w < last; ++w) edit_block_step(blocks[w], row(), carry, 63);
    edit_block_step(blocks[last], row(), carry, shift_of(last));
    score = score + carry.hp - carry.hn;
  }
  return score;
}

// Masks of one text element laid out block after block.
struct Dense_row {
  const std::uint64_t* next;
  std::uint64_t operator()() { return *next++; }
};

// Masks of one text element as (block, mask) entries in block order; the
// blocks without an entry have an empty mask.
struct Sparse_entry {
  std::size_t block;
  std::uint64_t mask;
};

struct Sparse_row {
  const Sparse_entry* entry;
  const Sparse_entry* end;
  std::size_t block;
  std::uint64_t operator()() {
    std::uint64_t mask = 0;
    if (entry != end && entry->block == block) {
      mask = entry->mask;
      ++entry;
    }
    ++block;
    return mask;
  }
};

// --- pattern masks by element kind --------------------------------------------

// `pattern` and `text` are read through operator[] with 0-based positions.
//
// A pattern of one word indexes its masks by byte. A longer one has one row
// of masks per distinct byte, found through a byte-indexed table of row
// numbers, with row 0 left empty for the bytes the pattern lacks: over a small
// alphabet the masks stay in cache. (For one word the extra table costs more
// than clearing 2 KiB.)
template <class Seq>
std::size_t edit_bytes(const Seq& pattern, std::size_t p, const Seq& text, std::size_t t) {
  const auto byte = [](auto e) { return static_cast<unsigned char>(e); };
  if (p <= word_bits) {
    std::uint64_t masks[256] = {};
    for (std::size_t j = 0; j < p; ++j) {
      masks[byte(pattern[j])] |= std::uint64_t{1} << j;
    }
    return edit_single_word(p, t, [&](std::size_t i) { return masks[byte(text[i])]; });
  }
  const std::size_t words = word_count(p);
  std::uint16_t row_of_byte[256] = {};
  std::size_t rows = 1;
  for (std::size_t j = 0; j < p; ++j) {
    std::uint16_t& row = row_of_byte[byte(pattern[j])];
    if (row == 0) row = static_cast<std::uint16_t>(rows++);
  }
  std::vector<std::uint64_t> masks(rows * words);  // [row][block]
  for (std::size_t j = 0; j < p; ++j) {
    masks[row_of_byte[byte(pattern[j])] * words + j / word_bits] |= std::uint64_t{1} << (j % word_bits);
  }
  return edit_blockwise(p, t, [&](std::size_t i, std::size_t first) {
    return Dense_row{masks.data() + row_of_byte[byte(text[i])] * words + first};
  });
}

template <class E, class Seq>
std::size_t edit_keyed(const Seq& pattern, std::size_t p, const Seq& text, std::size_t t) {
  // Elements are sorted and searched by `<`, under which two non-NaN
  // arithmetic values are equivalent exactly when they compare equal (-0.0
  // and 0.0 included); a NaN is never entered, so it matches nothing.
  using Key = E;
  struct Keyed {
    Key key;
    std::size_t row;
  };
  const auto by_key_then_row = [](const Keyed& l, const Keyed& r) {
    return l.key < r.key || (!(r.key < l.key) && l.row < r.row);
  };

  if (p <= word_bits) {
    Keyed rows[word_bits];
    std::size_t n = 0;
    for (std::size_t j = 0; j < p; ++j) {
      if (!equals_nothing(pattern[j])) rows[n++] = Keyed{pattern[j], j};
    }
    std::sort(rows, rows + n, by_key_then_row);
    Key keys[word_bits];
    std::uint64_t masks[word_bits];
    std::size_t k = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (k == 0 || keys[k - 1] < rows[r].key) {
        keys[k] = rows[r].key;
        masks[k++] = 0;
      }
      masks[k - 1] |= std::uint64_t{1} << rows[r].row;
    }
    return edit_single_word(p, t, [&](std::size_t i) -> std::uint64_t {
      const E e = text[i];
      if (equals_nothing(e)) return 0;
      const Key key = e;
      const Key* found = std::lower_bound(keys, keys + k, key);
      return found != keys + k && !(key < *found) ? masks[found - keys] : 0;
    });
  }

  std::vector<Keyed> rows;
  rows.reserve(p);
  for (std::size_t j = 0; j < p; ++j) {
    if (!equals_nothing(pattern[j])) rows.push_back(Keyed{pattern[j], j});
  }
  std::sort(rows.begin(), rows.end(), by_key_then_row);

  // Distinct keys, and for each its masks as (block, mask) entries: at most
  // one entry per pattern element, so linear whatever the alphabet.
  std::vector<Key> keys;
  std::vector<std::size_t> first_entry;  // entries of key q: [first_entry[q], first_entry[q + 1])
  std::vector<Sparse_entry> entries;
  for (const Keyed& r : rows) {
    const std::size_t block = r.row / word_bits;
    const std::uint64_t bit = std::uint64_t{1} << (r.row % word_bits);
    if (keys.empty() || keys.back() < r.key) {
      keys.push_back(r.key);
      first_entry.push_back(entries.size());
      entries.push_back(Sparse_entry{block, bit});
    } else if (entries.back().block == block) {
      entries.back().mask |= bit;
    } else {
      entries.push_back(Sparse_entry{block, bit});
    }
  }
  first_entry.push_back(entries.size());
  rows = std::vector<Keyed>();

  const std::size_t k = keys.size();
  const auto key_index = [&](std::size_t i) -> std::size_t {  // k when absent
    const E e = text[i];
    if (equals_nothing(e)) return k;
    const Key key = e;
    const auto found = std::lower_bound(keys.begin(), keys.end(), key);
    return found != keys.end() && !(key < *found) ? static_cast<std::size_t>(found - keys.begin()) : k;
  };

  const std::size_t words = word_count(p);
  if (k <= 256) {
    // Small alphabets: a dense table as for bytes, plus an empty row for
    // elements that match nothing.
    std::vector<std::uint64_t> masks((k + 1) * words);  // [key][block]
    for (std::size_t q = 0; q < k; ++q) {
      for (std::size_t e = first_entry[q]; e < first_entry[q + 1]; ++e) {
        masks[q * words + entries[e].block] = entries[e].mask;
      }
    }
    return edit_blockwise(p, t, [&](std::size_t i, std::size_t first) {
      return Dense_row{masks.data() + key_index(i) * words + first};
    });
  }
  return edit_blockwise(p, t, [&](std::size_t i, std::size_t first) {
    const std::size_t q = key_index(i);
    if (q == k) return Sparse_row{nullptr, nullptr, first};
    const Sparse_entry* begin = entries.data() + first_entry[q];
    const Sparse_entry* end = entries.data() + first_entry[q + 1];
    const Sparse_entry* entry = std::lower_bound(
        begin, end, first, [](const Sparse_entry& e, std::size_t block) { return e.block < block; });
    return Sparse_row{entry, end, first};
  });
}

// Element types known only by their equality: one row of the table.
template <class Seq>
std::size_t edit_table(const Seq& a, std::size_t m, const Seq& b, std::size_t n) {
  std::vector<std::size_t> row(n + 1);
  for (std::size_t j = 0; j <= n; ++j) row[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t above = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diagonal : 1 + std::min({diagonal, above, row[j - 1]});
      diagonal = above;
    }
  }
  return row[n];
}

// --- entry -------------------------------------------------------------------

// The part of a sequence left after stripping a common prefix.
template <class It>
struct Edit_tail {
  It first;
  std::size_t offset;
  decltype(auto) operator[](std::size_t i) const { return first[offset + i]; }
};

// Edit distance of [a, a + m) and [b, b + n); both iterators are read through
// operator[] only.
template <class It>
std::size_t edit_distance(It a, std::size_t m, It b, std::size_t n) {
  using E = typename std::iterator_traits<It>::value_type;

  std::size_t lo = 0;
  const std::size_t shorter = std::min(m, n);
  while (lo < shorter && a[lo] == b[lo]) ++lo;
  std::size_t hi = 0;
  while (hi < shorter - lo && a[m - 1 - hi] == b[n - 1 - hi]) ++hi;
  m -= lo + hi;
  n -= lo + hi;
  if (m == 0) return n;
  if (n == 0) return m;

  // The distance is symmetric; the shorter sequence as the pattern needs the
  // fewest words, and a single one whenever it fits.
  Edit_tail<It> pattern{a, lo};
  Edit_tail<It> text{b, lo};
  if (m > n) {
    std::swap(pattern, text);
    std::swap(m, n);
  }
  if constexpr (is_byte_symbol_v<E>) {
    return edit_bytes(pattern, m, text, n);
  } else if constexpr (is_keyed_symbol_v<E>) {
    return edit_keyed<E>(pattern, m, text, n);
  } else {
    return edit_table(pattern, m, text, n);
  }
}

}  // namespace detail
}  // namespace dravik
