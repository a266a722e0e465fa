#pragma once
// How a cover-tree node holds its record.
//
// Most trees keep each record in its node. A tree whose child lists keep
// their children's values packed (detail::packs_values) already holds every
// value there but the root's, and a record of its own in every node would
// hold each value twice: at 8 values, 80 more bytes a record with the
// allocator's share, and a free per node when the tree goes. Its nodes keep
// a record only where one is needed (the root's, every node's while the
// values are not packed) or asked for (Node::record), made then from the
// values in the parent's list and kept until the node is erased.

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "cover_tree_steps.hpp"

namespace dravik {
namespace detail {

template <class T>
struct is_std_vector : std::false_type {};
template <class V>
struct is_std_vector<std::vector<V>> : std::true_type {};

// Whether the nodes of a tree of these records and this distance keep their
// records only where needed: records in heap storage of their own (where
// keeping none saves room) whose values the child lists pack.
template <class Record, class Distance>
struct keeps_records_lazily
    : std::integral_constant<bool, packs_values<Record, Distance>::value && is_std_vector<Record>::value> {};

template <class Record, bool Lazy>
class node_record;

// The record in the node itself, always there.
template <class Record>
class node_record<Record, false> {
 public:
  explicit node_record(const Record& r) : record_(r) {}
  explicit node_record(Record&& r) : record_(std::move(r)) {}
  const Record* get() const noexcept { return &record_; }
  std::size_t heap_bytes() const noexcept { return record_heap_bytes(record_, 0); }

 private:
  Record record_;
};

// A record kept only where needed: null otherwise. Keeping one may happen
// under a shared lock, from several threads at once: the first to publish
// its copy wins and the others free theirs, so that a reference handed out
// stays valid until the node goes.
template <class Record>
class node_record<Record, true> {
 public:
  node_record() noexcept = default;
  explicit node_record(const Record& r) : record_(new Record(r)) {}
  explicit node_record(Record&& r) : record_(new Record(std::move(r))) {}
  node_record(const node_record&) = delete;
  node_record& operator=(const node_record&) = delete;
  ~node_record() { delete record_.load(std::memory_order_relaxed); }

  const Record* get() const noexcept { return record_.load(std::memory_order_acquire); }
  // Keeps `r` unless a record is kept already; returns the one kept.
  const Record& keep(std::unique_ptr<Record> r) const noexcept {
    Record* expected = nullptr;
    if (record_.compare_exchange_strong(expected, r.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return *r.release();
    }
    return *expected;
  }
  std::size_t heap_bytes() const noexcept {
    const Record* r = get();
    return r == nullptr ? 0 : sizeof(Record) + record_heap_bytes(*r, 0);
  }

 private:
  mutable std::atomic<Record*> record_{nullptr};
};

}  // namespace detail
}  // namespace dravik
