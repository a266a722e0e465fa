#pragma once
// Batch neighbour queries for the space module: many queries in one call, run
// without the interpreter lock and split over worker threads.
//
// The containers have no lock of their own that Python mutators would honour
// (a matrix has none; a tree's is taken inside the library, with the
// interpreter lock held), so a binding-side gate keeps mutators out while a
// batch reads.
//
// Locks, always taken in this order, each in a statement of its own: the
// gate, then the tree's own lock. A batch takes the gate shared and then the
// tree's lock shared; a mutator takes the gate exclusively and then, inside
// the library, the tree's lock exclusively. Nobody waits on either while
// holding the interpreter lock: a batch releases it first, and a mutator
// releases it before it blocks on the gate.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "record_caster.hpp"
#include "without_gil.hpp"

namespace dravik_bindings {

namespace py = pybind11;

class batch_gate {
 public:
  batch_gate() = default;
  // A copied or moved container gets a gate of its own.
  batch_gate(const batch_gate&) {}
  batch_gate& operator=(const batch_gate&) { return *this; }

  // For a batch, with the interpreter lock released.
  std::shared_lock<std::shared_mutex> share() const { return std::shared_lock<std::shared_mutex>(mutex_); }

  // For a mutator, with the interpreter lock held; returns with it held.
  std::unique_lock<std::shared_mutex> exclusive() const {
    std::unique_lock<std::shared_mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) without_gil([&lock] { lock.lock(); });
    return lock;
  }

 private:
  mutable std::shared_mutex mutex_;
};

// A mutating method of a container that carries a gate (`self.gate`), bound so
// that it holds the gate exclusively while it runs.
template <class Self, class R, class Base, class... Args>
auto exclusively(R (Base::*method)(Args...)) {
  return [method](Self& self, Args... args) -> R {
    auto hold = self.gate.exclusive();
    return (self.*method)(std::forward<Args>(args)...);
  };
}

// The cores this process may run on: those of its affinity mask where the
// system tells (a process pinned to two cores of many gets two threads, not
// as many as the machine has cores, which would only take turns), else all.
inline std::size_t usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The number of threads that `workers` asks for: -1 is one per core, and more
// than one per core would only compete for the cores, so larger counts get
// one per core too.
inline std::size_t worker_count(int workers) {
  const std::size_t cores = usable_cores();
  if (workers == -1) return cores;
  if (workers < 1) {
    throw py::value_error("workers must be a positive number of threads or -1 for one per core, not " +
                          std::to_string(workers));
  }
  return std::min(static_cast<std::size_t>(workers), cores);
}

// The queries of a batch: one record (a 1-D X) or a list of records (a 2-D X).
template <class Record = std::vector<double>>
struct query_batch {
  std::vector<Record> rows;
  bool one = false;  // X was a single record: results lose their first axis
};

inline query_batch<> load_queries(py::handle X) {
  query_batch<> batch;
  py::object items = py::reinterpret_borrow<py::object>(X);
  // A one-shot iterator is read once, into a tuple that both attempts can read.
  if (!PySequence_Check(items.ptr()) && py::isinstance<py::iterator>(items)) items = py::tuple(items);
  py::detail::make_caster<std::vector<double>> one;
  if (one.load(items, true)) {
    batch.rows.push_back(py::detail::cast_op<std::vector<double>&&>(std::move(one)));
    batch.one = true;
    return batch;
  }
  py::detail::make_caster<std::vector<std::vector<double>>> many;
  if (many.load(items, true)) {
    batch.rows = py::detail::cast_op<std::vector<std::vector<double>>&&>(std::move(many));
    return batch;
  }
  if (!PyUnicode_Check(items.ptr()) && !PyBytes_Check(items.ptr())) {
    // Neither form reads it: a rank other than 1 or 2 is a ValueError, other
    // contents (strings, complex numbers, objects) a TypeError as for records.
    int ndim = -1;
    try {
      ndim = py::module_::import("numpy").attr("ndim")(items).cast<int>();
    } catch (const py::error_already_set&) {
    }
    if (ndim == 0 || ndim > 2) {
      throw py::value_error("X must be one record (1-D) or a list of records (2-D), not " +
                            std::to_string(ndim) + "-D");
    }
  }
  throw py::type_error("X must be one record or a list of records of real numbers, not " +
                       py::str(py::type::handle_of(items)).cast<std::string>());
}

// Runs task(w, i) for every i below n on `workers` threads, the calling one
// included, w being the number (below `workers`) of the thread that runs it.
// The first exception stops the others from taking new work and is rethrown
// here once all have finished.
template <class Task>
void run_parallel_by_worker(std::size_t n, std::size_t workers, Task&& task) {
  workers = std::min(workers, n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(std::size_t(0), i);
    return;
  }
  // Small blocks from a shared counter balance queries of uneven cost.
  const std::size_t block = std::max<std::size_t>(1, std::min<std::size_t>(64, n / (workers * 8)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto body = [&](std::size_t w) noexcept {
    try {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t start = next.fetch_add(block);
        if (start >= n) return;
        const std::size_t end = std::min(n, start + block);
        for (std::size_t i = start; i < end; ++i) task(w, i);
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(body, w);
  } catch (...) {
    // The system would start no more threads: the ones running, and this
    // one, do all the work.
  }
  body(0);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

// Runs task(i) for every i below n, as run_parallel_by_worker.
template <class Task>
void run_parallel(std::size_t n, std::size_t workers, Task&& task) {
  run_parallel_by_worker(n, workers, [&task](std::size_t, std::size_t i) { task(i); });
}

// rnn answers as (record ID, distance), the trees' own form of them
// (Tree::rnn_ids), one after another in one list.
using id_distance_row = std::vector<std::pair<std::size_t, double>>;

// An order of the queries in which neighbours in space come one after the
// other (the Z-order of their first coordinates, each cut into equal steps
// between the batch's least and greatest value): consecutive queries then
// walk much the same part of a tree, which is still in the cache. Each answer
// is written where its query stood, so the order changes nothing else.
inline std::vector<std::size_t> locality_order(const std::vector<std::vector<double>>& rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t dims = rows.empty() ? 0 : rows[0].size();
  for (const auto& r : rows) dims = std::min(dims, r.size());
  dims = std::min<std::size_t>(dims, 8);
  if (rows.size() < 64 || dims == 0) return order;
  // Some 256 cells for each query are fine enough to put neighbours side by
  // side, and fewer bits cost less to interleave and to sort.
  std::size_t wanted = 8;
  while (wanted < 64 && (std::uint64_t(1) << (wanted - 8)) < rows.size()) ++wanted;
  const unsigned bits = static_cast<unsigned>(std::min<std::size_t>(64 / dims, (wanted + dims - 1) / dims));
  std::vector<double> low(dims, std::numeric_limits<double>::infinity());
  std::vector<double> high(dims, -std::numeric_limits<double>::infinity());
  for (const auto& r : rows) {
    for (std::size_t j = 0; j < dims; ++j) {
      low[j] = std::min(low[j], r[j]);
      high[j] = std::max(high[j], r[j]);
    }
  }
  const double steps = double((std::uint64_t(1) << bits) - 1);
  std::vector<std::uint64_t> code(rows.size(), 0);
  std::vector<std::uint64_t> cell(dims);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < dims; ++j) {
      const double span = high[j] - low[j];
      const double t = span > 0 ? (rows[i][j] - low[j]) / span : 0.0;
      // NaN and anything out of range fall to the ends.
      cell[j] = t > 0 ? (t < 1 ? std::uint64_t(t * steps) : std::uint64_t(steps)) : 0;
    }
    std::uint64_t c = 0;
    for (unsigned b = bits; b-- > 0;) {
      for (std::size_t j = 0; j < dims; ++j) c = (c << 1) | ((cell[j] >> b) & 1);
    }
    code[i] = c;
  }
  // A radix sort, a byte of the code at a time from the lowest: each pass
  // keeps the order of equal bytes, so equal codes keep the order of their queries.
  std::vector<std::size_t> sorted(rows.size());
  for (unsigned shift = 0; shift < bits * dims; shift += 8) {
    std::size_t counts[257] = {};
    for (const std::size_t i : order) ++counts[((code[i] >> shift) & 255) + 1];
    for (std::size_t b = 1; b < 257; ++b) counts[b] += counts[b - 1];
    for (const std::size_t i : order) sorted[counts[(code[i] >> shift) & 255]++] = i;
    order.swap(sorted);
  }
  return order;
}

// The queries of a batch of records of another type: one record, or a
// sequence of them. When `Record` is py::object every object is a record, so
// X must be a sequence of them.
template <class Record>
query_batch<Record> load_queries_of(py::handle X) {
  if constexpr (std::is_same<Record, std::vector<double>>::value) {
    return load_queries(X);
  } else {
    query_batch<Record> batch;
    py::object items = py::reinterpret_borrow<py::object>(X);
    if (!PySequence_Check(items.ptr()) && py::isinstance<py::iterator>(items)) items = py::tuple(items);
    if constexpr (std::is_same<Record, py::object>::value) {
      if (!PySequence_Check(items.ptr()) || PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr())) {
        throw py::type_error("X must be a sequence of records, not " +
                             py::str(py::type::handle_of(items)).cast<std::string>());
      }
      for (const py::handle item : items) batch.rows.push_back(py::reinterpret_borrow<py::object>(item));
      return batch;
    } else {
      py::detail::make_caster<Record> one;
      if (one.load(items, true)) {
        batch.rows.push_back(py::detail::cast_op<Record&&>(std::move(one)));
        batch.one = true;
        return batch;
      }
      py::detail::make_caster<std::vector<Record>> many;
      if (many.load(items, true)) {
        batch.rows = py::detail::cast_op<std::vector<Record>&&>(std::move(many));
        return batch;
      }
      throw py::type_error("X must be one record or a list of records of type " +
                           std::string(py::detail::make_caster<Record>::name.text) + ", not " +
                           py::str(py::type::handle_of(items)).cast<std::string>());
    }
  }
}

// Runs `work` without the interpreter lock when `release`, else with it held
// (for distances that call Python).
template <class Work>
void maybe_without_gil(bool release, Work&& work) {
  if (release) {
    without_gil(std::forward<Work>(work));
  } else {
    work();
  }
}

// The locality order for vector records; other records keep their order.
template <class Record>
std::vector<std::size_t> query_order(const std::vector<Record>& rows) {
  if constexpr (std::is_same<Record, std::vector<double>>::value) {
    return locality_order(rows);
  } else {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
}

// Writes the first k entries of a knn answer (pairs of a record and a
// distance) to ids[j] and distances[j], the ID of a record as id_of gives it;
// returns how many it wrote.
template <class List, class IdOf>
std::size_t write_knn_row(const List& list, std::size_t k, std::int64_t* ids, double* distances,
                          IdOf&& id_of) {
  std::size_t j = 0;
  for (const auto& e : list) {
    if (j == k) break;
    ids[j] = static_cast<std::int64_t>(id_of(e.first));
    distances[j++] = e.second;
  }
  return j;
}

// The answer of a knn batch of m queries: distances and IDs of shape (m, k),
// or (k,) for a single query; a row of fewer than k found ends in ID -1 at
// an infinite distance.
struct knn_arrays {
  py::array_t<double> distances;
  py::array_t<std::int64_t> ids;
  double* d;
  std::int64_t* id;
  std::size_t k;

  knn_arrays(std::size_t m, unsigned k_, bool one)
      : distances(shape(m, k_, one)),
        ids(shape(m, k_, one)),
        d(distances.mutable_data()),
        id(ids.mutable_data()),
        k(k_) {}
  // Fills the row that starts at `at` past the `found` pairs written to it.
  void pad(std::size_t at, std::size_t found) const {
    for (std::size_t j = found; j < k; ++j) {
      id[at + j] = -1;
      d[at + j] = std::numeric_limits<double>::infinity();
    }
  }
  py::tuple result() { return py::make_tuple(std::move(distances), std::move(ids)); }

 private:
  static std::vector<py::ssize_t> shape(std::size_t m, unsigned k, bool one) {
    if (one) return {static_cast<py::ssize_t>(k)};
    return {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)};
  }
};

// query(X, k): `open()` runs without the interpreter lock and returns what the
// queries read through (held until all are done); `knn(view, q, k, ids,
// distances)` writes up to k (ID, distance) pairs, nearest first, to ids[j]
// and distances[j], and returns how many it wrote.
//
// Record is the query type; with `release` false the queries run on this
// thread with the interpreter lock held (distances that call Python).
template <class Record = std::vector<double>, class Open, class Knn>
py::tuple batch_knn(py::handle X, unsigned k, int workers, Open&& open, Knn&& knn, bool release = true) {
  // Checked either way; without the release one thread does all.
  const std::size_t threads =
      release ? worker_count(workers) : std::min<std::size_t>(worker_count(workers), 1);
  const query_batch<Record> batch = load_queries_of<Record>(X);
  const std::size_t m = batch.rows.size();
  knn_arrays out(m, k, batch.one);
  maybe_without_gil(release, [&] {
    const std::vector<std::size_t> order = query_order(batch.rows);
    auto view = open();
    run_parallel(m, threads, [&](std::size_t p) {
      const std::size_t i = order[p];
      const std::size_t at = i * std::size_t(k);
      out.pad(at, std::min<std::size_t>(knn(view, batch.rows[i], k, out.id + at, out.d + at), k));
    });
  });
  return out.result();
}

// A one-dimensional array of n values of type T made by numpy directly, over
// `data` with `flags` (null and 0: numpy allocates them): pybind11's general
// constructor would look the type up and allocate lists of shape and strides
// for each, and query_radius makes two arrays per query.
template <class T>
py::array_t<T> numpy_row(py::ssize_t n, T* data, int flags) {
  // Kept for the life of the process (never released: the interpreter may be
  // gone by the time static objects are destroyed).
  static PyObject* const type = py::dtype::of<T>().release().ptr();
  auto& api = py::detail::npy_api::get();
  const Py_intptr_t shape = n;
  Py_INCREF(type);  // the call takes this reference
  PyObject* made =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, type, 1, &shape, nullptr, data, flags, nullptr);
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<T>>(made);
}

// A new one-dimensional array of n values of type T.
template <class T>
py::array_t<T> new_row(py::ssize_t n) {
  return numpy_row<T>(n, nullptr, 0);
}

// Values at..at+n-1 of the one-dimensional array `all`, as an array that
// shares them (and keeps `all` alive): a view costs no allocation of its
// own, where a row of its own would cost one, and its release, per query.
template <class T>
py::array_t<T> row_view(const py::array_t<T>& all, std::size_t at, py::ssize_t n) {
  auto view =
      numpy_row<T>(n, const_cast<T*>(all.data()) + at,
                   py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_WRITEABLE_);
  // The call takes this reference, whether or not it succeeds.
  if (py::detail::npy_api::get().PyArray_SetBaseObject_(view.ptr(), all.inc_ref().ptr()) != 0)
    throw py::error_already_set();
  return view;
}

// query(X, k) for a container that answers the whole batch itself:
// `many(view, rows, order, k, threads, run, write)` is handed the queries,
// their locality order, a runner that calls task(j) for every j below n on
// the worker threads, and write(i, list), which stores the knn answer of
// query i (pairs of a record and a distance, nearest first; the ID of a
// record as id_of gives it).
template <class Open, class Many, class IdOf>
py::tuple batch_knn_many(py::handle X, unsigned k, int workers, Open&& open, Many&& many, IdOf&& id_of) {
  const std::size_t threads = worker_count(workers);
  const query_batch<> batch = load_queries(X);
  const std::size_t m = batch.rows.size();
  knn_arrays out(m, k, batch.one);
  without_gil([&] {
    const std::vector<std::size_t> order = locality_order(batch.rows);
    auto view = open();
    const auto run = [threads](std::size_t n, auto&& task) { run_parallel(n, threads, task); };
    const auto write = [&](std::size_t i, const auto& list) {
      const std::size_t at = i * std::size_t(k);
      out.pad(at, write_knn_row(list, k, out.id + at, out.d + at, id_of));
    };
    many(view, batch.rows, order.data(), k, threads, run, write);
  });
  return out.result();
}

// query_radius(X, r): as batch_knn, with `rnn(view, q, r, row)` appending to
// `row` every (ID, distance) in range, in the order its single-query form
// gives. Each thread appends to one list of its own: a list per query would
// cost an allocation, and its release, for each.
template <class Record = std::vector<double>, class Open, class Rnn>
py::tuple batch_rnn(py::handle X, double r, int workers, Open&& open, Rnn&& rnn, bool release = true) {
  // Checked either way; without the release one thread does all.
  const std::size_t threads =
      release ? worker_count(workers) : std::min<std::size_t>(worker_count(workers), 1);
  const query_batch<Record> batch = load_queries_of<Record>(X);
  const std::size_t m = batch.rows.size();
  std::vector<id_distance_row> lists(std::min(threads, std::max<std::size_t>(m, 1)));
  // Room for a few dozen answers a query from the start (a large block's
  // pages cost only once written): grown from nothing, each list would be
  // copied a dozen times on the way.
  for (id_distance_row& list : lists) list.reserve(std::min<std::size_t>(m / lists.size() + 1, 4096) * 32);
  // Where each query's answer lies: the list, and its first and last + 1 entries.
  struct span {
    std::size_t list, begin, end;
  };
  std::vector<span> spans(m);
  maybe_without_gil(release, [&] {
    const std::vector<std::size_t> order = query_order(batch.rows);
    auto view = open();
    run_parallel_by_worker(m, lists.size(), [&](std::size_t w, std::size_t p) {
      id_distance_row& list = lists[w];
      const std::size_t begin = list.size();
      rnn(view, batch.rows[order[p]], r, list);
      spans[order[p]] = span{w, begin, list.size()};
    });
  });
  // Every answer, query after query, in one array of IDs and one of
  // distances; each query's rows are views into them.
  std::size_t total = 0;
  for (const span& s : spans) total += s.end - s.begin;
  py::array_t<std::int64_t> all_ids = new_row<std::int64_t>(static_cast<py::ssize_t>(total));
  py::array_t<double> all_distances = new_row<double>(static_cast<py::ssize_t>(total));
  std::int64_t* id = all_ids.mutable_data();
  double* d = all_distances.mutable_data();
  for (const span& s : spans) {
    const std::pair<std::size_t, double>* found = lists[s.list].data() + s.begin;
    for (std::size_t j = 0; j < s.end - s.begin; ++j) {
      *id++ = static_cast<std::int64_t>(found[j].first);
      *d++ = found[j].second;
    }
  }
  if (batch.one) return py::make_tuple(std::move(all_ids), std::move(all_distances));
  py::list ids(m);
  py::list distances(m);
  std::size_t at = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const auto n = static_cast<py::ssize_t>(spans[i].end - spans[i].begin);
    ids[i] = row_view(all_ids, at, n);
    distances[i] = row_view(all_distances, at, n);
    at += spans[i].end - spans[i].begin;
  }
  return py::make_tuple(std::move(ids), std::move(distances));
}

}  // namespace dravik_bindings
