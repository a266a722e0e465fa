#pragma once
// Packed strict upper triangle of an n x n symmetric matrix of doubles.
//
// Column j holds the entries (0, j) ... (j-1, j) and starts at j(j-1)/2, so
// the columns lie one after another in one contiguous buffer:
//
//     column:   1 | 2     | 3         | ...
//     entries: 01 | 02 12 | 03 13 23  | ...
//
// Appending a record appends its column (amortised O(n), nothing moves), a
// lookup is O(1), and memory is n(n-1)/2 doubles, the size of a condensed
// pairwise-distance vector. The diagonal is not stored and reads as 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "growth.hpp"

namespace dravik {
namespace detail {

class packed_triangle {
 public:
  std::size_t size() const { return n_; }

  // Entry (i, j) for i != j, or 0 on the diagonal; order of i and j is free.
  double get(std::size_t i, std::size_t j) const {
    if (i == j) return 0.0;
    if (i > j) std::swap(i, j);
    return values_[offset(j) + i];
  }

  // Writable entry (i, j), i < j.
  double& at(std::size_t i, std::size_t j) { return values_[offset(j) + i]; }

  // Room for `count` more columns, so that appending them cannot fail.
  void reserve_columns(std::size_t count) {
    const std::size_t n = n_ + count;
    if (n > max_columns()) throw std::length_error("packed_triangle: too many records");
    reserve_total(values_, offset(n));
  }

  // Appends column n (the new last record) from a function giving entry (i, n)
  // for i = 0 .. n-1 in increasing order. If `entry` throws, nothing changes.
  template <class Entry>
  void append_column(Entry&& entry) {
    fill_column([&](double* column) {
      for (std::size_t i = 0; i < n_; ++i) column[i] = entry(i);
    });
  }

  // Appends column n from `fill(column)`, which writes entries (0, n) .. (n-1, n)
  // to column[0] .. column[n-1]. If `fill` throws, nothing changes.
  template <class Fill>
  void fill_column(Fill&& fill) {
    const std::size_t old = values_.size();
    values_.resize(old + n_);
    try {
      fill(values_.data() + old);
    } catch (...) {
      values_.resize(old);
      throw;
    }
    ++n_;
  }

  // Drops every column from `n` on; used to undo appends.
  void truncate(std::size_t n) {
    if (n >= n_) return;
    n_ = n;
    values_.resize(offset(n));
  }

  // Removes row and column `id`; every later index moves down by one. Entries
  // only ever move towards the front, so one forward pass compacts in place.
  void erase(std::size_t id) {
    std::size_t write = offset(id);
    for (std::size_t j = id + 1; j < n_; ++j) {
      const std::size_t column = offset(j);
      for (std::size_t i = 0; i < j; ++i) {
        if (i != id) values_[write++] = values_[column + i];
      }
    }
    --n_;
    values_.resize(offset(n_));
  }

 private:
  // j(j-1)/2; for j = 0 the wrapped j-1 is multiplied by 0.
  static std::size_t offset(std::size_t j) { return j * (j - 1) / 2; }
  // Beyond this many records j(j-1)/2 no longer fits a std::size_t.
  static std::size_t max_columns() { return std::size_t(1) << (4 * sizeof(std::size_t)); }

  // Growing leaves new entries uninitialised: every column is written in full
  // right after, and zero-filling first would pass over the memory twice.
  // Large buffers ask Linux for huge pages, as numpy does for its large arrays:
  // first touching a buffer of millions of distances costs more than measuring
  // them when every 4 KiB page faults on its own.
  template <class T>
  struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
      T* p = std::allocator<T>::allocate(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      const std::size_t bytes = n * sizeof(T);
      if (bytes >= (std::size_t(1) << 22)) {
        // The whole pages inside the block; the hint is advice, so a refusal is ignored.
        const std::uintptr_t page = 4096;
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
      }
#endif
      return p;
    }
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  std::vector<double, uninitialised_allocator<double>> values_;
  std::size_t n_ = 0;
};

}  // namespace detail
}  // namespace dravik
