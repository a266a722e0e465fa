#pragma once
// An allocator for large arrays of plain values that are filled right after
// they are made (a tree's flat copy: hundreds of megabytes of long records).
// It leaves new elements uninitialized rather than zeroed, so that the
// memory is written once instead of twice, and on Linux it asks for huge
// pages for such blocks: filling one takes a page fault per 2 MiB instead
// of per 4 KiB, and walks that read it at random miss the TLB less.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dravik {
namespace detail {

// Raw memory for the pools of one tree (detail/node_pool.hpp) in large
// pieces: one of huge_bytes or more is mapped on its own, at a huge page, and
// advised as such, so that faulting it in, walking it at random (as
// insertion does) and unmapping it cost a page-table entry per 2 MiB instead
// of per 4 KiB. Mapped rather than taken from malloc, whose thresholds for
// mapping and trimming move with what it has freed: through it, whether a
// tree's memory went back to the system on freeing (and was faulted in anew
// by the next) changed with the sizes of earlier pieces. Smaller pieces come
// from operator new. Give each back with the size asked.
struct huge_pieces {
  static constexpr std::size_t page = std::size_t(1) << 21;
  static constexpr std::size_t huge_bytes = page;
  static std::size_t rounded(std::size_t bytes) noexcept { return (bytes + page - 1) / page * page; }
  static void* allocate(std::size_t bytes) {
    if (bytes < huge_bytes) return ::operator new(bytes);
    if (bytes > std::size_t(-1) / 2 - page) throw std::bad_alloc();
    const std::size_t size = rounded(bytes);
#if defined(__linux__)
    // A page more than needed, then the ends cut off to a huge page's start.
    void* m = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* first = static_cast<char*>(m);
    char* p = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(first) + page - 1) / page * page);
    if (p != first) ::munmap(first, static_cast<std::size_t>(p - first));
    if (p + size != first + size + page) ::munmap(p + size, static_cast<std::size_t>(first + page - p));
#if defined(MADV_HUGEPAGE)
    (void)::madvise(p, size, MADV_HUGEPAGE);  // only advice
#endif
    return p;
#else
    return ::operator new(size);  // elsewhere, only the larger pieces
#endif
  }
  static void deallocate(void* p, std::size_t bytes) noexcept {
    if (bytes < huge_bytes) {
      ::operator delete(p);
    } else {
#if defined(__linux__)
      ::munmap(p, rounded(bytes));
#else
      ::operator delete(p);
#endif
    }
  }
};

template <class T>
struct bulk_allocator {
  static_assert(std::is_trivially_destructible<T>::value, "for plain values only");
  using value_type = T;
  // Blocks from this size on start at a huge page and are advised as such.
  static constexpr std::size_t huge_page = std::size_t(1) << 21;
  static constexpr std::size_t huge_from = 4 * huge_page;

  bulk_allocator() noexcept = default;
  template <class U>
  bulk_allocator(const bulk_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < huge_from) return static_cast<T*>(::operator new(bytes));
    // Rounded up to whole huge pages, as aligned_alloc asks.
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: where the system declines, small pages serve as well.
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < huge_from) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }

  // Elements made without arguments are left uninitialized.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const bulk_allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const bulk_allocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace detail
}  // namespace dravik
