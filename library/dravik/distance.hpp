#pragma once
// Distance functions over records of real numbers.
//
// A distance function is a small value type with a const call operator that
// takes two records and returns their distance:
//
//     V operator()(const Record& a, const Record& b) const;
//
// where Record is any forward-iterable sequence of V (std::vector<V> in the
// Python modules). Containers (dravik::Matrix, dravik::Tree) hold one by value.
// Sums are plain sequential accumulations in position order, never reordered or
// vectorised within a pair, so a result is reproducible for the same inputs
// (kernels that measure several pairs side by side keep each pair's order).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "detail/coordinate_norm.hpp"

namespace dravik {

namespace detail {

template <class Record, class = void>
struct is_contiguous : std::false_type {};
template <class Record>
struct is_contiguous<Record, std::void_t<decltype(std::data(std::declval<const Record&>())),
                                         decltype(std::size(std::declval<const Record&>()))>>
    : std::true_type {};

template <class Record>
std::size_t record_length(const Record& r) {
  return static_cast<std::size_t>(std::distance(std::begin(r), std::end(r)));
}

// Manhatten and P_norm are defined for records of one length only; reading on
// past the shorter record would read memory that is not there.
template <class Record>
void require_equal_lengths(const Record& a, const Record& b, const char* name) {
  const std::size_t na = record_length(a);
  const std::size_t nb = record_length(b);
  if (na != nb) {
    throw std::invalid_argument(std::string(name) + ": records of different lengths (" + std::to_string(na) +
                                " and " + std::to_string(nb) + ")");
  }
}

// Euclidean distance recomputed with every difference divided by a power of
// two close to the largest one, for the rare pairs whose plain sum of squares
// overflowed to inf or fell below the normal range: the result then keeps its
// full range and precision (1e-170 apart gives 1e-170, not 0; 1e300 apart gives
// 1e300, not inf). Dividing by a power of two is exact (but for terms too small
// to matter), so the sum rounds as the plain one does. `plain` is that plain sum; sqrt(plain) is returned
// where it is already the right answer: records equal over the visited positions (sum 0), a non-finite value
// (NaN or inf, whose IEEE result stands), or a difference that itself overflows (the distance is then beyond
// the double range).
template <class V, class IterA, class IterB>
[[gnu::noinline, gnu::cold]] V scaled_euclidean(IterA ia, IterA ea, IterB ib, IterB eb, V plain) {
  V largest = V(0);
  for (auto a = ia, b = ib; a != ea && b != eb; ++a, ++b) {
    const V diff = std::abs(V(*a) - V(*b));
    if (!(diff <= std::numeric_limits<V>::max())) return std::sqrt(plain);
    largest = std::max(largest, diff);
  }
  if (largest == V(0)) return std::sqrt(plain);
  // The power of two at or just below the largest difference; always a
  // representable double, also when the largest difference is subnormal.
  int exponent = 0;
  std::frexp(largest, &exponent);
  const V scale = std::ldexp(V(1), exponent - 1);
  V sum = V(0);
  for (; ia != ea && ib != eb; ++ia, ++ib) {
    const V diff = (V(*ia) - V(*ib)) / scale;
    sum += diff * diff;
  }
  return std::sqrt(sum) * scale;
}

// Whether a plain sum of squares lies in the normal range, where its square
// root is accurate; NaN, inf, 0 and subnormal sums are not.
template <class V>
bool normal_sum(V sum) {
  return sum >= std::numeric_limits<V>::min() && sum <= std::numeric_limits<V>::max();
}

}  // namespace detail

// L2 distance over the common leading positions: records of different lengths
// are compared over the length of the shorter one, and an empty record is at
// distance 0 from every record.
//
// The plain sum of squares serves every pair whose sum lands in the normal
// range; the others (a sum that overflowed, as when some difference is beyond
// about 1.3e154, or one below 2.2e-308, as when every difference is below about
// 1.5e-154) are measured again with scaling, so a distance is right to rounding
// over the whole double range. The check looks at the final sum only, so
// ordinary records pay nothing measurable for it.
template <class V = double>
struct Euclidean {
  // Any contiguous record will do: a tree may measure values it keeps packed.
  using reads_value_views = std::true_type;
  // Records of one length at distance 0 hold equal values (a sum of squares
  // that falls to 0 for records that differ is measured again with scaling).
  using zero_means_equal = std::true_type;
  // Over the common leading positions: no metric across records of different lengths.
  using measures_common_prefix = std::true_type;
  // A record of a length known when compiled takes the loop below too, unrolled.
  using unrolls_fixed_lengths = std::true_type;
  // A tree may index the records by their coordinates (see kd_index).
  detail::euclidean_norm coordinate_norm() const { return {}; }
  template <class Record>
  V operator()(const Record& a, const Record& b) const {
    if constexpr (detail::is_contiguous<Record>::value) {
      // Indexing lets the compiler keep the loop tight; the order of the sum
      // is the same as below.
      const std::size_t n = std::min(std::size(a), std::size(b));
      const auto* pa = std::data(a);
      const auto* pb = std::data(b);
      V sum = V(0);
      for (std::size_t k = 0; k < n; ++k) {
        const V diff = V(pa[k]) - V(pb[k]);
        sum += diff * diff;
      }
      if (detail::normal_sum(sum)) return std::sqrt(sum);
      return detail::scaled_euclidean<V>(pa, pa + n, pb, pb + n, sum);
    } else {
      auto ia = std::begin(a), ea = std::end(a);
      auto ib = std::begin(b), eb = std::end(b);
      V sum = V(0);
      for (; ia != ea && ib != eb; ++ia, ++ib) {
        const V diff = V(*ia) - V(*ib);
        sum += diff * diff;
      }
      if (detail::normal_sum(sum)) return std::sqrt(sum);
      return detail::scaled_euclidean<V>(std::begin(a), ea, std::begin(b), eb, sum);
    }
  }
};

// L1 distance. The spelling is part of the interface.
// Throws std::invalid_argument when the records differ in length.
template <class V = double>
struct Manhatten {
  // Any contiguous record will do: a tree may measure values it keeps packed.
  using reads_value_views = std::true_type;
  // Records at distance 0 hold equal values: a sum of absolute differences
  // is 0 only when every difference is.
  using zero_means_equal = std::true_type;
  // A tree may index the records by their coordinates (see kd_index).
  detail::manhatten_norm coordinate_norm() const { return {}; }
  template <class Record>
  V operator()(const Record& a, const Record& b) const {
    detail::require_equal_lengths(a, b, "Manhatten");
    auto ib = std::begin(b);
    V sum = V(0);
    for (auto ia = std::begin(a), ea = std::end(a); ia != ea; ++ia, ++ib) {
      sum += std::abs(V(*ia) - V(*ib));
    }
    return sum;
  }
};

// Minkowski distance with exponent p: pow(sum |a_k - b_k|^p, 1/p).
// The default p = 1 gives Manhatten's values; 0 < p < 1 is allowed, though the
// result is then no metric. Construction refuses p <= 0, NaN and infinity with
// std::invalid_argument: p = 0 makes every distance infinite, a negative p
// makes nearer records look farther, and an infinite p makes equal records lie
// at distance 1.
// Throws std::invalid_argument when the records differ in length.
template <class V = double>
struct P_norm {
  // Any contiguous record will do: a tree may measure values it keeps packed.
  using reads_value_views = std::true_type;
  V exponent = V(1);
  // A tree may index the records by their coordinates (see kd_index); it
  // does so for an exponent of 1 or more only, where this is a metric.
  detail::lp_norm coordinate_norm() const { return {double(exponent)}; }

  P_norm() = default;
  explicit P_norm(V p) : exponent(p) {
    if (!(p > V(0)) || std::isinf(p)) {
      std::ostringstream message;
      message << "P_norm: the exponent must be a finite number above 0, got " << p;
      throw std::invalid_argument(message.str());
    }
  }

  template <class Record>
  V operator()(const Record& a, const Record& b) const {
    detail::require_equal_lengths(a, b, "P_norm");
    auto ib = std::begin(b);
    V sum = V(0);
    for (auto ia = std::begin(a), ea = std::end(a); ia != ea; ++ia, ++ib) {
      sum += std::pow(std::abs(V(*ia) - V(*ib)), exponent);
    }
    return std::pow(sum, V(1) / exponent);
  }
};

}  // namespace dravik
