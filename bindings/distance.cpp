// Module `distance`: the edit distance dravik::Edit<char>.
//
// Overloads of __call__, tried in this order:
//   1. text views: str (its UTF-8 bytes), bytes or bytearray, read in place;
//   2. sequences of floats (std::vector<double>), numpy arrays read in place;
//   3. NUL-terminated strings, copied; None arrives as a null pointer and is
//      refused with TypeError, since None is not text.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

#include <dravik/edit_distance.hpp>

// Before any use of std::vector<double>: its caster reads numpy arrays in place.
#include "record_caster.hpp"

namespace py = pybind11;

namespace {

// The bytes of a str, bytes or bytearray argument, in the object's own
// storage. The call holds a reference to its arguments and the interpreter
// lock, so the storage outlives the view.
struct Text_view {
  std::string_view bytes;
};

// Refuses everything else, None included, and a str that has no UTF-8 form
// (a lone surrogate), with the encoding error cleared.
bool load_text(PyObject* object, std::string_view& bytes) {
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return false;
    }
    bytes = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyBytes_Check(object)) {
    bytes = std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    bytes = std::string_view(PyByteArray_AS_STRING(object),
                             static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
    return true;
  }
  return false;
}

using Edit = dravik::Edit<char>;

// Calling an instance goes through the type's call slot, which looks up
// __call__ and lets pybind11 try the overloads, building argument vectors for
// each try: several times the cost of measuring two short texts. The slot is
// wrapped so that the call that any two texts reach anyway, the first
// overload with two positional arguments, runs directly. Everything else goes
// the usual way with its usual errors: other arguments, keywords, instances of
// subclasses, an instance whose __init__ has not run, and a failing call,
// which is run again there to have its exception translated.
//
// The fast path reads pybind11's instance layout, which is internal and may
// change with a major release; other releases take the usual way only.
#if PYBIND11_VERSION_MAJOR == 3
#define DRAVIK_EDIT_FAST_CALL 1
PyTypeObject* edit_type = nullptr;
ternaryfunc dispatch_call = nullptr;

PyObject* call_edit(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view a;
  std::string_view b;
  if (Py_TYPE(self) == edit_type && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) &&
      PyTuple_GET_SIZE(args) == 2 && load_text(PyTuple_GET_ITEM(args, 0), a) &&
      load_text(PyTuple_GET_ITEM(args, 1), b)) {
    const py::detail::value_and_holder edit =
        reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (edit && edit.holder_constructed()) {
      try {
        const Edit& measure = *edit.value_ptr<Edit>();
        return PyLong_FromLongLong(measure(a, b));
      } catch (const std::exception&) {
        // Falls through to the translating path below.
      }
    }
  }
  return dispatch_call(self, args, kwargs);
}
#endif

}  // namespace

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Text_view> {
  PYBIND11_TYPE_CASTER(Text_view, const_name("str | bytes | bytearray"));

  // Accepts in both passes.
  bool load(handle src, bool) { return load_text(src.ptr(), value.bytes); }
};

}  // namespace detail
}  // namespace pybind11

PYBIND11_MODULE(distance, m) {
  py::class_<Edit> edit(m, "Edit");
  edit.def(py::init<>())
      .def("__call__", [](const Edit& self, Text_view a, Text_view b) { return self(a.bytes, b.bytes); })
      .def("__call__", [](const Edit& self, const std::vector<double>& a,
                          const std::vector<double>& b) { return self(a, b); })
      // Reached only in the converting pass, where pybind11 turns None into a
      // null pointer: every text has already gone to the first overload.
      .def("__call__", [](const Edit& self, const char* a, const char* b) {
        if (a == nullptr || b == nullptr) {
          throw py::type_error("Edit(): None is not text; pass str, bytes or bytearray");
        }
        return self(a, b);
      });

#ifdef DRAVIK_EDIT_FAST_CALL
  edit_type = reinterpret_cast<PyTypeObject*>(edit.ptr());
  dispatch_call = edit_type->tp_call;
  edit_type->tp_call = call_edit;
#endif
}
