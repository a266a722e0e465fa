#pragma once
// The children of a cover-tree node, in one block of memory: for each child
// its node, its key (what a search reads to decide whether the child is worth
// measuring) and, while the tree packs values, the child's values. The three
// move together in every operation, so no caller keeps parallel arrays in
// step, and a node with children costs one allocation instead of three.
//
// Block layout for capacity c, value length l, summary length m and k
// coordinates:
//   Key keys[c] | Node* nodes[c] | Value values[c * l] | summary_value summaries[c * m]
//   | coordinate_value coordinates[ceil(c / 8) * k * 8] | grid (detail/child_grid.hpp)
// Order is significant: child i is nodes[i], described by keys[i], with its
// values at values[i * l] and, where the list keeps them, the summary of those
// values (detail/segment_bound.hpp) at summaries[i * m] and their k
// coordinates along the list's principal directions
// (detail/principal_coordinates.hpp), made as the child joins. Only a wide
// list gets directions, found from its children once it is wide.
// Insertion reads the coordinates of every child, and the coordinates lie in
// tiles of coordinate_tile children, coordinate by coordinate: tile i / 8
// holds child i's coordinate r at [r * 8 + i % 8], so that a block of
// children is bounded with whole vector loads. A list of a `Gridded` type
// (one whose tree measures by a p-norm) with room for grid_min_children or
// more, of up to grid_max_length values each, also keeps the children's
// coarse coordinates (detail/child_grid.hpp) after the coordinates, made as
// they join.
//
// The block comes from `Blocks`: heap_blocks (operator new) by default, or a
// pool that a tree owns (detail::block_pool), passed to every call that may
// allocate. A pooled list leaves its block alone when it is destroyed: its
// owner gives it back (release) or frees the pool whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "child_grid.hpp"
#include "cover_tree_steps.hpp"
#include "principal_coordinates.hpp"
#include "segment_bound.hpp"

namespace dravik {
namespace detail {

// Blocks one at a time from the heap; each list frees its own.
struct heap_blocks {
  static void* allocate(std::size_t bytes) { return ::operator new(bytes); }
  static void deallocate(void* p, std::size_t) noexcept { ::operator delete(p); }
};

template <class NodePtr, class Value, bool Gridded = false, class Blocks = heap_blocks, class Key = child_key>
class child_list {
  static_assert(std::is_trivially_copyable<Value>::value, "packed values are copied as bytes");
  static_assert(alignof(NodePtr) <= alignof(Key) && alignof(Value) <= alignof(std::max_align_t),
                "each part of the block starts aligned for what it holds");

 public:
  using const_iterator = const NodePtr*;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  child_list() noexcept = default;
  child_list(const child_list&) = delete;
  child_list& operator=(const child_list&) = delete;
  ~child_list() {
    if (std::is_same<Blocks, heap_blocks>::value) ::operator delete(block_);
  }

  // --- reading -----------------------------------------------------------------
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  NodePtr operator[](std::size_t i) const noexcept { return nodes()[i]; }
  NodePtr front() const noexcept { return nodes()[0]; }
  NodePtr back() const noexcept { return nodes()[size_ - 1]; }
  const_iterator begin() const noexcept { return nodes(); }
  const_iterator end() const noexcept { return nodes() + size_; }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const NodePtr* data() const noexcept { return nodes(); }
  using key_type = Key;
  const Key* keys() const noexcept { return key_array(); }
  Key& key(std::size_t i) noexcept { return key_array()[i]; }
  const Key& key(std::size_t i) const noexcept { return key_array()[i]; }
  // The values of child i; only while values are kept (value_length() > 0).
  const Value* values(std::size_t i = 0) const noexcept { return value_array() + i * length_; }
  // Values per child, 0 when none are kept.
  std::size_t value_length() const noexcept { return length_; }
  // The summary of child i's values; only while summaries are kept.
  const summary_value* summary(std::size_t i = 0) const noexcept { return summary_array() + i * summary_; }
  // Values per summary, 0 when none are kept.
  std::size_t summary_length() const noexcept { return summary_; }
  // The tile of children [8 t, 8 t + 8): coordinate_row_length(*basis())
  // rows of coordinate_tile values; only while the list has a basis.
  const coordinate_value* coordinate_tile_at(std::size_t t) const noexcept {
    return coordinate_array() + t * coordinate_tile * coordinates_;
  }
  // Writes child i's coordinate row along basis() (norm first, as
  // principal_coordinates makes it) to out[0, coordinate_row_length(*basis())).
  void copy_coordinates(std::size_t i, coordinate_value* out) const noexcept {
    const coordinate_value* tile = coordinate_tile_at(i / coordinate_tile) + i % coordinate_tile;
    for (std::size_t r = 0; r < coordinates_; ++r) out[r] = tile[r * coordinate_tile];
  }
  // The directions the coordinates are taken along, null when none are kept.
  const principal_basis* basis() const noexcept { return basis_.get(); }
  // The children's coarse coordinates; `centre` is null where none are kept.
  grid_ref grid() const noexcept {
    if (!has_grid(capacity_, length_)) return {nullptr, nullptr, nullptr, 0, 0};
    char* at = static_cast<char*>(block_) + grid_offset(capacity_, length_, summary_, coordinates_);
    return {reinterpret_cast<double*>(at), reinterpret_cast<grid_header*>(at + length_ * sizeof(double)),
            reinterpret_cast<grid_code*>(at + length_ * sizeof(double) + sizeof(grid_header)), capacity_,
            length_};
  }
  // Asks for the lines an insertion reads first at this list: the grid's
  // header and the start of each row of its codes, or the keys and values
  // of the first children, so that their misses overlap rather than come
  // one after another as the reads reach them.
  void prefetch_heads() const noexcept {
    if (size_ == 0) return;
    const grid_ref g = grid();
    if (g.centre != nullptr) {
      prefetch(g.header);
      for (std::size_t m = 0; m < grid_rows(length_); ++m) {
        const grid_code* row = g.codes + m * 2 * capacity_;
        for (std::size_t b = 0; b < 2 * size_; b += 64) prefetch(row + b);
      }
      return;
    }
    prefetch(key_array());
    prefetch(key_array() + (size_ > 2 ? 2 : size_ - 1));
    if (length_ != 0) {
      prefetch(value_array());
      prefetch(value_array() + length_ - 1);
    }
  }
  // Bytes of the block and the directions.
  std::size_t bytes() const noexcept {
    return block_bytes(capacity_, length_, summary_, coordinates_) + (basis_ ? basis_->bytes() : 0);
  }

  // --- changing ----------------------------------------------------------------
  // Room for `count` children with `length` values each (0: no values) and,
  // if `summarised`, a summary of each child's values (only for double values
  // and length >= segment_bound_min_length), growing at least geometrically so
  // that adding children one at a time stays amortised constant: doubling up
  // to slow_growth_from children, by half from there on, to an even count. Strong
  // guarantee: throws std::bad_alloc having changed nothing. A new length
  // re-lays the block out (the values of the children held must then be kept,
  // or there must be none); summaries wanted anew are made from the values.
  void reserve(std::size_t count, std::size_t length, bool summarised, Blocks& blocks) {
    if (length > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    const std::size_t summary = summary_for(length, summarised);
    if (count <= capacity_ && length == length_ && summary == summary_) return;
    std::size_t room = std::max<std::size_t>(count, capacity_);
    if (count > capacity_) room = std::max<std::size_t>(count, grown(capacity_));
    if (room > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    relocate(room, length, summary, length == length_ ? basis_.get() : nullptr, blocks);
  }
  void reserve(std::size_t count, std::size_t length, bool summarised = false) {
    heap_blocks heap;
    reserve(count, length, summarised, heap_of(heap));
  }
  // Takes `basis` (directions for records of value_length() values) and the
  // coordinates of every child along it, in place of any directions kept.
  // Strong guarantee: throws std::bad_alloc having changed nothing.
  void set_basis(std::unique_ptr<const principal_basis> basis, Blocks& blocks) {
    if (!basis || length_ == 0 || basis->length != length_) return;
    relocate(capacity_, length_, summary_, basis.get(), blocks);
    basis_ = std::move(basis);
  }
  void set_basis(std::unique_ptr<const principal_basis> basis) {
    heap_blocks heap;
    set_basis(std::move(basis), heap_of(heap));
  }
  // Appends a child within the room reserved. `values` points at the child's
  // value_length() values (ignored when there are none).
  void push_back(NodePtr n, const Key& k, const Value* values) noexcept {
    put(size_, n, k, values);
    ++size_;
  }
  void pop_back() noexcept { --size_; }
  // Child `slot` leaves; the last child takes its place.
  void remove(std::size_t slot) noexcept {
    const std::size_t last = size_ - 1;
    if (slot != last) copy_entry(last, slot);
    --size_;
  }
  // The inverse of remove(slot): `n` is back at `slot` and the child that took
  // its place is last again. Within the room the removal left.
  void restore(std::size_t slot, NodePtr n, const Key& k, const Value* values) noexcept {
    if (slot != size_) copy_entry(slot, size_);
    put(slot, n, k, values);
    ++size_;
  }
  // Takes the first `count` children of `other` (whose value length must be
  // this list's), within the room reserved.
  void assign_prefix(const child_list& other, std::size_t count) noexcept {
    std::copy(other.key_array(), other.key_array() + count, key_array());
    std::copy(other.nodes(), other.nodes() + count, nodes());
    if (length_ != 0) std::copy(other.value_array(), other.value_array() + count * length_, value_array());
    if (summary_ != 0) {
      for (std::size_t i = 0; i < count; ++i)
        put_summary(i, other.summary_ == summary_ ? other.summary(i) : nullptr);
    }
    for (std::size_t i = 0; i < count && coordinates_ != 0; ++i) put_coordinates(i, nullptr, 0);
    size_ = static_cast<std::uint32_t>(count);
    make_grid(0);
  }
  void clear() noexcept { size_ = 0; }
  // Stops keeping values and frees the room they took. Only memory: if the
  // smaller block cannot be had, the values stay, unread.
  void drop_values(Blocks& blocks) noexcept {
    if (length_ == 0) return;
    try {
      relocate(capacity_, 0, 0, nullptr, blocks);
    } catch (...) {
      // The block is kept, for less than it was made for: given back later
      // with its smaller size, which the blocks allow.
      length_ = 0;
      summary_ = 0;
      coordinates_ = 0;
    }
    basis_.reset();
  }
  void drop_values() noexcept {
    heap_blocks heap;
    drop_values(heap_of(heap));
  }
  // Gives the block back to `blocks`: the list is empty and has no room.
  void release(Blocks& blocks) noexcept {
    blocks.deallocate(block_, block_bytes(capacity_, length_, summary_, coordinates_));
    block_ = nullptr;
    size_ = capacity_ = length_ = 0;
    summary_ = coordinates_ = 0;
    basis_.reset();
  }

 private:
  // Wide lists grow by half rather than double: on 100,000 uniform 8-d
  // records the room they left unused fell from about 29 bytes a record to
  // 21, and building took as long (the copies the extra growths make are a
  // small part of it). Up to 32 they double, so that a list has room for
  // grid_min_children as soon as it holds more than 16, as before. An even
  // count of children keeps rows of eight values on cache lines, the keys
  // and nodes before them taking 32 bytes a child.
  static constexpr std::size_t slow_growth_from = 32;
  static std::size_t grown(std::size_t capacity) noexcept {
    if (capacity < slow_growth_from) return capacity * 2;
    return (capacity * 3 / 2 + 1) / 2 * 2;
  }
  // The calls without blocks are for lists on the heap only.
  static Blocks& heap_of(heap_blocks& heap) noexcept {
    static_assert(std::is_same<Blocks, heap_blocks>::value, "a pooled list is given its pool");
    return heap;
  }

  void* block_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  // Per child: values, summary values, and coordinate_row_length(*basis_)
  // or 0. Narrow, so that the list, which every node holds, takes 32 bytes.
  std::uint32_t length_ = 0;
  std::uint16_t summary_ = 0;
  std::uint16_t coordinates_ = 0;
  std::unique_ptr<const principal_basis> basis_;

  static std::size_t summary_for(std::size_t length, bool summarised) noexcept {
    if (!std::is_same<Value, double>::value || !summarised || length < segment_bound_min_length) return 0;
    // Records too long for the summary's count go without: it only speeds
    // insertion up.
    const std::size_t summary = segment_summary_length(length);
    return summary <= std::numeric_limits<std::uint16_t>::max() ? summary : 0;
  }
  // Where the values start: after the keys and nodes, aligned for a Value.
  static std::size_t values_offset(std::size_t capacity) noexcept {
    const std::size_t end = capacity * (sizeof(Key) + sizeof(NodePtr));
    return (end + alignof(Value) - 1) / alignof(Value) * alignof(Value);
  }
  // Where the summaries start: after the values, aligned for a summary_value.
  static std::size_t summaries_offset(std::size_t capacity, std::size_t length) noexcept {
    const std::size_t end = values_offset(capacity) + capacity * length * sizeof(Value);
    return (end + alignof(summary_value) - 1) / alignof(summary_value) * alignof(summary_value);
  }
  // Where the coordinates start: after the summaries (both are 4-byte floats).
  static std::size_t coordinates_offset(std::size_t capacity, std::size_t length,
                                        std::size_t summary) noexcept {
    static_assert(alignof(coordinate_value) <= alignof(summary_value), "coordinates follow the summaries");
    return summaries_offset(capacity, length) + capacity * summary * sizeof(summary_value);
  }
  // Values in the tiles of `capacity` children.
  static std::size_t tile_values(std::size_t capacity, std::size_t coordinates) noexcept {
    return (capacity + coordinate_tile - 1) / coordinate_tile * coordinate_tile * coordinates;
  }
  // Where the grid starts: after the coordinates, aligned for its centre.
  static std::size_t grid_offset(std::size_t capacity, std::size_t length, std::size_t summary,
                                 std::size_t coordinates) noexcept {
    const std::size_t end = coordinates_offset(capacity, length, summary) +
                            tile_values(capacity, coordinates) * sizeof(coordinate_value);
    return (end + alignof(double) - 1) / alignof(double) * alignof(double);
  }
  static constexpr bool has_grid(std::size_t capacity, std::size_t length) noexcept {
    return Gridded && std::is_same<Value, double>::value && length != 0 && length <= grid_max_length &&
           capacity >= grid_min_children;
  }
  static std::size_t block_bytes(std::size_t capacity, std::size_t length, std::size_t summary,
                                 std::size_t coordinates) noexcept {
    if (capacity == 0) return 0;
    if (has_grid(capacity, length))
      return grid_offset(capacity, length, summary, coordinates) + grid_bytes(capacity, length);
    return coordinates_offset(capacity, length, summary) +
           tile_values(capacity, coordinates) * sizeof(coordinate_value);
  }
  // Makes the grid anew from the first size_ children, `spare` doublings coarser
  // than they need.
  void make_grid(int spare) noexcept {
    if constexpr (std::is_same<Value, double>::value) {
      const grid_ref g = grid();
      if (g.centre == nullptr) return;
      grid_make(g, value_array(), size_, spare, [this](std::size_t i) { return key_array()[i].level; });
    }
  }
  // Child i's codes, made after its values and key (i <= size_), from
  // `values`, a copy of them: the caller's, whose lines are at hand, rather
  // than the row just written, which a load would wait on. A child that does
  // not fit the grid has it made anew, with room to spare.
  void put_grid(std::size_t i, const Value* values) noexcept {
    if constexpr (std::is_same<Value, double>::value) {
      const grid_ref g = grid();
      if (g.centre == nullptr) return;
      if (size_ == 0 || !grid_fits(g, values)) {
        // The children then held are the first size_ + 1, this one among them.
        ++size_;
        make_grid(size_ == 1 ? 0 : 1);
        --size_;
        return;
      }
      g.header->top_level = std::max(g.header->top_level, key_array()[i].level);
      if (g.header->exponent != grid_unusable) grid_write(g, i, values);
    }
  }
  Key* key_array() const noexcept { return static_cast<Key*>(block_); }
  NodePtr* nodes() const noexcept {
    return reinterpret_cast<NodePtr*>(static_cast<char*>(block_) + capacity_ * sizeof(Key));
  }
  Value* value_array() const noexcept {
    return reinterpret_cast<Value*>(static_cast<char*>(block_) + values_offset(capacity_));
  }
  summary_value* summary_array() const noexcept {
    return reinterpret_cast<summary_value*>(static_cast<char*>(block_) +
                                            summaries_offset(capacity_, length_));
  }
  coordinate_value* coordinate_array() const noexcept {
    return reinterpret_cast<coordinate_value*>(static_cast<char*>(block_) +
                                               coordinates_offset(capacity_, length_, summary_));
  }
  // Child i's coordinates from a row of them (norm first).
  void write_coordinates(std::size_t i, const coordinate_value* row) noexcept {
    coordinate_value* tile = coordinate_array() + i / coordinate_tile * coordinate_tile * coordinates_;
    for (std::size_t r = 0; r < coordinates_; ++r) tile[r * coordinate_tile + i % coordinate_tile] = row[r];
  }
  // Child i's coordinates: a copy of `from`'s child j, or made from its
  // values when `from` is null.
  void put_coordinates(std::size_t i, const child_list* from, std::size_t j) noexcept {
    coordinate_value row[principal_count + 1];  // coordinates_ <= principal_count + 1
    if (from != nullptr) {
      from->copy_coordinates(j, row);
    } else if constexpr (std::is_same<Value, double>::value) {
      principal_coordinates(*basis_, value_array() + i * length_, row);
    }
    write_coordinates(i, row);
  }
  // Child i's summary: a copy of `from`, or made from its values when null.
  void put_summary(std::size_t i, const summary_value* from) noexcept {
    summary_value* to = summary_array() + i * summary_;
    if (from != nullptr) {
      std::copy(from, from + summary_, to);
    } else if constexpr (std::is_same<Value, double>::value) {
      segment_summary(value_array() + i * length_, length_, to);
    }
  }
  void put(std::size_t i, NodePtr n, const Key& k, const Value* values) noexcept {
    key_array()[i] = k;
    nodes()[i] = n;
    // A loop rather than memcpy: `values` is null where no values are kept,
    // and the compiler cannot see that length_ is 0 then.
    Value* to = value_array() + i * length_;
    for (std::size_t k = 0; k < length_; ++k) to[k] = values[k];
    if (summary_ != 0) put_summary(i, nullptr);
    if (coordinates_ != 0) put_coordinates(i, nullptr, 0);
    put_grid(i, values);
  }
  void copy_entry(std::size_t from, std::size_t to) noexcept {
    key_array()[to] = key_array()[from];
    nodes()[to] = nodes()[from];
    std::copy(value_array() + from * length_, value_array() + (from + 1) * length_,
              value_array() + to * length_);
    if (summary_ != 0) put_summary(to, summary(from));
    if (coordinates_ != 0) put_coordinates(to, this, from);
    const grid_ref g = grid();
    if (g.centre != nullptr) grid_copy(g, from, to);
  }
  // Lays the block out anew for `room` children with coordinates along
  // `basis` (null: none); the caller keeps basis_ in step.
  void relocate(std::size_t room, std::size_t length, std::size_t summary, const principal_basis* basis,
                Blocks& blocks) {
    const std::size_t coordinates = basis == nullptr ? 0 : coordinate_row_length(*basis);
    if (coordinates > std::numeric_limits<std::uint16_t>::max()) throw std::bad_alloc();
    void* fresh = room == 0 ? nullptr : blocks.allocate(block_bytes(room, length, summary, coordinates));
    // Takes the old block on its way out, given back to `blocks`.
    struct lists_block {
      child_list list;
      Blocks& blocks;
      ~lists_block() { list.release(blocks); }
    } leaving{{}, blocks};
    child_list& next = leaving.list;
    next.block_ = fresh;
    next.capacity_ = static_cast<std::uint32_t>(room);
    next.length_ = static_cast<std::uint32_t>(length);
    next.summary_ = static_cast<std::uint16_t>(summary);
    next.coordinates_ = static_cast<std::uint16_t>(coordinates);
    const std::size_t kept = length == length_ ? length : 0;
    std::copy(key_array(), key_array() + size_, next.key_array());
    std::copy(nodes(), nodes() + size_, next.nodes());
    if (kept != 0 && size_ != 0) std::memcpy(next.value_array(), value_array(), size_ * kept * sizeof(Value));
    next.size_ = size_;
    // Summaries of the values kept: copied where they were kept too, else made.
    if (kept != 0 && summary != 0) {
      for (std::size_t i = 0; i < size_; ++i)
        next.put_summary(i, summary == summary_ ? this->summary(i) : nullptr);
    }
    // Coordinates along the directions kept are copied, along others made.
    if (room != 0 && coordinates != 0) {
      // The lanes of the last tile past the children are read with the
      // others (and ignored): they hold zeros, not whatever was there.
      std::fill(next.coordinate_array(), next.coordinate_array() + tile_values(room, coordinates),
                coordinate_value(0));
    }
    if (kept != 0 && coordinates != 0) {
      if (basis == basis_.get()) {
        for (std::size_t i = 0; i < size_; ++i) next.put_coordinates(i, this, i);
      } else if constexpr (std::is_same<Value, double>::value) {
        coordinate_value row[principal_count + 1];
        for (std::size_t i = 0; i < size_; ++i) {
          principal_coordinates(*basis, next.value_array() + i * length, row);
          next.write_coordinates(i, row);
        }
      }
    }
    // A grid kept for the same values is carried over rather than made anew.
    const grid_ref old_grid = grid();
    const grid_ref new_grid = next.grid();
    const bool carried = kept != 0 && old_grid.centre != nullptr && new_grid.centre != nullptr;
    if (carried) grid_carry(old_grid, new_grid, size_);
    std::swap(block_, next.block_);
    std::swap(capacity_, next.capacity_);
    std::swap(length_, next.length_);
    std::swap(summary_, next.summary_);
    std::swap(coordinates_, next.coordinates_);
    if (basis == nullptr) basis_.reset();
    if (!carried && (kept != 0 || size_ == 0)) make_grid(0);
  }
};

// Every node holds one: its header stays at four words.
static_assert(sizeof(child_list<void*, double, true>) <= 4 * sizeof(void*),
              "a child list's header stays small");

}  // namespace detail
}  // namespace dravik
