#pragma once
// The cover tree's index from record ID to node: an open-addressing hash table
// of (ID, pointer) pairs in one array. A node-based hash map allocates an entry
// per record, which is most of the cost of indexing a tree that is built or
// loaded at once; here a whole tree's index is one allocation.
//
// Linear probing over a power-of-two number of slots; a null pointer marks an
// empty slot. Erasure shifts the entries after it back (no tombstones), so a
// lookup never walks over slots of erased records.
//
// While the IDs are dense (the stored ones fill at least a quarter of the
// range up to the largest), the map is a plain array indexed by ID instead:
// building or loading a tree then writes it front to back, and a lookup is
// one read. It turns into the hash table once insertions spread the IDs out;
// erasures alone never move it.
//
// IDs are dense integers, handed out in order. The hash keeps each group of
// eight consecutive IDs together, in eight consecutive slots (two cache
// lines), and scatters the groups by multiplying the group number by the
// golden ratio and keeping the high bits. Building a tree then writes the
// index a group at a time rather than at a random place for every record,
// while IDs that share their low bits (every 1024th, say) or a run of new IDs
// among old ones still land apart, as linear probing needs: homes that
// follow each other would pile up into runs that every insertion walks.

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
  // Bytes of its array or table.
  std::size_t bytes() const noexcept { return direct_capacity_ * sizeof(Value) + capacity_ * sizeof(slot); }

  // The value stored for `id`, or null.
  Value find(std::size_t id) const noexcept {
    if (dense_) return id < direct_capacity_ ? direct_[id] : nullptr;
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.value == nullptr) return nullptr;
      if (s.id == id) return s.value;
    }
  }

  // Room for `n` entries in all, with IDs below `id_bound`: adding up to that
  // many then allocates nothing and cannot fail.
  void reserve(std::size_t n, std::size_t id_bound) {
    if (dense_) {
      if (id_bound <= direct_capacity_) return;
      if (id_bound <= spread * (n > minimum ? n : minimum)) {
        grow_direct(id_bound);
        return;
      }
      to_table(n);
    }
    if (n > limit()) rehash(capacity_for(n));
  }

  // Adds `id`, which must not be stored yet, with a value that is not null.
  // Only growing can throw, and it does before anything changes.
  void insert(std::size_t id, Value value) {
    if (dense_) {
      if (id >= direct_capacity_) {
        const std::size_t doubled = 2 * direct_capacity_ > minimum ? 2 * direct_capacity_ : minimum;
        const std::size_t wanted = id < doubled ? doubled : id + 1;
        if (wanted <= spread * (size_ + 1 > minimum ? size_ + 1 : minimum)) {
          grow_direct(wanted);
        } else {
          to_table(size_ + 1);
        }
      }
      if (dense_) {
        direct_[id] = value;
        ++size_;
        return;
      }
    }
    if (size_ + 1 > limit()) rehash(capacity_for(size_ + 1 < 2 * size_ ? 2 * size_ : size_ + 1));
    place(id, value);
    ++size_;
  }

  // Removes `id` if it is stored; returns whether it was.
  bool erase(std::size_t id) noexcept {
    if (dense_) {
      if (id >= direct_capacity_ || direct_[id] == nullptr) return false;
      direct_[id] = nullptr;
      --size_;
      return true;
    }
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
    for (std::size_t i = 0; i < direct_capacity_; ++i) direct_[i] = nullptr;
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = slot{};
    size_ = 0;
  }

  // Calls f(id, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < direct_capacity_; ++i) {
      if (direct_[i] != nullptr) f(i, direct_[i]);
    }
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].value != nullptr) f(slots_[i].id, slots_[i].value);
    }
  }

 private:
  struct slot {
    std::size_t id = 0;
    Value value = nullptr;
  };

  // The array while the IDs are dense: direct_[id] for every id below
  // direct_capacity_, null where none is stored. Gone once the table is used.
  static constexpr std::size_t spread = 4;  // the array's length per entry, at most
  static constexpr std::size_t minimum = 16;
  bool dense_ = true;
  std::unique_ptr<Value[]> direct_;
  std::size_t direct_capacity_ = 0;

  std::unique_ptr<slot[]> slots_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t mask_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity_)
  std::size_t size_ = 0;

  // At most three quarters full.
  std::size_t limit() const noexcept { return capacity_ - capacity_ / 4; }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c - c / 4 < n) c *= 2;
    return c;
  }
  static constexpr unsigned group_bits = 3;
  std::size_t home(std::size_t id) const noexcept {
    // shift_ + group_bits stays below 64: a table that holds anything has at
    // least 16 slots.
    const std::uint64_t group = static_cast<std::uint64_t>(id >> group_bits);
    const auto at = static_cast<std::size_t>((group * 0x9E3779B97F4A7C15ull) >> (shift_ + group_bits));
    return (at << group_bits) | (id & ((std::size_t(1) << group_bits) - 1));
  }
  void place(std::size_t id, Value value) noexcept {
    std::size_t i = home(id);
    while (slots_[i].value != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot{id, value};
  }
  void grow_direct(std::size_t capacity) {
    std::unique_ptr<Value[]> grown(new Value[capacity]());  // the only step that can throw
    for (std::size_t i = 0; i < direct_capacity_; ++i) grown[i] = direct_[i];
    direct_.swap(grown);
    direct_capacity_ = capacity;
  }
  // Moves every entry from the array into a table with room for `n`.
  void to_table(std::size_t n) {
    rehash(capacity_for(n > size_ ? n : size_));  // may throw; the array is still intact
    for (std::size_t i = 0; i < direct_capacity_; ++i) {
      if (direct_[i] != nullptr) place(i, direct_[i]);
    }
    direct_.reset();
    direct_capacity_ = 0;
    dense_ = false;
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
