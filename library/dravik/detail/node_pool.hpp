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
//
// block_pool does the same for the child lists' blocks (detail/child_list.hpp),
// whose sizes vary: blocks of a size class are carved from slabs of that
// class, and a block given back goes on its class's list, for the next list
// that grows into that class. Growing lists (each growth frees the block it
// leaves) then reuse each other's blocks instead of asking the allocator, and
// a tree that dies frees a few large regions instead of every block (on
// 100,000 records of 8 values, 24,000 of them).
//
// Both pools take their memory in pieces that double as they grow, and those
// of 2 MiB or more on huge pages (huge_pieces): insertion reads nodes and
// blocks at random, and with a page-table entry per 2 MiB it misses the TLB
// far less; faulting the pages in and giving them back cost less too. On
// 100,000 records of 8 values, building and freeing together took about 15 %
// less time, and freeing alone less than half.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "bulk_allocator.hpp"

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
    if (next_ == end_) {
      if (spare_.first != nullptr) {
        next_ = spare_.first;
        end_ = spare_.first + spare_.size;
        spare_ = {nullptr, 0};
      } else {
        use_chunk(add_chunk(next_chunk_size()));
      }
    }
    slot* s = next_++;
    unpoison(s, 1);
    return s->bytes;
  }

  // Room for `count` more slots, for a tree that knows how many nodes it is
  // about to make (a build from a list): whole huge pages for as much as they
  // hold and the rest from operator new, so that no page's tail stays unused
  // and no chunk is made larger than needed, as doubling would. Slots left in
  // the current chunk are kept for later. Throws std::bad_alloc, having
  // changed nothing, when the room cannot be had.
  void reserve(std::size_t count) {
    const std::size_t left = static_cast<std::size_t>(end_ - next_) + spare_.size;
    if (count <= left) return;
    const std::size_t need = count - left;
    if (need > std::size_t(-1) / 2 / sizeof(slot)) throw std::bad_alloc();
    const std::size_t paged = need * sizeof(slot) / huge_pieces::page * huge_pieces::page / sizeof(slot);
    const std::size_t rest = need - paged;
    chunks_.reserve(chunks_.size() + 2);
    slot* first = paged == 0 ? nullptr : static_cast<slot*>(huge_pieces::allocate(paged * sizeof(slot)));
    slot* second = nullptr;
    try {
      if (rest != 0) second = static_cast<slot*>(huge_pieces::allocate(rest * sizeof(slot)));
    } catch (...) {
      if (first != nullptr) huge_pieces::deallocate(first, paged * sizeof(slot));
      throw;
    }
    // The slots left go to the list of given-back ones, to be used first.
    while (spare_.size != 0) give_back(spare_.first + --spare_.size);
    while (next_ != end_) give_back(--end_);
    const chunk a = first != nullptr ? record_chunk(first, paged) : chunk{nullptr, 0};
    const chunk b = second != nullptr ? record_chunk(second, rest) : chunk{nullptr, 0};
    use_chunk(a.first != nullptr ? a : b);
    spare_ = a.first != nullptr ? b : chunk{nullptr, 0};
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
  slot* free_ = nullptr;     // the list of given-back slots, linked through their first bytes
  chunk spare_{nullptr, 0};  // a chunk made by reserve, used once the current one is
  slot* next_ = nullptr;     // the current chunk's first unused slot
  slot* end_ = nullptr;
  std::size_t made_ = 0;  // slots in all chunks so far

  // Chunks double with the pool, so that a small tree takes little memory
  // and a large one few allocations (about fifteen for 100,000 nodes), up
  // to a limit on what a chunk may leave unused. Those of a huge page or more are
  // on huge pages (huge_pieces), filled to their last page.
  std::size_t next_chunk_size() const noexcept {
    constexpr std::size_t least = 16;
    constexpr std::size_t most = (std::size_t(4) << 20) / sizeof(slot);
    const std::size_t n = made_ < least ? least : (made_ > most ? most : made_);
    if (n * sizeof(slot) < huge_pieces::huge_bytes) return n;
    const std::size_t pages = (n * sizeof(slot) + huge_pieces::page - 1) / huge_pieces::page;
    return pages * huge_pieces::page / sizeof(slot);
  }

  chunk add_chunk(std::size_t n) {
    chunks_.reserve(chunks_.size() + 1);
    return record_chunk(static_cast<slot*>(huge_pieces::allocate(n * sizeof(slot))), n);
  }
  // Takes a chunk just allocated into the pool's list, within the room reserved.
  chunk record_chunk(slot* c, std::size_t n) noexcept {
    chunks_.push_back({c, n});
    made_ += n;
    poison(c, n);
    return {c, n};
  }
  // An unused slot, poisoned, onto the list of given-back ones.
  void give_back(slot* s) noexcept {
    unpoison(s, 1);
    release(s);
  }
  void use_chunk(const chunk& c) noexcept {
    next_ = c.first;
    end_ = c.first + c.size;
  }

  void release_chunks() noexcept {
    for (const chunk& c : chunks_) {
      unpoison(c.first, c.size);  // the allocator reads what it frees
      huge_pieces::deallocate(c.first, c.size * sizeof(slot));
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

// Blocks of any size for one tree's child lists, 16-byte aligned. A block is
// given back with the size it was asked for, or a smaller one (a list that
// keeps its block for less than it was made for): its class is found from
// the size, and a block serves any class up to its own. Blocks of a class
// of slab_bytes or more are slabs of their own, of the size asked, freed
// when given back.
class block_pool {
 public:
  block_pool() = default;
  block_pool(const block_pool&) = delete;
  block_pool& operator=(const block_pool&) = delete;
  ~block_pool() {
    for (std::size_t i = 0; i < slabs_.size(); ++i) {
      unpoison(slabs_[i], slab_sizes_[i]);  // the allocator reads what it frees
      huge_pieces::deallocate(slabs_[i], slab_sizes_[i]);
    }
  }

  // A block of at least `bytes` (> 0). Throws std::bad_alloc, having changed
  // nothing, when a slab is needed and cannot be had.
  void* allocate(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    if (c >= class_count) throw std::bad_alloc();
    const std::size_t size = class_size(c);
    if (size >= slab_bytes) {
      void* b = add_slab(bytes);
      unpoison(b, bytes);
      return b;
    }
    size_class& k = classes_[c];
    if (k.free != nullptr) {
      char* b = k.free;
      // Only what was asked (and the link, which every class has room for):
      // a read past it is reported.
      unpoison(b, bytes < sizeof k.free ? sizeof k.free : bytes);
      std::memcpy(&k.free, b, sizeof k.free);
      return b;
    }
    if (k.next == k.end) {
      // Slabs grow with their class: a small tree takes little, a large one
      // few slabs.
      std::size_t count = k.made < 4 ? 4 : k.made;
      if (count * size > slab_bytes) count = slab_bytes / size;
      k.next = carve(count * size);
      k.end = k.next + count * size;
      k.made += count;
    }
    char* b = k.next;
    k.next += size;
    unpoison(b, bytes);
    return b;
  }

  // Gives back a block from allocate(n) with bytes <= n.
  void deallocate(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    const std::size_t c = class_of(bytes);
    if (class_size(c) >= slab_bytes) {
      // A slab of its own: found from the newest, where growing lists put theirs.
      for (std::size_t i = slabs_.size(); i-- > 0;) {
        if (slabs_[i] == p) {
          slabs_[i] = slabs_.back();
          slabs_.pop_back();
          const std::size_t size = slab_sizes_[i];
          slab_sizes_[i] = slab_sizes_.back();
          slab_sizes_.pop_back();
          huge_pieces::deallocate(p, size);
          return;
        }
      }
      return;  // not reached: blocks of small classes are given back as such
    }
    size_class& k = classes_[c];
    char* b = static_cast<char*>(p);
    unpoison(b, sizeof k.free);  // a block asked for less than the link has room for it
    std::memcpy(b, &k.free, sizeof k.free);
    k.free = b;
    poison(b, class_size(c));
  }

  // Bytes of the slabs and of their lists.
  std::size_t bytes() const noexcept {
    std::size_t total = slabs_.capacity() * sizeof(void*) + slab_sizes_.capacity() * sizeof(std::size_t);
    for (std::size_t s : slab_sizes_) total += s;
    return total;
  }

 private:
  // Classes: multiples of 16 bytes up to 128, then eight a doubling (144,
  // 160, ..., 256, 288, ...), so that a block wastes at most a ninth.
  static constexpr std::size_t class_count = 8 + 8 * 50;
  static constexpr std::size_t slab_bytes = std::size_t(64) << 10;
  static std::size_t class_of(std::size_t bytes) noexcept {
    if (bytes <= 128) return bytes == 0 ? 0 : (bytes - 1) / 16;
    const std::size_t m = bytes - 1;
    std::size_t e = 7;
    while ((m >> (e + 1)) != 0) ++e;
    return 8 + (e - 7) * 8 + ((m - (std::size_t(1) << e)) >> (e - 3));
  }
  static std::size_t class_size(std::size_t c) noexcept {
    if (c < 8) return 16 * (c + 1);
    const std::size_t e = 7 + (c - 8) / 8;
    return (std::size_t(1) << e) + ((c - 8) % 8 + 1) * (std::size_t(1) << (e - 3));
  }

  struct size_class {
    char* free = nullptr;  // blocks given back, linked through their first bytes
    char* next = nullptr;  // the newest slab's first unused block
    char* end = nullptr;
    std::size_t made = 0;  // blocks in this class's slabs so far
  };
  // Classes up to slab_bytes; larger blocks are slabs of their own.
  static constexpr std::size_t small_classes = 8 + 8 * 9;
  size_class classes_[small_classes];
  std::vector<void*> slabs_;
  std::vector<std::size_t> slab_sizes_;  // in step with slabs_

  // The slabs of the classes are cut from regions that double with the
  // pool (to region_most), so that a large tree's blocks lie on a few huge
  // pages; what is left at a region's end when a slab does not fit stays unused.
  static constexpr std::size_t region_least = std::size_t(4) << 10;
  static constexpr std::size_t region_most = std::size_t(4) << 20;
  static constexpr std::size_t line = 64;
  char* region_next_ = nullptr;
  char* region_end_ = nullptr;
  std::size_t regions_ = 0;  // bytes of all regions so far

  char* carve(std::size_t size) {
    if (static_cast<std::size_t>(region_end_ - region_next_) < size) {
      std::size_t bytes =
          regions_ < region_least ? region_least : (regions_ > region_most ? region_most : regions_);
      if (bytes < size) bytes = size;
      if (bytes >= huge_pieces::huge_bytes)
        bytes = (bytes + huge_pieces::page - 1) / huge_pieces::page * huge_pieces::page;
      region_next_ = static_cast<char*>(add_slab(bytes));
      region_end_ = region_next_ + bytes;
      regions_ += bytes;
    }
    char* c = region_next_;
    // The next slab starts on a cache line (where the region does): the
    // blocks of a class whose size is a multiple of a line then start on
    // lines, and so do the children's values in them (a row of eight
    // doubles is then one line, not two).
    const std::size_t left = static_cast<std::size_t>(region_end_ - region_next_);
    const std::size_t lined = (size + line - 1) / line * line;
    region_next_ += lined <= left ? lined : size;
    return c;
  }

  void* add_slab(std::size_t size) {
    slabs_.reserve(slabs_.size() + 1);
    slab_sizes_.reserve(slab_sizes_.size() + 1);
    void* s = huge_pieces::allocate(size);
    slabs_.push_back(s);  // within the room reserved
    slab_sizes_.push_back(size);
    poison(s, size);
    return s;
  }

#ifdef DRAVIK_POOL_ASAN
  static void poison(void* p, std::size_t n) noexcept { ASAN_POISON_MEMORY_REGION(p, n); }
  static void unpoison(void* p, std::size_t n) noexcept { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
  static void poison(void*, std::size_t) noexcept {}
  static void unpoison(void*, std::size_t) noexcept {}
#endif
};

}  // namespace detail
}  // namespace dravik
