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
//   double centre[l] | grid_header | grid_code codes[l * capacity]
// with the codes of value k of every child side by side (codes[k * capacity
// + i] for child i), so that the bound reads each value's codes in a run.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "cover_tree_steps.hpp"

#if defined(__GNUC__) && defined(__x86_64__) && !defined(DRAVIK_PORTABLE_KERNELS)
#include <immintrin.h>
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

// Bytes of a grid for `capacity` children of `length` values (a multiple of 8).
inline std::size_t grid_bytes(std::size_t capacity, std::size_t length) noexcept {
  return length * sizeof(double) + sizeof(grid_header) + (length * capacity + 7) / 8 * 8;
}

// A grid in a block: its centre, header and codes.
struct grid_ref {
  double* centre;
  grid_header* header;
  grid_code* codes;
  std::size_t capacity;
  std::size_t length;
};

// x * 2^e: exact, as ldexp, but without its call where 2^e is a normal double
// (the product may still round where it is subnormal, far below any slack).
inline double grid_scale(double x, int e) noexcept {
  return e >= -1022 && e <= 1023 ? x * power_of_two(e) : std::ldexp(x, e);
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
    const double q = std::nearbyint(grid_scale(values[k] - g.centre[k], -g.header->exponent));
    g.codes[k * g.capacity + i] = static_cast<grid_code>(q);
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
  int e = grid_exponent_for(extent);
  if (e != grid_unusable) e = std::min(e + spare, std::numeric_limits<double>::max_exponent);
  g.header->exponent = e;
  if (e == grid_unusable) return;
  for (std::size_t i = 0; i < size; ++i) grid_write(g, i, values + i * g.length);
}

// Copies child `from`'s codes to `to`.
inline void grid_copy(const grid_ref& g, std::size_t from, std::size_t to) noexcept {
  for (std::size_t k = 0; k < g.length; ++k) g.codes[k * g.capacity + to] = g.codes[k * g.capacity + from];
}

// The record's offsets in steps, as the bound reads them. False where they
// are too far out to be worth bounding (the bound then rules out nothing
// that the parent distance does not).
inline bool grid_offsets(const grid_ref& g, const double* x, float* out) noexcept {
  if (g.header->exponent == grid_unusable) return false;
  for (std::size_t k = 0; k < g.length; ++k) {
    const double q = grid_scale(x[k] - g.centre[k], -g.header->exponent);
    if (!(std::fabs(q) <= (1 << 15))) return false;
    out[k] = static_cast<float>(q);
  }
  return true;
}

// Half a step, and more than single precision may lose on offsets below 2^15
// steps and on their differences with the codes (2^-9 each).
constexpr float grid_half_step = 0.5f + 1.0f / 128;

// For the children [first, first + count) of the grid (count <= grid_block):
// least[j] = the sum over values of max(0, |offset - code| - half step)^2 for
// child first + j, and picks = the j, ascending, whose sum is at most `limit`.
// Returns the number of picks.
constexpr std::size_t grid_block = 256;

inline std::size_t grid_least_portable(const grid_ref& g, const float* offsets, std::size_t first,
                                       std::size_t count, float limit, float* least,
                                       std::uint16_t* picks) noexcept {
  std::size_t picked = 0;
  for (std::size_t j = 0; j < count; ++j) {
    float sum = 0;
    for (std::size_t k = 0; k < g.length; ++k) {
      const float gap = std::fabs(offsets[k] - float(g.codes[k * g.capacity + first + j])) - grid_half_step;
      if (gap > 0) sum += gap * gap;
    }
    least[j] = sum;
    if (sum <= limit) picks[picked++] = static_cast<std::uint16_t>(j);
  }
  return picked;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(DRAVIK_PORTABLE_KERNELS)
// Eight children a register: each value's eight codes widened to floats.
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
  for (; j + 8 <= count; j += 8) {
    __m256 sum = zero;
    const grid_code* c = g.codes + first + j;
    for (std::size_t k = 0; k < g.length; ++k, c += g.capacity) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
      const __m256 codes = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
      const __m256 diff = _mm256_and_ps(_mm256_sub_ps(_mm256_set1_ps(offsets[k]), codes), magnitude);
      const __m256 gap = _mm256_max_ps(_mm256_sub_ps(diff, half), zero);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(gap, gap));
    }
    _mm256_storeu_ps(least + j, sum);
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(sum, bar, _CMP_LE_OQ)));
    while (mask != 0) {
      picks[picked++] = static_cast<std::uint16_t>(j + static_cast<std::size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
  if (j < count) {
    const std::size_t rest = grid_least_portable(g, offsets, first + j, count - j, limit, least + j, picks + picked);
    for (std::size_t t = 0; t < rest; ++t) picks[picked + t] = static_cast<std::uint16_t>(picks[picked + t] + j);
    picked += rest;
  }
  return picked;
}
inline bool grid_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

inline std::size_t grid_least(const grid_ref& g, const float* offsets, std::size_t first, std::size_t count,
                              float limit, float* least, std::uint16_t* picks) noexcept {
#if defined(__GNUC__) && defined(__x86_64__) && !defined(DRAVIK_PORTABLE_KERNELS)
  if (grid_has_avx2()) return grid_least_avx2(g, offsets, first, count, limit, least, picks);
#endif
  return grid_least_portable(g, offsets, first, count, limit, least, picks);
}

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
  return std::nextafter(static_cast<float>(squared), std::numeric_limits<float>::infinity());
}

// How much the grid's Euclidean bound is widened for a p-norm of exponent p
// over `length` values: not at all for p <= 2 (a p-norm is then at least the
// Euclidean norm), else length^(1/2 - 1/p) (Hoelder), rounded up.
inline double grid_widening(double p, std::size_t length) noexcept {
  if (!(p > 2)) return 1;
  return std::pow(double(length), 0.5 - 1 / p) * (1 + 1e-9);
}

// Whether a tree of these records and this distance keeps grids: records of
// doubles it packs, under a distance that names its p-norm
// (coordinate_norm_of). Any exponent will do: below 2 a p-norm is at least
// the Euclidean norm, above it the bound is widened.
template <class Record, class Distance>
struct grids_children
    : std::integral_constant<bool, record_values<Record>::packable && reads_value_views<Distance>::value &&
                                       coordinate_norm_of<Distance>::value &&
                                       std::is_same<typename record_values<Record>::value_type, double>::value> {};

}  // namespace detail
}  // namespace dravik
