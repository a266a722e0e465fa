#pragma once
// One record measured against several records that lie row by row in memory
// (a node's packed children, the flat copy's values), for Euclidean<double>.
//
// Euclidean sums its squares one position after the other, so one pair's sum
// is a chain of dependent additions and waits on each. Here the chains of
// several pairs run side by side, one pair a lane: each pair still adds its
// squares in position order, without fused multiply-adds, so every distance
// is bit-identical to Euclidean's own (and insertion and search, which compare
// distances exactly, see one value for a pair whichever way it was measured).
// Rows of four are read four positions at a time and turned position-major in
// registers. Pairs whose sum leaves the normal range are measured again by
// Euclidean itself, which rescales them.

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "../distance.hpp"

// DRAVIK_PORTABLE_KERNELS keeps to plain C++, which gives the same results.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(DRAVIK_PORTABLE_KERNELS)
#include <immintrin.h>
#define DRAVIK_AVX2_ROWS 1
#endif

namespace dravik {
namespace detail {

// Whether a distance function over values of type V has the row kernel.
template <class Distance, class V>
struct row_kernel : std::false_type {};
template <>
struct row_kernel<Euclidean<double>, double> : std::true_type {};

// Below this many values a pair's chain is short, and the plain loop, which
// needs no regrouping, is as fast.
constexpr std::size_t row_kernel_min_length = 16;

// Up to eight rows at once: the most that a call takes.
constexpr std::size_t row_group = 8;

// sums[j] = the sum of squared differences of rows[j] and q over `length`
// positions, in position order, for j < count (count <= row_group).
inline void row_sums_portable(const double* const* rows, std::size_t count, std::size_t length,
                              const double* q, double* sums) {
  for (std::size_t j = 0; j < count; ++j) {
    double sum = 0;
    for (std::size_t k = 0; k < length; ++k) {
      const double diff = rows[j][k] - q[k];
      sum += diff * diff;
    }
    sums[j] = sum;
  }
}

#if defined(DRAVIK_AVX2_ROWS)
// Groups of four rows (A, B, C, D), `Groups` of them side by side so that their
// chains of additions overlap. Positions k, k+1 of A and C share one register
// (two half loads), as do those of B and D; one interleave then gives the
// position-major vectors (A_k, B_k, C_k, D_k) and (A_k+1, B_k+1, C_k+1, D_k+1).
// Compiled for AVX2 alone, not FMA, and chosen only where the processor has it.
//
// With `stops` (Stops), the sums may stop short once every row's partial sum
// passes its stop (stops[j] for rows[j]): each is then a partial sum, which
// is below the whole (its terms are not negative, and rounding is monotone).
template <int Groups, bool Stops = false>
__attribute__((target("avx2"))) void row_sums_avx2(const double* const* rows, std::size_t length,
                                                   const double* q, double* sums,
                                                   const double* stops = nullptr) {
  __m256d acc[Groups];
  __m256d stop[Groups];
  for (int g = 0; g < Groups; ++g) {
    acc[g] = _mm256_setzero_pd();
    if (Stops) stop[g] = _mm256_loadu_pd(stops + 4 * g);
  }
  // Positions between two looks at the stops.
  constexpr std::size_t stride = 64;
  std::size_t k = 0;
  for (std::size_t look = Stops ? stride : length; k + 2 <= length; k += 2) {
    if (Stops && k == look) {
      look += stride;
      int past = 0xF;
      for (int g = 0; g < Groups; ++g) past &= _mm256_movemask_pd(_mm256_cmp_pd(acc[g], stop[g], _CMP_GT_OQ));
      if (past == 0xF) {
        k = length;
        break;
      }
    }
    const __m256d qk = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(q + k));
    for (int g = 0; g < Groups; ++g) {
      const double* const* r = rows + 4 * g;
      const __m256d ac =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[0] + k)), _mm_loadu_pd(r[2] + k), 1);
      const __m256d bd =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[1] + k)), _mm_loadu_pd(r[3] + k), 1);
      const __m256d dac = _mm256_sub_pd(ac, qk);
      const __m256d dbd = _mm256_sub_pd(bd, qk);
      const __m256d sac = _mm256_mul_pd(dac, dac);
      const __m256d sbd = _mm256_mul_pd(dbd, dbd);
      acc[g] = _mm256_add_pd(acc[g], _mm256_unpacklo_pd(sac, sbd));  // position k
      acc[g] = _mm256_add_pd(acc[g], _mm256_unpackhi_pd(sac, sbd));  // position k + 1
    }
  }
  if (k + 1 == length) {
    const __m256d qk = _mm256_set1_pd(q[k]);
    for (int g = 0; g < Groups; ++g) {
      const double* const* r = rows + 4 * g;
      const __m256d v = _mm256_set_pd(r[3][k], r[2][k], r[1][k], r[0][k]);
      const __m256d diff = _mm256_sub_pd(v, qk);
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(diff, diff));
    }
  }
  for (int g = 0; g < Groups; ++g) _mm256_storeu_pd(sums + 4 * g, acc[g]);
}

inline bool rows_have_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// out[j] = Euclidean<double>()(rows[j], q) over `length` values, for j < count
// (count <= row_group): bit for bit what the distance function gives.
//
// Where `reach` is given, out[j] is that only where it is at most reach[j]
// (which may be infinite); elsewhere it is some value above reach[j]. The
// rows then stop being summed once every one is surely beyond its reach.
inline void euclidean_rows(const double* const* rows, std::size_t count, std::size_t length, const double* q,
                           double* out, const double* reach = nullptr) {
  double sums[row_group];
#if defined(DRAVIK_AVX2_ROWS)
  if (rows_have_avx2() && count > 1) {
    // A short group repeats its last row in the unused lanes.
    const double* padded[row_group];
    for (std::size_t j = 0; j < row_group; ++j) padded[j] = rows[j < count ? j : count - 1];
    if (reach != nullptr) {
      // A partial sum past reach^2 (1 + 8 eps) has a root above reach, as
      // has the whole sum (see row_sums_avx2). NaN stops nothing.
      double stops[row_group];
      for (std::size_t j = 0; j < row_group; ++j) {
        const double r = reach[j < count ? j : count - 1];
        stops[j] = r * r * (1 + 8 * std::numeric_limits<double>::epsilon());
      }
      if (count <= 4) {
        row_sums_avx2<1, true>(padded, length, q, sums, stops);
      } else {
        row_sums_avx2<2, true>(padded, length, q, sums, stops);
      }
    } else if (count <= 4) {
      row_sums_avx2<1>(padded, length, q, sums);
    } else {
      row_sums_avx2<2>(padded, length, q, sums);
    }
  } else {
    row_sums_portable(rows, count, length, q, sums);
  }
#else
  row_sums_portable(rows, count, length, q, sums);
#endif
  for (std::size_t j = 0; j < count; ++j) {
    if (normal_sum(sums[j])) {
      out[j] = std::sqrt(sums[j]);
    } else {
      out[j] = scaled_euclidean<double>(rows[j], rows[j] + length, q, q + length, sums[j]);
    }
  }
}

// dists[i] = the distance from row i of `values` (rows of `length` values) to
// q, for every i in [first, last) of `order`, eight rows a call.
template <class Index>
void euclidean_rows(const double* values, std::size_t length, const Index* first, const Index* last,
                    const double* q, double* dists) {
  const double* rows[row_group];
  double out[row_group];
  while (first != last) {
    std::size_t count = 0;
    const Index* group = first;
    for (; first != last && count < row_group; ++first) rows[count++] = values + std::size_t(*first) * length;
    euclidean_rows(rows, count, length, q, out);
    for (std::size_t j = 0; j < count; ++j) dists[group[j]] = out[j];
  }
}

// For a loop that asks for the distances of some rows in ascending order and
// decides as it goes which further rows it needs: when row i is asked for and
// was not measured yet, i and the next rows that `wanted` still admits are
// measured together. `wanted` may only grow stricter as the loop goes on (a
// row it admits later it also admits now), so a row asked for later is either
// among those measured or beyond them. Rows measured and then not asked for
// are the price of the group.
class rows_ahead {
 public:
  // The distance of row i of `values` (rows of `length` values) to q.
  template <class Wanted>
  double get(std::size_t i, std::size_t rows, Wanted&& wanted, const double* values, std::size_t length,
             const double* q) {
    return get_among(i, nullptr, i + 1, rows, wanted, no_reach(), values, length, q);
  }
  // The same where the loop asks only for rows listed in ascending order in
  // order[0, count): row order[at], measured with the next rows of the list
  // that `wanted` admits. reach(j) is the distance beyond which row j is of
  // no use to the loop (it may only shrink as the loop goes on): a row's
  // value is exact only within its reach, and some value beyond it
  // elsewhere (see euclidean_rows).
  template <class Wanted, class Reach>
  double get_listed(const std::size_t* order, std::size_t at, std::size_t count, Wanted&& wanted,
                    Reach&& reach, const double* values, std::size_t length, const double* q) {
    return get_among(order[at], order, at + 1, count, wanted, reach, values, length, q);
  }

 private:
  struct no_reach {
    double operator()(std::size_t) const noexcept { return std::numeric_limits<double>::infinity(); }
  };
  // Row i, and with it the rows wanted among positions [from, to) of
  // `order` (the rows themselves where it is null).
  template <class Wanted, class Reach>
  double get_among(std::size_t i, const std::size_t* order, std::size_t from, std::size_t to, Wanted& wanted,
                   const Reach& reach, const double* values, std::size_t length, const double* q) {
    while (next_ < count_ && index_[next_] < i) ++next_;
    if (next_ < count_ && index_[next_] == i) return dists_[next_++];
    count_ = 0;
    next_ = 0;
    index_[count_++] = i;
    for (std::size_t p = from; p < to && count_ < row_group; ++p) {
      const std::size_t j = order == nullptr ? p : order[p];
      if (wanted(j)) index_[count_++] = j;
    }
    const double* start[row_group];
    for (std::size_t t = 0; t < count_; ++t) start[t] = values + index_[t] * length;
    if constexpr (std::is_same<Reach, no_reach>::value) {
      euclidean_rows(start, count_, length, q, dists_);
    } else {
      double reaches[row_group];
      for (std::size_t t = 0; t < count_; ++t) reaches[t] = reach(index_[t]);
      euclidean_rows(start, count_, length, q, dists_, reaches);
    }
    return dists_[next_++];
  }

  std::size_t index_[row_group];
  double dists_[row_group];
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace detail
}  // namespace dravik
