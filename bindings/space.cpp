// Python module `space`: distance matrices and the cover tree over records of
// doubles. Conversions and docstrings only; the algorithms live in the library.

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

// Before any use of the record types: their casters read numpy arrays in place.
#include "record_caster.hpp"
#include "batch_query.hpp"
#include "python_stdout.hpp"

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

// Batch forms of knn and rnn, read under the matrix's gate.
template <class Matrix>
void register_matrix_batches(py::class_<Matrix>& cls) {
  cls.def(
         "query",
         [](const Matrix& self, const py::object& X, unsigned k, int workers) {
           return dravik_bindings::batch_knn(
               X, k, workers, [&] { return self.gate.share(); },
               [&](const auto&, const record& q, unsigned n, dravik_bindings::id_distance_row& row) {
                 for (const auto& e : self.knn(q, n)) row.emplace_back(static_cast<std::int64_t>(e.first), e.second);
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
                  for (const auto& e : self.rnn(q, range)) row.emplace_back(static_cast<std::int64_t>(e.first), e.second);
                });
          },
          py::arg("X"), py::arg("r"), py::kw_only(), py::arg("workers") = 1,
          "records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order "
          "rnn gives");
}

// A matrix with the gate that lets batch queries read it without the
// interpreter lock; the matrix itself has no lock.
template <class Distance>
struct gated_matrix : dravik::Matrix<record, Distance> {
  using dravik::Matrix<record, Distance>::Matrix;
  gated_matrix() = default;
  explicit gated_matrix(dravik::Matrix<record, Distance>&& m) : dravik::Matrix<record, Distance>(std::move(m)) {}
  dravik_bindings::batch_gate gate;
};

template <class Distance>
void register_matrix(py::module_& m, const std::string& name) {
  using matrix = gated_matrix<Distance>;
  using base = dravik::Matrix<record, Distance>;
  // The class object exists before create_matrix so that the factory's
  // signatures name it; its methods follow the factory as before.
  py::class_<matrix> cls(m, ("Matrix_" + name).c_str());

  m.def(
      "create_matrix", [](const Distance& dravik, const records& items) { return matrix(base(items, dravik)); },
      py::arg("dravik"), py::arg("items"), "Distance matrix factory");
  m.def(
      "create_matrix", [](const Distance& dravik, const record& item) { return matrix(base(item, dravik)); },
      py::arg("dravik"), py::arg("item"));
  m.def(
      "create_matrix", [](const Distance& dravik) { return matrix(base(dravik)); }, py::arg("dravik"));

  // Every method that changes the matrix holds its gate exclusively.
  cls.def(py::init<>(), "empty matrix")
      .def(py::init<const record&>(), py::arg("p"), "Construct a new Matrix with one data record")
      .def(py::init<const records&>(), py::arg("items"), "Construct a new Matrix with set of data records")
      .def("__repr__", [](const matrix&) { return "<Matrix object>"; })
      .def(
          "insert",
          [](matrix& self, const record& item) {
            auto hold = self.gate.exclusive();
            return self.insert(item);
          },
          py::arg("item"), "append data record to the matrix")
      .def(
          "insert_if",
          [](matrix& self, const record& item, double threshold) {
            auto hold = self.gate.exclusive();
            return self.insert_if(item, threshold);
          },
          py::arg("item"), py::arg("threshold"),
          "append data record into the Matrix only if distance bigger than a threshold")
      .def(
          "insert",
          [](matrix& self, const records& items) {
            auto hold = self.gate.exclusive();
            return self.insert(items);
          },
          py::arg("items"), "append set of data records to the matrix")
      .def(
          "insert_if",
          [](matrix& self, const records& items, double threshold) {
            auto hold = self.gate.exclusive();
            return self.insert_if(items, threshold);
          },
          py::arg("items"), py::arg("threshold"),
          "append data records into the Matrix only if distance bigger than a threshold")
      .def(
          "erase",
          [](matrix& self, std::size_t index) {
            auto hold = self.gate.exclusive();
            return self.erase(index);
          },
          py::arg("index"), "erase data record from Matrix by ID")
      .def(
          "__getitem__", [](const matrix& self, std::size_t index) { return self[index]; }, py::arg("index"),
          "access a data record by ID")
      .def(
          "__setitem__",
          [](matrix& self, std::size_t index, const record& p) {
            auto hold = self.gate.exclusive();
            self.set(index, p);
          },
          py::arg("index"), py::arg("record"), "change data record by ID")
      .def(
          "__call__", [](const matrix& self, std::size_t i, std::size_t j) { return self(i, j); }, py::arg("i"),
          py::arg("j"), "access a distance by two IDs")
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
      .def("insert_if", with_items_of<double>("insert_if"), py::arg("items"), py::arg("threshold"));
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
