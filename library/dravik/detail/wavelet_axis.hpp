#pragma once
// Kernels behind dravik::dwt_along_axis and dravik::idwt_along_axis: the
// transforms of every 1-D slice along one axis of a strided n-d array.
//
// Three ways through, with the same sums (each from 0.0, in the order of the
// 1-D kernels of wavelet_impl.hpp), so every way gives the same bits:
//   - lanes: the axis is the last one and each slice is contiguous: the 1-D
//     kernels run on each slice in place;
//   - gathered: a 1-D array with a stride: it is copied to a contiguous
//     buffer first;
//   - rows: every other case. The slices are taken side by side along a
//     second axis (the last one that is not the transform axis): each output
//     row is a sum of input rows, which the compiler vectorises across the
//     slices. The symmetric extension only picks which input rows are read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wavelet_impl.hpp"

namespace dravik {
namespace detail {

// Reads element k of a strided run of T starting at `base`.
template <class T>
inline double load_strided(const char* base, std::int64_t stride, std::int64_t k) {
  T value;
  std::memcpy(&value, base + k * stride, sizeof(T));
  return static_cast<double>(value);
}

// Calls body(offset_0, ..., offset_{K-1}) for every index of the dimensions
// of `shape` whose bit is clear in `skip`, with offset_k the sum over those
// dimensions of index * strides[k][dimension]. Nothing is called when one of
// them has length 0.
template <std::size_t K, class Body>
void for_each_index(const std::vector<std::int64_t>& shape, const std::array<const std::int64_t*, K>& strides,
                    std::uint64_t skip, Body&& body) {
  std::vector<int> dims;
  for (int k = 0; k < static_cast<int>(shape.size()); ++k) {
    if ((skip >> k) & 1U) {
      continue;
    }
    if (shape[static_cast<std::size_t>(k)] == 0) {
      return;
    }
    dims.push_back(k);
  }
  std::vector<std::int64_t> index(dims.size(), 0);
  std::array<std::int64_t, K> offset{};
  for (;;) {
    body(offset);
    int level = static_cast<int>(dims.size()) - 1;
    for (; level >= 0; --level) {
      const auto dim = static_cast<std::size_t>(dims[static_cast<std::size_t>(level)]);
      auto& i = index[static_cast<std::size_t>(level)];
      ++i;
      for (std::size_t k = 0; k < K; ++k) {
        offset[k] += strides[k][dim];
      }
      if (i < shape[dim]) {
        break;
      }
      for (std::size_t k = 0; k < K; ++k) {
        offset[k] -= i * strides[k][dim];
      }
      i = 0;
    }
    if (level < 0) {
      return;
    }
  }
}

// Element strides of a C-contiguous array of this shape.
inline std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) {
    strides[k - 1] = strides[k] * shape[k];
  }
  return strides;
}

constexpr std::int64_t row_block = 128;

// Analysis of `lanes` slices side by side. Slice l, sample k is at
// x + k * row_stride + l * lane_stride (bytes); output i of slice l goes to
// approximation[i * out_row + l * out_lane] (elements), and so for detail.
template <int F, class In, class Out>
void analysis_rows(const char* x, std::int64_t row_stride, std::int64_t lane_stride, std::int64_t v,
                   std::int64_t lanes, const double* low, const double* high, Out* approximation, Out* detail,
                   std::int64_t out_row, std::int64_t out_lane, std::int64_t n) {
  double a[row_block];
  double d[row_block];
  const bool contiguous = lane_stride == static_cast<std::int64_t>(sizeof(In));
  for (std::int64_t l0 = 0; l0 < lanes; l0 += row_block) {
    const std::int64_t count = std::min(row_block, lanes - l0);
    for (std::int64_t i = 0; i < n; ++i) {
      std::fill(a, a + count, 0.0);
      std::fill(d, d + count, 0.0);
      const std::int64_t first = 2 * i + 2 - F;
      for (int t = 0; t < F; ++t) {
        const std::int64_t p = first + t;
        const std::int64_t k = (p >= 0 && p < v) ? p : symmetric_index(p, v);
        const char* row = x + k * row_stride + l0 * lane_stride;
        const double lo = low[t];
        const double hi = high[t];
        if (contiguous) {
          In values[row_block];
          std::memcpy(values, row, static_cast<std::size_t>(count) * sizeof(In));
          for (std::int64_t l = 0; l < count; ++l) {
            const double sample = static_cast<double>(values[l]);
            a[l] += lo * sample;
            d[l] += hi * sample;
          }
        } else {
          for (std::int64_t l = 0; l < count; ++l) {
            const double sample = load_strided<In>(row, lane_stride, l);
            a[l] += lo * sample;
            d[l] += hi * sample;
          }
        }
      }
      Out* a_out = approximation + i * out_row + l0 * out_lane;
      Out* d_out = detail + i * out_row + l0 * out_lane;
      for (std::int64_t l = 0; l < count; ++l) {
        a_out[l * out_lane] = static_cast<Out>(a[l]);
        d_out[l * out_lane] = static_cast<Out>(d[l]);
      }
    }
  }
}

// One branch of the synthesis of `lanes` slices side by side, added to acc:
// sample j = start + i of the full convolution of the upsampled coefficients
// (m per slice, coefficient r of slice l at c + r * row_stride + l *
// lane_stride) with the filter f of `taps` taps, summed from 0.0 over
// increasing r as synthesis_sample does.
template <class In>
void synthesis_rows_branch(const char* c, std::int64_t row_stride, std::int64_t lane_stride, std::int64_t m,
                           std::int64_t count, const double* f, std::int64_t taps, std::int64_t j,
                           double* acc) {
  std::fill(acc, acc + count, 0.0);
  const std::int64_t r_begin = std::max<std::int64_t>(0, ceil_half(j - taps + 1));
  const std::int64_t r_end = std::min(m - 1, floor_half(j));
  const bool contiguous = lane_stride == static_cast<std::int64_t>(sizeof(In));
  for (std::int64_t r = r_begin; r <= r_end; ++r) {
    const char* row = c + r * row_stride;
    const double tap = f[j - 2 * r];
    if (contiguous) {
      In values[row_block];
      std::memcpy(values, row, static_cast<std::size_t>(count) * sizeof(In));
      for (std::int64_t l = 0; l < count; ++l) {
        acc[l] += static_cast<double>(values[l]) * tap;
      }
    } else {
      for (std::int64_t l = 0; l < count; ++l) {
        acc[l] += load_strided<In>(row, lane_stride, l) * tap;
      }
    }
  }
}

struct synthesis_rows_branch_input {
  const char* coefficients;
  std::int64_t row_stride;
  std::int64_t lane_stride;
  std::int64_t count;  // coefficients per slice
  const double* filter;
  synthesis_layout layout;
};

// out[i * out_row + l * out_lane] = A + D for i < size, l < lanes.
template <class In, class Out>
void synthesis_rows(const synthesis_rows_branch_input& a, const synthesis_rows_branch_input& d,
                    std::int64_t taps, std::int64_t lanes, Out* out, std::int64_t out_row,
                    std::int64_t out_lane, std::int64_t size) {
  double acc_a[row_block];
  double acc_d[row_block];
  for (std::int64_t l0 = 0; l0 < lanes; l0 += row_block) {
    const std::int64_t count = std::min(row_block, lanes - l0);
    for (std::int64_t i = 0; i < size; ++i) {
      synthesis_rows_branch<In>(a.coefficients + l0 * a.lane_stride, a.row_stride, a.lane_stride, a.count,
                                count, a.filter, taps, a.layout.start + i, acc_a);
      synthesis_rows_branch<In>(d.coefficients + l0 * d.lane_stride, d.row_stride, d.lane_stride, d.count,
                                count, d.filter, taps, d.layout.start + i, acc_d);
      Out* o = out + i * out_row + l0 * out_lane;
      for (std::int64_t l = 0; l < count; ++l) {
        o[l * out_lane] = static_cast<Out>(acc_a[l] + acc_d[l]);
      }
    }
  }
}

// Copies a strided run of n values of T to a contiguous buffer.
template <class T>
std::vector<T> gather(const char* base, std::int64_t stride, std::int64_t n) {
  std::vector<T> out(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    std::memcpy(&out[static_cast<std::size_t>(k)], base + k * stride, sizeof(T));
  }
  return out;
}

// The second axis for the rows way: the last axis that is not `axis`.
inline int lane_axis(int ndim, int axis) { return axis == ndim - 1 ? ndim - 2 : ndim - 1; }

}  // namespace detail
}  // namespace dravik
