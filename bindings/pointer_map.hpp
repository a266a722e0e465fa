#pragma once
// A map from pointers to small values in one open-addressed table: a search
// that hands out Python handles for the nodes it finds looks each node up,
// adds it and removes it again once its handle dies, and with a node-based
// map each of those steps allocates or chases a pointer.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dravik_bindings {

template <class Key, class Value>
class pointer_map {
 public:
  // The value of `key`, or null.
  Value* find(const Key* key) noexcept {
    flush();
    if (size_ == 0) return nullptr;
    for (std::size_t at = start(key);; at = next(at)) {
      if (slots_[at].key == key) return &slots_[at].value;
      if (slots_[at].key == nullptr) return nullptr;
    }
  }

  // Adds `key`, which must not be in the map (nor null). Strong guarantee: a
  // failed allocation leaves the map as it was.
  void insert(const Key* key, const Value& value) {
    flush();
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    std::size_t at = start(key);
    while (slots_[at].key != nullptr) at = next(at);
    slots_[at] = slot{key, value};
    ++size_;
    ++changes_;
  }

  // The value of `key`, or null, having noted the free slot where `key`
  // goes, for insert_noted: a look-up followed by the insertion of the key
  // it missed then probes the table once, not twice. Room for one more key
  // is made first (strong guarantee, as for insert).
  Value* find_or_note(const Key* key) {
    flush();
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    std::size_t at = start(key);
    for (; slots_[at].key != nullptr; at = next(at)) {
      if (slots_[at].key == key) return &slots_[at].value;
    }
    noted_ = at;
    noted_changes_ = changes_;
    return nullptr;
  }
  // As insert, for the key the last find_or_note missed: into the slot it
  // noted, unless the table changed since (code run in between, such as a
  // finalizer, may use the map), which is then probed again.
  void insert_noted(const Key* key, const Value& value) {
    if (noted_changes_ != changes_ || pending_count_ != 0) {
      insert(key, value);
      return;
    }
    slots_[noted_] = slot{key, value};
    ++size_;
    ++changes_;
  }

  // Removes `key` if it is there. Never allocates: the entries after it in
  // its run move back instead of leaving a tombstone.
  void erase(const Key* key) noexcept {
    flush();
    erase_now(key);
  }

  // Removes `key` (which is in the map) soon, together with others: in a
  // large table each removal is a cache miss, and when many handles die at
  // once (a list of results freed) the misses then overlap instead of
  // queueing one behind the other. Every other member carries out the
  // removals still pending first, so none of them sees the key. Never
  // allocates.
  void erase_later(const Key* key) noexcept {
    if (pending_count_ == pending_room) flush();
    pending_[pending_count_++] = key;
  }

  std::size_t size() noexcept {
    flush();
    return size_;
  }

  // Asks for the slot where a look-up or insertion of `key` starts, so that
  // the cache misses of many keys overlap instead of queueing.
  void prefetch(const Key* key) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[start(key)]);
  }

 private:
  struct slot {
    const Key* key = nullptr;
    Value value{};
  };
  static constexpr std::size_t pending_room = 64;
  std::vector<slot> slots_;  // a power of two long, at most half full
  std::size_t size_ = 0;
  const Key* pending_[pending_room] = {};
  std::size_t pending_count_ = 0;
  // Every change of the table counts, so that insert_noted knows whether
  // the slot find_or_note noted is still the key's.
  std::size_t changes_ = 0;
  std::size_t noted_ = 0, noted_changes_ = 0;

  void flush() noexcept {
    if (pending_count_ == 0) return;
    for (std::size_t i = 0; i < pending_count_; ++i) prefetch(pending_[i]);
    for (std::size_t i = 0; i < pending_count_; ++i) erase_now(pending_[i]);
    pending_count_ = 0;
  }

  void erase_now(const Key* key) noexcept {
    if (size_ == 0) return;
    std::size_t hole = start(key);
    for (;; hole = next(hole)) {
      if (slots_[hole].key == nullptr) return;
      if (slots_[hole].key == key) break;
    }
    for (std::size_t at = next(hole);; at = next(at)) {
      if (slots_[at].key == nullptr) break;
      // An entry may fill the hole when its home is not between the hole
      // (exclusive) and itself (inclusive), going round the table.
      const std::size_t home = start(slots_[at].key);
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (!stays) {
        slots_[hole] = slots_[at];
        hole = at;
      }
    }
    slots_[hole] = slot{};
    --size_;
    ++changes_;
  }

  std::size_t start(const Key* key) const noexcept {
    // Heap addresses differ in their middle bits; the multiply spreads them.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15u) >> 32) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (slots_.size() - 1); }

  void rehash(std::size_t capacity) {
    std::vector<slot> old(capacity);
    old.swap(slots_);
    ++changes_;
    for (const slot& s : old) {
      if (s.key == nullptr) continue;
      std::size_t at = start(s.key);
      while (slots_[at].key != nullptr) at = next(at);
      slots_[at] = s;
    }
  }
};

}  // namespace dravik_bindings
