#pragma once
// Squared Euclidean distances of many queries to many packed rows in the
// expanded form |x|^2 + |y|^2 - 2 x.y, for filtering only.
//
// The dot products of a few queries and a few rows are taken together, so
// that every value read serves several pairs, and with fused multiply-adds
// where the processor has them: several times the speed of measuring each
// pair by its differences. The expanded form loses accuracy where x and y are
// near (the terms cancel), and its sums are in no fixed order, so its values
// are never answers: expanded_bounds turns one into a lower and an upper bound
// on the distance that Euclidean<double> gives for the pair, and the pairs
// those bounds cannot settle are measured by Euclidean's own sums.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "row_distance.hpp"

namespace dravik {
namespace detail {

// The rows a call of dot_block takes, and the queries.
constexpr std::size_t dot_rows = 4;
constexpr std::size_t dot_queries = 3;

inline void dot_block_portable(const double* const* q, const double* const* r, std::size_t length,
                               double* out, std::size_t stride) {
  for (std::size_t i = 0; i < dot_queries; ++i) {
    for (std::size_t j = 0; j < dot_rows; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < length; ++k) sum += q[i][k] * r[j][k];
      out[i * stride + j] = sum;
    }
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// Twelve sums in twelve registers, four positions a step; the three queries
// and one row at a time take the other four.
__attribute__((target("avx2,fma"))) inline void dot_block_fma(const double* const* q, const double* const* r,
                                                              std::size_t length, double* out,
                                                              std::size_t stride) {
  __m256d acc[dot_queries][dot_rows];
  for (auto& row : acc) {
    for (auto& a : row) a = _mm256_setzero_pd();
  }
  std::size_t k = 0;
  for (; k + 4 <= length; k += 4) {
    const __m256d x0 = _mm256_loadu_pd(q[0] + k);
    const __m256d x1 = _mm256_loadu_pd(q[1] + k);
    const __m256d x2 = _mm256_loadu_pd(q[2] + k);
    for (std::size_t j = 0; j < dot_rows; ++j) {
      const __m256d y = _mm256_loadu_pd(r[j] + k);
      acc[0][j] = _mm256_fmadd_pd(x0, y, acc[0][j]);
      acc[1][j] = _mm256_fmadd_pd(x1, y, acc[1][j]);
      acc[2][j] = _mm256_fmadd_pd(x2, y, acc[2][j]);
    }
  }
  for (std::size_t i = 0; i < dot_queries; ++i) {
    // (a0+a1 pairs, b0+b1 pairs) and the same for rows 2 and 3, then the two
    // halves added: the four rows' sums in one register.
    const __m256d t0 = _mm256_hadd_pd(acc[i][0], acc[i][1]);
    const __m256d t1 = _mm256_hadd_pd(acc[i][2], acc[i][3]);
    const __m256d sums =
        _mm256_add_pd(_mm256_permute2f128_pd(t0, t1, 0x20), _mm256_permute2f128_pd(t0, t1, 0x31));
    _mm256_storeu_pd(out + i * stride, sums);
  }
  for (; k < length; ++k) {
    for (std::size_t i = 0; i < dot_queries; ++i) {
      for (std::size_t j = 0; j < dot_rows; ++j) out[i * stride + j] += q[i][k] * r[j][k];
    }
  }
}

// One query against eight rows: eight sums, so that the additions of each
// row's chain need not wait on each other.
__attribute__((target("avx2,fma"))) inline void dot_row_fma(const double* q, const double* const* r,
                                                            std::size_t length, double* out) {
  __m256d acc[8];
  for (auto& a : acc) a = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= length; k += 4) {
    const __m256d x = _mm256_loadu_pd(q + k);
    for (std::size_t j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_pd(x, _mm256_loadu_pd(r[j] + k), acc[j]);
  }
  for (std::size_t h = 0; h < 2; ++h) {
    const __m256d t0 = _mm256_hadd_pd(acc[4 * h], acc[4 * h + 1]);
    const __m256d t1 = _mm256_hadd_pd(acc[4 * h + 2], acc[4 * h + 3]);
    _mm256_storeu_pd(out + 4 * h, _mm256_add_pd(_mm256_permute2f128_pd(t0, t1, 0x20),
                                                _mm256_permute2f128_pd(t0, t1, 0x31)));
  }
  for (; k < length; ++k) {
    for (std::size_t j = 0; j < 8; ++j) out[j] += q[k] * r[j][k];
  }
}

inline bool dots_have_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

// out[i * stride + j] = an approximation of q[i] . r[j] over `length`
// values, for i < dot_queries and j < dot_rows (repeat pointers to fill a
// short group), summed in any order.
inline void dot_block(const double* const* q, const double* const* r, std::size_t length, double* out,
                      std::size_t stride) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) {
    dot_block_fma(q, r, length, out, stride);
    return;
  }
#endif
  dot_block_portable(q, r, length, out, stride);
}

inline double squared_norm_portable(const double* x, std::size_t length) {
  // Four chains, so that the additions need not wait on each other.
  double sum[4] = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 4 <= length; k += 4) {
    for (std::size_t a = 0; a < 4; ++a) sum[a] += x[k + a] * x[k + a];
  }
  for (; k < length; ++k) sum[0] += x[k] * x[k];
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

#if defined(DRAVIK_AVX2_ROWS)
__attribute__((target("avx2,fma"))) inline double squared_norm_fma(const double* x, std::size_t length) {
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t k = 0;
  for (; k + 8 <= length; k += 8) {
    const __m256d a = _mm256_loadu_pd(x + k);
    const __m256d b = _mm256_loadu_pd(x + k + 4);
    acc[0] = _mm256_fmadd_pd(a, a, acc[0]);
    acc[1] = _mm256_fmadd_pd(b, b, acc[1]);
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, _mm256_add_pd(acc[0], acc[1]));
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < length; ++k) sum += x[k] * x[k];
  return sum;
}
#endif

// The rows a call of dot_row takes.
constexpr std::size_t dot_row_count = 8;

// out[j] = an approximation of q . r[j] over `length` values, for j <
// dot_row_count (repeat pointers to fill a short group), summed in any order.
inline void dot_row(const double* q, const double* const* r, std::size_t length, double* out) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) {
    dot_row_fma(q, r, length, out);
    return;
  }
#endif
  for (std::size_t j = 0; j < dot_row_count; ++j) {
    double sum = 0;
    for (std::size_t k = 0; k < length; ++k) sum += q[k] * r[j][k];
    out[j] = sum;
  }
}

// The squared norm of `length` values, in any order.
inline double squared_norm(const double* x, std::size_t length) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) return squared_norm_fma(x, length);
#endif
  return squared_norm_portable(x, length);
}

// How far an expanded square s = fl(fl(|x|^2 + |y|^2) - 2 fl(x.y)) can be from
// the square of the distance Euclidean<double> measures for x and y, over
// `length` values. Norms and dot product summed in any order, each with at
// most `length` roundings of relative size u = 2^-53 on sums of terms whose
// magnitudes add up to at most |x|^2, |y|^2 and |x||y|: with
// g_n = n u / (1 - n u),
//   |s - |x - y|^2| <= g_(length+2) (|x| + |y|)^2 + u |s|
//                   <= 2 g_(length+2) (|x|^2 + |y|^2) + u |s|,
// and |x|^2 <= nx / (1 - g_length) for the computed norm nx. Euclidean's sum
// of squared differences, each difference and square rounded once and added
// in order, is within g_(length+2) of |x - y|^2, and its square root (or its
// rescaled measure, where the sum leaves the normal range) within u more.
// Underflow adds at most 2^-1075 per operation instead of the relative error.
// `relative` and `absolute` below cover all of that with room to spare, and
// the rounding of the bounds' own arithmetic too: with N = nx + max ny,
//   lower(s) = (s - relative N) (1 - relative) - absolute
//   upper(s) = (s + relative N) (1 + relative) + absolute
// hold the square of Euclidean's distance between them. Valid while every
// norm is at most `largest_norm`, so that nothing overflows.
struct expanded_bounds {
  double relative;      // of Euclidean's own measure and of the bounds' arithmetic
  double dot_relative;  // of the expanded square, times N
  double absolute;
  static constexpr double largest_norm = 1e300;

  explicit expanded_bounds(std::size_t length)
      : relative(double(length + 16) * 0x1p-50),
        dot_relative(relative),
        absolute(double(length + 16) * 0x1p-1070) {}

  // The bounds for dot products taken in single precision (dot_panel) of
  // values that are 0 or of magnitude within [2^-50, 2^50], with the norms in
  // double, for length below single_length_limit. With u = 2^-24: each value
  // rounds once to single precision, so each product of rounded values is
  // within (2u + u^2) of the exact one; each pair's sum rounds once per
  // position in a chain (twice where the product rounds apart from the
  // addition), within g_(length+1) <= 2 (length + 1) u, while (length + 1) u
  // <= 1/2, of the sum of the magnitudes of its products, at most
  // (1 + u)^2 |x||y|. So |fl(x.y) - x.y| <= 2 (length + 3) u |x||y|, and the
  // expanded square is off by twice that, at most 2 (length + 3) u N (the
  // norms' double rounding is far below); dot_relative takes twice it. No
  // product underflows single precision, nor does a sum overflow it (each
  // product is below 2^100, each sum below 2^120); a sum that cancels to
  // below its normal range is off by at most 2^-150 per step, which
  // `absolute` covers.
  static expanded_bounds single(std::size_t length) {
    expanded_bounds b(length);
    b.dot_relative = double(length + 16) * 0x1p-22;
    b.absolute = double(length + 16) * 0x1p-140;
    return b;
  }

  // At least the square of the distance for an expanded square s, N as above.
  double upper(double s, double N) const { return (s + dot_relative * N) * (1 + relative) + absolute; }
  // The largest expanded square whose lower bound may still be at most u2
  // (a square of a distance): every s above it has lower(s) > u2.
  double admits_up_to(double u2, double N) const {
    return ((u2 + absolute) / (1 - relative) + dot_relative * N) * (1 + relative);
  }
  // admits_up_to(u2, N) as admits_base(u2) + admits_per_norm() * N, for a
  // test of many pairs against one u2, each with its own N (the N of the pair
  // itself, |x|^2 + |y|^2, is as valid as the largest and much tighter where
  // norms differ). The sum's few roundings are far inside `relative`.
  double admits_base(double u2) const { return (u2 + absolute) / (1 - relative) * (1 + relative); }
  double admits_per_norm() const { return dot_relative * (1 + relative); }
};

// Values, and lengths, the single-precision dot products take within the
// bounds above.
constexpr std::size_t single_length_limit = std::size_t(1) << 20;
constexpr double single_least = 0x1p-50;
constexpr double single_most = 0x1p50;
inline bool single_safe(double v) {
  const double a = std::fabs(v);
  return a == 0 || (a >= single_least && a <= single_most);
}

// Whether every one of n values is single_safe, by the bits of its
// magnitude: those of positive doubles order as the values do. No branch per
// value, so that the pass over all records when the filter first needs it
// runs at the speed of reading them.
__attribute__((always_inline)) inline bool all_single_safe_portable(const double* x, std::size_t n) {
  std::int64_t least, most;
  std::memcpy(&least, &single_least, sizeof least);
  std::memcpy(&most, &single_most, sizeof most);
  std::int64_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t a;
    std::memcpy(&a, x + i, sizeof a);
    a &= std::numeric_limits<std::int64_t>::max();
    bad |= std::int64_t(a != 0) & (std::int64_t(a < least) | std::int64_t(a > most));
  }
  return bad == 0;
}

#if defined(DRAVIK_AVX2_ROWS)
// The same loop, vectorized four values a step.
__attribute__((target("avx2"))) inline bool all_single_safe_avx2(const double* x, std::size_t n) {
  return all_single_safe_portable(x, n);
}
#endif

inline bool all_single_safe(const double* x, std::size_t n) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) return all_single_safe_avx2(x, n);
#endif
  return all_single_safe_portable(x, n);
}

// Single-precision dot products as a matrix product is taken: a panel of
// panel_queries queries against a tile of panel_rows rows, each held
// position-major (position t of the tile's rows is one run of panel_rows
// values, and of the panel's queries one run of panel_queries), so that a
// step reads one value per query and one vector per eight rows and gives
// panel_queries * panel_rows products, with no sums across the lanes of a
// register at the end. Each pair's products are added one position after
// the other, in a chain of its own.
constexpr std::size_t panel_rows = 16;
constexpr std::size_t panel_queries = 6;

// Writes position-major into `tile` the values of `count` rows (at most
// panel_rows; the tile's other lanes get 0) in single precision.
inline void pack_tile_portable(const double* const* rows, std::size_t count, std::size_t length,
                               float* tile) {
  for (std::size_t t = 0; t < length; ++t) {
    float* to = tile + t * panel_rows;
    for (std::size_t j = 0; j < count; ++j) to[j] = static_cast<float>(rows[j][t]);
    for (std::size_t j = count; j < panel_rows; ++j) to[j] = 0.0f;
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// Four positions of four rows at a time, turned position-major in registers.
__attribute__((target("avx2"))) inline void pack_tile_avx2(const double* const* rows, std::size_t length,
                                                           float* tile) {
  std::size_t t = 0;
  for (; t + 4 <= length; t += 4) {
    for (std::size_t g = 0; g < panel_rows; g += 4) {
      __m128 r0 = _mm256_cvtpd_ps(_mm256_loadu_pd(rows[g] + t));
      __m128 r1 = _mm256_cvtpd_ps(_mm256_loadu_pd(rows[g + 1] + t));
      __m128 r2 = _mm256_cvtpd_ps(_mm256_loadu_pd(rows[g + 2] + t));
      __m128 r3 = _mm256_cvtpd_ps(_mm256_loadu_pd(rows[g + 3] + t));
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(tile + t * panel_rows + g, r0);
      _mm_storeu_ps(tile + (t + 1) * panel_rows + g, r1);
      _mm_storeu_ps(tile + (t + 2) * panel_rows + g, r2);
      _mm_storeu_ps(tile + (t + 3) * panel_rows + g, r3);
    }
  }
  for (; t < length; ++t) {
    for (std::size_t j = 0; j < panel_rows; ++j) tile[t * panel_rows + j] = static_cast<float>(rows[j][t]);
  }
}
#endif

inline void pack_tile(const double* const* rows, std::size_t count, std::size_t length, float* tile) {
#if defined(DRAVIK_AVX2_ROWS)
  // A short tile, at the end of a part, the plain way.
  if (count == panel_rows && dots_have_fma()) {
    pack_tile_avx2(rows, length, tile);
    return;
  }
#endif
  pack_tile_portable(rows, count, length, tile);
}

// The same for `count` queries (at most panel_queries) into a panel.
inline void pack_panel(const double* const* queries, std::size_t count, std::size_t length, float* panel) {
  for (std::size_t t = 0; t < length; ++t) {
    float* to = panel + t * panel_queries;
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(queries[i][t]);
    for (std::size_t i = count; i < panel_queries; ++i) to[i] = 0.0f;
  }
}

inline void dot_panel_portable(const float* panel, const float* tile, std::size_t length, float* out) {
  float acc[panel_queries][panel_rows] = {};
  for (std::size_t t = 0; t < length; ++t) {
    const float* q = panel + t * panel_queries;
    const float* r = tile + t * panel_rows;
    for (std::size_t i = 0; i < panel_queries; ++i) {
      for (std::size_t j = 0; j < panel_rows; ++j) acc[i][j] += q[i] * r[j];
    }
  }
  for (std::size_t i = 0; i < panel_queries; ++i) {
    for (std::size_t j = 0; j < panel_rows; ++j) out[i * panel_rows + j] = acc[i][j];
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// Twelve sums of eight lanes in twelve registers; the tile's two vectors and
// a broadcast query value take three more. Named one by one: held in an
// array, the sums were stored to memory on every step.
__attribute__((target("avx2,fma"))) inline void dot_panel_fma(const float* panel, const float* tile,
                                                              std::size_t length, float* out) {
  static_assert(panel_queries == 6 && panel_rows == 16, "the registers hold six queries and sixteen rows");
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
  __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0, b4 = a0, b5 = a0;
  for (std::size_t t = 0; t < length; ++t, tile += panel_rows, panel += panel_queries) {
    const __m256 r0 = _mm256_loadu_ps(tile);
    const __m256 r1 = _mm256_loadu_ps(tile + 8);
    __m256 x = _mm256_broadcast_ss(panel);
    a0 = _mm256_fmadd_ps(x, r0, a0);
    b0 = _mm256_fmadd_ps(x, r1, b0);
    x = _mm256_broadcast_ss(panel + 1);
    a1 = _mm256_fmadd_ps(x, r0, a1);
    b1 = _mm256_fmadd_ps(x, r1, b1);
    x = _mm256_broadcast_ss(panel + 2);
    a2 = _mm256_fmadd_ps(x, r0, a2);
    b2 = _mm256_fmadd_ps(x, r1, b2);
    x = _mm256_broadcast_ss(panel + 3);
    a3 = _mm256_fmadd_ps(x, r0, a3);
    b3 = _mm256_fmadd_ps(x, r1, b3);
    x = _mm256_broadcast_ss(panel + 4);
    a4 = _mm256_fmadd_ps(x, r0, a4);
    b4 = _mm256_fmadd_ps(x, r1, b4);
    x = _mm256_broadcast_ss(panel + 5);
    a5 = _mm256_fmadd_ps(x, r0, a5);
    b5 = _mm256_fmadd_ps(x, r1, b5);
  }
  const __m256 sums[panel_queries][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}, {a4, b4}, {a5, b5}};
  for (std::size_t i = 0; i < panel_queries; ++i) {
    _mm256_storeu_ps(out + i * panel_rows, sums[i][0]);
    _mm256_storeu_ps(out + i * panel_rows + 8, sums[i][1]);
  }
}
#endif

// out[i * panel_rows + j] = an approximation of query i of `panel` . row j
// of `tile` (both packed as above, of `length` positions), for i <
// panel_queries and j < panel_rows; see expanded_bounds::single for how far.
inline void dot_panel(const float* panel, const float* tile, std::size_t length, float* out) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) {
    dot_panel_fma(panel, tile, length, out);
    return;
  }
#endif
  dot_panel_portable(panel, tile, length, out);
}

// For one query (squared norm qn) and the rows j < count of a tile (squared
// norms rn[j], dot products dots[j] from dot_panel): the expanded squares
// s[j] = (qn + rn[j]) - 2 dots[j], and as the result a bit j set for each
// row where s[j] <= limit + per_norm (qn + rn[j]), the filter's test.
inline unsigned admitted_rows_portable(const float* dots, const double* rn, std::size_t count, double qn,
                                       double limit, double per_norm, double* s) {
  unsigned bits = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const double N = qn + rn[j];
    s[j] = N - 2 * double(dots[j]);
    if (s[j] <= limit + per_norm * N) bits |= 1u << j;
  }
  return bits;
}

#if defined(DRAVIK_AVX2_ROWS)
__attribute__((target("avx2,fma"))) inline unsigned admitted_rows_avx2(const float* dots, const double* rn,
                                                                       std::size_t count, double qn,
                                                                       double limit, double per_norm,
                                                                       double* s) {
  static_assert(panel_rows == 16, "four vectors of four rows");
  if (count < panel_rows) return admitted_rows_portable(dots, rn, count, qn, limit, per_norm, s);
  const __m256d q = _mm256_set1_pd(qn);
  const __m256d l = _mm256_set1_pd(limit);
  const __m256d p = _mm256_set1_pd(per_norm);
  const __m256d two = _mm256_set1_pd(2.0);
  unsigned bits = 0;
  for (std::size_t h = 0; h < 4; ++h) {
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(dots + 4 * h));
    const __m256d N = _mm256_add_pd(q, _mm256_loadu_pd(rn + 4 * h));
    const __m256d sq = _mm256_sub_pd(N, _mm256_mul_pd(two, d));
    _mm256_storeu_pd(s + 4 * h, sq);
    const __m256d in = _mm256_cmp_pd(sq, _mm256_add_pd(l, _mm256_mul_pd(p, N)), _CMP_LE_OQ);
    bits |= unsigned(_mm256_movemask_pd(in)) << (4 * h);
  }
  return bits;
}
#endif

inline unsigned admitted_rows(const float* dots, const double* rn, std::size_t count, double qn, double limit,
                              double per_norm, double* s) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) return admitted_rows_avx2(dots, rn, count, qn, limit, per_norm, s);
#endif
  return admitted_rows_portable(dots, rn, count, qn, limit, per_norm, s);
}

}  // namespace detail
}  // namespace dravik
