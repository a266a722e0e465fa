#pragma once
// The cover tree's index from record ID to node: an open-addressing hash table
// of (ID, pointer) pairs in one array. A node-based hash map allocates an entry
// per record, which is most of the cost of indexing a tree that is built or
// loaded at once; here a whole tree's index is one allocation.
//
// Linear probing over a power-of-two number of slots; a null pointer marks an
// empty slot. Erasure shifts the entries after it back (no tombstones), so a
// lookup never walks over slots of erased records. The hash multiplies by the
// golden ratio and keeps the high bits: IDs are dense integers, which it
// spreads evenly, and IDs that share their low bits (every 1024th, say) still
// land apart.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace dravik {
namespace detail {

template <class Value>  // a pointer type
class id_map {
 public:
  id_map() = default;
  id_map(const id_map&) = delete;
  id_map& operator=(const id_map&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The value stored for `id`, or null.
  Value find(std::size_t id) const noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.value == nullptr) return nullptr;
      if (s.id == id) return s.value;
    }
  }

  // A hint that `id` will be looked up or added soon; no effect on contents.
  void prefetch(std::size_t id) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(id)]);
#else
    (void)id;
#endif
  }

  // Room for `n` entries in all: adding up to that many then allocates nothing
  // and cannot fail.
  void reserve(std::size_t n) {
    if (n > limit()) rehash(capacity_for(n));
  }

  // Adds `id`, which must not be stored yet, with a value that is not null.
  // Only growing can throw, and it does before anything changes.
  void insert(std::size_t id, Value value) {
    if (size_ + 1 > limit()) rehash(capacity_for(size_ + 1 < 2 * size_ ? 2 * size_ : size_ + 1));
    place(id, value);
    ++size_;
  }

  // Removes `id` if it is stored; returns whether it was.
  bool erase(std::size_t id) noexcept {
    if (size_ == 0) return false;
    std::size_t hole = home(id);
    for (;; hole = (hole + 1) & mask_) {
      if (slots_[hole].value == nullptr) return false;
      if (slots_[hole].id == id) break;
    }
    // Entries after the hole move back into it unless that would put them
    // before their home slot, so that every entry stays reachable from home.
    for (std::size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
      const slot s = slots_[i];
      if (s.value == nullptr) break;
      const std::size_t from_home = (i - home(s.id)) & mask_;
      const std::size_t to_hole = (i - hole) & mask_;
      if (from_home >= to_hole) {
        slots_[hole] = s;
        hole = i;
      }
    }
    slots_[hole] = slot{};
    --size_;
    return true;
  }

  // Empties the table; keeps its room.
  void clear() noexcept {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = slot{};
    size_ = 0;
  }

  // Calls f(id, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].value != nullptr) f(slots_[i].id, slots_[i].value);
    }
  }

 private:
  struct slot {
    std::size_t id = 0;
    Value value = nullptr;
  };

  std::unique_ptr<slot[]> slots_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t mask_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity_)
  std::size_t size_ = 0;

  // At most three quarters full.
  std::size_t limit() const noexcept { return capacity_ - capacity_ / 4; }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 8;
    while (c - c / 4 < n) c *= 2;
    return c;
  }
  std::size_t home(std::size_t id) const noexcept {
    // The shift of 64 that an empty table would take is never reached: a
    // table that holds anything has at least 8 slots.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void place(std::size_t id, Value value) noexcept {
    std::size_t i = home(id);
    while (slots_[i].value != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot{id, value};
  }
  void rehash(std::size_t capacity) {
    std::unique_ptr<slot[]> old(new slot[capacity]);  // the only step that can throw
    old.swap(slots_);
    const std::size_t old_capacity = capacity_;
    capacity_ = capacity;
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].value != nullptr) place(old[i].id, old[i].value);
    }
  }
};

}  // namespace detail
}  // namespace dravik
