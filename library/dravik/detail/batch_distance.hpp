#pragma once
// One record measured against many records at once, for the distance
// functions that have such a kernel: Euclidean and Manhatten over contiguous
// records of doubles, all of one length.
//
// The many records are copied into tiles of `lanes` records each, position-
// major within a tile, so that position k of the tile's records is one
// contiguous run:
//
//     tile t:  r0[0] r1[0] .. r7[0] | r0[1] r1[1] .. r7[1] | ... | r0[L-1] .. r7[L-1]
//
// The kernel works across the lanes: several pairs at once, each pair's sum
// still accumulated in position order, so every distance is bit-identical to
// the scalar distance function's. Euclidean pairs whose sum of squares leaves
// the normal range are measured again by Euclidean itself, which rescales them.

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

// DRAVIK_PORTABLE_KERNELS keeps to plain C++, which gives the same results.
#if defined(__SSE2__) && !defined(DRAVIK_PORTABLE_KERNELS)
#include <emmintrin.h>
#define DRAVIK_SSE2_KERNELS 1
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define DRAVIK_AVX2_KERNELS 1
#endif
#endif

#include "../distance.hpp"

namespace dravik {
namespace detail {

class record_tiles {
 public:
  static constexpr std::size_t lanes = 8;

  // Room for `capacity` records of `length` doubles; lanes past the last
  // record read as 0 and are never reported.
  record_tiles(std::size_t length, std::size_t capacity)
      : values_((capacity + lanes - 1) / lanes * lanes * length, 0.0), length_(length) {}

  std::size_t length() const { return length_; }

  void push(const double* record) {
    double* lane = values_.data() + count_ / lanes * lanes * length_ + count_ % lanes;
    for (std::size_t k = 0; k < length_; ++k) lane[k * lanes] = record[k];
    ++count_;
  }

  const double* tile(std::size_t t) const { return values_.data() + t * lanes * length_; }

 private:
  std::vector<double> values_;
  std::size_t length_;
  std::size_t count_ = 0;
};

// Each tile function measures the eight records of one tile against q:
// out[l] = sqrt(sum of squares) or the sum of absolute differences of lane l.
// It returns a bit per Euclidean lane whose sum left the normal range (see
// normal_sum), for the caller to measure again. Variants differ only in how
// many lanes one instruction takes; none asks for a fused multiply-add, which
// would round differently from Euclidean.
static_assert(record_tiles::lanes == 8, "the tile functions take eight lanes");
using tile_function = int (*)(const double* tile, std::size_t length, const double* q, double* out);

template <bool Squares>
int measure_tile_portable(const double* tile, std::size_t length, const double* q, double* out) {
  double sums[8] = {};
  for (std::size_t k = 0; k < length; ++k, tile += 8) {
    for (int l = 0; l < 8; ++l) {
      const double diff = tile[l] - q[k];
      sums[l] += Squares ? diff * diff : std::abs(diff);
    }
  }
  int abnormal = 0;
  for (int l = 0; l < 8; ++l) {
    if (Squares) {
      abnormal |= normal_sum(sums[l]) ? 0 : 1 << l;
      sums[l] = std::sqrt(sums[l]);
    }
    out[l] = sums[l];
  }
  return abnormal;
}

#if defined(DRAVIK_SSE2_KERNELS)
template <bool Squares>
int measure_tile_sse2(const double* tile, std::size_t length, const double* q, double* out) {
  __m128d sums[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  const __m128d sign = _mm_set1_pd(-0.0);
  for (std::size_t k = 0; k < length; ++k, tile += 8) {
    const __m128d b = _mm_set1_pd(q[k]);
    for (int h = 0; h < 4; ++h) {
      const __m128d diff = _mm_sub_pd(_mm_loadu_pd(tile + 2 * h), b);
      // Clearing the sign bit is std::abs.
      sums[h] = _mm_add_pd(sums[h], Squares ? _mm_mul_pd(diff, diff) : _mm_andnot_pd(sign, diff));
    }
  }
  int abnormal = 0;
  const __m128d low = _mm_set1_pd(std::numeric_limits<double>::min());
  const __m128d high = _mm_set1_pd(std::numeric_limits<double>::max());
  for (int h = 0; h < 4; ++h) {
    if (Squares) {
      const __m128d normal = _mm_and_pd(_mm_cmpge_pd(sums[h], low), _mm_cmple_pd(sums[h], high));
      abnormal |= (_mm_movemask_pd(normal) ^ 3) << (2 * h);
      sums[h] = _mm_sqrt_pd(sums[h]);
    }
    _mm_storeu_pd(out + 2 * h, sums[h]);
  }
  return abnormal;
}
#endif

#if defined(DRAVIK_AVX2_KERNELS)
// Compiled for AVX2 alone, not FMA, and chosen only where the processor has it.
template <bool Squares>
__attribute__((target("avx2"))) int measure_tile_avx2(const double* tile, std::size_t length, const double* q,
                                                      double* out) {
  __m256d sums[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (std::size_t k = 0; k < length; ++k, tile += 8) {
    const __m256d b = _mm256_set1_pd(q[k]);
    for (int h = 0; h < 2; ++h) {
      const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(tile + 4 * h), b);
      sums[h] = _mm256_add_pd(sums[h], Squares ? _mm256_mul_pd(diff, diff) : _mm256_andnot_pd(sign, diff));
    }
  }
  int abnormal = 0;
  const __m256d low = _mm256_set1_pd(std::numeric_limits<double>::min());
  const __m256d high = _mm256_set1_pd(std::numeric_limits<double>::max());
  for (int h = 0; h < 2; ++h) {
    if (Squares) {
      const __m256d normal =
          _mm256_and_pd(_mm256_cmp_pd(sums[h], low, _CMP_GE_OQ), _mm256_cmp_pd(sums[h], high, _CMP_LE_OQ));
      abnormal |= (_mm256_movemask_pd(normal) ^ 15) << (4 * h);
      sums[h] = _mm256_sqrt_pd(sums[h]);
    }
    _mm256_storeu_pd(out + 4 * h, sums[h]);
  }
  return abnormal;
}
#endif

// The widest variant this processor runs.
template <bool Squares>
tile_function best_tile_function() {
#if defined(DRAVIK_AVX2_KERNELS)
  if (__builtin_cpu_supports("avx2")) return &measure_tile_avx2<Squares>;
#endif
#if defined(DRAVIK_SSE2_KERNELS)
  return &measure_tile_sse2<Squares>;
#else
  return &measure_tile_portable<Squares>;
#endif
}

// Whether a distance function and record type have a kernel: Euclidean<double>
// or Manhatten<double> over records whose doubles lie contiguously.
template <class Distance, class Record, class = void>
struct batch_kernel : std::false_type {};

template <class Record>
using element_of =
    std::remove_cv_t<std::remove_pointer_t<decltype(std::data(std::declval<const Record&>()))>>;
template <class Record>
using contiguous_doubles = std::is_same<element_of<Record>, double>;

template <class Record>
struct batch_kernel<Euclidean<double>, Record, std::enable_if_t<contiguous_doubles<Record>::value>>
    : std::true_type {
  static constexpr bool squares = true;
};

template <class Record>
struct batch_kernel<Manhatten<double>, Record, std::enable_if_t<contiguous_doubles<Record>::value>>
    : std::true_type {
  static constexpr bool squares = false;
};

// out[i] = distance(record i of `tiles`, q) for i < count, with q of the tiles'
// length. `exact(i)` gives the distance function's own value for record i; it
// is asked only for the Euclidean pairs whose sum left the normal range.
template <class Distance, class Record, class Exact>
void measure_against_tiles(const record_tiles& tiles, std::size_t count, const double* q, double* out,
                           Exact&& exact) {
  constexpr bool squares = batch_kernel<Distance, Record>::squares;
  static const tile_function measure_tile = best_tile_function<squares>();
  constexpr std::size_t lanes = record_tiles::lanes;
  double last[lanes];
  for (std::size_t first = 0; first < count; first += lanes) {
    const std::size_t used = count - first < lanes ? count - first : lanes;
    // A partial last tile goes through `last`: the column ends before its lanes do.
    double* target = used == lanes ? out + first : last;
    const int abnormal = measure_tile(tiles.tile(first / lanes), tiles.length(), q, target);
    const int redo = abnormal & ((1 << used) - 1);
    for (std::size_t l = 0; redo != 0 && l < used; ++l) {
      if (redo & (1 << l)) target[l] = exact(first + l);
    }
    if (target == last) {
      for (std::size_t l = 0; l < used; ++l) out[first + l] = last[l];
    }
  }
}

}  // namespace detail
}  // namespace dravik
