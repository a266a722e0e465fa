#pragma once
// Records and lists of records from Python, for the binding sources only.
//
// Lists and tuples of Python floats are read directly, item by item.
// A numpy array (or any object exporting a buffer of real numbers) is read in
// place through the buffer protocol, whatever its strides: no Python object
// per element. Everything else, and buffers whose element type is not read
// here (objects, strings, non-native byte order, half floats), goes
// through pybind11's sequence conversion as before, so those are accepted or
// refused exactly as their .tolist() would be. Complex buffers are refused.
//
// The buffer path keeps the overload rules of the sequence path: float64 (and
// other double buffers, whose elements are Python floats) load in the pass
// without conversions; other integer, bool and float types, whose elements
// are not Python floats, only in the converting pass. A record takes only a
// 1-D buffer and a list of records only a 2-D one, so an array reaches the
// same overloads as the list of its rows.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dravik_bindings {

enum class buffer_load { loaded, refused, not_read };

// A Py_buffer released on scope exit.
class held_buffer {
 public:
  held_buffer() = default;
  held_buffer(const held_buffer&) = delete;
  held_buffer& operator=(const held_buffer&) = delete;
  ~held_buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // False, with no Python error left set, when `src` exports no strided buffer.
  bool acquire(PyObject* src) {
    if (!PySequence_Check(src) || PyBytes_Check(src) || PyUnicode_Check(src) || !PyObject_CheckBuffer(src)) {
      return false;
    }
    if (PyObject_GetBuffer(src, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Reads one element of a known type at `p` as a double.
using element_reader = double (*)(const char* p);

template <class T>
double read_as_double(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // buffers need not be aligned
  return static_cast<double>(v);
}

inline double read_bool(const char* p) { return *p != 0 ? 1.0 : 0.0; }

template <std::size_t Size>
struct int_of_size;
template <>
struct int_of_size<1> {
  using s = std::int8_t;
  using u = std::uint8_t;
};
template <>
struct int_of_size<2> {
  using s = std::int16_t;
  using u = std::uint16_t;
};
template <>
struct int_of_size<4> {
  using s = std::int32_t;
  using u = std::uint32_t;
};
template <>
struct int_of_size<8> {
  using s = std::int64_t;
  using u = std::uint64_t;
};

template <std::size_t Size>
element_reader int_reader(bool is_signed) {
  return is_signed ? &read_as_double<typename int_of_size<Size>::s>
                   : &read_as_double<typename int_of_size<Size>::u>;
}

inline bool little_endian_host() {
  const std::uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The reader for a buffer's element format, or null for one left to the
// sequence conversion. `exact` is set for doubles, which load without conversion.
inline element_reader reader_for(const Py_buffer& view, bool& exact) {
  exact = false;
  const char* f = view.format == nullptr ? "B" : view.format;
  switch (*f) {
    case '@':
    case '=': ++f; break;
    case '<':
      if (!little_endian_host()) return nullptr;
      ++f;
      break;
    case '>':
    case '!':
      if (little_endian_host()) return nullptr;
      ++f;
      break;
    default: break;
  }
  if (f[0] == '\0' || f[1] != '\0') return nullptr;  // repeat counts, structs, complex 'Zd'
  const auto size = static_cast<std::size_t>(view.itemsize);
  switch (f[0]) {
    case '?': return size == 1 ? &read_bool : nullptr;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N': {
      const bool is_signed = f[0] >= 'a';
      switch (size) {
        case 1: return int_reader<1>(is_signed);
        case 2: return int_reader<2>(is_signed);
        case 4: return int_reader<4>(is_signed);
        case 8: return int_reader<8>(is_signed);
        default: return nullptr;
      }
    }
    case 'f': return size == sizeof(float) ? &read_as_double<float> : nullptr;
    case 'd': exact = true; return size == sizeof(double) ? &read_as_double<double> : nullptr;
    case 'g': return size == sizeof(long double) ? &read_as_double<long double> : nullptr;
    default: return nullptr;  // half floats, complex, objects, bytes, unicode
  }
}

// `n` elements from `p` with byte step `stride`, appended to `out`.
inline void read_row(const char* p, Py_ssize_t stride, Py_ssize_t n, element_reader read, bool exact,
                     std::vector<double>& out) {
  if (exact && stride == static_cast<Py_ssize_t>(sizeof(double))) {
    const auto* first = reinterpret_cast<const double*>(p);
    // Contiguous doubles: one copy straight into the record; where they are
    // aligned, without setting them to 0 first.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
      out.assign(first, first + n);
      return;
    }
    out.resize(static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(out.data(), first, static_cast<std::size_t>(n) * sizeof(double));
    return;
  }
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = read(p + i * stride);
}

// A buffer of the given rank, checked for an element type and pass it loads in.
struct record_view {
  held_buffer buffer;
  element_reader read = nullptr;
  bool exact = false;

  buffer_load open(PyObject* src, int ndim, bool convert) {
    if (!buffer.acquire(src)) return buffer_load::not_read;
    // numpy's complex scalars convert to float, dropping the imaginary part;
    // the Python complex numbers of .tolist() do not.
    const char* format = buffer.view().format;
    if (format != nullptr && std::strchr(format, 'Z') != nullptr) return buffer_load::refused;
    read = reader_for(buffer.view(), exact);
    if (read == nullptr) return buffer_load::not_read;
    if (buffer.view().ndim != ndim || (!exact && !convert)) return buffer_load::refused;
    return buffer_load::loaded;
  }
  const Py_ssize_t* shape() const { return buffer.view().shape; }
  const Py_ssize_t* strides() const { return buffer.view().strides; }
  const char* data() const { return static_cast<const char*>(buffer.view().buf); }
};

// A list or tuple of Python floats, the commonest record, read without a
// caster per element. False, leaving `out` to be overwritten, for anything
// else: that goes the general way, with its rules for ints and other types.
// Floats load in either pass, so overload resolution is unchanged.
inline bool load_float_sequence(PyObject* src, std::vector<double>& out) {
  if (!PyList_CheckExact(src) && !PyTuple_CheckExact(src)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(src);
  PyObject** items = PySequence_Fast_ITEMS(src);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyFloat_CheckExact(items[i])) return false;
    out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(items[i]);
  }
  return true;
}

inline buffer_load load_record(PyObject* src, bool convert, std::vector<double>& out) {
  record_view v;
  const buffer_load state = v.open(src, 1, convert);
  if (state == buffer_load::loaded) read_row(v.data(), v.strides()[0], v.shape()[0], v.read, v.exact, out);
  return state;
}

inline buffer_load load_records(PyObject* src, bool convert, std::vector<std::vector<double>>& out) {
  record_view v;
  const buffer_load state = v.open(src, 2, convert);
  if (state != buffer_load::loaded) return state;
  const auto rows = static_cast<std::size_t>(v.shape()[0]);
  out.clear();
  out.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    read_row(v.data() + static_cast<Py_ssize_t>(i) * v.strides()[0], v.strides()[1], v.shape()[1], v.read,
             v.exact, out[i]);
  }
  return state;
}

// The rows of a 2-D C-contiguous buffer of native doubles (a float64 numpy
// array, say), read in place: a tree built from it makes no record per row.
// Loads nothing else, in either pass, so every other argument reaches the
// overloads it reached before.
struct double_rows {
  const double* values = nullptr;
  std::size_t count = 0;
  std::size_t length = 0;
};

inline bool load_double_rows(PyObject* src, held_buffer& buffer, double_rows& rows) {
  if (!buffer.acquire(src)) return false;
  const Py_buffer& view = buffer.view();
  bool exact = false;
  if (view.ndim != 2 || reader_for(view, exact) == nullptr || !exact || view.itemsize != sizeof(double) ||
      !PyBuffer_IsContiguous(&view, 'C')) {
    return false;
  }
  rows.values = static_cast<const double*>(view.buf);
  rows.count = static_cast<std::size_t>(view.shape[0]);
  rows.length = static_cast<std::size_t>(view.shape[1]);
  return true;
}

}  // namespace dravik_bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<dravik_bindings::double_rows> {
  PYBIND11_TYPE_CASTER(dravik_bindings::double_rows, const_name("numpy.typing.NDArray[numpy.float64]"));
  bool load(handle src, bool) { return dravik_bindings::load_double_rows(src.ptr(), buffer_, value); }

 private:
  dravik_bindings::held_buffer buffer_;  // held for the call
};

// Specialisations for the two record types of the modules: buffers first, the
// sequence conversion (and its Python-side names) otherwise.
template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
  bool load(handle src, bool convert) {
    if (dravik_bindings::load_float_sequence(src.ptr(), value)) return true;
    switch (dravik_bindings::load_record(src.ptr(), convert, value)) {
      case dravik_bindings::buffer_load::loaded: return true;
      case dravik_bindings::buffer_load::refused: return false;
      case dravik_bindings::buffer_load::not_read: break;
    }
    return list_caster<std::vector<double>, double>::load(src, convert);
  }
};

template <>
struct type_caster<std::vector<std::vector<double>>>
    : list_caster<std::vector<std::vector<double>>, std::vector<double>> {
  bool load(handle src, bool convert) {
    switch (dravik_bindings::load_records(src.ptr(), convert, value)) {
      case dravik_bindings::buffer_load::loaded: return true;
      case dravik_bindings::buffer_load::refused: return false;
      case dravik_bindings::buffer_load::not_read: break;
    }
    return list_caster<std::vector<std::vector<double>>, std::vector<double>>::load(src, convert);
  }
};

}  // namespace detail
}  // namespace pybind11
