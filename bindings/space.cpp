// Python module `space`: distance matrices and the cover tree over records of
// doubles. Conversions and docstrings only; the algorithms live in the library.

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Before any use of the record types: their casters read numpy arrays in place.
#include "record_caster.hpp"
#include "batch_query.hpp"
#include "pointer_map.hpp"
#include "python_stdout.hpp"

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>
#include <dravik/edit_distance.hpp>
#include <dravik/matrix.hpp>
#include <dravik/serialize.hpp>

namespace py = pybind11;

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// --- pickling ---------------------------------------------------------------------
// States are tuples led by a version, with numpy arrays for everything that
// grows with the data, so that protocol 5 can pass those out of band. Each
// array is checked for its exact dtype and layout before it is read.

constexpr long long pickle_version = dravik::state_version;

// Hands the vector's storage to numpy without a copy.
template <class T>
py::array_t<T> to_numpy(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* heap = new std::vector<T>(std::move(values));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(std::move(shape), heap->data(), owner);
}

// The array, once it is checked to be a C-contiguous array of exactly T with
// `ndim` dimensions.
template <class T>
py::array_t<T, py::array::c_style> checked_numpy(const py::handle& obj, const char* what, const char* dtype,
                                                 py::ssize_t ndim) {
  if (!py::isinstance<py::array_t<T, py::array::c_style>>(obj)) {
    throw py::type_error(std::string(what) + " must be a C-contiguous numpy array of " + dtype + ", not " +
                         py::repr(py::type::of(obj)).cast<std::string>() +
                         (py::isinstance<py::array>(obj)
                              ? " of " + py::str(obj.attr("dtype")).cast<std::string>()
                              : std::string()));
  }
  auto a = py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(obj);
  if (a.ndim() != ndim) {
    throw py::value_error(std::string(what) + " must have " + std::to_string(ndim) + " dimension(s), not " +
                          std::to_string(a.ndim()));
  }
  return a;
}

template <class T>
std::vector<T> from_numpy(const py::handle& obj, const char* what, const char* dtype, py::ssize_t ndim) {
  const auto a = checked_numpy<T>(obj, what, dtype, ndim);
  return std::vector<T>(a.data(), a.data() + a.size());
}

// The storage of a checked array, read in place; `obj` must outlive the view,
// and nothing changes it meanwhile since loading holds the GIL throughout.
// Storage that is not aligned for T (a buffer sliced at an odd offset) is
// copied into `copy` first: typed reads of it would be undefined.
template <class T>
dravik::array_view<T> view_numpy(const py::handle& obj, const char* what, const char* dtype, py::ssize_t ndim,
                                 std::vector<T>& copy) {
  const auto a = checked_numpy<T>(obj, what, dtype, ndim);
  const auto count = static_cast<std::size_t>(a.size());
  if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0) return {a.data(), count};
  copy.resize(count);
  if (count > 0) std::memcpy(copy.data(), a.data(), count * sizeof(T));
  return {copy.data(), count};
}

// A view of int64 values that must not be negative, as the unsigned values
// they then are (same bits; the two types may alias).
dravik::array_view<std::uint64_t> as_non_negative(dravik::array_view<std::int64_t> values, const char* what) {
  for (std::size_t i = 0; i < values.size; ++i) {
    if (values[i] < 0)
      throw py::value_error(std::string(what) + " holds a negative value at " + std::to_string(i));
  }
  return {reinterpret_cast<const std::uint64_t*>(values.data), values.size};
}

std::vector<std::uint64_t> non_negative(const std::vector<std::int64_t>& values, const char* what) {
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0)
      throw py::value_error(std::string(what) + " holds a negative value at " + std::to_string(i));
    out[i] = static_cast<std::uint64_t>(values[i]);
  }
  return out;
}

std::vector<std::int64_t> as_signed(std::vector<std::uint64_t>&& values) {
  return std::vector<std::int64_t>(values.begin(), values.end());
}

long long state_int(const py::handle& obj, const char* what, long long low, long long high) {
  if (!PyLong_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " +
                         py::repr(py::type::of(obj)).cast<std::string>());
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow != 0 || v < low || v > high) {
    throw py::value_error(std::string(what) + " is out of range: " + py::repr(obj).cast<std::string>());
  }
  return v;
}

// The tuple of a state, with its version checked.
py::tuple state_tuple(const py::handle& state, std::size_t size, const char* what) {
  if (!PyTuple_Check(state.ptr())) {
    throw py::type_error(std::string(what) + " must be a tuple, not " +
                         py::repr(py::type::of(state)).cast<std::string>());
  }
  auto t = py::reinterpret_borrow<py::tuple>(state);
  if (t.size() == 0) throw py::value_error(std::string(what) + " is empty");
  const long long version = state_int(t[0], (std::string(what) + " version").c_str(), LLONG_MIN, LLONG_MAX);
  if (version != pickle_version) {
    throw py::value_error(std::string(what) + " has version " + std::to_string(version) +
                          "; this build reads version " + std::to_string(pickle_version));
  }
  if (t.size() != size) {
    throw py::value_error(std::string(what) + " has " + std::to_string(t.size()) + " entries, not " +
                          std::to_string(size));
  }
  return t;
}

// Pickles carry the arrays of a state as raw buffers with their shapes, never
// as numpy arrays: unpickling a numpy array runs numpy's own reconstructors,
// which a damaged pickle can drive into a crash before any check of ours
// runs. The dtype of each slot is fixed by the class, so a buffer is only ever
// read as what it must be. Protocol 5 passes the buffers out of band.
// __setstate__ takes either form.
struct array_slot {
  std::size_t index;
  const char* dtype;
};
const std::vector<array_slot> tree_slots = {{3, "int64"},   {4, "int64"},   {5, "int32"}, {6, "float64"},
                                            {7, "float64"}, {8, "float64"}, {9, "int64"}};
const std::vector<array_slot> matrix_slots = {{2, "float64"}, {3, "int64"}};

// (copyreg.__newobj__, (cls,), state): unpickling calls cls.__new__ and then
// __setstate__, and names no other function, so a damaged pickle cannot be
// steered into calling one.
py::tuple reduce_with_buffers(const py::object& self, int protocol, const std::vector<array_slot>& slots) {
  const py::tuple state = self.attr("__getstate__")();
  py::list items(state.size());
  for (std::size_t i = 0; i < state.size(); ++i) items[i] = state[i];
  for (const array_slot& slot : slots) {
    const py::object a = state[slot.index];
    if (a.is_none()) continue;
    const py::object buffer =
        protocol >= 5 ? py::module_::import("pickle").attr("PickleBuffer")(a) : a.attr("tobytes")();
    items[slot.index] = py::make_tuple(buffer, a.attr("shape"));
  }
  return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                        py::tuple(items));
}

// A state as __getstate__ gives it, from one whose arrays came as (buffer,
// shape); anything else is passed on for the checks to refuse.
py::object arrays_from_buffers(const py::object& state, const std::vector<array_slot>& slots) {
  if (!PyTuple_Check(state.ptr())) return state;
  const auto t = py::reinterpret_borrow<py::tuple>(state);
  py::list items(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) items[i] = t[i];
  const py::module_ np = py::module_::import("numpy");
  for (const array_slot& slot : slots) {
    if (slot.index >= t.size()) continue;
    const py::object entry = t[slot.index];
    if (!PyTuple_Check(entry.ptr())) continue;
    if (py::len(entry) != 2 || !PyTuple_Check(entry[py::int_(1)].ptr())) {
      throw py::type_error("state entry " + std::to_string(slot.index) +
                           " must be an array or (buffer, shape)");
    }
    const py::tuple shape = entry[py::int_(1)];
    for (const py::handle d : shape) state_int(d, "state: a dimension", 0, LLONG_MAX);
    // frombuffer and reshape check the buffer's length against the shape.
    items[slot.index] =
        np.attr("frombuffer")(entry[py::int_(0)], np.attr("dtype")(slot.dtype)).attr("reshape")(shape);
  }
  return py::tuple(items);
}

// Records of one length go as an (n, length) array and None; otherwise as
// the flat values and n + 1 offsets.
std::pair<py::object, py::object> records_to_numpy(dravik::record_table&& table) {
  const std::size_t n = table.size();
  const std::uint64_t length = n == 0 ? 0 : table.offsets[1];
  bool uniform = true;
  for (std::size_t i = 0; i < n && uniform; ++i) uniform = table.offsets[i + 1] - table.offsets[i] == length;
  if (uniform) {
    return {to_numpy(std::move(table.values), {py::ssize_t(n), py::ssize_t(length)}), py::none()};
  }
  const auto count = py::ssize_t(table.values.size());
  auto offsets = as_signed(std::move(table.offsets));
  return {to_numpy(std::move(table.values), {count}), to_numpy(std::move(offsets), {py::ssize_t(n + 1)})};
}

dravik::record_table records_from_numpy(const py::handle& values, const py::handle& offsets,
                                        const char* what) {
  dravik::record_table table;
  const std::string values_name = std::string(what) + " record values";
  if (offsets.is_none()) {
    table.values = from_numpy<double>(values, values_name.c_str(), "float64", 2);
    const auto shape = py::reinterpret_borrow<py::array>(values).shape();
    table.offsets.resize(static_cast<std::size_t>(shape[0]) + 1);
    for (std::size_t i = 0; i < table.offsets.size(); ++i) table.offsets[i] = i * std::uint64_t(shape[1]);
  } else {
    const std::string offsets_name = std::string(what) + " record offsets";
    table.values = from_numpy<double>(values, values_name.c_str(), "float64", 1);
    table.offsets = non_negative(from_numpy<std::int64_t>(offsets, offsets_name.c_str(), "int64", 1),
                                 offsets_name.c_str());
  }
  return table;
}

// The same read in place, for loading a tree; `copies` holds what had to be
// copied for alignment and must outlive the view.
struct numpy_copies {
  std::vector<double> values;
  std::vector<std::int64_t> offsets;
};
dravik::record_table_view records_view(const py::handle& values, const py::handle& offsets, const char* what,
                                       numpy_copies& copies) {
  const std::string values_name = std::string(what) + " record values";
  if (offsets.is_none()) {
    const auto v = view_numpy<double>(values, values_name.c_str(), "float64", 2, copies.values);
    const auto shape = py::reinterpret_borrow<py::array>(values).shape();
    return dravik::record_table_view::of_rows(v.data, static_cast<std::size_t>(shape[0]),
                                              static_cast<std::size_t>(shape[1]));
  }
  const std::string offsets_name = std::string(what) + " record offsets";
  dravik::record_table_view table;
  table.values = view_numpy<double>(values, values_name.c_str(), "float64", 1, copies.values);
  table.offsets =
      as_non_negative(view_numpy<std::int64_t>(offsets, offsets_name.c_str(), "int64", 1, copies.offsets),
                      offsets_name.c_str());
  return table;
}

// The entries 1 to 9 of a pickled tree's state, read in place (the tuple
// holds the arrays until the tree is built), with the copies that arrays of
// another layout need; `what` names the state in messages.
struct tree_state_arrays {
  dravik::tree_state_view s;
  std::vector<std::int64_t> ids, parents;
  std::vector<std::int32_t> levels;
  std::vector<double> parent_dists, bounds;
  numpy_copies records;
  tree_state_arrays(const py::tuple& t, const std::string& what) {
    s.truncate = static_cast<std::int32_t>(state_int(t[1], (what + ": truncate").c_str(), INT_MIN, INT_MAX));
    s.next_id = static_cast<std::uint64_t>(state_int(t[2], (what + ": next ID").c_str(), 0, LLONG_MAX));
    s.ids = as_non_negative(view_numpy<std::int64_t>(t[3], "Tree state: IDs", "int64", 1, ids),
                            "Tree state: IDs");
    s.parents = view_numpy<std::int64_t>(t[4], "Tree state: parent indices", "int64", 1, parents);
    s.levels = view_numpy<std::int32_t>(t[5], "Tree state: levels", "int32", 1, levels);
    s.parent_dists = view_numpy<double>(t[6], "Tree state: parent distances", "float64", 1, parent_dists);
    s.bounds = view_numpy<double>(t[7], "Tree state: bounds", "float64", 1, bounds);
    s.records = records_view(t[8], t[9], "Tree state:", records);
  }
  tree_state_arrays(const tree_state_arrays&) = delete;
  tree_state_arrays& operator=(const tree_state_arrays&) = delete;
};

// The distance functions are Python classes so that create_matrix can be
// called: its first argument picks the distance function and the result class.
void register_distances(py::module_& m) {
  using euclidean = dravik::Euclidean<double>;
  using manhatten = dravik::Manhatten<double>;
  using p_norm = dravik::P_norm<double>;
  const auto stateless = [](auto tag, const char* what) {
    using distance = decltype(tag);
    return py::pickle([](const distance&) { return py::make_tuple(pickle_version); },
                      [what](const py::object& state) {
                        state_tuple(state, 1, what);
                        return distance();
                      });
  };
  py::class_<euclidean>(m, "Euclidean")
      .def(py::init<>())
      .def("__repr__", [](const euclidean&) { return "Euclidean()"; })
      .def(stateless(euclidean(), "Euclidean state"));
  py::class_<manhatten>(m, "Manhatten")
      .def(py::init<>())
      .def("__repr__", [](const manhatten&) { return "Manhatten()"; })
      .def(stateless(manhatten(), "Manhatten state"));
  py::class_<p_norm>(m, "P_norm")
      .def(py::init<double>(), py::arg("exponent") = 1.0)
      .def_readonly("exponent", &p_norm::exponent)
      .def("__repr__",
           [](const p_norm& d) {
             return "P_norm(exponent=" + py::repr(py::float_(d.exponent)).cast<std::string>() + ")";
           })
      .def(py::pickle([](const p_norm& d) { return py::make_tuple(pickle_version, d.exponent); },
                      [](const py::object& state) {
                        const py::tuple t = state_tuple(state, 2, "P_norm state");
                        if (!PyFloat_Check(t[1].ptr()))
                          throw py::type_error("P_norm state: the exponent must be a float");
                        return p_norm(t[1].cast<double>());
                      }));
}

// A one-shot iterator (a generator, map or zip object) can be read only once,
// but overload resolution reads an argument once per overload it tries, so the
// record overload would swallow the items and the list overload would see an
// empty list. These overloads come last and take such an iterator in the
// first, non-converting pass, before any converting attempt can consume it;
// they call again with the items in a tuple, which every overload can read.
template <class... Rest>
auto with_items_of(const char* name) {
  return [name](const py::object& self, const py::iterator& items, Rest... rest) {
    return self.attr(name)(py::tuple(items), rest...);
  };
}

// Batch forms of knn and rnn, read under the matrix's gate.
template <class Matrix>
void register_matrix_batches(py::class_<Matrix>& cls) {
  cls.def(
         "query",
         [](const Matrix& self, const py::object& X, unsigned k, int workers) {
           return dravik_bindings::batch_knn(
               X, k, workers, [&] { return self.gate.share(); },
               [&](const auto&, const record& q, unsigned n, std::int64_t* ids, double* distances) {
                 return dravik_bindings::write_knn_row(self.knn(q, n), n, ids, distances,
                                                       [](std::size_t id) { return id; });
               });
         },
         py::arg("X"), py::arg("k") = 1, py::kw_only(), py::arg("workers") = 1,
         "k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one "
         "query; rows as knn gives them, padded with inf and -1")
      .def(
          "query_radius",
          [](const Matrix& self, const py::object& X, double r, int workers) {
            return dravik_bindings::batch_rnn(
                X, r, workers, [&] { return self.gate.share(); },
                [&](const auto&, const record& q, double range, dravik_bindings::id_distance_row& row) {
                  for (const auto& e : self.rnn(q, range))
                    row.emplace_back(static_cast<std::size_t>(e.first), e.second);
                });
          },
          py::arg("X"), py::arg("r"), py::kw_only(), py::arg("workers") = 1,
          "records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the "
          "order "
          "rnn gives");
}

// A matrix with the gate that lets batch queries read it without the
// interpreter lock; the matrix itself has no lock.
template <class Distance>
struct gated_matrix : dravik::Matrix<record, Distance> {
  using dravik::Matrix<record, Distance>::Matrix;
  gated_matrix() = default;
  explicit gated_matrix(dravik::Matrix<record, Distance>&& m)
      : dravik::Matrix<record, Distance>(std::move(m)) {}
  dravik_bindings::batch_gate gate;
};

template <class Distance>
void register_matrix(py::module_& m, const std::string& name) {
  using matrix = gated_matrix<Distance>;
  using base = dravik::Matrix<record, Distance>;
  namespace db = dravik_bindings;
  // The class object exists before create_matrix so that the factory's
  // signatures name it; its methods follow the factory as before.
  py::class_<matrix> cls(m, ("Matrix_" + name).c_str());

  m.def(
      "create_matrix",
      [](const Distance& dravik, const records& items) { return matrix(base(items, dravik)); },
      py::arg("dravik"), py::arg("items"), "Distance matrix factory");
  m.def(
      "create_matrix", [](const Distance& dravik, const record& item) { return matrix(base(item, dravik)); },
      py::arg("dravik"), py::arg("item"));
  m.def("create_matrix", [](const Distance& dravik) { return matrix(base(dravik)); }, py::arg("dravik"));

  // Every method that changes the matrix holds its gate exclusively.
  cls.def(py::init<>(), "empty matrix")
      .def(py::init<const record&>(), py::arg("p"), "Construct a new Matrix with one data record")
      .def(py::init<const records&>(), py::arg("items"), "Construct a new Matrix with set of data records")
      .def("__repr__", [](const matrix&) { return "<Matrix object>"; })
      .def("insert", db::exclusively<matrix>(py::overload_cast<const record&>(&base::insert)),
           py::arg("item"), "append data record to the matrix")
      .def("insert_if", db::exclusively<matrix>(py::overload_cast<const record&, double>(&base::insert_if)),
           py::arg("item"), py::arg("threshold"),
           "append data record into the Matrix only if distance bigger than a threshold")
      .def("insert", db::exclusively<matrix>(py::overload_cast<const records&>(&base::insert)),
           py::arg("items"), "append set of data records to the matrix")
      .def("insert_if", db::exclusively<matrix>(py::overload_cast<const records&, double>(&base::insert_if)),
           py::arg("items"), py::arg("threshold"),
           "append data records into the Matrix only if distance bigger than a threshold")
      .def("erase", db::exclusively<matrix>(&base::erase), py::arg("index"),
           "erase data record from Matrix by ID")
      .def(
          "__getitem__", [](const matrix& self, std::size_t index) { return self[index]; }, py::arg("index"),
          "access a data record by ID")
      .def("__setitem__", db::exclusively<matrix>(&base::set), py::arg("index"), py::arg("record"),
           "change data record by ID")
      .def(
          "__call__", [](const matrix& self, std::size_t i, std::size_t j) { return self(i, j); },
          py::arg("i"), py::arg("j"), "access a distance by two IDs")
      .def("__len__", &base::size, "amount of data records")
      .def("nn", &base::nn, py::arg("p"), "find nearest neighbour of data record")
      .def("knn", &base::knn, py::arg("p"), py::arg("k") = 10, "find  K nearest neighbours of data record")
      .def("rnn", &base::rnn, py::arg("p"), py::arg("range") = 1.0,
           "find all nearest neighbour in range [0;distance]")
      .def(py::init([](const py::iterator& items) {
             return py::type::of<matrix>()(py::tuple(items)).template cast<matrix>();
           }),
           py::arg("items"))
      .def("insert", with_items_of<>("insert"), py::arg("items"))
      .def("insert_if", with_items_of<double>("insert_if"), py::arg("items"), py::arg("threshold"))
      // (version, distance function, record values, record offsets or None).
      .def(py::pickle(
          [](const matrix& self) {
            dravik::matrix_state s = dravik::save_state(self);
            auto records = records_to_numpy(std::move(s.records));
            return py::make_tuple(pickle_version, self.get_distance_function(), records.first,
                                  records.second);
          },
          [name](const py::object& state) {
            const std::string what = "Matrix_" + name + " state";
            const py::tuple t = state_tuple(arrays_from_buffers(state, matrix_slots), 4, what.c_str());
            if (!py::isinstance<Distance>(t[1])) {
              throw py::type_error(what + ": the distance function must be " + name + ", not " +
                                   py::repr(py::type::of(t[1])).cast<std::string>());
            }
            dravik::matrix_state s;
            s.distance_parameters =
                dravik::distance_state<Distance>::parameters(t[1].cast<const Distance&>());
            s.records = records_from_numpy(t[2], t[3], (what + ":").c_str());
            return matrix(dravik::load_matrix_state<record, Distance>(s));
          }))
      .def(
          "__reduce_ex__",
          [](const py::object& self, int protocol) {
            return reduce_with_buffers(self, protocol, matrix_slots);
          },
          py::arg("protocol"));
  register_matrix_batches(cls);
}

// The factory's iterator overloads follow all nine specified ones, so that
// those keep their order.
template <class Distance>
void register_factory_iterators(py::module_& m) {
  m.def(
      "create_matrix",
      [m](const Distance& dravik, const py::iterator& items) {
        return m.attr("create_matrix")(dravik, py::tuple(items));
      },
      py::arg("dravik"), py::arg("items"));
}

// A record formatted by a Python callable for to_json. Only a str is text:
// anything else, bytes included, is refused by the type it has.
std::string formatted(const py::function& formatter, const record& r) {
  const py::object text = formatter(r);
  if (!py::isinstance<py::str>(text)) {
    throw py::type_error(std::string("to_json: the record formatter must return str, not ") +
                         Py_TYPE(text.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) {
    throw py::error_already_set();  // a lone surrogate has no UTF-8 form
  }
  return std::string(bytes, static_cast<std::size_t>(size));
}

// --- tree kinds ------------------------------------------------------------------
// Each Python tree class is one kind: its record type, its distance function,
// how a Python value becomes a record and a record a Python value. `Tree`
// is the Euclidean kind and keeps its face as it was.

// The edit distance as a tree measures it: of code points for str records,
// of bytes for bytes records. Saved records come back as spans of doubles,
// measured alike.
struct edit_metric {
  // The tree passes how far it needs the distance: beyond that, the
  // difference of the lengths, a lower bound, is answer enough.
  using takes_cutoff = std::true_type;
  template <class Sequence>
  double operator()(const Sequence& a, const Sequence& b, double cutoff) const {
    const std::size_t la = std::size(a), lb = std::size(b);
    const double gap = static_cast<double>(la > lb ? la - lb : lb - la);
    if (gap > cutoff) return gap;
    return (*this)(a, b);
  }
  template <class Sequence>
  double operator()(const Sequence& a, const Sequence& b) const {
    using element = std::decay_t<decltype(*std::begin(a))>;
    if constexpr (std::is_same<element, char32_t>::value) {
      // Text whose code points all lie below 256 (ASCII, Latin-1: most
      // words) is measured by the byte kernel, whose match masks come from a
      // table; the general one sorts the code points on every call.
      unsigned char x[narrow_room];
      unsigned char y[narrow_room];
      if (narrow(a, x) && narrow(b, y)) {
        return static_cast<double>(
            dravik::Edit<char>()(std::basic_string_view<unsigned char>(x, std::size(a)),
                                 std::basic_string_view<unsigned char>(y, std::size(b))));
      }
    }
    return static_cast<double>(dravik::Edit<char>()(a, b));
  }

  // Insertion measures one new word against many: a word of at most 64
  // code points, all below 256, has its match masks built once, and each
  // measure stops once the distance must exceed the cutoff. Other words are
  // measured as above.
  using prepares = std::true_type;
  // Distances are small integers and words have thousands of neighbours
  // within a covering distance: insertion takes the first covering child
  // rather than measure every one for the nearest.
  using descends_first_cover = std::true_type;
  template <class Sequence>
  class prepared {
   public:
    explicit prepared(const Sequence& x) : x_(&x), fast_(fits(x)), kernel_(x, fast_ ? std::size(x) : 0) {}
    double operator()(const Sequence& a, double cutoff) const {
      if (!fast_) return edit_metric()(a, *x_, cutoff);
      const std::size_t la = std::size(a), lx = std::size(*x_);
      const double gap = static_cast<double>(la > lx ? la - lx : lx - la);
      if (gap > cutoff) return gap;
      // An integer distance is above the cutoff once it is above its floor.
      const std::size_t limit = !(cutoff < double(la + lx)) ? la + lx : cutoff < 0 ? 0 : std::size_t(cutoff);
      return static_cast<double>(kernel_.distance(a, la, limit));
    }

   private:
    static bool fits(const Sequence& x) {
      if (std::size(x) > 64) return false;
      for (const auto c : x) {
        if (static_cast<std::uint64_t>(c) > 255) return false;
      }
      return true;
    }
    const Sequence* x_;
    bool fast_;
    dravik::detail::Edit_prepared_bytes kernel_;
  };
  template <class Sequence>
  prepared<Sequence> prepare(const Sequence& x) const {
    return prepared<Sequence>(x);
  }

 private:
  static constexpr std::size_t narrow_room = 256;
  template <class Sequence>
  static bool narrow(const Sequence& s, unsigned char* out) {
    if (std::size(s) > narrow_room) return false;
    for (const char32_t c : s) {
      if (c > 255) return false;
      *out++ = static_cast<unsigned char>(c);
    }
    return true;
  }
};

// Records of bytes: a type of their own, so that only bytes convert to them.
using byte_string = std::basic_string<unsigned char>;

// What a callable tree measures with. Its records are one-value vectors that
// hold a slot of `objects`; the distance calls the callable on the objects
// of two slots, with the interpreter lock held (callable trees never release
// it). A result that is not a number, or is NaN or negative, is refused.
struct python_objects {
  py::object callable;
  std::vector<py::object> objects;
  std::vector<std::size_t> free;
  // Slot for `x`; the caller releases it (release) when it is not stored.
  std::size_t add(py::object x) {
    if (!free.empty()) {
      const std::size_t slot = free.back();
      objects[slot] = std::move(x);
      free.pop_back();
      return slot;
    }
    objects.push_back(std::move(x));
    return objects.size() - 1;
  }
  void release(std::size_t slot) {
    objects[slot] = py::none();
    free.push_back(slot);
  }
  const py::object& at(double slot) const {
    const auto i = static_cast<std::size_t>(slot);
    if (!(slot >= 0) || i >= objects.size()) throw std::logic_error("callable tree: bad record slot");
    return objects[i];
  }
};

struct callable_metric {
  std::shared_ptr<python_objects> store;
  template <class Sequence>
  double operator()(const Sequence& a, const Sequence& b) const {
    const py::object r = store->callable(store->at(*std::begin(a)), store->at(*std::begin(b)));
    if (PyUnicode_Check(r.ptr()) || PyBytes_Check(r.ptr()) ||
        !(PyFloat_Check(r.ptr()) || PyLong_Check(r.ptr()) || PyObject_HasAttrString(r.ptr(), "__float__"))) {
      throw py::type_error(std::string("the distance callable must return a number, not ") +
                           Py_TYPE(r.ptr())->tp_name);
    }
    const double d = PyFloat_AsDouble(r.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(d) || d < 0) {
      throw py::value_error("the distance callable returned " + py::repr(r).cast<std::string>() +
                            "; a distance is a number of at least 0");
    }
    return d;
  }
  // Loading a pickled tree makes its distance function from the state's
  // parameters alone; the store it loads into is set here for that call.
  static std::shared_ptr<python_objects>& loading() {
    static std::shared_ptr<python_objects> store;  // used with the interpreter lock held only
    return store;
  }
};

}  // namespace

namespace dravik {
template <>
struct distance_state<edit_metric> {
  static constexpr const char* name = "Edit";
  static std::vector<double> parameters(const edit_metric&) { return {}; }
  static edit_metric make(const std::vector<double>& p) {
    detail::require_parameters(p, 0, name);
    return {};
  }
};
template <>
struct distance_state<callable_metric> {
  static constexpr const char* name = "Callable";
  static std::vector<double> parameters(const callable_metric&) { return {}; }
  static callable_metric make(const std::vector<double>& p) {
    detail::require_parameters(p, 0, name);
    if (!callable_metric::loading()) throw std::logic_error("callable tree: loading without a store");
    return {callable_metric::loading()};
  }
};
}  // namespace dravik

namespace pybind11 {
namespace detail {
template <>
struct type_caster<byte_string> {
  PYBIND11_TYPE_CASTER(byte_string, const_name("bytes"));
  bool load(handle src, bool) {
    if (!PyBytes_Check(src.ptr())) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(src.ptr()));
    value.assign(data, data + PyBytes_GET_SIZE(src.ptr()));
    return true;
  }
  static handle cast(const byte_string& s, return_value_policy, handle) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()),
                                     static_cast<Py_ssize_t>(s.size()));
  }
};
}  // namespace detail
}  // namespace pybind11

namespace {

// A JSON string of UTF-8 text.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string utf8_of(const py::handle& text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(bytes, static_cast<std::size_t>(size));
}

struct euclidean_kind {
  using record = std::vector<double>;
  using distance = dravik::Euclidean<double>;
  static constexpr const char* tree_name = "Tree";
  static constexpr const char* node_name = "Node";
  static constexpr bool one_length = false;  // lengths differ as Tree allows
  static constexpr bool objects = false;
  using metric = distance;  // what Python passes to make the distance
  static distance distance_of(const metric& m) { return m; }
  // Largest value a saved record may hold; 0: any finite double.
  static constexpr double value_limit = 0;
};
struct manhatten_kind : euclidean_kind {
  using distance = dravik::Manhatten<double>;
  using metric = distance;
  static distance distance_of(const metric& m) { return m; }
  static constexpr const char* tree_name = "Tree_Manhatten";
  static constexpr const char* node_name = "Node_Manhatten";
  static constexpr bool one_length = true;  // the distance refuses other lengths
};
struct p_norm_kind : manhatten_kind {
  using distance = dravik::P_norm<double>;
  using metric = distance;
  static distance distance_of(const metric& m) { return m; }
  static constexpr const char* tree_name = "Tree_P_norm";
  static constexpr const char* node_name = "Node_P_norm";
};
struct edit_kind {
  using record = std::u32string;
  using distance = edit_metric;
  static constexpr const char* tree_name = "Tree_Edit";
  static constexpr const char* node_name = "Node_Edit";
  static constexpr bool one_length = false;
  static constexpr bool objects = false;
  // distance.Edit, whose type the distance module registers.
  using metric = dravik::Edit<char>;
  static distance distance_of(const metric&) { return {}; }
  static constexpr double value_limit = 0x10FFFF;
};
struct edit_bytes_kind : edit_kind {
  using record = byte_string;
  static constexpr const char* tree_name = "Tree_Edit_bytes";
  static constexpr const char* node_name = "Node_Edit_bytes";
  static constexpr double value_limit = 255;
};
struct callable_kind {
  using record = std::vector<double>;
  using distance = callable_metric;
  static constexpr const char* tree_name = "Tree_Callable";
  static constexpr const char* node_name = "Node_Callable";
  static constexpr bool one_length = false;
  static constexpr bool objects = true;
  using metric = py::object;
  static constexpr double value_limit = 0;
};

// A Python Node is a small handle: a strong reference to its Tree's Python
// object and a pointer to the node. Each tree maps its nodes to their live
// handles, so a node asked for again while its handle lives is the same
// object, and the tree's erase listener retires the handle of a node about to
// be freed: it then reports "erased" and can never alias a later node that
// reuses the address.
template <class Kind>
struct bound_tree;

template <class Kind>
struct node_handle {
  using node = typename dravik::Tree<typename Kind::record, typename Kind::distance>::node_type;
  py::object owner;  // the Tree's Python object, kept alive
  bound_tree<Kind>* tree = nullptr;
  const node* n = nullptr;  // null once erased

  node_handle(py::object o, bound_tree<Kind>* t, const node* x) : owner(std::move(o)), tree(t), n(x) {}
  node_handle(node_handle&& other) noexcept : owner(std::move(other.owner)), tree(other.tree), n(other.n) {
    other.n = nullptr;
  }
  node_handle(const node_handle&) = delete;
  node_handle& operator=(const node_handle&) = delete;
  node_handle& operator=(node_handle&&) = delete;
  ~node_handle();
  // As the destructor, leaving the handle empty for another node.
  void retire() noexcept;

  // Searches make and drop handles by the thousand, always with the
  // interpreter lock held: freed ones are kept for the next (up to a bound),
  // which costs less than the allocator's round trip.
  static void* operator new(std::size_t size) {
    if (size == sizeof(node_handle) && spare_count != 0) {
      spare* s = spares;
      spares = s->next;
      --spare_count;
      // The next one's link is read when it is taken: ask for it now.
      __builtin_prefetch(spares);
      return s;
    }
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(node_handle) && spare_count < spare_limit) {
      spares = new (p) spare{spares};
      ++spare_count;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct spare {
    spare* next;
  };
  static constexpr std::size_t spare_limit = std::size_t(1) << 15;
  static inline spare* spares = nullptr;
  static inline std::size_t spare_count = 0;
};

// Whether instances of `t` may be made and freed here without its own
// allocation: a type of fixed size that the collector does not follow, with
// no fields before the object, allocated the generic way.
inline bool plain_allocation(PyTypeObject* t) {
  unsigned long before_object = 0;  // flags of the types whose instances have fields before the object
#ifdef Py_TPFLAGS_MANAGED_DICT
  before_object |= Py_TPFLAGS_MANAGED_DICT;
#endif
#ifdef Py_TPFLAGS_MANAGED_WEAKREF
  before_object |= Py_TPFLAGS_MANAGED_WEAKREF;
#endif
  return t->tp_alloc == PyType_GenericAlloc && t->tp_free == PyObject_Free && t->tp_itemsize == 0 &&
         !PyType_IS_GC(t) && (t->tp_flags & before_object) == 0;
}

// Dead Nodes of a kind kept whole for the next search, their handles still
// in their holders (with no tree and no node): searches make and drop Nodes
// by the thousand, and taking one back costs a fraction of making one. Only
// ever used with the interpreter lock held.
template <class Kind>
struct spare_nodes {
  static constexpr std::size_t limit = std::size_t(1) << 15;
  static inline PyObject* objects[limit] = {};
  static inline std::size_t count = 0;
};

template <class Kind>
struct bound_tree : dravik::Tree<typename Kind::record, typename Kind::distance> {
  using base = dravik::Tree<typename Kind::record, typename Kind::distance>;
  using record = typename Kind::record;
  using node = typename base::node_type;

  explicit bound_tree(int truncate, typename Kind::distance d = {}) : base(truncate, d) { listen(); }
  // The records converted from Python are this tree's own: they move into its nodes.
  bound_tree(std::vector<record>&& p, int truncate, typename Kind::distance d = {})
      : base(std::move(p), truncate, d) {
    listen();
  }
  // Rows read in place (dravik_bindings::double_rows).
  bound_tree(const dravik_bindings::double_rows& rows, int truncate, typename Kind::distance d = {})
      : base(rows.values, rows.count, rows.length, truncate, d) {
    listen();
  }
  // A tree loaded from a pickled state, checked in full before it is built.
  bound_tree(const dravik::tree_state_view& s, typename Kind::distance d = {}) : base(s.truncate, d) {
    dravik::load_tree_state_into(static_cast<base&>(*this), s);
    listen();
  }

  dravik_bindings::batch_gate gate;
  // What a batch reads through: the gate, then the tree's lock, both shared,
  // in the order every caller takes them (see batch_query.hpp).
  std::pair<std::shared_lock<std::shared_mutex>, typename base::reader> open_for_batch() const {
    auto shared_gate = gate.share();
    auto view = this->read();
    return {std::move(shared_gate), std::move(view)};
  }
  struct live {
    PyObject* object;  // borrowed: the handle leaves the map when it dies
    node_handle<Kind>* handle;
  };
  dravik_bindings::pointer_map<node, live> handles;
  PyObject* self = nullptr;  // this tree's Python object, borrowed; set on first use
  // Callable trees: the slot of the record erase freed last, released after
  // the erasure (never inside the listener, which must not run Python code).
  std::size_t erased_slot = std::size_t(-1);

  // The Python Node of `n` (None for null), the live one if there is one.
  py::object node_object(const node* x) {
    if (x == nullptr) return py::none();
    // One probe finds the live Node or the place of the new one's entry.
    if (const live* found = handles.find_or_note(x)) return py::reinterpret_borrow<py::object>(found->object);
    if (self == nullptr) self = py::cast(this, py::return_value_policy::reference).ptr();
    auto made = new_handle(x);
    // Should the entry fail, the handle dies unlisted, which its destructor allows.
    handles.insert_noted(x, live{made.first.ptr(), made.second});
    return std::move(made.first);
  }

  py::list node_distances(const std::vector<typename base::node_distance>& found) {
    py::list out(found.size());
    // Each node's entry in `handles` is a cache miss of its own: asked for a
    // run of nodes at a time, their misses overlap instead of queueing one
    // behind the other. (Only addresses are asked for: making a tuple may
    // run the collector, which may free a Node or grow the map.) Looking the
    // entries up ahead as well, to ask for the live Nodes they name, cost
    // more than it saved: most Nodes a search hands out are new.
    constexpr std::size_t run = 32;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i % run == 0) {
        const std::size_t end = std::min(found.size(), i + run);
        for (std::size_t j = i; j < end; ++j) handles.prefetch(found[j].first);
      }
      py::object n = node_object(found[i].first);
      py::object d = py::reinterpret_steal<py::object>(PyFloat_FromDouble(found[i].second));
      PyObject* pair = PyTuple_New(2);
      if (!d || pair == nullptr) throw py::error_already_set();
      // A pair of objects the collector does not follow needs no following
      // either (as the collector itself would conclude): untracked, large
      // answers do not make every later collection walk them.
      const bool untracked = !PyType_IS_GC(Py_TYPE(n.ptr())) || PyObject_GC_IsTracked(n.ptr()) == 0;
      PyTuple_SET_ITEM(pair, 0, n.release().ptr());
      PyTuple_SET_ITEM(pair, 1, d.release().ptr());
      if (untracked) PyObject_GC_UnTrack(pair);
      PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), pair);
    }
    return out;
  }

 private:
  // A new Python Node for x, and its handle. Searches hand out a Node per
  // record found, so this is pybind11's cast by move without what a Node
  // never uses: the entry in pybind11's registry of instances by address
  // (a Node is only ever found through `handles`), and the type lookups of
  // a generic cast. The instance owns its handle through the class's
  // holder, as a cast would leave it, and is freed the usual way.
  std::pair<py::object, node_handle<Kind>*> new_handle(const node* x) {
    using holder = std::unique_ptr<node_handle<Kind>>;
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(node_handle<Kind>));
    // The layout pybind11 would choose for the class, found once: with one
    // bound type and a holder of a pointer's size it is the simple one, which
    // is set here as instance::allocate_layout sets it, without looking the
    // type up again for every Node.
    static const bool simple = py::detail::all_type_info(type->type).size() == 1 &&
                               type->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
    if (simple && spare_nodes<Kind>::count != 0) {
      PyObject* spare = spare_nodes<Kind>::objects[--spare_nodes<Kind>::count];
      // A fresh reference and a reference to the type, as a new instance has.
      PyObject_Init(spare, type->type);
      auto* handle = static_cast<node_handle<Kind>*>(
          reinterpret_cast<py::detail::instance*>(spare)->simple_value_holder[0]);
      handle->owner = py::reinterpret_borrow<py::object>(self);
      handle->tree = this;
      handle->n = x;
      return {py::reinterpret_steal<py::object>(spare), handle};
    }
    auto h = std::make_unique<node_handle<Kind>>(py::reinterpret_borrow<py::object>(self), this, x);
    py::object made = py::reinterpret_steal<py::object>(allocate(type->type));
    if (!made) throw py::error_already_set();
    auto* inst = reinterpret_cast<py::detail::instance*>(made.ptr());
    if (simple) {
      inst->simple_layout = true;
      inst->simple_value_holder[0] = nullptr;
      inst->simple_holder_constructed = false;
      inst->simple_instance_registered = false;
    } else {
      inst->allocate_layout();
    }
    inst->owned = true;
    auto v_h = inst->get_value_and_holder(type);
    node_handle<Kind>* raw = h.release();
    v_h.value_ptr() = raw;
    new (std::addressof(v_h.template holder<holder>())) holder(raw);
    v_h.set_holder_constructed();
    return {std::move(made), raw};
  }

  // A new instance of `t`, as its tp_alloc would make it. The generic
  // allocation, which a Node's type has unless a subclass chose otherwise,
  // is done here for a type of fixed size that the collector does not
  // follow, without its tests for the kinds of types a Node's is not.
  static PyObject* allocate(PyTypeObject* t) {
    if (!plain_allocation(t)) return t->tp_alloc(t, 0);
    const auto size = static_cast<std::size_t>(t->tp_basicsize);
    auto* made = static_cast<PyObject*>(PyObject_Malloc(size));
    if (made == nullptr) return PyErr_NoMemory();
    std::memset(static_cast<void*>(made), 0, size);
    // Takes a reference to the type, as the generic allocation does for a heap type.
    return PyObject_Init(made, t);
  }

  void listen() {
    // Runs under the tree's exclusive lock, with the interpreter lock held:
    // touches no Python object's reference count, only the handle's pointer.
    this->set_erase_listener([this](const node* x) {
      if constexpr (Kind::objects) erased_slot = static_cast<std::size_t>(x->record()[0]);
      live* found = handles.find(x);
      if (found == nullptr) return;
      found->handle->n = nullptr;
      handles.erase(x);
    });
  }
};

// Frees a Node the way new_handle made it (simple layout, never
// registered, no weak references) without the generic deallocation's type
// look-ups: searches drop Nodes by the thousand. Anything else, a subclass
// included, takes pybind11's own path.
template <class Kind>
struct quick_node_free {
  static inline PyTypeObject* type = nullptr;

  static void install(PyHeapTypeObject* heap) {
    type = &heap->ht_type;
    type->tp_dealloc = &run;
  }

  static void run(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    PyTypeObject* const own = Py_TYPE(self);
    if (own != type || !inst->simple_layout || inst->simple_instance_registered ||
        !inst->simple_holder_constructed || inst->weakrefs != nullptr || inst->has_patients) {
      py::detail::pybind11_object_dealloc(self);
      return;
    }
    if (spare_nodes<Kind>::count < spare_nodes<Kind>::limit && plain_allocation(own)) {
      {
        // As below: dropping the tree may free it.
        py::error_scope scope;
        static_cast<node_handle<Kind>*>(inst->simple_value_holder[0])->retire();
      }
      // Freeing the tree may have freed other Nodes meanwhile, and filled the room.
      if (spare_nodes<Kind>::count < spare_nodes<Kind>::limit) {
        spare_nodes<Kind>::objects[spare_nodes<Kind>::count++] = self;
        Py_DECREF(own);
        return;
      }
    }
    {
      // Dropping the handle may free the Tree, whose own deallocation must
      // not see an exception that is being raised.
      py::error_scope scope;
      using holder = std::unique_ptr<node_handle<Kind>>;
      auto v_h = inst->get_value_and_holder();
      v_h.template holder<holder>().~holder();
      v_h.set_holder_constructed(false);
      v_h.value_ptr() = nullptr;
    }
    own->tp_free(self);
    Py_DECREF(own);
  }
};

template <class Kind>
node_handle<Kind>::~node_handle() {
  if (n != nullptr && tree != nullptr) tree->handles.erase_later(n);
}

template <class Kind>
void node_handle<Kind>::retire() noexcept {
  if (n != nullptr && tree != nullptr) tree->handles.erase_later(n);
  n = nullptr;
  tree = nullptr;
  // Last: this may free the tree.
  owner = py::object();
}

// Every accessor of a Node checks it first.
template <class Kind>
const typename node_handle<Kind>::node& checked(const node_handle<Kind>& h) {
  if (h.n == nullptr) throw std::runtime_error("this Node was erased from its tree");
  return *h.n;
}

// Throws for a record whose length is not `length`.
template <class Kind>
void check_length(const std::vector<double>& r, std::size_t length) {
  if (r.size() != length) {
    throw py::value_error(std::string(Kind::tree_name) + ": a record of length " + std::to_string(r.size()) +
                          " where the records have length " + std::to_string(length) +
                          " (this distance measures records of one length)");
  }
}
// Vector trees whose distance refuses records of other lengths refuse them
// here first, with a message that says which lengths, and store none of a
// list that holds one.
template <class Kind>
void check_lengths(const bound_tree<Kind>& self, const std::vector<std::vector<double>>& p) {
  if constexpr (Kind::one_length) {
    if (p.empty()) return;
    const std::size_t length = self.root() != nullptr ? self.root()->record().size() : p[0].size();
    for (const auto& r : p) check_length<Kind>(r, length);
  } else {
    (void)self;
    (void)p;
  }
}
template <class Kind, class Record>
void check_lengths(const bound_tree<Kind>& self, const Record& p) {
  if constexpr (Kind::one_length) {
    if (self.root() != nullptr) check_length<Kind>(p, self.root()->record().size());
  } else {
    (void)self;
    (void)p;
  }
}

// Callable trees: the objects behind Python values for the length of one call.
// A stored record keeps its slot (keep()); every other slot is released when
// the holder goes.
struct slots_held {
  python_objects& store;
  std::vector<std::size_t> slots;
  explicit slots_held(python_objects& s) : store(s) {}
  std::vector<double> add(const py::handle& x) {
    slots.reserve(slots.size() + 1);
    slots.push_back(store.add(py::reinterpret_borrow<py::object>(x)));
    return {static_cast<double>(slots.back())};
  }
  void keep() { slots.clear(); }
  // Keeps the slots of the records that `tree` now stores (a list insert that
  // failed partway, or one that left records out) and releases the others.
  template <class Tree>
  void keep_stored(const Tree& tree) {
    std::vector<bool> stored(store.objects.size(), false);
    for (const auto& r : tree.to_vector()) stored[static_cast<std::size_t>(r[0])] = true;
    std::vector<std::size_t> unused;
    for (const std::size_t s : slots) {
      if (!stored[s]) unused.push_back(s);
    }
    slots = std::move(unused);
  }
  ~slots_held() {
    for (const std::size_t s : slots) store.release(s);
  }
};

template <class Kind>
py::object record_out(const bound_tree<Kind>& self, const typename Kind::record& r) {
  if constexpr (Kind::objects) {
    return self.get_distance_function().store->at(r[0]);
  } else {
    return py::cast(r);
  }
}

template <class Kind>
std::string record_json(const bound_tree<Kind>& self, const typename Kind::record& r) {
  if constexpr (std::is_same<typename Kind::record, std::u32string>::value) {
    (void)self;
    return json_string(utf8_of(py::cast(r)));
  } else if constexpr (std::is_same<typename Kind::record, byte_string>::value) {
    (void)self;
    return json_string(utf8_of(py::repr(py::cast(r))));
  } else {
    return json_string(utf8_of(py::repr(record_out(self, r))));
  }
}

// Callable trees compare their records as Python objects, walking both
// trees alike; the others compare as the library does.
template <class Kind>
bool trees_equal(const bound_tree<Kind>& a, const bound_tree<Kind>& b) {
  if constexpr (Kind::objects) {
    using node = typename bound_tree<Kind>::node;
    if (a.size() != b.size() || a.get_truncate_level() != b.get_truncate_level()) return false;
    std::vector<std::pair<const node*, const node*>> stack;
    if ((a.root() == nullptr) != (b.root() == nullptr)) return false;
    if (a.root() != nullptr) stack.emplace_back(a.root(), b.root());
    while (!stack.empty()) {
      const auto [x, y] = stack.back();
      stack.pop_back();
      if (x->id() != y->id() || x->get_level() != y->get_level() ||
          x->get_parent_dist() != y->get_parent_dist() || x->child_count() != y->child_count() ||
          !record_out(a, x->record()).equal(record_out(b, y->record()))) {
        return false;
      }
      for (std::size_t i = 0; i < x->child_count(); ++i) stack.emplace_back(x->child(i), y->child(i));
    }
    return true;
  } else {
    return a == b;
  }
}

void register_tree(py::module_& m) {
  using tree = bound_tree<euclidean_kind>;
  using tree_base = tree::base;
  using node = tree::node;
  using node_handle = ::node_handle<euclidean_kind>;
  namespace db = dravik_bindings;

  py::class_<tree> cls(m, "Tree");
  // Registered before the methods so that their signatures name it.
  py::class_<node_handle> node_cls(m, "Node",
                                   py::custom_type_setup(&quick_node_free<euclidean_kind>::install));

  cls.def(py::init<int>(), py::arg("truncate") = -1, "Empty tree")
      .def(py::init<const dravik_bindings::double_rows&, int>(), py::arg("p"), py::arg("truncate") = -1)
      .def(py::init<records, int>(), py::arg("p"), py::arg("truncate") = -1)
      .def(
          "clustering",
          [](const tree& self, const std::vector<double>& distribution, const std::vector<std::size_t>& IDs,
             const records& points) { return self.clustering(distribution, IDs, points); },
          py::arg("distribution"), py::arg("ids"), py::arg("points"), py::pos_only())
      .def(
          "clustering",
          [](const tree& self, const std::vector<double>& distribution, const records& points) {
            return self.clustering(distribution, points);
          },
          py::arg("distribution"), py::arg("points"), py::pos_only())
      .def("insert", db::exclusively<tree>(py::overload_cast<const record&>(&tree_base::insert)),
           py::arg("record"), py::pos_only())
      .def("insert", db::exclusively<tree>(py::overload_cast<const records&>(&tree_base::insert)),
           py::arg("records"), py::pos_only())
      .def("insert_if",
           db::exclusively<tree>(py::overload_cast<const record&, double>(&tree_base::insert_if)),
           py::arg("record"), py::arg("threshold"), py::pos_only())
      .def("insert_if",
           db::exclusively<tree>(py::overload_cast<const records&, double>(&tree_base::insert_if)),
           py::arg("records"), py::arg("threshold"), py::pos_only())
      .def("erase", db::exclusively<tree>(&tree_base::erase), py::arg("record"), py::pos_only())
      .def(
          "__getitem__", [](const tree& self, std::size_t id) { return self[id]; }, py::arg("id"),
          py::pos_only())
      .def(
          "nn", [](tree& self, const record& p) { return self.node_object(self.nn(p)); }, py::arg("record"),
          py::pos_only())
      .def(
          "knn", [](tree& self, const record& p, unsigned k) { return self.node_distances(self.knn(p, k)); },
          py::arg("record"), py::arg("k"), py::pos_only())
      .def(
          "rnn",
          [](tree& self, const record& p, double distance) {
            return self.node_distances(self.rnn(p, distance));
          },
          py::arg("record"), py::arg("distance"), py::pos_only())
      .def("__len__", &tree::size)
      .def("size", &tree::size)
      .def("empty", &tree::empty)
      .def("to_vector", &tree::to_vector)
      .def("check_covering",
           [](const tree& self) { return db::with_python_stdout([&] { return self.check_covering(); }); })
      .def("distance_by_id", &tree::distance_by_id, py::arg("id1"), py::arg("id2"), py::pos_only())
      .def("distance", &tree::distance, py::arg("a"), py::arg("b"), py::pos_only())
      .def(
          "to_json",
          [](const tree& self, const py::typing::Callable<std::string(const record&)>& formatter) {
            return self.to_json([&formatter](const record& r) { return formatted(formatter, r); });
          },
          py::arg("formatter"), py::pos_only())
      .def("to_json", [](const tree& self) { return self.to_json(); })
      .def("level_size", &tree::level_size)
      .def("print",
           [](const tree& self) {
             db::with_python_stdout([&] {
               self.print();
               return true;
             });
           })
      .def("print_levels",
           [](const tree& self) { return db::with_python_stdout([&] { return self.print_levels(); }); })
      .def("root", [](tree& self) { return self.node_object(self.root()); })
      .def(
          "__eq__", [](const tree& self, const tree& other) { return self == other; }, py::arg("other"),
          py::pos_only())
      .def("insert", with_items_of<>("insert"), py::arg("records"), py::pos_only())
      .def("insert_if", with_items_of<double>("insert_if"), py::arg("records"), py::arg("threshold"),
           py::pos_only())
      // Added after the methods above, which keep their order.
      .def(
          "__eq__",
          [](const tree&, const py::object&) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          },
          py::arg("other"), py::pos_only())
      .def("__repr__", [](const tree& self) { return "Tree(size=" + std::to_string(self.size()) + ")"; })
      .def(
          "query",
          [](const tree& self, const py::object& X, unsigned k, int workers) {
            return db::batch_knn_many(
                X, k, workers, [&] { return self.open_for_batch(); },
                [](const auto& view, const records& rows, const std::size_t* order, unsigned n,
                   std::size_t threads, const auto& run,
                   const auto& write) { view.second.knn_many(rows, order, n, threads, run, write); },
                [](const auto* node) { return node->id(); });
          },
          py::arg("X"), py::arg("k") = 1, py::kw_only(), py::arg("workers") = 1,
          "k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one "
          "query; rows as knn gives them, padded with inf and -1")
      .def(
          "query_radius",
          [](const tree& self, const py::object& X, double r, int workers) {
            return db::batch_rnn(
                X, r, workers, [&] { return self.open_for_batch(); },
                [](const auto& view, const record& q, double range, db::id_distance_row& row) {
                  view.second.rnn_ids(q, range, row);
                });
          },
          py::arg("X"), py::arg("r"), py::kw_only(), py::arg("workers") = 1,
          "records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the "
          "order "
          "rnn gives")
      .def(
          "prepare_search",
          [](const tree& self) {
            bool made = false;
            // As a batch: the gate, then the tree's lock, both shared.
            db::without_gil([&] {
              auto shared_gate = self.gate.share();
              made = self.tree_base::prepare_search();
            });
            return made;
          },
          "make the search copy (and its coordinate index) now rather than once searches have earned it; "
          "returns whether the tree has one")
      .def_property(
          "search_copy", [](const tree& self) { return self.tree_base::search_copy(); },
          [](tree& self, bool enabled) {
            auto hold = self.gate.exclusive();
            self.tree_base::set_search_copy(enabled);
          },
          "whether the tree may make a search copy of itself (True by default); False frees it at once")
      .def_property_readonly(
          "nbytes", [](const tree& self) { return self.memory_bytes(); },
          "bytes the tree holds: nodes, records, child lists, ID index, search copy and coordinate index")
      // (version, truncate, next ID, then per node in pre-order: IDs, parent
      // indices, levels, parent distances, bounds; record values, record
      // offsets or None).
      .def(py::pickle(
          [](const tree& self) {
            dravik::tree_state s = dravik::save_state(static_cast<const tree_base&>(self));
            const auto n = py::ssize_t(s.ids.size());
            auto records = records_to_numpy(std::move(s.records));
            return py::make_tuple(pickle_version, s.truncate, s.next_id,
                                  to_numpy(as_signed(std::move(s.ids)), {n}),
                                  to_numpy(std::move(s.parents), {n}), to_numpy(std::move(s.levels), {n}),
                                  to_numpy(std::move(s.parent_dists), {n}),
                                  to_numpy(std::move(s.bounds), {n}), records.first, records.second);
          },
          [](const py::object& state) {
            const py::tuple t = state_tuple(arrays_from_buffers(state, tree_slots), 10, "Tree state");
            // The arrays are read in place: `t` holds them until the tree is built.
            tree_state_arrays a(t, "Tree state");
            return std::make_unique<tree>(a.s);
          }))
      .def(
          "__reduce_ex__",
          [](const py::object& self, int protocol) {
            return reduce_with_buffers(self, protocol, tree_slots);
          },
          py::arg("protocol"));

  // Read-only; every accessor of a Node whose node was erased raises RuntimeError.
  node_cls.def_property_readonly("id", [](const node_handle& h) { return checked(h).id(); })
      .def_property_readonly("record", [](const node_handle& h) { return checked(h).record_copy(); })
      .def_property_readonly("level", [](const node_handle& h) { return checked(h).get_level(); })
      .def_property_readonly("parent_dist", [](const node_handle& h) { return checked(h).get_parent_dist(); })
      .def_property_readonly(
          "parent", [](const node_handle& h) { return h.tree->node_object(checked(h).get_parent()); })
      .def_property_readonly("children",
                             [](const node_handle& h) {
                               const node& x = checked(h);
                               py::list out(x.child_count());
                               for (std::size_t i = 0; i < x.child_count(); ++i) {
                                 out[i] = h.tree->node_object(x.child(i));
                               }
                               return out;
                             })
      .def("__repr__", [](const node_handle& h) {
        if (h.n == nullptr) return std::string("Node(erased)");
        return "Node(id=" + std::to_string(h.n->id()) + ", level=" + std::to_string(h.n->get_level()) + ")";
      });
}

// (version, truncate, next ID, IDs, parent indices, levels, parent distances,
// bounds, record values, record offsets or None, the distance function, and
// for a callable tree the list of its records): Tree's state with the
// distance function after it. Text records travel as their code points or
// bytes; a callable tree's as their positions in the list.
template <class Kind, class Class>
void register_tree_pickle(Class& cls) {
  using tree = bound_tree<Kind>;
  using base = typename tree::base;
  constexpr bool objects = Kind::objects;
  constexpr std::size_t entries = objects ? 12 : 11;
  cls
      .def(py::pickle(
          [](const tree& self) {
            dravik::tree_state s = dravik::save_state(static_cast<const base&>(self));
            const auto n = py::ssize_t(s.ids.size());
            py::list kept;
            py::object metric;
            if constexpr (objects) {
              for (std::size_t i = 0; i < s.records.values.size(); ++i) {
                kept.append(self.get_distance_function().store->at(s.records.values[i]));
                s.records.values[i] = static_cast<double>(i);
              }
              metric = self.get_distance_function().store->callable;
            } else {
              // distance.Edit has no state and does not pickle: its name stands for it.
              if constexpr (std::is_same<typename Kind::metric, typename Kind::distance>::value) {
                metric = py::cast(self.get_distance_function());
              } else {
                metric = py::str("Edit");
              }
            }
            auto records = records_to_numpy(std::move(s.records));
            py::tuple t = py::make_tuple(
                pickle_version, s.truncate, s.next_id, to_numpy(as_signed(std::move(s.ids)), {n}),
                to_numpy(std::move(s.parents), {n}), to_numpy(std::move(s.levels), {n}),
                to_numpy(std::move(s.parent_dists), {n}), to_numpy(std::move(s.bounds), {n}), records.first,
                records.second, metric);
            if constexpr (objects) t = py::tuple(t + py::make_tuple(kept));
            return t;
          },
          [](const py::object& state) {
            const std::string what = std::string(Kind::tree_name) + " state";
            const py::tuple t = state_tuple(arrays_from_buffers(state, tree_slots), entries, what.c_str());
            tree_state_arrays a(t, what);
            dravik::tree_state_view& s = a.s;
            typename Kind::distance d;
            if constexpr (objects) {
              // Record i is the i-th object of the list: one value, i.
              if (!PyList_Check(t[11].ptr())) throw py::type_error(what + ": the records must be a list");
              const py::list kept = t[11];
              if (s.records.values.size != s.ids.size || kept.size() != s.ids.size) {
                throw py::value_error(what + ": " + std::to_string(kept.size()) + " records for " +
                                      std::to_string(s.ids.size) + " nodes");
              }
              for (std::size_t i = 0; i < s.records.values.size; ++i) {
                if (s.records.values[i] != static_cast<double>(i))
                  throw py::value_error(what + ": record " + std::to_string(i) + " is not its own position");
              }
              if (!PyCallable_Check(t[10].ptr())) throw py::type_error(what + ": the metric is not callable");
              d.store = std::make_shared<python_objects>();
              d.store->callable = t[10];
              for (const py::handle x : kept)
                d.store->objects.push_back(py::reinterpret_borrow<py::object>(x));
              struct loading_guard {
                explicit loading_guard(std::shared_ptr<python_objects> store) {
                  callable_metric::loading() = std::move(store);
                }
                ~loading_guard() { callable_metric::loading().reset(); }
              } guard(d.store);
              return std::make_unique<tree>(s, d);
            } else {
              if constexpr (std::is_same<typename Kind::metric, typename Kind::distance>::value) {
                if (!py::isinstance<typename Kind::metric>(t[10])) {
                  throw py::type_error(
                      what + ": the distance function must be " +
                      py::type::of<typename Kind::metric>().attr("__name__").template cast<std::string>());
                }
                d = t[10].template cast<typename Kind::distance>();
              } else if (!py::str("Edit").equal(t[10])) {
                throw py::type_error(what + ": the distance function must be 'Edit'");
              }
              s.distance_parameters = dravik::distance_state<typename Kind::distance>::parameters(d);
              if constexpr (Kind::value_limit > 0) {
                for (std::size_t i = 0; i < s.records.values.size; ++i) {
                  const double v = s.records.values[i];
                  if (!(v >= 0 && v <= Kind::value_limit && v == std::floor(v)))
                    throw py::value_error(what + ": record value " + std::to_string(i) +
                                          " is no character of this tree's records");
                }
              }
              if constexpr (Kind::one_length) {
                if (!t[9].is_none())
                  throw py::value_error(what + ": records of several lengths; this distance measures one");
              }
              return std::make_unique<tree>(s, d);
            }
          }))
      .def(
          "__reduce_ex__",
          [](const py::object& self, int protocol) {
            return reduce_with_buffers(self, protocol, tree_slots);
          },
          py::arg("protocol"), "pickles the tree with its arrays out of band under protocol 5");
}

// The arguments and results a kind's methods take and give: a Python object
// that must convert to the record type, or for a callable tree any object.
template <class Kind>
using arg_t = std::conditional_t<Kind::objects, py::object, typename Kind::record>;
template <class Kind>
using args_t = std::conditional_t<Kind::objects, py::sequence, std::vector<typename Kind::record>>;

// Runs `op` on records made from Python values: for a callable tree each value
// takes a slot for the call (kept when `store` and `op` succeeds); for the
// others the values are the records.
template <class Kind, class Op>
auto with_record(bound_tree<Kind>& self, const arg_t<Kind>& x, bool store, Op&& op) {
  if constexpr (Kind::objects) {
    slots_held held(*self.get_distance_function().store);
    const std::vector<double> r = held.add(x);
    auto result = op(r);
    if (store) held.keep();
    return result;
  } else {
    (void)store;
    if (store) check_lengths(self, x);
    return op(x);
  }
}
template <class Kind, class Op>
auto with_records(bound_tree<Kind>& self, const args_t<Kind>& xs, bool store, Op&& op) {
  if constexpr (Kind::objects) {
    slots_held held(*self.get_distance_function().store);
    std::vector<std::vector<double>> rs;
    for (const py::handle x : xs) rs.push_back(held.add(x));
    try {
      auto result = op(rs);
      if (store) held.keep();
      return result;
    } catch (...) {
      // The records stored before the failure stay, with their objects.
      if (store) held.keep_stored(self);
      throw;
    }
  } else {
    if (store) check_lengths(self, xs);
    return op(xs);
  }
}

template <class Kind>
void register_any_tree(py::module_& m) {
  using tree = bound_tree<Kind>;
  using record = typename Kind::record;
  using records_t = std::vector<record>;
  using arg = arg_t<Kind>;
  using args = args_t<Kind>;
  using handle = node_handle<Kind>;
  namespace db = dravik_bindings;
  constexpr bool objects = Kind::objects;
  const std::string name = Kind::tree_name;

  py::class_<tree> cls(m, Kind::tree_name,
                       objects
                           ? "Cover tree over any Python objects, measured by a Python callable f(a, b) -> "
                             "float; answers are exact when f is a metric"
                           : "Cover tree over records measured by the distance it was made with");
  py::class_<handle> node_cls(m, Kind::node_name, "A node of a tree: a reference into it",
                              py::custom_type_setup(&quick_node_free<Kind>::install));

  // Each call of a callable tree holds its gate exclusively, taken without
  // the interpreter lock: the callable may let another thread run, which
  // then waits for the gate and never for the tree's lock.
  const auto hold = [](const tree& self) { return self.gate.exclusive(); };
  const auto read_hold = [](const tree& self) {
    return objects ? self.gate.exclusive() : std::unique_lock<std::shared_mutex>();
  };

  // Takes the distance and records; the tree class itself for a callable tree
  // takes the callable.
  using metric_arg = typename Kind::metric;
  const auto make = [](const metric_arg& metric, const py::object& items, int truncate) {
    typename Kind::distance d;
    if constexpr (objects) {
      if (!PyCallable_Check(metric.ptr())) {
        throw py::type_error("Tree_Callable: the metric must be callable, not " +
                             py::repr(py::type::of(metric)).template cast<std::string>());
      }
      d.store = std::make_shared<python_objects>();
      d.store->callable = metric;
    } else {
      d = Kind::distance_of(metric);
    }
    auto t = std::make_unique<tree>(truncate, d);
    if (!items.is_none()) {
      if constexpr (objects) {
        auto hold_gate = t->gate.exclusive();
        with_records(*t, py::sequence(py::tuple(py::iterable(items))), true,
                     [&](const std::vector<std::vector<double>>& rs) { return t->insert(rs); });
      } else {
        const py::object list = PySequence_Check(items.ptr()) ? items : py::tuple(py::iterable(items));
        auto rs = list.cast<records_t>();
        check_lengths(*t, rs);
        t->insert(rs);
      }
    }
    return t;
  };
  cls.def(py::init(make), py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1,
          "A tree measured by `metric` holding `records` (None: empty), their IDs their positions");

  cls.def(
         "clustering",
         [read_hold](tree& self, const std::vector<double>& distribution, const std::vector<std::size_t>& IDs,
                     const args& points) {
           auto g = read_hold(self);
           return with_records(self, points, false,
                               [&](const records_t& rs) { return self.clustering(distribution, IDs, rs); });
         },
         py::arg("distribution"), py::arg("ids"), py::arg("points"), py::pos_only(),
         "clusters of record IDs around points[ids[0]], sized by the cumulative distribution")
      .def(
          "clustering",
          [read_hold](tree& self, const std::vector<double>& distribution, const args& points) {
            auto g = read_hold(self);
            return with_records(self, points, false,
                                [&](const records_t& rs) { return self.clustering(distribution, rs); });
          },
          py::arg("distribution"), py::arg("points"), py::pos_only(),
          "clusters of record IDs around points[0], sized by the cumulative distribution");
  cls.def(
      "insert",
      [hold](tree& self, const arg& x) {
        auto g = hold(self);
        return with_record(self, x, true, [&](const record& r) { return self.insert(r); });
      },
      py::arg("record"), py::pos_only(), "stores one record; returns its new ID");
  cls.def(
      objects ? "insert_many" : "insert",
      [hold](tree& self, const args& xs) {
        auto g = hold(self);
        return with_records(self, xs, true, [&](const records_t& rs) { return self.insert(rs); });
      },
      py::arg("records"), py::pos_only(), "stores every record of the list in order; returns True");
  cls.def(
      "insert_if",
      [hold](tree& self, const arg& x, double threshold) {
        auto g = hold(self);
        if constexpr (objects) {
          slots_held held(*self.get_distance_function().store);
          const auto result = self.insert_if(held.add(x), threshold);
          if (result.second) held.keep();
          return result;
        } else {
          check_lengths(self, x);
          return self.insert_if(x, threshold);
        }
      },
      py::arg("record"), py::arg("threshold"), py::pos_only(),
      "stores the record only when its nearest record is farther than threshold: (new ID, True), or "
      "(the nearest record's ID, False)");
  cls.def(
      objects ? "insert_if_many" : "insert_if",
      [hold](tree& self, const args& xs, double threshold) {
        auto g = hold(self);
        if constexpr (objects) {
          slots_held held(*self.get_distance_function().store);
          std::vector<std::vector<double>> rs;
          for (const py::handle x : xs) rs.push_back(held.add(x));
          // Slots of records left out go back; the stored ones stay, also
          // those stored before a failure.
          try {
            const std::size_t n = self.insert_if(rs, threshold);
            held.keep_stored(self);
            return n;
          } catch (...) {
            held.keep_stored(self);
            throw;
          }
        } else {
          check_lengths(self, xs);
          return self.insert_if(xs, threshold);
        }
      },
      py::arg("records"), py::arg("threshold"), py::pos_only(),
      "stores each record farther than threshold from the root's record at its turn; returns how many");
  cls.def(
      "erase",
      [hold](tree& self, const arg& x) {
        auto g = hold(self);
        self.erased_slot = std::size_t(-1);
        const bool erased = with_record(self, x, false, [&](const record& r) { return self.erase(r); });
        if constexpr (objects) {
          if (erased && self.erased_slot != std::size_t(-1))
            self.get_distance_function().store->release(self.erased_slot);
        }
        return erased;
      },
      py::arg("record"), py::pos_only(),
      "removes one record at distance 0 from the given one; False if none");
  cls.def(
      "__getitem__",
      [read_hold](tree& self, std::size_t id) {
        auto g = read_hold(self);
        return record_out(self, self[id]);
      },
      py::arg("id"), py::pos_only(), "the record with this ID; RuntimeError if there is none");
  cls.def(
      "nn",
      [read_hold](tree& self, const arg& x) {
        auto g = read_hold(self);
        return with_record(self, x, false, [&](const record& r) { return self.node_object(self.nn(r)); });
      },
      py::arg("record"), py::pos_only(), "the nearest node, or None for an empty tree");
  cls.def(
      "knn",
      [read_hold](tree& self, const arg& x, unsigned k) {
        auto g = read_hold(self);
        return with_record(self, x, false,
                           [&](const record& r) { return self.node_distances(self.knn(r, k)); });
      },
      py::arg("record"), py::arg("k"), py::pos_only(), "up to k (node, distance) pairs, nearest first");
  cls.def(
      "rnn",
      [read_hold](tree& self, const arg& x, double distance) {
        auto g = read_hold(self);
        return with_record(self, x, false,
                           [&](const record& r) { return self.node_distances(self.rnn(r, distance)); });
      },
      py::arg("record"), py::arg("distance"), py::pos_only(),
      "every (node, distance) pair with distance < the given one (strictly closer), in the order found");
  cls.def("__len__", &tree::size, "the number of records")
      .def("size", &tree::size, "the number of records")
      .def("empty", &tree::empty, "True when the tree holds no record")
      .def(
          "to_vector",
          [](const tree& self) {
            const auto rs = self.to_vector();
            py::list out(rs.size());
            for (std::size_t i = 0; i < rs.size(); ++i) out[i] = record_out(self, rs[i]);
            return out;
          },
          "the records in ascending ID order")
      .def(
          "check_covering",
          [](const tree& self) { return db::with_python_stdout([&] { return self.check_covering(); }); },
          "True when every child lies within its parent's covering distance; prints the others")
      .def("distance_by_id", &tree::distance_by_id, py::arg("id1"), py::arg("id2"), py::pos_only(),
           "mean edge length along the tree between the nodes of two IDs")
      .def(
          "distance",
          [read_hold](tree& self, const arg& a, const arg& b) {
            auto g = read_hold(self);
            if constexpr (objects) {
              slots_held held(*self.get_distance_function().store);
              const auto ra = held.add(a);
              const auto rb = held.add(b);
              return self.distance(ra, rb);
            } else {
              return self.distance(a, b);
            }
          },
          py::arg("a"), py::arg("b"), py::pos_only(),
          "tree path distance between the nodes nearest to a and b")
      .def(
          "to_json",
          [](const tree& self, const py::function& formatter) {
            return self.to_json([&](const record& r) {
              const py::object text = formatter(record_out(self, r));
              if (!py::isinstance<py::str>(text)) {
                throw py::type_error(std::string("to_json: the record formatter must return str, not ") +
                                     Py_TYPE(text.ptr())->tp_name);
              }
              return utf8_of(text);
            });
          },
          py::arg("formatter"), py::pos_only(),
          "nodes and edges as JSON text, each record written as the text formatter(record) returns")
      .def(
          "to_json",
          [](const tree& self) {
            return self.to_json([&](const record& r) { return record_json(self, r); });
          },
          "nodes and edges as JSON text, records as JSON strings")
      .def("level_size", &tree::level_size, "the root's level; 0 for an empty tree")
      .def(
          "print",
          [](const tree& self) {
            db::with_python_stdout([&] {
              self.print();
              return true;
            });
          },
          "draws the tree on standard output")
      .def(
          "print_levels",
          [](const tree& self) { return db::with_python_stdout([&] { return self.print_levels(); }); },
          "prints one line per node; returns the number of nodes per level")
      .def(
          "root", [](tree& self) { return self.node_object(self.root()); }, "the root node, or None")
      .def(
          "__eq__", [](const tree& self, const tree& other) { return trees_equal(self, other); },
          py::arg("other"), py::pos_only(),
          "same shape, IDs, levels, parent distances, records and child order")
      .def(
          "__eq__",
          [](const tree&, const py::object&) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          },
          py::arg("other"), py::pos_only(), "NotImplemented for any other object")
      .def(
          "__repr__",
          [name](const tree& self) { return name + "(size=" + std::to_string(self.size()) + ")"; },
          "the class and the number of records");
  // Callable trees answer batches on this thread with the interpreter lock
  // held (the callable needs it): the queries become slot records, read
  // through the tree's reader.
  const auto slot_rows = [](tree& self, slots_held& held, const py::object& X) {
    if (PyUnicode_Check(X.ptr()) || PyBytes_Check(X.ptr()) || !py::isinstance<py::iterable>(X)) {
      throw py::type_error("X must be a sequence of records, not " +
                           py::repr(py::type::of(X)).cast<std::string>());
    }
    (void)self;
    py::list rows;
    for (const py::handle x : py::iterable(X)) rows.append(py::cast(held.add(x)));
    return rows;
  };
  cls.def(
      "query",
      [slot_rows](tree& self, const py::object& X, unsigned k, int workers) {
        if constexpr (objects) {
          auto g = self.gate.exclusive();
          slots_held held(*self.get_distance_function().store);
          const py::list rows = slot_rows(self, held, X);
          if (rows.empty()) {
            return py::tuple(
                py::make_tuple(py::array_t<double>(std::vector<py::ssize_t>{0, py::ssize_t(k)}),
                               py::array_t<std::int64_t>(std::vector<py::ssize_t>{0, py::ssize_t(k)})));
          }
          return db::batch_knn(
              rows, k, workers, [&] { return self.read(); },
              [](const auto& view, const record& q, unsigned n, std::int64_t* ids, double* distances) {
                return db::write_knn_row(view.knn(q, n), n, ids, distances,
                                         [](const auto* node) { return node->id(); });
              },
              false);
        } else {
          (void)slot_rows;
          return db::batch_knn<record>(
              X, k, workers, [&] { return self.open_for_batch(); },
              [](const auto& view, const record& q, unsigned n, std::int64_t* ids, double* distances) {
                return db::write_knn_row(view.second.knn(q, n), n, ids, distances,
                                         [](const auto* node) { return node->id(); });
              });
        }
      },
      py::arg("X"), py::arg("k") = 1, py::kw_only(), py::arg("workers") = 1,
      objects
          ? "k nearest records of each query of the sequence X: (distances, ids), numpy arrays of shape "
            "(m, k), rows padded with inf and -1; runs on this thread with the interpreter lock held, "
            "so workers is checked and otherwise unused"
          : "k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for "
            "one query; rows padded with inf and -1; on `workers` threads (-1: one per core) without the "
            "interpreter lock");
  cls.def(
      "query_radius",
      [slot_rows](tree& self, const py::object& X, double r, int workers) {
        const auto fill = [](const auto& reader, const record& q, double range, db::id_distance_row& row) {
          reader.rnn_ids(q, range, row);
        };
        if constexpr (objects) {
          auto g = self.gate.exclusive();
          slots_held held(*self.get_distance_function().store);
          const py::list rows = slot_rows(self, held, X);
          if (rows.empty()) return py::tuple(py::make_tuple(py::list(), py::list()));
          return db::batch_rnn(rows, r, workers, [&] { return self.read(); }, fill, false);
        } else {
          (void)slot_rows;
          return db::batch_rnn<record>(
              X, r, workers, [&] { return self.open_for_batch(); },
              [fill](const auto& view, const record& q, double range, db::id_distance_row& row) {
                fill(view.second, q, range, row);
              });
        }
      },
      py::arg("X"), py::arg("r"), py::kw_only(), py::arg("workers") = 1,
      objects ? "records closer than r to each query of the sequence X: (ids, distances), lists of numpy "
                "arrays, one per query; runs with the interpreter lock held, workers unused"
              : "records closer than r to each query: (ids, distances), lists of numpy arrays, one per query "
                "(or the two arrays for one query); on `workers` threads without the interpreter lock");
  register_tree_pickle<Kind>(cls);

  // Read-only; every accessor of a Node whose node was erased raises RuntimeError.
  node_cls.def_property_readonly(
              "id", [](const handle& h) { return checked(h).id(); }, "the record ID")
      .def_property_readonly(
          "record", [](const handle& h) { return record_out(*h.tree, checked(h).record_copy()); },
          "the record")
      .def_property_readonly(
          "level", [](const handle& h) { return checked(h).get_level(); }, "the level")
      .def_property_readonly(
          "parent_dist", [](const handle& h) { return checked(h).get_parent_dist(); },
          "the distance to the parent's record; 0 at the root")
      .def_property_readonly(
          "parent", [](const handle& h) { return h.tree->node_object(checked(h).get_parent()); },
          "the parent node, or None at the root")
      .def_property_readonly(
          "children",
          [](const handle& h) {
            const auto& x = checked(h);
            py::list out(x.child_count());
            for (std::size_t i = 0; i < x.child_count(); ++i) out[i] = h.tree->node_object(x.child(i));
            return out;
          },
          "the child nodes in stored order")
      .def(
          "__repr__",
          [](const handle& h) {
            if (h.n == nullptr) return std::string(Kind::node_name) + "(erased)";
            return std::string(Kind::node_name) + "(id=" + std::to_string(h.n->id()) +
                   ", level=" + std::to_string(h.n->get_level()) + ")";
          },
          "the node's ID and level");
}

// create_tree: the metric picks the class, as the distance function picks a
// matrix class in create_matrix. Registered after every tree class.

// A tree made by create_tree, named in signatures (and so in the stubs) by
// its class, where a plain py::object would read as Any.
template <class Name>
struct tree_object : py::object {
  tree_object() = default;
  explicit tree_object(py::object o) : py::object(std::move(o)) {}
};
struct named_tree {
  static constexpr auto name = py::detail::const_name("Tree");
};
struct named_tree_manhatten {
  static constexpr auto name = py::detail::const_name("Tree_Manhatten");
};
struct named_tree_p_norm {
  static constexpr auto name = py::detail::const_name("Tree_P_norm");
};
struct named_tree_edit {
  static constexpr auto name = py::detail::const_name("Tree_Edit | Tree_Edit_bytes");
};
struct named_tree_callable {
  static constexpr auto name = py::detail::const_name("Tree_Callable");
};

}  // namespace

namespace pybind11 {
namespace detail {
template <class Name>
struct handle_type_name<tree_object<Name>> {
  static constexpr auto name = Name::name;
};
}  // namespace detail
}  // namespace pybind11

namespace {

void register_tree_factory(py::module_& m) {
  const char* doc =
      "A tree measured by `metric`: Euclidean() gives a Tree, Manhatten() a Tree_Manhatten, P_norm(p) a "
      "Tree_P_norm, distance.Edit() a Tree_Edit over str (a Tree_Edit_bytes over bytes records) and any "
      "other callable f(a, b) -> float a Tree_Callable; `records` (None: none) get IDs 0, 1, ...";
  m.def(
      "create_tree",
      [](const dravik::Euclidean<double>&, const py::object& records, int truncate) {
        const py::object cls = py::type::of<bound_tree<euclidean_kind>>();
        return tree_object<named_tree>(records.is_none() ? cls(truncate) : cls(records, truncate));
      },
      py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1, doc);
  m.def(
      "create_tree",
      [](const dravik::Manhatten<double>& d, const py::object& records, int truncate) {
        return tree_object<named_tree_manhatten>(
            py::type::of<bound_tree<manhatten_kind>>()(d, records, truncate));
      },
      py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1, doc);
  m.def(
      "create_tree",
      [](const dravik::P_norm<double>& d, const py::object& records, int truncate) {
        return tree_object<named_tree_p_norm>(py::type::of<bound_tree<p_norm_kind>>()(d, records, truncate));
      },
      py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1, doc);
  m.def(
      "create_tree",
      [](const dravik::Edit<char>& d, const py::object& records, int truncate) {
        // The first record says whether the tree holds str or bytes.
        bool bytes = false;
        if (!records.is_none() && PySequence_Check(records.ptr()) && py::len(records) > 0) {
          bytes = PyBytes_Check(records[py::int_(0)].ptr());
        }
        return tree_object<named_tree_edit>(
            bytes ? py::type::of<bound_tree<edit_bytes_kind>>()(d, records, truncate)
                  : py::type::of<bound_tree<edit_kind>>()(d, records, truncate));
      },
      py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1, doc);
  m.def(
      "create_tree",
      [](const py::function& f, const py::object& records, int truncate) {
        return tree_object<named_tree_callable>(
            py::type::of<bound_tree<callable_kind>>()(f, records, truncate));
      },
      py::arg("metric"), py::arg("records") = py::none(), py::arg("truncate") = -1, doc);
}

}  // namespace

PYBIND11_MODULE(space, m) {
  register_distances(m);
  register_matrix<dravik::Euclidean<double>>(m, "Euclidean");
  register_matrix<dravik::Manhatten<double>>(m, "Manhatten");
  register_matrix<dravik::P_norm<double>>(m, "P_norm");
  register_factory_iterators<dravik::Euclidean<double>>(m);
  register_factory_iterators<dravik::Manhatten<double>>(m);
  register_factory_iterators<dravik::P_norm<double>>(m);
  register_tree(m);
  register_any_tree<manhatten_kind>(m);
  register_any_tree<p_norm_kind>(m);
  register_any_tree<edit_kind>(m);
  register_any_tree<edit_bytes_kind>(m);
  register_any_tree<callable_kind>(m);
  register_tree_factory(m);
  // Batches release the interpreter lock: the hook and an early look-up of
  // numpy's API let their threads outlive the interpreter's exit.
  dravik_bindings::prepare_numpy();
  dravik_bindings::register_exit_hook();
}
