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

  // The bounds for dot products taken in single precision (dot_block_single)
  // of values that are 0 or of magnitude within [2^-50, 2^50], with the
  // norms in double. Each value rounds once to single precision (relative
  // 2^-24, twice per product), each lane's sum of about length / 8 products
  // once per step, so |fl(x.y) - x.y| <= (length + 8) 2^-24 |x||y|, and the
  // expanded square is off by twice that, at most (length + 8) 2^-24 N (the
  // norms' double rounding is far below); dot_relative takes four times it. No
  // product underflows single precision; a sum that cancels to below its
  // normal range is off by at most 2^-150 per step, which `absolute` covers.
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

// Values the single-precision dot products take exactly to the bounds above.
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

inline void dot_block_single_portable(const float* const* q, const float* const* r, std::size_t length,
                                      double* out, std::size_t stride) {
  for (std::size_t i = 0; i < dot_queries; ++i) {
    for (std::size_t j = 0; j < dot_rows; ++j) {
      float lanes[8] = {};
      std::size_t k = 0;
      for (; k + 8 <= length; k += 8) {
        for (std::size_t a = 0; a < 8; ++a) lanes[a] += q[i][k + a] * r[j][k + a];
      }
      double sum = 0;
      for (const float l : lanes) sum += l;
      for (; k < length; ++k) sum += double(q[i][k]) * double(r[j][k]);
      out[i * stride + j] = sum;
    }
  }
}

#if defined(DRAVIK_AVX2_ROWS)
__attribute__((target("avx2,fma"))) inline void dot_block_single_fma(const float* const* q,
                                                                     const float* const* r,
                                                                     std::size_t length, double* out,
                                                                     std::size_t stride) {
  __m256 acc[dot_queries][dot_rows];
  for (auto& row : acc) {
    for (auto& a : row) a = _mm256_setzero_ps();
  }
  std::size_t k = 0;
  for (; k + 8 <= length; k += 8) {
    const __m256 x0 = _mm256_loadu_ps(q[0] + k);
    const __m256 x1 = _mm256_loadu_ps(q[1] + k);
    const __m256 x2 = _mm256_loadu_ps(q[2] + k);
    for (std::size_t j = 0; j < dot_rows; ++j) {
      const __m256 y = _mm256_loadu_ps(r[j] + k);
      acc[0][j] = _mm256_fmadd_ps(x0, y, acc[0][j]);
      acc[1][j] = _mm256_fmadd_ps(x1, y, acc[1][j]);
      acc[2][j] = _mm256_fmadd_ps(x2, y, acc[2][j]);
    }
  }
  for (std::size_t i = 0; i < dot_queries; ++i) {
    for (std::size_t j = 0; j < dot_rows; ++j) {
      // The lanes added in double.
      const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(acc[i][j]));
      const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(acc[i][j], 1));
      double lanes[4];
      _mm256_storeu_pd(lanes, _mm256_add_pd(lo, hi));
      double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      for (std::size_t t = k; t < length; ++t) sum += double(q[i][t]) * double(r[j][t]);
      out[i * stride + j] = sum;
    }
  }
}
#endif

// As dot_block, of values held in single precision (see
// expanded_bounds::single): eight products a step instead of four.
inline void dot_block_single(const float* const* q, const float* const* r, std::size_t length, double* out,
                             std::size_t stride) {
#if defined(DRAVIK_AVX2_ROWS)
  if (dots_have_fma()) {
    dot_block_single_fma(q, r, length, out, stride);
    return;
  }
#endif
  dot_block_single_portable(q, r, length, out, stride);
}

}  // namespace detail
}  // namespace dravik
