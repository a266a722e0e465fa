#pragma once
// Trees of known shape, seeded random records, and the harness that the tree
// inspection and clustering tests share: stdout capture and a small-stack thread.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>

namespace dravik_test {

using Record = std::vector<double>;
using EuclideanTree = dravik::Tree<Record, dravik::Euclidean<double>>;
using TreeNode = EuclideanTree::node_type;

// Redirects std::cout into a string for its lifetime.
class StdoutCapture {
 public:
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

template <class F>
std::string capture_stdout(F&& fn) {
  StdoutCapture capture;
  fn();
  return capture.text();
}

// Runs `fn` to completion on a thread with a stack of `bytes`, so that a walk
// that recursed with the depth of a tree would overflow it. Rethrows what `fn`
// throws.
inline void run_on_small_stack(std::function<void()> fn, std::size_t bytes = 256 * 1024) {
  struct Job {
    std::function<void()> fn;
    std::exception_ptr error;
  } job{std::move(fn), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->fn();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

inline std::vector<std::size_t> child_ids(const TreeNode* n) {
  std::vector<std::size_t> ids;
  for (const TreeNode* c : n->children) ids.push_back(c->ID);
  return ids;
}

// 1-D records whose insertion gives root 0 (level 0) with children 1 and 2
// (level -1), and 3 and 4 (level -2) below 1:
//   (0)
//    ├──(1)
//    |   ├──(3)
//    |   └──(4)
//    └──(2)
inline std::vector<Record> five_node_records() { return {{0.0}, {0.5}, {-0.9}, {0.7}, {0.3}}; }

// 1-D records whose insertion gives a three-level path below the root:
//   0:[0] -> 1:[0.5] -> {2:[0.3] -> 4:[0.2], 3:[0.75] -> 5:[0.85]}
inline std::vector<Record> six_node_records() { return {{0.0}, {0.5}, {0.3}, {0.75}, {0.2}, {0.85}}; }

// n records of `dim` values, each drawn from `draw` with `rng` in turn.
template <class Draw, class Engine>
std::vector<Record> drawn_records(std::size_t n, std::size_t dim, Draw draw, Engine& rng) {
  std::vector<Record> records(n, Record(dim));
  for (auto& r : records)
    for (auto& v : r) v = draw(rng);
  return records;
}

inline std::vector<Record> uniform_records(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  return drawn_records(n, dim, std::uniform_real_distribution<double>(-10.0, 10.0), rng);
}

// Gaussian blobs with repeated records mixed in, so that ties and zero
// distances occur.
inline std::vector<Record> blob_records(std::size_t n, std::size_t dim, std::size_t blobs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-20.0, 20.0);
  std::normal_distribution<double> g(0.0, 0.5);
  std::vector<Record> centres(blobs, Record(dim));
  for (auto& c : centres)
    for (auto& v : c) v = u(rng);
  std::vector<Record> records;
  records.reserve(n);
  std::uniform_int_distribution<std::size_t> pick(0, blobs - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 7 == 0) {
      records.push_back(records[i / 2]);
      continue;
    }
    Record r = centres[pick(rng)];
    for (auto& v : r) v += g(rng);
    records.push_back(r);
  }
  return records;
}

}  // namespace dravik_test
