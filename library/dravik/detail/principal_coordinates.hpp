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

using coordinate_value = float;

// Children whose coordinates child_list keeps together, coordinate by
// coordinate (see principal_least_tiles).
constexpr std::size_t coordinate_tile = 8;

struct principal_basis {
  std::size_t length = 0;  // values per record
  std::size_t count = 0;   // directions
  // At most 1 / (the spectral norm of the rows as kept), with room for rounding.
  double scale = 0;
  double stretch = 0;  // a little over 1 / scale^2
  double error = 0;    // of a coordinate, relative to the record's norm (see principal_least_squared)
  std::vector<coordinate_value> rows;  // count rows of length values

  std::size_t bytes() const noexcept { return sizeof(*this) + rows.capacity() * sizeof(coordinate_value); }
};

// A value of double rounded to single precision, or an infinity where it is
// out of range (the conversion itself would be undefined there).
inline coordinate_value to_coordinate(double v) noexcept {
  constexpr double top = double(std::numeric_limits<coordinate_value>::max());
  if (v > top) return std::numeric_limits<coordinate_value>::infinity();
  if (v < -top) return -std::numeric_limits<coordinate_value>::infinity();
  return coordinate_value(v);
}

// Values kept per record for basis b: its norm, then its coordinates (read
// together, and the bound needs both).
inline std::size_t coordinate_row_length(const principal_basis& b) noexcept { return b.count + 1; }

namespace principal_detail {

inline void dot_rows(const principal_basis& b, const double* x, double* out) noexcept {
  const std::size_t length = b.length;
  std::size_t k = 0;
  // Four rows at once: each value of x is read once for the four.
  for (; k + 4 <= b.count; k += 4) {
    const coordinate_value* r0 = b.rows.data() + k * length;
    const coordinate_value* r1 = r0 + length;
    const coordinate_value* r2 = r1 + length;
    const coordinate_value* r3 = r2 + length;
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
    const coordinate_value* r = b.rows.data() + k * length;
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
    const coordinate_value* r = b.rows.data() + k * length;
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
    const coordinate_value* r = b.rows.data() + k * length;
    double s = 0;
    for (std::size_t j = 0; j < length; ++j) s += double(r[j]) * x[j];
    out[k] = s;
  }
}
#endif

}  // namespace principal_detail

// out[0] = x's norm and out[1 + k] its coordinate along row k of
// b, each computed in double and rounded to single precision
// (coordinate_row_length(b) values in all).
inline void principal_coordinates(const principal_basis& b, const double* x, coordinate_value* out) noexcept {
  double dots[principal_count];  // b.count <= principal_count
  double squares = 0;
  for (std::size_t j = 0; j < b.length; ++j) squares += x[j] * x[j];
  out[0] = to_coordinate(std::sqrt(squares));
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2()) {
    principal_detail::dot_rows_avx2(b, x, dots);
  } else {
    principal_detail::dot_rows(b, x, dots);
  }
#else
  principal_detail::dot_rows(b, x, dots);
#endif
  for (std::size_t k = 0; k < b.count; ++k) out[1 + k] = to_coordinate(dots[k]);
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
    for (std::size_t j = 0; j < length; ++j) basis->rows[c * length + j] = coordinate_value(v[j * cols + c]);
  // |P|^2 <= 1 + |P P^T - I|_F for the rows as kept; each entry of P P^T is
  // computed within length * eps of itself (rows of norm near 1).
  double off = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t d = c; d < cols; ++d) {
      double s = 0;
      const coordinate_value* rc = basis->rows.data() + c * length;
      const coordinate_value* rd = basis->rows.data() + d * length;
      for (std::size_t j = 0; j < length; ++j) s += double(rc[j]) * double(rd[j]);
      const double e = std::fabs(s - (c == d ? 1.0 : 0.0)) + 4 * double(length + 2) * 0x1p-52;
      off += (c == d ? 1 : 2) * e * e;
    }
  }
  const double norm_squared = 1 + std::sqrt(off);
  if (!(norm_squared < 1.25)) return nullptr;
  basis->scale = (1 - 0x1p-48) / std::sqrt(norm_squared);
  basis->stretch = norm_squared * (1 + 0x1p-20);
  basis->error =
      0x1p-23 + 16 * std::sqrt(double(cols)) * double(length + 1) * std::numeric_limits<double>::epsilon();
  return basis;
}

// A lower bound on the square of the distance of two records as the
// distance function measures it, from their rows a and b along `basis` (as
// principal_coordinates makes them). Once the bound passes about `stop` the
// rest of it may be left out: a partial sum bounds as well, only less.
// NaN or -infinity where the values are too large: it rules out nothing.
//
// Let y be a record's coordinates as exact dot products and w as kept. Each
// dot product is within (length + 1) eps |r| |x| of y (r a row, |r| <=
// 1.12), and rounding to single precision moves it by at most 2^-24 of
// itself, or by 2^-150 below the normal range, so |w - y| <= e_x with e_x
// below 2^-23 |x| + count 2^-150, |x| taken from its rounded norm.
// Then |x - c| >= scale |P x - P c| >= scale (|w(x) - w(c)| - e_x - e_c).
// From its square goes the same allowance for the rounding of the distance
// as in segment_least_squared.
// The bound of principal_least_squared from q, a sum of squared differences
// of some of the coordinates of a and b (in any order).
// na and nb are the two records' norms as kept.
inline double principal_least_from(double q, double na, double nb, const principal_basis& basis) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const double slack = 128 * (double(basis.length) + 2) * eps * (na * na + nb * nb) + 1e-290;
  const double e = basis.error * (na + nb + 1e-22) + double(basis.count) * 1e-44;
  // Room for the rounding of the sum of squares of count differences.
  const double shrink = 1 - double(basis.count + 8) * eps;
  const double root = (std::sqrt(q) * shrink - e) * basis.scale;
  if (!(root > 0)) return root != root ? root : -slack;
  return root * root * (1 - 4 * eps) - slack;
}

namespace principal_detail {

// Coordinates a tile sums between two looks at whether all its children are
// ruled out already: on textured image patches, after 32 of them about two
// children in three are, after 64 nine in ten.
constexpr std::size_t tile_chunk = 32;

inline void least_tiles(const coordinate_value* x, const coordinate_value* tiles, std::size_t rows,
                        std::size_t count, const principal_basis& basis, double* least) noexcept {
  for (std::size_t t = 0; t * coordinate_tile < count; ++t) {
    const coordinate_value* tile = tiles + t * coordinate_tile * rows;
    for (std::size_t lane = 0; lane < coordinate_tile; ++lane) {
      double s = 0;
      for (std::size_t r = 1; r < rows; ++r) {
        const double diff = double(x[r]) - double(tile[r * coordinate_tile + lane]);
        s += diff * diff;
      }
      least[t * coordinate_tile + lane] = principal_least_from(s, x[0], tile[lane], basis);
    }
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// principal_least_from for four pairs at once, in the same operations.
__attribute__((target("avx2"))) inline __m256d least_from_avx2(__m256d q, __m256d na, __m256d nb,
                                                               const principal_basis& basis) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const __m256d slack =
      _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(128 * (double(basis.length) + 2) * eps),
                                  _mm256_add_pd(_mm256_mul_pd(na, na), _mm256_mul_pd(nb, nb))),
                    _mm256_set1_pd(1e-290));
  const __m256d e = _mm256_add_pd(
      _mm256_mul_pd(_mm256_set1_pd(basis.error), _mm256_add_pd(_mm256_add_pd(na, nb), _mm256_set1_pd(1e-22))),
      _mm256_set1_pd(double(basis.count) * 1e-44));
  const __m256d shrink = _mm256_set1_pd(1 - double(basis.count + 8) * eps);
  const __m256d root =
      _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_sqrt_pd(q), shrink), e), _mm256_set1_pd(basis.scale));
  const __m256d squared =
      _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(root, root), _mm256_set1_pd(1 - 4 * eps)), slack);
  const __m256d neg_slack = _mm256_sub_pd(_mm256_setzero_pd(), slack);
  const __m256d positive = _mm256_cmp_pd(root, _mm256_setzero_pd(), _CMP_GT_OQ);
  const __m256d nan = _mm256_cmp_pd(root, root, _CMP_UNORD_Q);
  return _mm256_blendv_pd(_mm256_blendv_pd(neg_slack, root, nan), squared, positive);
}

// The same bounds, the eight children of a tile at once, each child's terms
// added in four chains (another order of additions, which the bound allows
// for); a tile whose children all pass `stop` after a chunk of coordinates
// keeps the bounds of its partial sums.
__attribute__((target("avx2"))) inline void least_tiles_avx2(const coordinate_value* x,
                                                             const coordinate_value* tiles, std::size_t rows,
                                                             std::size_t count, const principal_basis& basis,
                                                             double stop, double* least) noexcept {
  static_assert(coordinate_tile == 8, "a tile is two vectors of four doubles");
  constexpr std::size_t chains = 4;
  double xs[principal_count + 1];  // rows <= principal_count + 1
  for (std::size_t r = 0; r < rows; ++r) xs[r] = x[r];
  const __m256d na = _mm256_set1_pd(xs[0]);
  const __m256d stops = _mm256_set1_pd(stop);
  for (std::size_t t = 0; t * coordinate_tile < count; ++t) {
    const coordinate_value* tile = tiles + t * coordinate_tile * rows;
    const __m256 norms = _mm256_loadu_ps(tile);
    const __m256d nb_lo = _mm256_cvtps_pd(_mm256_castps256_ps128(norms));
    const __m256d nb_hi = _mm256_cvtps_pd(_mm256_extractf128_ps(norms, 1));
    __m256d lo[chains];
    __m256d hi[chains];
    for (std::size_t c = 0; c < chains; ++c) lo[c] = hi[c] = _mm256_setzero_pd();
    __m256d least_lo;
    __m256d least_hi;
    std::size_t r = 1;
    for (;;) {
      const std::size_t chunk_end = std::min(rows, r + tile_chunk);
      for (; r + chains <= chunk_end; r += chains) {
        for (std::size_t c = 0; c < chains; ++c) {
          const __m256 v = _mm256_loadu_ps(tile + (r + c) * coordinate_tile);
          const __m256d xr = _mm256_set1_pd(xs[r + c]);
          const __m256d dl = _mm256_sub_pd(xr, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
          const __m256d dh = _mm256_sub_pd(xr, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
          lo[c] = _mm256_add_pd(lo[c], _mm256_mul_pd(dl, dl));
          hi[c] = _mm256_add_pd(hi[c], _mm256_mul_pd(dh, dh));
        }
      }
      for (; r < chunk_end; ++r) {
        const __m256 v = _mm256_loadu_ps(tile + r * coordinate_tile);
        const __m256d xr = _mm256_set1_pd(xs[r]);
        const __m256d dl = _mm256_sub_pd(xr, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        const __m256d dh = _mm256_sub_pd(xr, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        lo[0] = _mm256_add_pd(lo[0], _mm256_mul_pd(dl, dl));
        hi[0] = _mm256_add_pd(hi[0], _mm256_mul_pd(dh, dh));
      }
      const __m256d q_lo = _mm256_add_pd(_mm256_add_pd(lo[0], lo[1]), _mm256_add_pd(lo[2], lo[3]));
      const __m256d q_hi = _mm256_add_pd(_mm256_add_pd(hi[0], hi[1]), _mm256_add_pd(hi[2], hi[3]));
      least_lo = least_from_avx2(q_lo, na, nb_lo, basis);
      least_hi = least_from_avx2(q_hi, na, nb_hi, basis);
      if (r >= rows) break;
      const __m256d out = _mm256_and_pd(_mm256_cmp_pd(least_lo, stops, _CMP_GT_OQ),
                                        _mm256_cmp_pd(least_hi, stops, _CMP_GT_OQ));
      if (_mm256_movemask_pd(out) == 0xF) break;
    }
    _mm256_storeu_pd(least + t * coordinate_tile, least_lo);
    _mm256_storeu_pd(least + t * coordinate_tile + 4, least_hi);
  }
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
// ruled out.
inline void principal_least_tiles(const coordinate_value* x, const coordinate_value* tiles, std::size_t rows,
                                  std::size_t count, const principal_basis& basis, double stop,
                                  double* least) noexcept {
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2()) {
    principal_detail::least_tiles_avx2(x, tiles, rows, count, basis, stop, least);
    return;
  }
#endif
  (void)stop;
  principal_detail::least_tiles(x, tiles, rows, count, basis, least);
}

// The bound of principal_least_from from whole rows a and b. Once the bound
// passes about `stop` the rest of it may be left out.
inline double principal_least_squared(const coordinate_value* a, const coordinate_value* b,
                                      const principal_basis& basis, double stop) noexcept {
  const std::size_t count = basis.count;
  // Where to stop without the small terms, which would cost more than they
  // save: a sum that stops too soon only rules out less.
  const double until = stop * basis.stretch;
  double q;
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2()) {
    q = squares_until_avx2<16>(a + 1, b + 1, count, until);
  } else {
    q = squares_until<16>(a + 1, b + 1, count, until);
  }
#else
  q = squares_until<16>(a + 1, b + 1, count, until);
#endif
  return principal_least_from(q, a[0], b[0], basis);
}

}  // namespace detail
}  // namespace dravik
