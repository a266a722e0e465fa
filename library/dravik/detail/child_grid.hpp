#pragma once
// Coarse integer coordinates of the children of a wide node, for short records
// under a p-norm distance: insertion bounds every child's distance to the new
// record from them, a few children at a time in wide registers, and measures
// only the children that bound leaves within covering distance.
//
// In a tree of uniform 8-d records the nodes just below the root hold hundreds
// of children each, spread over a ball twice as wide as any child's covering
// distance; the parent distance rules out about a quarter of them. Here each
// child keeps, per value, its offset from the grid's centre in steps of
// 2^exponent, rounded to a signed byte (a byte per value: an eighth of the
// values' memory). Rounding moves a child by at most half a step per value,
// so the gaps between the record's offsets and the child's, less half a step
// each, bound the distance from below: their Euclidean norm bounds every
// p-norm with p <= 2 (and, widened by n^(1/2 - 1/p), those above). Computed
// in single precision, the bound is compared with slack for its rounding, so
// that it never rules out a child the exact measurement would take: the tree
// built is the one built measuring every child.
//
// The grid lives in the child list's block (see detail::child_list):
//   double centre[l] | grid_header | grid_code codes[ceil(l / 2) * 2 * capacity]
// with the codes of values 2m and 2m + 1 of every child side by side in row
// m (child i's at codes[m * 2 * capacity + 2 * i], then + 1; a last row of
// an odd length holds 0 for the value it lacks), so that the bound reads a
// pair of values of sixteen children in one load and squares and adds the
// pair in one step.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "cover_tree_steps.hpp"

// The bound pays only in wide registers: computed one child at a time it
// costs about what measuring the child does. Trees keep grids only where the
// kernels below are compiled (DRAVIK_PORTABLE_KERNELS keeps to plain C++,
// without them), and use them where the processor has AVX2.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(DRAVIK_PORTABLE_KERNELS)
#include <immintrin.h>
#define DRAVIK_GRID_KERNELS 1
#endif

namespace dravik {
namespace detail {

using grid_code = std::int8_t;

// Records of at most this many values get grids (longer ones bound their
// children from summaries, detail/segment_bound.hpp); lists with room for
// fewer than grid_min_children do not: measuring every child of a narrow node
// costs less than bounding it. On 100,000 uniform 8-d records a least room of
// 8, 16, 32 or 64 built equally fast, within the noise; 32 keeps the grids to
// the wide lists.
constexpr std::size_t grid_max_length = 64;
constexpr std::size_t grid_min_children = 32;
constexpr int grid_code_limit = 127;
// A grid whose offsets cannot be scaled into bytes (values apart by more than
// the double range) bounds nothing.
constexpr int grid_unusable = std::numeric_limits<int>::max();

struct grid_header {
  int exponent;   // a step is 2^exponent; grid_unusable: no bound
  int top_level;  // at least the level of every child held since the grid was made
};

// The bound reads the codes of up to sixteen children at a time, past the last
// child's where the list ends within them: the codes end in as many spare
// pairs.
constexpr std::size_t grid_code_spare = 32;

// Rows of codes for records of `length` values: a pair of values a row.
constexpr std::size_t grid_rows(std::size_t length) noexcept { return (length + 1) / 2; }
// Codes of a grid for `capacity` children of `length` values, spare ones included.
constexpr std::size_t grid_code_count(std::size_t capacity, std::size_t length) noexcept {
  return grid_rows(length) * 2 * capacity + grid_code_spare;
}

// Bytes of a grid for `capacity` children of `length` values (a multiple of 8).
inline std::size_t grid_bytes(std::size_t capacity, std::size_t length) noexcept {
  return length * sizeof(double) + sizeof(grid_header) + (grid_code_count(capacity, length) + 7) / 8 * 8;
}

// A grid in a block: its centre, header and codes.
struct grid_ref {
  double* centre;
  grid_header* header;
  grid_code* codes;
  std::size_t capacity;
  std::size_t length;
};

// Where the code of value k of child i is.
inline std::size_t grid_at(const grid_ref& g, std::size_t k, std::size_t i) noexcept {
  return k / 2 * 2 * g.capacity + 2 * i + k % 2;
}

// x * 2^e: exact, as ldexp, but without its call where 2^e is a normal double
// (the product may still round where it is subnormal, far below any slack).
inline double grid_scale(double x, int e) noexcept {
  return e >= -1022 && e <= 1023 ? x * power_of_two(e) : std::ldexp(x, e);
}

// std::nearbyint(q) in the default rounding mode, to even, for |q| <= 2^51:
// adding and taking away 1.5 * 2^52 leaves no bits below the unit, without
// the library call, which insertion pays for every value of every grid on
// its way.
inline double grid_round(double q) noexcept {
  constexpr double shift = 6755399441055744.0;  // 1.5 * 2^52
  if (!(std::fabs(q) <= 2251799813685248.0)) return std::nearbyint(q);
  double sum = q + shift;
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("" : "+x"(sum));  // not folded away, even where math is relaxed
#endif
  return sum - shift;
}

// The least exponent at which an offset of magnitude `v` rounds into a byte.
inline int grid_exponent_for(double v) noexcept {
  if (!(v < std::numeric_limits<double>::infinity())) return grid_unusable;
  if (v == 0) return std::numeric_limits<double>::min_exponent - std::numeric_limits<double>::digits;
  int e = std::ilogb(v) - 6;  // v < 2^(ilogb + 1) <= 127 * 2^(ilogb - 6) * ...
  while (std::ldexp(v, -e) > grid_code_limit) ++e;
  while (std::ldexp(v, -(e - 1)) <= grid_code_limit) --e;
  return e;
}

// Writes child i's codes from its values; the offsets must fit.
inline void grid_write(const grid_ref& g, std::size_t i, const double* values) noexcept {
  for (std::size_t k = 0; k < g.length; ++k) {
    const double q = grid_round(grid_scale(values[k] - g.centre[k], -g.header->exponent));
    g.codes[grid_at(g, k, i)] = static_cast<grid_code>(q);
  }
}

// Whether child values fit the grid as it is.
inline bool grid_fits(const grid_ref& g, const double* values) noexcept {
  if (g.header->exponent == grid_unusable) return true;
  for (std::size_t k = 0; k < g.length; ++k) {
    const double q = grid_scale(values[k] - g.centre[k], -g.header->exponent);
    if (!(std::fabs(q) <= grid_code_limit)) return false;
  }
  return true;
}

// Makes the grid anew for `size` children (their values rows of g.length at
// `values`, their levels from `level_of(i)`): centred on the middle of their
// range, with the finest step that holds them, coarser by `spare` doublings
// (room for children to come without another remake).
template <class LevelOf>
void grid_make(const grid_ref& g, const double* values, std::size_t size, int spare,
               LevelOf&& level_of) noexcept {
  int top = std::numeric_limits<int>::min();
  for (std::size_t i = 0; i < size; ++i) top = std::max(top, level_of(i));
  g.header->top_level = top;
  double extent = 0;
  for (std::size_t k = 0; k < g.length; ++k) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < size; ++i) {
      low = std::min(low, values[i * g.length + k]);
      high = std::max(high, values[i * g.length + k]);
    }
    g.centre[k] = size == 0 ? 0.0 : low / 2 + high / 2;
    for (std::size_t i = 0; i < size; ++i)
      extent = std::max(extent, std::fabs(values[i * g.length + k] - g.centre[k]));
  }
  // Codes past the children are read, never used: they are kept defined.
  std::fill(g.codes, g.codes + grid_code_count(g.capacity, g.length), grid_code(0));
  int e = grid_exponent_for(extent);
  if (e != grid_unusable) e = std::min(e + spare, std::numeric_limits<double>::max_exponent);
  g.header->exponent = e;
  if (e == grid_unusable) return;
  for (std::size_t i = 0; i < size; ++i) grid_write(g, i, values + i * g.length);
}

// The grid of the first `size` children of `from` into `to`, a grid of the
// same length in a block of another capacity: the same centre and step, so
// that a list that grows copies its codes rather than making them anew.
inline void grid_carry(const grid_ref& from, const grid_ref& to, std::size_t size) noexcept {
  std::copy(from.centre, from.centre + from.length, to.centre);
  *to.header = *from.header;
  for (std::size_t m = 0; m < grid_rows(to.length); ++m) {
    grid_code* row = to.codes + m * 2 * to.capacity;
    const grid_code* old = from.codes + m * 2 * from.capacity;
    std::copy(old, old + 2 * size, row);
    std::fill(row + 2 * size, row + 2 * to.capacity, grid_code(0));
  }
  grid_code* end = to.codes + grid_rows(to.length) * 2 * to.capacity;
  std::fill(end, end + grid_code_spare, grid_code(0));
}

// Copies child `from`'s codes to `to`.
inline void grid_copy(const grid_ref& g, std::size_t from, std::size_t to) noexcept {
  for (std::size_t m = 0; m < grid_rows(g.length); ++m) {
    grid_code* row = g.codes + m * 2 * g.capacity;
    row[2 * to] = row[2 * from];
    row[2 * to + 1] = row[2 * from + 1];
  }
}

// Offsets in whole steps that the narrow bound takes: their differences with
// the codes stay within 16 bits.
constexpr double grid_narrow_offset = 32000;

// The record's offsets in steps, as the bound reads them. False where they
// are too far out to be worth bounding (the bound then rules out nothing
// that the parent distance does not).
// `whole` receives them rounded to whole steps, and says whether they all
// fit grid_narrow_offset.
// Offset k of them; false where it is out of reach.
inline bool grid_offset_at(const grid_ref& g, const double* x, std::size_t k, float* out, std::int16_t* whole,
                           bool& narrow) noexcept {
  const double q = grid_scale(x[k] - g.centre[k], -g.header->exponent);
  if (!(std::fabs(q) <= (1 << 15))) return false;
  out[k] = static_cast<float>(q);
  const double r = grid_round(q);
  narrow = narrow && std::fabs(r) <= grid_narrow_offset;
  whole[k] = static_cast<std::int16_t>(narrow ? r : 0);
  return true;
}
inline bool grid_offsets(const grid_ref& g, const double* x, float* out, std::int16_t* whole,
                         bool& narrow) noexcept {
  if (g.header->exponent == grid_unusable) return false;
  narrow = true;
  for (std::size_t k = 0; k < g.length; ++k) {
    if (!grid_offset_at(g, x, k, out, whole, narrow)) return false;
  }
  return true;
}

// Half a step, and more than single precision may lose on offsets below 2^15
// steps and on their differences with the codes (2^-9 each).
constexpr float grid_half_step = 0.5f + 1.0f / 128;

// For the children [first, first + count) of the grid (count <= grid_block):
// least[j] = the sum over values of max(0, |offset - code| - half step)^2 for
// child first + j, and picks = the j, ascending, whose sum is at most `limit`
// (least[j] is written for every pick, and may be for other children).
// Returns the number of picks.
constexpr std::size_t grid_block = 256;
// Picks are written eight at a time, up to seven past the last: the array
// that receives them has room for grid_block + grid_pick_spare.
constexpr std::size_t grid_pick_spare = 8;

// For each mask of eight lanes, the lanes set, in order, a byte each, and
// how many.
struct grid_lane_table {
  std::uint64_t of[256];
  std::uint8_t count[256];
};
constexpr grid_lane_table make_grid_lanes() {
  grid_lane_table t{};
  for (unsigned m = 0; m < 256; ++m) {
    std::uint64_t lanes = 0;
    unsigned n = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if ((m >> b & 1u) != 0) lanes |= std::uint64_t(b) << (8 * n++);
    }
    t.of[m] = lanes;
    t.count[m] = static_cast<std::uint8_t>(n);
  }
  return t;
}
inline constexpr grid_lane_table grid_lanes = make_grid_lanes();

#if defined(DRAVIK_GRID_KERNELS)
// Eight children a register: each pair of values' codes of eight children
// widened to floats, one value at a time.
__attribute__((target("avx2"))) inline std::size_t grid_least_avx2(const grid_ref& g, const float* offsets,
                                                                   std::size_t first, std::size_t count,
                                                                   float limit, float* least,
                                                                   std::uint16_t* picks) noexcept {
  const __m256 half = _mm256_set1_ps(grid_half_step);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 bar = _mm256_set1_ps(limit);
  std::size_t picked = 0;
  std::size_t j = 0;
  for (; j < count; j += 8) {
    __m256 sum = zero;
    const grid_code* c = g.codes + 2 * (first + j);
    for (std::size_t k = 0; k < g.length; k += 2, c += 2 * g.capacity) {
      // Each 32-bit lane: a child's code of value k in its low half, of k + 1 in its high half.
      const __m256i pairs = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
      for (std::size_t h = 0; h < 2 && k + h < g.length; ++h) {
        const __m256i codes =
            h == 0 ? _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16) : _mm256_srai_epi32(pairs, 16);
        const __m256 diff = _mm256_and_ps(
            _mm256_sub_ps(_mm256_set1_ps(offsets[k + h]), _mm256_cvtepi32_ps(codes)), magnitude);
        const __m256 gap = _mm256_max_ps(_mm256_sub_ps(diff, half), zero);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(gap, gap));
      }
    }
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(sum, bar, _CMP_LE_OQ)));
    if (count - j < 8) mask &= (1u << (count - j)) - 1;
    if (mask == 0) continue;
    alignas(32) float sums[8];
    _mm256_store_ps(sums, sum);
    while (mask != 0) {
      const std::size_t lane = static_cast<std::size_t>(__builtin_ctz(mask));
      least[j + lane] = sums[lane];
      picks[picked++] = static_cast<std::uint16_t>(j + lane);
      mask &= mask - 1;
    }
  }
  return picked;
}

// The record's whole offsets k and k + 1 (0 past the record's length) as the
// bound in whole steps reads them: bytes, the nearest within a byte's range
// (the codes lie within it, so a gap to a nearer offset is no wider), side
// by side in each 16-bit lane.
inline short grid_whole_pair(const std::int16_t* whole, std::size_t k, std::size_t length) noexcept {
  const auto byte = [](int v) { return (v < -128 ? -128 : v > 127 ? 127 : v) & 0xff; };
  const int low = byte(whole[k]);
  const int high = k + 1 < length ? byte(whole[k + 1]) : 0;
  return static_cast<short>(static_cast<std::uint16_t>(low | high << 8));
}

// The same bound in whole steps, sixteen children a register: offsets
// rounded to whole steps move by at most half a step, so a gap less one step
// per value, at most 127, squared and summed with saturation at 65535, still
// bounds the sum from below. The gaps are bytes: one subtraction with
// saturation, its magnitude (-128's read as 128) less one, and one
// multiply-add squares a pair of values and adds them. `bar` (below 65535)
// takes the place of the limit: a whole sum is at most the limit exactly
// when it is at most its floor.
// `Length` is the record length where it is known when compiled (0: read it
// from the grid): the offsets then stay in registers and the loop over the
// values unrolls, about halving the instructions of a block.
template <std::size_t Length>
__attribute__((target("avx2"))) inline std::size_t grid_least_narrow_avx2(
    const grid_ref& g, const std::int16_t* whole, std::size_t first, std::size_t count, std::uint16_t bar,
    float* least, std::uint16_t* picks) noexcept {
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i top = _mm256_set1_epi16(static_cast<short>(bar));
  const std::size_t length = Length == 0 ? g.length : Length;
  constexpr std::size_t held = Length == 0 ? 1 : grid_rows(Length);
  __m256i offsets[held];
  if (Length != 0) {
    for (std::size_t m = 0; m < held; ++m)
      offsets[m] = _mm256_set1_epi16(grid_whole_pair(whole, 2 * m, length));
  }
  const std::size_t rows = grid_rows(length);
  const std::size_t stride = 2 * g.capacity;
  std::size_t picked = 0;
  std::size_t j = 0;
  for (; j < count; j += 16) {
    __m256i sum = _mm256_setzero_si256();
    const grid_code* c = g.codes + 2 * (first + j);
#pragma GCC unroll 4
    for (std::size_t m = 0; m < rows; ++m, c += stride) {
      const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
      const __m256i offset =
          Length != 0 ? offsets[m] : _mm256_set1_epi16(grid_whole_pair(whole, 2 * m, length));
      const __m256i gap = _mm256_subs_epu8(_mm256_abs_epi8(_mm256_subs_epi8(offset, codes)), one);
      // Each gap is at most 127, so it reads the same as a signed byte, and
      // a pair of squares is at most 32258: no lane saturates.
      sum = _mm256_adds_epu16(sum, _mm256_maddubs_epi16(gap, gap));
    }
    // Every sum is written, and the picks are written eight lanes at a time
    // from a table of the lanes each mask of eight leaves: no branch on
    // which children the bound leaves, which no predictor guesses.
    _mm256_storeu_ps(least + j, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum))));
    _mm256_storeu_ps(least + j + 8,
                     _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1))));
    const __m256i within = _mm256_cmpeq_epi16(_mm256_min_epu16(sum, top), sum);
    // packs puts lanes 0-7 in bytes 0-7 and lanes 8-15 in bytes 16-23.
    const auto bytes =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(within, _mm256_setzero_si256())));
    unsigned mask = (bytes & 0xffu) | (bytes >> 8 & 0xff00u);
    if (count - j < 16) mask &= (1u << (count - j)) - 1;
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned eight = mask >> (8 * half) & 0xffu;
      const __m128i lanes =
          _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(grid_lanes.of[eight])));
      const __m128i at = _mm_add_epi16(lanes, _mm_set1_epi16(static_cast<short>(j + 8 * half)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(picks + picked), at);
      picked += grid_lanes.count[eight];
    }
  }
  return picked;
}
// grid_offsets four values a register, the same values (the same operations
// in the same order, rounding to nearest as nearbyint does by default).
__attribute__((target("avx2"))) inline bool grid_offsets_avx2(const grid_ref& g, const double* x, float* out,
                                                              std::int16_t* whole, bool& narrow) noexcept {
  const int e = -g.header->exponent;
  if (g.header->exponent == grid_unusable || e < -1022 || e > 1023)
    return grid_offsets(g, x, out, whole, narrow);
  const __m256d scale = _mm256_set1_pd(power_of_two(e));
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d far = _mm256_set1_pd(1 << 15);
  const __m256d wide = _mm256_set1_pd(grid_narrow_offset);
  __m256d out_of_reach = _mm256_setzero_pd();
  __m256d not_narrow = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= g.length; k += 4) {
    const __m256d q =
        _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(g.centre + k)), scale);
    // Not within reach, NaN included.
    out_of_reach = _mm256_or_pd(out_of_reach, _mm256_cmp_pd(_mm256_and_pd(q, magnitude), far, _CMP_NLE_UQ));
    _mm_storeu_ps(out + k, _mm256_cvtpd_ps(q));
    const __m256d r = _mm256_round_pd(q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    not_narrow = _mm256_or_pd(not_narrow, _mm256_cmp_pd(_mm256_and_pd(r, magnitude), wide, _CMP_NLE_UQ));
    // Where narrow, |r| <= 32000: its int32 fits an int16.
    const __m128i r32 = _mm256_cvtpd_epi32(r);
    const __m128i r16 = _mm_packs_epi32(r32, r32);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(whole + k), r16);
  }
  if (_mm256_movemask_pd(out_of_reach) != 0) return false;
  narrow = _mm256_movemask_pd(not_narrow) == 0;
  for (; k < g.length; ++k) {
    if (!grid_offset_at(g, x, k, out, whole, narrow)) return false;
  }
  return true;
}
inline bool grid_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// `whole` are the offsets in whole steps, used where `narrow` (see
// grid_offsets) and the limit is below 65535.
inline std::size_t grid_least(const grid_ref& g, const float* offsets, const std::int16_t* whole, bool narrow,
                              std::size_t first, std::size_t count, float limit, float* least,
                              std::uint16_t* picks) noexcept {
  if (narrow && limit < 65535) {
    const auto bar = static_cast<std::uint16_t>(std::floor(limit));
    switch (g.length) {
      case 2: return grid_least_narrow_avx2<2>(g, whole, first, count, bar, least, picks);
      case 3: return grid_least_narrow_avx2<3>(g, whole, first, count, bar, least, picks);
      case 4: return grid_least_narrow_avx2<4>(g, whole, first, count, bar, least, picks);
      case 5: return grid_least_narrow_avx2<5>(g, whole, first, count, bar, least, picks);
      case 6: return grid_least_narrow_avx2<6>(g, whole, first, count, bar, least, picks);
      case 7: return grid_least_narrow_avx2<7>(g, whole, first, count, bar, least, picks);
      case 8: return grid_least_narrow_avx2<8>(g, whole, first, count, bar, least, picks);
      default: return grid_least_narrow_avx2<0>(g, whole, first, count, bar, least, picks);
    }
  }
  return grid_least_avx2(g, offsets, first, count, limit, least, picks);
}
#else
// No tree keeps a grid here (grid_kernels); these only keep the callers whole.
inline bool grid_has_avx2() { return false; }
inline bool grid_offsets_avx2(const grid_ref& g, const double* x, float* out, std::int16_t* whole,
                              bool& narrow) noexcept {
  return grid_offsets(g, x, out, whole, narrow);
}
inline std::size_t grid_least(const grid_ref&, const float*, const std::int16_t*, bool, std::size_t,
                              std::size_t, float, float*, std::uint16_t*) noexcept {
  return 0;
}
#endif

// The slack on a bound compared with a distance: single-precision sums of up
// to grid_max_length squares, and the rounding of the distances measured,
// stay far within it.
constexpr double grid_slack = 1e-4;

// A limit on the grid's squared bound, in steps, for a distance limit `d`
// (widened by `widen` for the norm): children whose bound exceeds it are
// surely farther than d. Infinity where single precision cannot hold it.
inline float grid_limit(const grid_ref& g, double d, double widen) noexcept {
  const double s = grid_scale(d, -g.header->exponent) * widen;
  const double squared = s * s * (1 + grid_slack);
  if (!(squared < double(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(squared);
  if (!(f < std::numeric_limits<float>::infinity())) return f;
  return next_up_from_finite(f);
}

// How much the grid's Euclidean bound is widened for a p-norm of exponent p
// over `length` values: not at all for p <= 2 (a p-norm is then at least the
// Euclidean norm), else length^(1/2 - 1/p) (Hoelder), rounded up.
inline double grid_widening(double p, std::size_t length) noexcept {
  if (!(p > 2)) return 1;
  return std::pow(double(length), 0.5 - 1 / p) * (1 + 1e-9);
}

#if defined(DRAVIK_GRID_KERNELS)
constexpr bool grid_kernels = true;
#else
constexpr bool grid_kernels = false;
#endif

// Whether a tree of these records and this distance keeps grids: records of
// doubles it packs, under a distance that names its p-norm
// (coordinate_norm_of). Any exponent will do: below 2 a p-norm is at least
// the Euclidean norm, above it the bound is widened.
template <class Record, class Distance>
struct grids_children
    : std::integral_constant<bool,
                             grid_kernels && record_values<Record>::packable &&
                                 reads_value_views<Distance>::value && coordinate_norm_of<Distance>::value &&
                                 std::is_same<typename record_values<Record>::value_type, double>::value> {};

}  // namespace detail
}  // namespace dravik
