// Python module `space`: distance matrices and the cover tree over records of
// doubles. Conversions and docstrings only; the algorithms live in the library.

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>
#include <dravik/matrix.hpp>

namespace py = pybind11;

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// The distance functions are Python classes so that create_matrix can be
// called: its first argument picks the distance function and the result class.
void register_distances(py::module_& m) {
  using euclidean = dravik::Euclidean<double>;
  using manhatten = dravik::Manhatten<double>;
  using p_norm = dravik::P_norm<double>;
  py::class_<euclidean>(m, "Euclidean")
      .def(py::init<>())
      .def("__repr__", [](const euclidean&) { return "Euclidean()"; });
  py::class_<manhatten>(m, "Manhatten")
      .def(py::init<>())
      .def("__repr__", [](const manhatten&) { return "Manhatten()"; });
  py::class_<p_norm>(m, "P_norm")
      .def(py::init<double>(), py::arg("exponent") = 1.0)
      .def_readonly("exponent", &p_norm::exponent)
      .def("__repr__", [](const p_norm& d) {
        return "P_norm(exponent=" + py::repr(py::float_(d.exponent)).cast<std::string>() + ")";
      });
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
      .def("insert_if", with_items_of<double>("insert_if"), py::arg("items"), py::arg("threshold"));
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
      .def("to_json",
           [](const tree& self, const py::function& formatter) {
             return self.to_json([&formatter](const record& r) { return formatted(formatter, r); });
           })
      .def("to_json", py::overload_cast<>(&tree::to_json, py::const_))
      .def("level_size", &tree::level_size)
      .def("print", &tree::print)
      .def("print_levels", &tree::print_levels)
      .def("root", &tree::root, into_tree)
      .def("__eq__", [](const tree& self, const tree& other) { return self == other; })
      .def("insert", with_items_of<>("insert"))
      .def("insert_if", with_items_of<double>("insert_if"));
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
}
