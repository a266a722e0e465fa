// Python module `space`: distance matrices and the cover tree over records of
// doubles. Conversions and docstrings only; the algorithms live in the library.

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

template <class T>
std::vector<T> from_numpy(const py::handle& obj, const char* what, const char* dtype, py::ssize_t ndim) {
  if (!py::isinstance<py::array_t<T, py::array::c_style>>(obj)) {
    throw py::type_error(std::string(what) + " must be a C-contiguous numpy array of " + dtype + ", not " +
                         py::repr(py::type::of(obj)).cast<std::string>() +
                         (py::isinstance<py::array>(obj) ? " of " + py::str(obj.attr("dtype")).cast<std::string>()
                                                         : std::string()));
  }
  auto a = py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(obj);
  if (a.ndim() != ndim) {
    throw py::value_error(std::string(what) + " must have " + std::to_string(ndim) + " dimension(s), not " +
                          std::to_string(a.ndim()));
  }
  return std::vector<T>(a.data(), a.data() + a.size());
}

std::vector<std::uint64_t> non_negative(const std::vector<std::int64_t>& values, const char* what) {
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0) throw py::value_error(std::string(what) + " holds a negative value at " + std::to_string(i));
    out[i] = static_cast<std::uint64_t>(values[i]);
  }
  return out;
}

std::vector<std::int64_t> as_signed(std::vector<std::uint64_t>&& values) {
  return std::vector<std::int64_t>(values.begin(), values.end());
}

long long state_int(const py::handle& obj, const char* what, long long low, long long high) {
  if (!PyLong_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " + py::repr(py::type::of(obj)).cast<std::string>());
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
    throw py::value_error(std::string(what) + " has version " + std::to_string(version) + "; this build reads version " +
                          std::to_string(pickle_version));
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
struct array_slot {
  std::size_t index;
  const char* dtype;
};

std::vector<array_slot> array_slots_of(const py::handle& cls, const py::module_& m) {
  if (cls.is(m.attr("Tree"))) {
    return {{3, "int64"}, {4, "int64"}, {5, "int32"}, {6, "float64"}, {7, "float64"}, {8, "int64"}};
  }
  for (const char* name : {"Matrix_Euclidean", "Matrix_Manhatten", "Matrix_P_norm"}) {
    if (cls.is(m.attr(name))) return {{2, "float64"}, {3, "int64"}};
  }
  throw py::type_error("space._restore: " + py::repr(cls).cast<std::string>() + " is not a class of module space");
}

py::tuple reduce_with_buffers(const py::object& self, int protocol) {
  const py::module_ m = py::module_::import("space");
  const py::object cls = py::type::of(self);
  const py::tuple state = self.attr("__getstate__")();
  py::list items(state.size());
  for (std::size_t i = 0; i < state.size(); ++i) items[i] = state[i];
  for (const array_slot& slot : array_slots_of(cls, m)) {
    const py::object a = state[slot.index];
    if (a.is_none()) continue;
    const py::object buffer = protocol >= 5 ? py::module_::import("pickle").attr("PickleBuffer")(a) : a.attr("tobytes")();
    items[slot.index] = py::make_tuple(buffer, a.attr("shape"));
  }
  return py::make_tuple(m.attr("_restore"), py::make_tuple(cls, py::tuple(items)));
}

py::object restore(const py::object& cls, const py::object& items, const py::module_& m) {
  const auto slots = array_slots_of(cls, m);
  if (!PyTuple_Check(items.ptr())) throw py::type_error("space._restore: the state must be a tuple");
  const auto t = py::reinterpret_borrow<py::tuple>(items);
  py::list state(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) state[i] = t[i];
  const py::module_ np = py::module_::import("numpy");
  for (const array_slot& slot : slots) {
    if (slot.index >= t.size() || t[slot.index].is_none()) continue;
    const py::object entry = t[slot.index];
    if (!PyTuple_Check(entry.ptr()) || py::len(entry) != 2 || !PyTuple_Check(entry[py::int_(1)].ptr())) {
      throw py::type_error("space._restore: entry " + std::to_string(slot.index) + " must be (buffer, shape)");
    }
    const py::tuple shape = entry[py::int_(1)];
    for (const py::handle d : shape) state_int(d, "space._restore: a dimension", 0, LLONG_MAX);
    // frombuffer and reshape check the buffer's length against the shape.
    state[slot.index] = np.attr("frombuffer")(entry[py::int_(0)], np.attr("dtype")(slot.dtype)).attr("reshape")(shape);
  }
  py::object obj = cls.attr("__new__")(cls);
  obj.attr("__setstate__")(py::tuple(state));
  return obj;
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

dravik::record_table records_from_numpy(const py::handle& values, const py::handle& offsets, const char* what) {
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
      .def("__repr__", [](const p_norm& d) {
        return "P_norm(exponent=" + py::repr(py::float_(d.exponent)).cast<std::string>() + ")";
      })
      .def(py::pickle([](const p_norm& d) { return py::make_tuple(pickle_version, d.exponent); },
                      [](const py::object& state) {
                        const py::tuple t = state_tuple(state, 2, "P_norm state");
                        if (!PyFloat_Check(t[1].ptr())) throw py::type_error("P_norm state: the exponent must be a float");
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

template <class Distance>
void register_matrix(py::module_& m, const std::string& name) {
  using matrix = dravik::Matrix<record, Distance>;
  // The class object exists before create_matrix so that the factory's
  // signatures name it; its methods follow the factory as before.
  py::class_<matrix> cls(m, ("Matrix_" + name).c_str());

  m.def(
      "create_matrix", [](const Distance& dravik, const records& items) { return matrix(items, dravik); },
      py::arg("dravik"), py::arg("items"), "Distance matrix factory");
  m.def(
      "create_matrix", [](const Distance& dravik, const record& item) { return matrix(item, dravik); },
      py::arg("dravik"), py::arg("item"));
  m.def(
      "create_matrix", [](const Distance& dravik) { return matrix(dravik); }, py::arg("dravik"));

  cls.def(py::init<>(), "empty matrix")
      .def(py::init<const record&>(), py::arg("p"), "Construct a new Matrix with one data record")
      .def(py::init<const records&>(), py::arg("items"), "Construct a new Matrix with set of data records")
      .def("__repr__", [](const matrix&) { return "<Matrix object>"; })
      .def("insert", py::overload_cast<const record&>(&matrix::insert), py::arg("item"),
           "append data record to the matrix")
      .def("insert_if", py::overload_cast<const record&, double>(&matrix::insert_if), py::arg("item"),
           py::arg("threshold"), "append data record into the Matrix only if distance bigger than a threshold")
      .def("insert", py::overload_cast<const records&>(&matrix::insert), py::arg("items"),
           "append set of data records to the matrix")
      .def("insert_if", py::overload_cast<const records&, double>(&matrix::insert_if), py::arg("items"),
           py::arg("threshold"), "append data records into the Matrix only if distance bigger than a threshold")
      .def("erase", &matrix::erase, py::arg("index"), "erase data record from Matrix by ID")
      .def(
          "__getitem__", [](const matrix& self, std::size_t index) { return self[index]; }, py::arg("index"),
          "access a data record by ID")
      .def("__setitem__", &matrix::set, py::arg("index"), py::arg("record"), "change data record by ID")
      .def(
          "__call__", [](const matrix& self, std::size_t i, std::size_t j) { return self(i, j); }, py::arg("i"),
          py::arg("j"), "access a distance by two IDs")
      .def("__len__", &matrix::size, "amount of data records")
      .def("nn", &matrix::nn, py::arg("p"), "find nearest neighbour of data record")
      .def("knn", &matrix::knn, py::arg("p"), py::arg("k") = 10, "find  K nearest neighbours of data record")
      .def("rnn", &matrix::rnn, py::arg("p"), py::arg("range") = 1.0,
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
            return py::make_tuple(pickle_version, self.get_distance_function(), records.first, records.second);
          },
          [name](const py::object& state) {
            const std::string what = "Matrix_" + name + " state";
            const py::tuple t = state_tuple(state, 4, what.c_str());
            if (!py::isinstance<Distance>(t[1])) {
              throw py::type_error(what + ": the distance function must be " + name + ", not " +
                                   py::repr(py::type::of(t[1])).cast<std::string>());
            }
            dravik::matrix_state s;
            s.distance_parameters = dravik::distance_state<Distance>::parameters(t[1].cast<const Distance&>());
            s.records = records_from_numpy(t[2], t[3], (what + ":").c_str());
            return dravik::load_matrix_state<record, Distance>(s);
          }))
      .def("__reduce_ex__", &reduce_with_buffers, py::arg("protocol"));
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

// Tree and Node: registered after the matrices. A Node is a reference into its
// tree: Python never owns or frees it, and each Node keeps its Tree alive.
void register_tree(py::module_& m) {
  using tree = dravik::Tree<record, dravik::Euclidean<double>>;
  using node = tree::node_type;
  constexpr auto into_tree = py::return_value_policy::reference_internal;

  py::class_<tree, std::unique_ptr<tree>> cls(m, "Tree");
  // Registered before the methods so that their signatures name it.
  py::class_<node, std::unique_ptr<node, py::nodelete>> node_cls(m, "Node");

  cls.def(py::init<int>(), py::arg("truncate") = -1, "Empty tree")
      .def(py::init<const records&, int>(), py::arg("p"), py::arg("truncate") = -1)
      .def("clustering",
           py::overload_cast<const std::vector<double>&, const std::vector<std::size_t>&, const records&>(
               &tree::clustering, py::const_))
      .def("clustering", py::overload_cast<const std::vector<double>&, const records&>(&tree::clustering, py::const_))
      .def("insert", py::overload_cast<const record&>(&tree::insert))
      .def("insert", py::overload_cast<const records&>(&tree::insert))
      .def("insert_if", py::overload_cast<const record&, double>(&tree::insert_if))
      .def("insert_if", py::overload_cast<const records&, double>(&tree::insert_if))
      .def("erase", &tree::erase)
      .def("__getitem__", [](const tree& self, std::size_t id) { return self[id]; })
      .def("nn", &tree::nn, into_tree)
      .def("knn", &tree::knn, into_tree)
      .def("rnn", &tree::rnn, into_tree)
      .def("__len__", &tree::size)
      .def("size", &tree::size)
      .def("empty", &tree::empty)
      .def("to_vector", &tree::to_vector)
      .def("check_covering", &tree::check_covering)
      .def("distance_by_id", &tree::distance_by_id)
      .def("distance", &tree::distance)
      .def("to_json", py::overload_cast<const tree::record_formatter&>(&tree::to_json, py::const_))
      .def("to_json", py::overload_cast<>(&tree::to_json, py::const_))
      .def("level_size", &tree::level_size)
      .def("print", &tree::print)
      .def("print_levels", &tree::print_levels)
      .def("root", &tree::root, into_tree)
      .def("__eq__", [](const tree& self, const tree& other) { return self == other; })
      .def("insert", with_items_of<>("insert"))
      .def("insert_if", with_items_of<double>("insert_if"))
      // (version, truncate, next ID, then per node in pre-order: IDs, parent
      // indices, levels, parent distances; record values, record offsets or None).
      .def(py::pickle(
          [](const tree& self) {
            dravik::tree_state s = dravik::save_state(self);
            const auto n = py::ssize_t(s.ids.size());
            auto records = records_to_numpy(std::move(s.records));
            return py::make_tuple(pickle_version, s.truncate, s.next_id, to_numpy(as_signed(std::move(s.ids)), {n}),
                                  to_numpy(std::move(s.parents), {n}), to_numpy(std::move(s.levels), {n}),
                                  to_numpy(std::move(s.parent_dists), {n}), records.first, records.second);
          },
          [](const py::object& state) {
            const py::tuple t = state_tuple(state, 9, "Tree state");
            dravik::tree_state s;
            s.truncate = static_cast<std::int32_t>(state_int(t[1], "Tree state: truncate", INT_MIN, INT_MAX));
            s.next_id = static_cast<std::uint64_t>(state_int(t[2], "Tree state: next ID", 0, LLONG_MAX));
            s.ids = non_negative(from_numpy<std::int64_t>(t[3], "Tree state: IDs", "int64", 1), "Tree state: IDs");
            s.parents = from_numpy<std::int64_t>(t[4], "Tree state: parent indices", "int64", 1);
            s.levels = from_numpy<std::int32_t>(t[5], "Tree state: levels", "int32", 1);
            s.parent_dists = from_numpy<double>(t[6], "Tree state: parent distances", "float64", 1);
            s.records = records_from_numpy(t[7], t[8], "Tree state:");
            return dravik::load_tree_state<record, dravik::Euclidean<double>>(s);
          }))
      .def("__reduce_ex__", &reduce_with_buffers, py::arg("protocol"));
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
  m.def(
      "_restore", [m](const py::object& cls, const py::object& items) { return restore(cls, items, m); },
      "Rebuilds a pickled matrix or tree");
}
