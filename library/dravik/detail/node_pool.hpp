#pragma once
// Storage for the nodes of one tree: chunks of node-sized slots, handed out in
// order, with a list of the slots that erasure gave back. A tree that is built
// or loaded at once then costs a few allocations instead of one per node, and
// its nodes lie side by side in the order they were made. A slot never moves,
// so node addresses stay valid for the node's whole life.
//
// The pool hands out and takes back raw slots only: constructing and
// destroying the nodes is its owner's task, and so is destroying every live
// node before the pool goes (the pool frees the chunks, not what is in them).
// Under AddressSanitizer the slots that are not in use are poisoned, so that a
// read of an erased node is still reported.

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DRAVIK_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRAVIK_POOL_ASAN 1
#endif
#endif
#ifdef DRAVIK_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace dravik {
namespace detail {

template <class T>
class node_pool {
 public:
  node_pool() = default;
  node_pool(const node_pool&) = delete;
  node_pool& operator=(const node_pool&) = delete;
  ~node_pool() { release_chunks(); }

  // Room for one T. Throws std::bad_alloc, having changed nothing, when a new
  // chunk is needed and cannot be had.
  void* allocate() {
    if (free_ != nullptr) {
      slot* s = free_;
      unpoison(s, 1);
      std::memcpy(&free_, s->bytes, sizeof free_);
      return s->bytes;
    }
    if (next_ == end_) add_chunk(next_chunk_size());
    slot* s = next_++;
    unpoison(s, 1);
    return s->bytes;
  }

  // Bytes of the chunks and of their list.
  std::size_t bytes() const noexcept { return made_ * sizeof(slot) + chunks_.capacity() * sizeof(chunk); }

  // Gives back a slot from allocate() whose T has been destroyed.
  void release(void* p) noexcept {
    slot* s = static_cast<slot*>(p);
    std::memcpy(s->bytes, &free_, sizeof free_);
    free_ = s;
    poison(s, 1);
  }

 private:
  struct slot {
    alignas(T) unsigned char bytes[sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T)];
  };
  static_assert(alignof(slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "slots are placed by plain operator new");

  struct chunk {
    slot* first;
    std::size_t size;
  };
  std::vector<chunk> chunks_;
  slot* free_ = nullptr;  // the list of given-back slots, linked through their first bytes
  slot* next_ = nullptr;  // the current chunk's first unused slot
  slot* end_ = nullptr;
  std::size_t made_ = 0;  // slots in all chunks so far

  // Chunks grow with the pool, so that a small tree takes little memory and
  // a large one few allocations (a few hundred for 100,000 nodes). They stop
  // growing below the size at which allocators map fresh pages for each
  // block (128 KiB by default): a tree freed and built again then reuses the
  // memory it had instead of faulting every page in anew.
  std::size_t next_chunk_size() const noexcept {
    constexpr std::size_t least = 16;
    constexpr std::size_t most = (96 * 1024) / sizeof(slot) > least ? (96 * 1024) / sizeof(slot) : least;
    return made_ < least ? least : (made_ > most ? most : made_);
  }

  void add_chunk(std::size_t n) {
    chunks_.reserve(chunks_.size() + 1);
    slot* c = static_cast<slot*>(::operator new(n * sizeof(slot)));
    chunks_.push_back({c, n});  // within the room reserved
    next_ = c;
    end_ = c + n;
    made_ += n;
    poison(c, n);
  }

  void release_chunks() noexcept {
    for (const chunk& c : chunks_) {
      unpoison(c.first, c.size);  // the allocator reads what it frees
      ::operator delete(c.first);
    }
  }

#ifdef DRAVIK_POOL_ASAN
  static void poison(slot* s, std::size_t n) noexcept { ASAN_POISON_MEMORY_REGION(s, n * sizeof(slot)); }
  static void unpoison(slot* s, std::size_t n) noexcept { ASAN_UNPOISON_MEMORY_REGION(s, n * sizeof(slot)); }
#else
  static void poison(slot*, std::size_t) noexcept {}
  static void unpoison(slot*, std::size_t) noexcept {}
#endif
};

}  // namespace detail
}  // namespace dravik
