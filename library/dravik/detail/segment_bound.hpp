#pragma once
// A coarse copy of a long record that bounds its Euclidean distance to
// another from below, at a fraction of the cost of measuring it.
//
// The positions are cut into segments of segment_width consecutive values. A
// record's summary holds its sum of squares, then r = the norm of what is left
// once every segment's mean is taken off, then per segment s of m values
// S_s = (sum of its values) / sqrt(m). The S_s are the record's
// coordinates along orthonormal vectors (one per segment), r is the norm of
// the rest, orthogonal to them, so for records a and b
//
//     |a - b|^2 = sum_s (S_s(a) - S_s(b))^2 + |rest(a) - rest(b)|^2
//              >= sum_s (S_s(a) - S_s(b))^2 + (r(a) - r(b))^2.
//
// Neighbouring values of a record of measurements (the pixels of an image
// patch, the samples of a signal) tend to move together, so most of a
// distance lies in the segment sums; for records without such structure the
// bound is weak but still true. Insertion uses it to rule out, without
// measuring them, the children of a wide node that cannot cover a record or
// cannot be nearer than one measured already (see Tree::plan_below).

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "../distance.hpp"
#include "row_distance.hpp"

namespace dravik {
namespace detail {

// Whether records of values V under this distance get summaries.
template <class Distance, class V>
struct segment_bound : std::false_type {};
template <>
struct segment_bound<Euclidean<double>, double> : std::true_type {};

// Four values a segment: the summary takes an eighth of the record's room (a
// quarter of its values, in single precision) and a quarter of the time to
// measure it, and on image patches of 256 and 784 values it leaves about 3
// in 100 of the children that insertion would measure at a wide node (8
// values: over 20 in 100, which then cost more than the bound saved; 2
// values: under 1 in 100 but half the record's cost).
constexpr std::size_t segment_width = 4;
// Records of more than 64 values: below that a record is measured nearly as
// fast as its summary is made and compared, and measured so the summaries
// cost more than they save (the 64 values of 8x8 digits: a seventh more time
// to build, of 8x8 patches: no gain), while 144 values (12x12 patches)
// already build a third faster. 64 is also where the coordinate index of the
// searches ends (Tree::coordinate_length_limit).
constexpr std::size_t segment_bound_min_length = 65;

// A summary is kept in single precision: half the bytes of double, and the
// pass that bounds a wide node's children reads little else.
using summary_value = float;

// Values in the summary of a record of `length` values: the sum of squares,
// r, and one per segment.
inline std::size_t segment_summary_length(std::size_t length) noexcept {
  return (length + segment_width - 1) / segment_width + 2;
}

// Writes the summary of x[0, length) to out[0, segment_summary_length(length)),
// computed in double and each value then rounded to summary_value.
inline void segment_summary(const double* x, std::size_t length, summary_value* out) noexcept {
  double rest = 0;
  double squares = 0;
  std::size_t s = 2;
  // Made for every record stored and every record inserted: the full
  // segments multiply by constants (exact for a width of four) instead of
  // dividing and taking a root each.
  const double full_mean = 1.0 / double(segment_width);
  const double full_root = 1 / std::sqrt(double(segment_width));
  for (std::size_t begin = 0; begin < length; begin += segment_width, ++s) {
    const bool full = begin + segment_width <= length;
    const std::size_t end = full ? begin + segment_width : length;
    double sum = 0;
    for (std::size_t k = begin; k < end; ++k) sum += x[k];
    const double mean = full ? sum * full_mean : sum / double(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
      const double dev = x[k] - mean;
      rest += dev * dev;
      squares += x[k] * x[k];
    }
    out[s] = summary_value(full ? sum * full_root : sum / std::sqrt(double(end - begin)));
  }
  out[0] = summary_value(squares);
  out[1] = summary_value(std::sqrt(rest));
}

// sum of (a[i] - b[i])^2 over i < terms, each difference taken in double, in
// any order; once a partial sum passes `stop` it may return that instead
// (every term is at least 0). The partial sum is tested every `Every` terms
// (a multiple of 8).
template <std::size_t Every = 32>
double squares_until(const summary_value* a, const summary_value* b, std::size_t terms,
                     double stop) noexcept {
  double acc[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= terms; i += 4) {
    for (int j = 0; j < 4; ++j) {
      const double diff = double(a[i + j]) - double(b[i + j]);
      acc[j] += diff * diff;
    }
    if ((i + 4) % Every == 0 && (acc[0] + acc[1]) + (acc[2] + acc[3]) > stop) break;
  }
  double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < terms; ++i) {
    const double diff = double(a[i]) - double(b[i]);
    sum += diff * diff;
  }
  return sum;
}

#if defined(DRAVIK_AVX2_ROWS)
template <std::size_t Every = 32>
__attribute__((target("avx2"))) double squares_until_avx2(const summary_value* a, const summary_value* b,
                                                          std::size_t terms, double stop) noexcept {
  __m256d acc0 = _mm256_setzero_pd();
  __m256d acc1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= terms; i += 8) {
    const __m256d d0 =
        _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)));
    const __m256d d1 =
        _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)));
    acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(d0, d0));
    acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(d1, d1));
    if ((i + 8) % Every == 0) {
      const __m256d t = _mm256_add_pd(acc0, acc1);
      const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
      if (_mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h))) > stop) {
        i = terms;  // the tail is not needed either
        acc0 = t;
        acc1 = _mm256_setzero_pd();
        break;
      }
    }
  }
  const __m256d t = _mm256_add_pd(acc0, acc1);
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; i < terms; ++i) {
    const double diff = double(a[i]) - double(b[i]);
    sum += diff * diff;
  }
  return sum;
}
#endif

// A lower bound on the square of the distance of two records of `length`
// values as the distance function measures it, from their summaries a and
// b. Once the bound passes `stop` the rest of it may be left out. NaN or
// -infinity where the values are too large for the summary: it rules out
// nothing.
//
// Let v be a record's summary (r and the segment sums) as computed in double
// and w the same rounded to summary_value. |v| is the record's norm (r and
// the segment sums are its coordinates in an orthonormal basis, up to the
// rounding of double), and each value moves by at most u = 2^-24 of itself
// in rounding, or by 2^-150 below the normal range, so
//
//     |w(a) - w(b)| <= |v(a) - v(b)| + u (|a| + |b|) + terms 2^-150.
//
// e below is that excess with room for the rounding of |a| and |b| (taken
// from the rounded sums of squares): sqrt(q) - e, q the sum over w, bounds
// |v(a) - v(b)| from below. From its square goes what the rounding of that
// bound and of the distance can add, below a few (length + 2) units in the
// last place of the sums of squares (the benchmark's check of exact answers
// allows for the same).
inline double segment_least_squared(const summary_value* a, const summary_value* b, std::size_t length,
                                    double stop) noexcept {
  const std::size_t terms = segment_summary_length(length) - 1;  // r and the segments
  const double a0 = a[0];
  const double b0 = b[0];
  const double slack = 128 * double(length + 2) * std::numeric_limits<double>::epsilon() * (a0 + b0) + 1e-290;
  const double e = 0x1p-23 * (std::sqrt(a0) + std::sqrt(b0) + 1e-22) + double(terms) * 1e-44;
  // The sum may stop once sqrt(q) - e, squared, less the slack passes stop.
  const double reach = std::sqrt(stop + slack) + e;
  const double until = reach * reach;
  double q;
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2()) {
    q = squares_until_avx2(a + 1, b + 1, terms, until);
  } else {
    q = squares_until(a + 1, b + 1, terms, until);
  }
#else
  q = squares_until(a + 1, b + 1, terms, until);
#endif
  const double root = std::sqrt(q) - e;
  // Not above e: nothing is known but that the distance is at least 0.
  if (!(root > 0)) return root != root ? root : -slack;
  return root * root - slack;
}

// Whether a record whose least squared distance (segment_least_squared) is
// `least` is surely farther than `limit` as measured.
inline bool segment_rules_out(double least, double limit) noexcept {
  return least > limit * limit * (1 + 8 * std::numeric_limits<double>::epsilon());
}

}  // namespace detail
}  // namespace dravik
