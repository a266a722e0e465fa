#pragma once
// Coordinates of long records along a few orthonormal directions in which the
// children of one wide node differ most, which bound the Euclidean distance
// of two records from below: for orthonormal rows P,
//
//     |a - b| >= |P a - P b|.
//
// The segment summaries (segment_bound.hpp) bound a distance through a
// quarter of the record's values, most of which a child out of reach needs
// before its bound passes the covering distance. On textured image patches a
// wide node's children lie at about one and a half covering distances from a
// record, and the difference along the node's principal directions passes
// the covering distance after about 30 of them for all but a few children in
// a hundred (the summaries: after about 110 terms). Insertion tries these
// coordinates first where a node has them, and the summaries for the
// children they leave.
//
// The directions come from a sample of the node's children: a few steps of
// orthogonal iteration on their Gram matrix, which puts the directions of most
// spread first. Any rows serve for the bound: the spectral norm of the rows as
// kept (in single precision) is bounded from the rows themselves, and the
// bound divides by it, so neither the sample nor the iteration decides
// whether the bound holds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "row_distance.hpp"
#include "segment_bound.hpp"

namespace dravik {
namespace detail {

// Directions kept at most: 96 of them in single precision, for 784 values,
// are 300 KB to read for each record placed below the node; with 64, a
// third more children were left to the summaries, and the build was slower.
constexpr std::size_t principal_count = 96;
// Directions for records of `length` values: one for every eight values at
// most, as the summaries' sums of four values already stop early on short
// records (on 16x16 patches 96 directions made the build slower).
inline std::size_t principal_count_for(std::size_t length) noexcept {
  return std::min(principal_count, length / 8);
}
// Children the directions are found from: fewer find directions that rule
// out fewer of the other children (128: a third more coordinates read).
constexpr std::size_t principal_sample = 256;
// Nodes of this many children get coordinates: below it the bound pass
// costs less than projecting the record and finding the directions (512:
// slower on 16x16 patches of photographs, no faster on textured ones).
constexpr std::size_t principal_min_children = 1024;

// A record's row of coordinates is kept in 32-bit words: its norm, then the
// allowance for the rounding of its coordinates (both single precision),
// then its coordinates along the directions rounded to whole steps of the
// basis, two 16-bit steps a word. A tile then sums exact integers, two
// coordinates of eight children in a few instructions, and reads half the
// bytes that single precision took.
using coordinate_value = std::uint32_t;

// Steps from the basis's offset a kept coordinate is held within: the
// squares of the differences of 96 of them stay below 2^31, so a tile sums
// them in 32-bit integers without overflow.
constexpr std::int32_t coordinate_reach = 2047;

// Children whose coordinates child_list keeps together, coordinate by
// coordinate (see principal_least_tiles).
constexpr std::size_t coordinate_tile = 8;

struct principal_basis {
  std::size_t length = 0;  // values per record
  std::size_t count = 0;   // directions
  // At most 1 / (the spectral norm of the rows as kept), with room for rounding.
  double scale = 0;
  // A kept coordinate k stands for offsets[k] + step * (its steps); step is
  // a power of two.
  double step = 0;
  double inverse_step = 0;
  // Of the dot products, relative to the record's norm (see principal_coordinates).
  double dot_error = 0;
  std::vector<double> offsets;  // count of them
  std::vector<float> rows;      // count rows of length values

  std::size_t bytes() const noexcept {
    return sizeof(*this) + rows.capacity() * sizeof(float) + offsets.capacity() * sizeof(double);
  }
};

// A value of double rounded to single precision, or an infinity where it is
// out of range (the conversion itself would be undefined there).
inline float to_single(double v) noexcept {
  constexpr double top = double(std::numeric_limits<float>::max());
  if (v > top) return std::numeric_limits<float>::infinity();
  if (v < -top) return -std::numeric_limits<float>::infinity();
  return float(v);
}

// The same rounded up: infinity where it is out of range or NaN.
inline float to_single_above(double v) noexcept {
  if (!(v <= double(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
  float f = float(v);
  if (double(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

inline coordinate_value single_bits(float v) noexcept {
  coordinate_value w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}
inline float single_of(coordinate_value w) noexcept {
  float v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// Words kept per record for basis b: its norm, its allowance, then its
// coordinates two a word (read together, and the bound needs all three).
inline std::size_t coordinate_row_length(const principal_basis& b) noexcept { return 2 + (b.count + 1) / 2; }

// The steps of half `half` (0: the low bits) of a word of coordinates.
inline std::int32_t word_steps(coordinate_value w, std::size_t half) noexcept {
  return std::int16_t(std::uint16_t(w >> (16 * half)));
}
// Coordinate k of a row (in steps).
inline std::int32_t coordinate_steps(const coordinate_value* row, std::size_t k) noexcept {
  return word_steps(row[2 + k / 2], k % 2);
}

namespace principal_detail {

inline void dot_rows(const principal_basis& b, const double* x, double* out) noexcept {
  const std::size_t length = b.length;
  std::size_t k = 0;
  // Four rows at once: each value of x is read once for the four.
  for (; k + 4 <= b.count; k += 4) {
    const float* r0 = b.rows.data() + k * length;
    const float* r1 = r0 + length;
    const float* r2 = r1 + length;
    const float* r3 = r2 + length;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t j = 0; j < length; ++j) {
      const double v = x[j];
      s0 += double(r0[j]) * v;
      s1 += double(r1[j]) * v;
      s2 += double(r2[j]) * v;
      s3 += double(r3[j]) * v;
    }
    out[k] = s0;
    out[k + 1] = s1;
    out[k + 2] = s2;
    out[k + 3] = s3;
  }
  for (; k < b.count; ++k) {
    const float* r = b.rows.data() + k * length;
    double s = 0;
    for (std::size_t j = 0; j < length; ++j) s += double(r[j]) * x[j];
    out[k] = s;
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// The same dot products, four rows and four positions at a time (in another
// order of additions, which the bound allows for).
__attribute__((target("avx2"))) inline void dot_rows_avx2(const principal_basis& b, const double* x,
                                                          double* out) noexcept {
  const std::size_t length = b.length;
  std::size_t k = 0;
  for (; k + 4 <= b.count; k += 4) {
    const float* r = b.rows.data() + k * length;
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    std::size_t j = 0;
    for (; j + 4 <= length; j += 4) {
      const __m256d v = _mm256_loadu_pd(x + j);
      for (int t = 0; t < 4; ++t) {
        const __m256d w = _mm256_cvtps_pd(_mm_loadu_ps(r + t * length + j));
        acc[t] = _mm256_add_pd(acc[t], _mm256_mul_pd(w, v));
      }
    }
    for (int t = 0; t < 4; ++t) {
      const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(acc[t]), _mm256_extractf128_pd(acc[t], 1));
      double s = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
      for (std::size_t m = j; m < length; ++m) s += double(r[t * length + m]) * x[m];
      out[k + t] = s;
    }
  }
  for (; k < b.count; ++k) {
    const float* r = b.rows.data() + k * length;
    double s = 0;
    for (std::size_t j = 0; j < length; ++j) s += double(r[j]) * x[j];
    out[k] = s;
  }
}
#endif

}  // namespace principal_detail

// x's row along b (coordinate_row_length(b) words): its norm, the
// allowance e_x, and its coordinates y_k = the dot products with the rows
// (in double), each rounded to the nearest step from offsets[k] and held
// within coordinate_reach steps of it. With w_k the value a kept
// coordinate stands for and Y the exact dot products, e_x bounds |w - Y|,
// rounded up:
//
//     |w - Y| <= |w - y| + |y - Y|,
//
// |w - y| from the differences as computed, with room for their rounding
// (a relative 2 eps of |w_k| and |y_k| each), and |y - Y| <= dot_error |x|
// (each dot product within (length + 1) eps |r| |x| of Y_k, |r| <= 1.12).
// A coordinate held at the reach only has the larger allowance; an
// allowance too large for single precision is infinite, and bounds nothing.
inline void principal_coordinates(const principal_basis& b, const double* x, coordinate_value* out) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  double dots[principal_count];  // b.count <= principal_count
  double squares = 0;
  for (std::size_t j = 0; j < b.length; ++j) squares += x[j] * x[j];
  const double norm = std::sqrt(squares);
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2()) {
    principal_detail::dot_rows_avx2(b, x, dots);
  } else {
    principal_detail::dot_rows(b, x, dots);
  }
#else
  principal_detail::dot_rows(b, x, dots);
#endif
  // The differences are summed in steps (an exact scaling): in the record's
  // units their squares could fall below the normal range.
  double off = 0;
  double wide = 0;
  std::uint16_t steps[principal_count + 1] = {};
  for (std::size_t k = 0; k < b.count; ++k) {
    const double t = (dots[k] - b.offsets[k]) * b.inverse_step;
    double v = std::nearbyint(t);
    if (!(v >= -double(coordinate_reach))) v = -double(coordinate_reach);  // NaN too: its allowance is
    if (v > double(coordinate_reach)) v = double(coordinate_reach);        // infinite below
    steps[k] = std::uint16_t(std::int16_t(v));
    const double kept = b.offsets[k] + b.step * v;
    const double diff = (dots[k] - kept) * b.inverse_step;
    off += diff * diff;
    wide += std::fabs(kept) + std::fabs(dots[k]);
  }
  const double rounded = std::sqrt(off) * b.step * (1 + double(b.count + 8) * eps) + 2 * eps * wide;
  const double allowance = (rounded + b.dot_error * norm) * (1 + 8 * eps) + 1e-300;
  out[0] = single_bits(to_single(norm));
  out[1] = single_bits(to_single_above(allowance));
  for (std::size_t k = 0; k < b.count; k += 2)
    out[2 + k / 2] = coordinate_value(steps[k]) | coordinate_value(steps[k + 1]) << 16;
}

namespace principal_detail {

// Orthonormalises the columns of z (rows x cols, row-major) in order by
// modified Gram-Schmidt, keeping those that keep a part of their norm;
// returns how many were kept (moved to the front).
inline std::size_t orthonormalise(std::vector<double>& z, std::size_t rows, std::size_t cols) {
  std::size_t kept = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    double before = 0;
    for (std::size_t i = 0; i < rows; ++i) before += z[i * cols + c] * z[i * cols + c];
    for (std::size_t p = 0; p < kept; ++p) {
      double dot = 0;
      for (std::size_t i = 0; i < rows; ++i) dot += z[i * cols + p] * z[i * cols + c];
      for (std::size_t i = 0; i < rows; ++i) z[i * cols + c] -= dot * z[i * cols + p];
    }
    double after = 0;
    for (std::size_t i = 0; i < rows; ++i) after += z[i * cols + c] * z[i * cols + c];
    if (!(after > 1e-20 * before) || !(after > 0)) continue;
    const double inv = 1 / std::sqrt(after);
    for (std::size_t i = 0; i < rows; ++i) z[i * cols + kept] = z[i * cols + c] * inv;
    ++kept;
  }
  return kept;
}

}  // namespace principal_detail

// Up to `wanted` directions of most spread among rows[0, m), each of
// `length` values; null where none is found (fewer than two distinct rows,
// values not finite). May throw std::bad_alloc.
inline std::unique_ptr<principal_basis> make_principal_basis(const double* const* rows, std::size_t m,
                                                             std::size_t length, std::size_t wanted) {
  using principal_detail::orthonormalise;
  if (m < 2 || length == 0 || wanted == 0) return nullptr;
  // Centred and scaled to a largest value of 1, so that no product leaves the
  // range of double; the directions do not depend on the scale.
  std::vector<double> mean(length, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < length; ++j) mean[j] += rows[i][j];
  for (double& v : mean) v /= double(m);
  std::vector<double> a(m * length);
  double top = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < length; ++j) {
      const double v = rows[i][j] - mean[j];
      a[i * length + j] = v;
      top = std::max(top, std::fabs(v));
    }
  }
  if (!(top > 0) || !(top < std::numeric_limits<double>::infinity())) return nullptr;
  for (double& v : a) v /= top;
  // The Gram matrix of the sample and a few steps of orthogonal iteration on
  // it from a fixed start: enough to put the directions of most spread first.
  std::vector<double> gram(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = i; k < m; ++k) {
      double s = 0;
      for (std::size_t j = 0; j < length; ++j) s += a[i * length + j] * a[k * length + j];
      gram[i * m + k] = gram[k * m + i] = s;
    }
  }
  std::size_t cols = std::min(std::min(wanted, principal_count), m - 1);
  std::vector<double> q(m * cols);
  std::uint32_t state = 12345;
  for (double& v : q) {
    state = state * 1664525u + 1013904223u;
    v = (state >> 31) != 0 ? 1.0 : -1.0;
  }
  std::vector<double> z(m * cols);
  constexpr int steps = 4;
  for (int step = 0; step < steps; ++step) {
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t c = 0; c < cols; ++c) z[i * cols + c] = 0;
      for (std::size_t k = 0; k < m; ++k) {
        const double g = gram[i * m + k];
        for (std::size_t c = 0; c < cols; ++c) z[i * cols + c] += g * q[k * cols + c];
      }
    }
    const std::size_t kept = orthonormalise(z, m, cols);
    if (kept == 0) return nullptr;
    q.assign(m * kept, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t c = 0; c < kept; ++c) q[i * kept + c] = z[i * cols + c];
    cols = kept;
    z.resize(m * cols);
  }
  // The directions in the records' space, one per column: a^T q.
  std::vector<double> v(length * cols, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < length; ++j) {
      const double x = a[i * length + j];
      for (std::size_t c = 0; c < cols; ++c) v[j * cols + c] += x * q[i * cols + c];
    }
  cols = orthonormalise(v, length, cols);
  cols = orthonormalise(v, length, cols);  // twice: orthogonal to the last bit
  if (cols == 0) return nullptr;
  auto basis = std::make_unique<principal_basis>();
  basis->length = length;
  basis->count = cols;
  basis->rows.resize(cols * length);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t j = 0; j < length; ++j) basis->rows[c * length + j] = float(v[j * cols + c]);
  // |P|^2 <= 1 + |P P^T - I|_F for the rows as kept; each entry of P P^T is
  // computed within length * eps of itself (rows of norm near 1).
  double off = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t d = c; d < cols; ++d) {
      double s = 0;
      const float* rc = basis->rows.data() + c * length;
      const float* rd = basis->rows.data() + d * length;
      for (std::size_t j = 0; j < length; ++j) s += double(rc[j]) * double(rd[j]);
      const double e = std::fabs(s - (c == d ? 1.0 : 0.0)) + 4 * double(length + 2) * 0x1p-52;
      off += (c == d ? 1 : 2) * e * e;
    }
  }
  const double norm_squared = 1 + std::sqrt(off);
  if (!(norm_squared < 1.25)) return nullptr;
  basis->scale = (1 - 0x1p-48) / std::sqrt(norm_squared);
  basis->dot_error =
      16 * std::sqrt(double(cols)) * double(length + 1) * std::numeric_limits<double>::epsilon();
  // The steps: offsets at the sample's mean coordinates, and a step that
  // holds twice the sample's widest spread from them within the reach, so
  // that few children that join later are held at the reach. Neither
  // decides whether the bound holds, only how close it comes.
  basis->offsets.assign(cols, 0.0);
  std::vector<double> dots(m * cols);
  for (std::size_t i = 0; i < m; ++i) {
    principal_detail::dot_rows(*basis, rows[i], dots.data() + i * cols);
    for (std::size_t c = 0; c < cols; ++c) basis->offsets[c] += dots[i * cols + c];
  }
  for (double& o : basis->offsets) o /= double(m);
  double spread = 0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < cols; ++c)
      spread = std::max(spread, std::fabs(dots[i * cols + c] - basis->offsets[c]));
  int exponent = 0;
  std::frexp(2 * spread / double(coordinate_reach), &exponent);
  // Steps far out of the normal range would make the scaling inexact.
  if (!(spread > 0) || !(spread < std::numeric_limits<double>::infinity()) || exponent < -960 ||
      exponent > 960)
    return nullptr;
  basis->step = std::ldexp(1.0, exponent);
  basis->inverse_step = std::ldexp(1.0, -exponent);
  return basis;
}

// A lower bound on the square of the distance of two records as the
// distance function measures it, from their rows a and b along `basis` (as
// principal_coordinates makes them). Once the bound passes about `stop` the
// rest of it may be left out: a partial sum bounds as well, only less.
// NaN or -infinity where the values are too large: it rules out nothing.
//
// Let Y be a record's exact coordinates (P x for the rows P as kept) and w
// those its row stands for. For two records, with q the sum of squared
// differences of their steps (exact, in integers),
//
//     |w(a) - w(b)| = step sqrt(q)   and   |Y(a) - w(a)| <= e_a,
//
// so |a - b| >= scale |Y(a) - Y(b)| >= scale (step sqrt(q) - e_a - e_b).
// From its square goes the same allowance for the rounding of the distance
// as in segment_least_squared.
// The bound of principal_least_squared from q, the sum over some of the
// coordinates. na, nb are the two records' norms as kept, ea, eb their
// allowances.
inline double principal_least_from(double q, double na, double nb, double ea, double eb,
                                   const principal_basis& basis) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const double slack = 128 * (double(basis.length) + 2) * eps * (na * na + nb * nb) + 1e-290;
  const double root = (std::sqrt(q) * basis.step * (1 - 4 * eps) - (ea + eb) * (1 + 4 * eps)) * basis.scale;
  if (!(root > 0)) return root != root ? root : -slack;
  return root * root * (1 - 8 * eps) - slack;
}

namespace principal_detail {

// Words of coordinates (two each) a tile sums between two looks at whether
// all its children are ruled out already: on textured image patches, after
// 32 coordinates about two children in three are, after 64 nine in ten. A
// look is one integer comparison, so it comes every 16 coordinates.
constexpr std::size_t tile_chunk = 8;

// The sum of squared differences of the steps of rows a and b, words
// [from, to) of them.
inline std::int64_t step_squares(const coordinate_value* a, const coordinate_value* b, std::size_t from,
                                 std::size_t to) noexcept {
  std::int64_t s = 0;
  for (std::size_t w = from; w < to; ++w) {
    for (std::size_t half = 0; half < 2; ++half) {
      const std::int32_t sa = word_steps(a[w], half);
      const std::int32_t sb = word_steps(b[w], half);
      s += std::int64_t(sa - sb) * (sa - sb);
    }
  }
  return s;
}

// Whether a bound from principal_least_from leaves its child in question
// against `stop`: not surely past it, or too large to tell.
inline bool least_leaves(double least, double stop) noexcept {
  return !(least > stop && least < std::numeric_limits<double>::infinity());
}

inline std::size_t least_tiles(const coordinate_value* x, const coordinate_value* tiles, std::size_t rows,
                               std::size_t count, const principal_basis& basis, double stop, double* least,
                               std::uint16_t* left) noexcept {
  coordinate_value c[principal_count + 1];  // rows <= principal_count + 1
  std::size_t lefts = 0;
  for (std::size_t t = 0; t * coordinate_tile < count; ++t) {
    const coordinate_value* tile = tiles + t * coordinate_tile * rows;
    for (std::size_t lane = 0; lane < coordinate_tile; ++lane) {
      for (std::size_t r = 0; r < rows; ++r) c[r] = tile[r * coordinate_tile + lane];
      const std::size_t i = t * coordinate_tile + lane;
      least[i] = principal_least_from(double(step_squares(x, c, 2, rows)), single_of(x[0]), single_of(c[0]),
                                      single_of(x[1]), single_of(c[1]), basis);
      left[lefts] = std::uint16_t(i);
      lefts += i < count && least_leaves(least[i], stop);
    }
  }
  return lefts;
}

#if defined(DRAVIK_AVX2_ROWS)
// principal_least_from for four pairs at once, in the same operations.
__attribute__((target("avx2"))) inline __m256d least_from_avx2(__m256d q, __m256d na, __m256d nb, __m256d ea,
                                                               __m256d eb,
                                                               const principal_basis& basis) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const __m256d slack =
      _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(128 * (double(basis.length) + 2) * eps),
                                  _mm256_add_pd(_mm256_mul_pd(na, na), _mm256_mul_pd(nb, nb))),
                    _mm256_set1_pd(1e-290));
  const __m256d e = _mm256_mul_pd(_mm256_add_pd(ea, eb), _mm256_set1_pd(1 + 4 * eps));
  const __m256d reach = _mm256_mul_pd(_mm256_mul_pd(_mm256_sqrt_pd(q), _mm256_set1_pd(basis.step)),
                                      _mm256_set1_pd(1 - 4 * eps));
  const __m256d root = _mm256_mul_pd(_mm256_sub_pd(reach, e), _mm256_set1_pd(basis.scale));
  const __m256d squared =
      _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(root, root), _mm256_set1_pd(1 - 8 * eps)), slack);
  const __m256d neg_slack = _mm256_sub_pd(_mm256_setzero_pd(), slack);
  const __m256d positive = _mm256_cmp_pd(root, _mm256_setzero_pd(), _CMP_GT_OQ);
  const __m256d nan = _mm256_cmp_pd(root, root, _CMP_UNORD_Q);
  return _mm256_blendv_pd(_mm256_blendv_pd(neg_slack, root, nan), squared, positive);
}

// The sum of squared steps past which a pair's bound (least_from_avx2)
// passes about `stop`, four pairs at once, leaving out the slack: a tile
// only stops summing there, and a partial sum bounds as well. `root` is
// sqrt(stop) / scale.
__attribute__((target("avx2"))) inline __m256d steps_past_avx2(__m256d root, __m256d ea, __m256d eb,
                                                               const principal_basis& basis) noexcept {
  const __m256d t =
      _mm256_mul_pd(_mm256_add_pd(root, _mm256_add_pd(ea, eb)), _mm256_set1_pd(basis.inverse_step));
  return _mm256_mul_pd(t, t);
}

// The same bounds, the eight children of a tile at once: a word of the
// tile holds two coordinates of each, whose differences from x's are
// squared and added in pairs in one instruction (exactly: see
// coordinate_reach). A tile whose children all pass `stop` after a chunk of
// coordinates keeps the bounds of its partial sums; whether they do is
// told from the integer sums, against limits found once for the tile.
__attribute__((target("avx2"))) inline std::size_t least_tiles_avx2(
    const coordinate_value* x, const coordinate_value* tiles, std::size_t rows, std::size_t count,
    const principal_basis& basis, double stop, double* least, std::uint16_t* left) noexcept {
  static_assert(coordinate_tile == 8, "a tile's word is one vector of eight");
  static_assert(
      std::int64_t(principal_count) * 4 * coordinate_reach * coordinate_reach < (std::int64_t(1) << 31),
      "the sums of squared steps fit in 32 bits");
  const __m256d na = _mm256_set1_pd(double(single_of(x[0])));
  const __m256d ea = _mm256_set1_pd(double(single_of(x[1])));
  const __m256d root = _mm256_set1_pd(std::sqrt(stop) / basis.scale);
  // Beyond any sum (and for NaN limits, which min_pd turns into this).
  const __m256d top = _mm256_set1_pd(double(std::numeric_limits<std::int32_t>::max()));
  const __m256d stops = _mm256_set1_pd(stop);
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  std::size_t lefts = 0;
  for (std::size_t t = 0; t * coordinate_tile < count; ++t) {
    const coordinate_value* tile = tiles + t * coordinate_tile * rows;
    const __m256 norms = _mm256_loadu_ps(reinterpret_cast<const float*>(tile));
    const __m256 allowances = _mm256_loadu_ps(reinterpret_cast<const float*>(tile + coordinate_tile));
    const __m256d nb_lo = _mm256_cvtps_pd(_mm256_castps256_ps128(norms));
    const __m256d nb_hi = _mm256_cvtps_pd(_mm256_extractf128_ps(norms, 1));
    const __m256d eb_lo = _mm256_cvtps_pd(_mm256_castps256_ps128(allowances));
    const __m256d eb_hi = _mm256_cvtps_pd(_mm256_extractf128_ps(allowances, 1));
    const __m256d past_lo = _mm256_min_pd(steps_past_avx2(root, ea, eb_lo, basis), top);
    const __m256d past_hi = _mm256_min_pd(steps_past_avx2(root, ea, eb_hi, basis), top);
    const __m256i past = _mm256_set_m128i(_mm256_cvttpd_epi32(past_hi), _mm256_cvttpd_epi32(past_lo));
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    std::size_t r = 2;
    for (;;) {
      const std::size_t chunk_end = std::min(rows, r + tile_chunk);
      for (; r + 2 <= chunk_end; r += 2) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + r * coordinate_tile));
        const __m256i v1 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + (r + 1) * coordinate_tile));
        const __m256i d0 = _mm256_sub_epi16(_mm256_set1_epi32(int(x[r])), v0);
        const __m256i d1 = _mm256_sub_epi16(_mm256_set1_epi32(int(x[r + 1])), v1);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(d0, d0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(d1, d1));
      }
      if (r < chunk_end) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + r * coordinate_tile));
        const __m256i d0 = _mm256_sub_epi16(_mm256_set1_epi32(int(x[r])), v0);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(d0, d0));
        ++r;
      }
      if (r >= rows) break;
      const __m256i out = _mm256_cmpgt_epi32(_mm256_add_epi32(acc0, acc1), past);
      if (_mm256_movemask_ps(_mm256_castsi256_ps(out)) == 0xFF) break;
    }
    const __m256i q = _mm256_add_epi32(acc0, acc1);
    const __m256d q_lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(q));
    const __m256d q_hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(q, 1));
    const __m256d l_lo = least_from_avx2(q_lo, na, nb_lo, ea, eb_lo, basis);
    const __m256d l_hi = least_from_avx2(q_hi, na, nb_hi, ea, eb_hi, basis);
    _mm256_storeu_pd(least + t * coordinate_tile, l_lo);
    _mm256_storeu_pd(least + t * coordinate_tile + 4, l_hi);
    // The children left (least_leaves), most tiles none: found from a mask.
    const __m256d out_lo =
        _mm256_and_pd(_mm256_cmp_pd(l_lo, stops, _CMP_GT_OQ), _mm256_cmp_pd(l_lo, inf, _CMP_LT_OQ));
    const __m256d out_hi =
        _mm256_and_pd(_mm256_cmp_pd(l_hi, stops, _CMP_GT_OQ), _mm256_cmp_pd(l_hi, inf, _CMP_LT_OQ));
    unsigned in = ~unsigned(_mm256_movemask_pd(out_lo) | _mm256_movemask_pd(out_hi) << 4) & 0xFFu;
    const std::size_t first = t * coordinate_tile;
    if (count - first < coordinate_tile) in &= (1u << (count - first)) - 1;
    for (; in != 0; in &= in - 1) left[lefts++] = std::uint16_t(first + unsigned(__builtin_ctz(in)));
  }
  return lefts;
}
#endif

}  // namespace principal_detail

// least[i] = a lower bound on the squared distance of x (a row, as
// principal_coordinates makes it) and child i of `tiles` (tiles of `rows`
// rows of coordinate_tile children, as child_list keeps them), as
// principal_least_from gives it from some or all of their coordinates, for
// i < count rounded up to whole tiles. A tile may leave out the rest of its
// coordinates once every bound in it passes `stop`. A loop without
// branches, which bounds many children at once, and after which most are
// ruled out: the others (i < count whose bound is not surely past `stop`,
// count <= 2^16) go to left[], in order; returns how many.
inline std::size_t principal_least_tiles(const coordinate_value* x, const coordinate_value* tiles,
                                         std::size_t rows, std::size_t count, const principal_basis& basis,
                                         double stop, double* least, std::uint16_t* left) noexcept {
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2())
    return principal_detail::least_tiles_avx2(x, tiles, rows, count, basis, stop, least, left);
#endif
  return principal_detail::least_tiles(x, tiles, rows, count, basis, stop, least, left);
}

// The bound of principal_least_from from whole rows a and b.
inline double principal_least_squared(const coordinate_value* a, const coordinate_value* b,
                                      const principal_basis& basis) noexcept {
  const double q = double(principal_detail::step_squares(a, b, 2, coordinate_row_length(basis)));
  return principal_least_from(q, single_of(a[0]), single_of(b[0]), single_of(a[1]), single_of(b[1]), basis);
}

}  // namespace detail
}  // namespace dravik
