// Python module `space`: distance matrices and the cover tree over records of
// doubles. Conversions and docstrings only; the algorithms live in the library.

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Before any use of the record types: their casters read numpy arrays in place.
#include "record_caster.hpp"
#include "batch_query.hpp"
#include "python_stdout.hpp"

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>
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
                    row.emplace_back(static_cast<std::int64_t>(e.first), e.second);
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

// Tree and Node: registered after the matrices.
//
// A Python Node is a small handle: a strong reference to its Tree's Python
// object and a pointer to the node. Each tree maps its nodes to their live
// handles, so a node asked for again while its handle lives is the same
// object, and the tree's erase listener retires the handle of a node about to
// be freed: it then reports "erased" and can never alias a later node that
// reuses the address.
using tree_base = dravik::Tree<record, dravik::Euclidean<double>>;
using node = tree_base::node_type;

struct bound_tree;

struct node_handle {
  py::object owner;  // the Tree's Python object, kept alive
  bound_tree* tree = nullptr;
  const node* n = nullptr;  // null once erased

  node_handle(py::object o, bound_tree* t, const node* x) : owner(std::move(o)), tree(t), n(x) {}
  node_handle(node_handle&& other) noexcept : owner(std::move(other.owner)), tree(other.tree), n(other.n) {
    other.n = nullptr;
  }
  node_handle(const node_handle&) = delete;
  node_handle& operator=(const node_handle&) = delete;
  node_handle& operator=(node_handle&&) = delete;
  ~node_handle();
};

struct bound_tree : tree_base {
  explicit bound_tree(int truncate) : tree_base(truncate) { listen(); }
  // The records converted from Python are this tree's own: they move into its nodes.
  bound_tree(records&& p, int truncate) : tree_base(std::move(p), truncate) { listen(); }
  // A tree loaded from a pickled state, checked in full before it is built.
  explicit bound_tree(const dravik::tree_state_view& s) : tree_base(s.truncate) {
    dravik::load_tree_state_into(static_cast<tree_base&>(*this), s);
    listen();
  }

  dravik_bindings::batch_gate gate;
  // What a batch reads through: the gate, then the tree's lock, both shared,
  // in the order every caller takes them (see batch_query.hpp).
  std::pair<std::shared_lock<std::shared_mutex>, tree_base::reader> open_for_batch() const {
    auto shared_gate = gate.share();
    auto view = read();
    return {std::move(shared_gate), std::move(view)};
  }
  struct live {
    PyObject* object;  // borrowed: the handle leaves the map when it dies
    node_handle* handle;
  };
  std::unordered_map<const node*, live> handles;
  PyObject* self = nullptr;  // this tree's Python object, borrowed; set on first use

  // The Python Node of `n` (None for null), the live one if there is one.
  py::object node_object(const node* x) {
    if (x == nullptr) return py::none();
    auto it = handles.find(x);
    if (it != handles.end()) return py::reinterpret_borrow<py::object>(it->second.object);
    if (self == nullptr) self = py::cast(this, py::return_value_policy::reference).ptr();
    py::object h = py::cast(node_handle(py::reinterpret_borrow<py::object>(self), this, x));
    handles.emplace(x, live{h.ptr(), h.cast<node_handle*>()});
    return h;
  }

  py::list node_distances(const std::vector<tree_base::node_distance>& found) {
    py::list out(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i),
                      py::make_tuple(node_object(found[i].first), found[i].second).release().ptr());
    }
    return out;
  }

 private:
  void listen() {
    // Runs under the tree's exclusive lock, with the interpreter lock held:
    // touches no Python object's reference count, only the handle's pointer.
    set_erase_listener([this](const node* x) {
      auto it = handles.find(x);
      if (it == handles.end()) return;
      it->second.handle->n = nullptr;
      handles.erase(it);
    });
  }
};

node_handle::~node_handle() {
  if (n != nullptr && tree != nullptr) tree->handles.erase(n);
}

// Every accessor of a Node checks it first.
const node& checked(const node_handle& h) {
  if (h.n == nullptr) throw std::runtime_error("this Node was erased from its tree");
  return *h.n;
}

void register_tree(py::module_& m) {
  using tree = bound_tree;
  namespace db = dravik_bindings;

  py::class_<tree> cls(m, "Tree");
  // Registered before the methods so that their signatures name it.
  py::class_<node_handle> node_cls(m, "Node");

  cls.def(py::init<int>(), py::arg("truncate") = -1, "Empty tree")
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
            return db::batch_knn(
                X, k, workers, [&] { return self.open_for_batch(); },
                [](const auto& view, const record& q, unsigned n, std::int64_t* ids, double* distances) {
                  return db::write_knn_row(view.second.knn(q, n), n, ids, distances,
                                           [](const auto* node) { return node->id(); });
                });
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
                  for (const auto& e : view.second.rnn(q, range)) {
                    row.emplace_back(static_cast<std::int64_t>(e.first->id()), e.second);
                  }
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
            dravik::tree_state_view s;
            std::vector<std::int64_t> ids, parents;
            std::vector<std::int32_t> levels;
            std::vector<double> parent_dists, bounds;
            numpy_copies records;
            s.truncate = static_cast<std::int32_t>(state_int(t[1], "Tree state: truncate", INT_MIN, INT_MAX));
            s.next_id = static_cast<std::uint64_t>(state_int(t[2], "Tree state: next ID", 0, LLONG_MAX));
            s.ids = as_non_negative(view_numpy<std::int64_t>(t[3], "Tree state: IDs", "int64", 1, ids),
                                    "Tree state: IDs");
            s.parents = view_numpy<std::int64_t>(t[4], "Tree state: parent indices", "int64", 1, parents);
            s.levels = view_numpy<std::int32_t>(t[5], "Tree state: levels", "int32", 1, levels);
            s.parent_dists =
                view_numpy<double>(t[6], "Tree state: parent distances", "float64", 1, parent_dists);
            s.bounds = view_numpy<double>(t[7], "Tree state: bounds", "float64", 1, bounds);
            s.records = records_view(t[8], t[9], "Tree state:", records);
            return std::make_unique<tree>(s);
          }))
      .def(
          "__reduce_ex__",
          [](const py::object& self, int protocol) {
            return reduce_with_buffers(self, protocol, tree_slots);
          },
          py::arg("protocol"));

  // Read-only; every accessor of a Node whose node was erased raises RuntimeError.
  node_cls.def_property_readonly("id", [](const node_handle& h) { return checked(h).id(); })
      .def_property_readonly("record", [](const node_handle& h) { return checked(h).record(); })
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
  // Batches release the interpreter lock: the hook and an early look-up of
  // numpy's API let their threads outlive the interpreter's exit.
  dravik_bindings::prepare_numpy();
  dravik_bindings::register_exit_hook();
}
