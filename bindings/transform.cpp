// Python module `transform`: dwt, idwt and wmaxlev over dravik/wavelet.hpp.
//
// Sequences of floats arrive through the `samples` caster below. It accepts
// exactly what std::vector<double> accepts, in the same overload pass, with
// the same values; it only takes shorter paths: a list or tuple of exact
// floats is read without a per-item caster, and a one-dimensional buffer of
// native doubles (a numpy float64 array, array('d'), a memoryview) is read in
// place instead of item by item (subclasses of these go item by item).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <dravik/wavelet.hpp>

namespace py = pybind11;

namespace {

// A read-only run of doubles, borrowed from a buffer or owned.
struct samples {
  const double* data = nullptr;
  std::size_t size = 0;
};

struct buffer_release {
  void operator()(Py_buffer* view) const {
    PyBuffer_Release(view);
    delete view;
  }
};

// "d" with an optional native byte-order prefix.
bool is_native_double(const char* format) {
  if (format == nullptr) {
    return false;
  }
  if (*format == '@' || *format == '=' || (*format == (PY_LITTLE_ENDIAN ? '<' : '>'))) {
    ++format;
  }
  return std::strcmp(format, "d") == 0;
}

}  // namespace

namespace pybind11 {
namespace detail {

template <>
struct type_caster<samples> {
 public:
  static constexpr auto name = make_caster<std::vector<double>>::name;

  bool load(handle src, bool convert) {
    PyObject* object = src.ptr();
    if (object == nullptr) {
      return false;
    }
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
      return load_items(object, convert);
    }
    if (load_buffer(object)) {
      return true;
    }
    make_caster<std::vector<double>> fallback;
    if (!fallback.load(src, convert)) {
      return false;
    }
    owned_ = cast_op<std::vector<double>&&>(std::move(fallback));
    value_ = {owned_.data(), owned_.size()};
    return true;
  }

  operator samples&() { return value_; }
  template <typename T>
  using cast_op_type = samples&;

 private:
  // Item by item as the list caster does (a list is re-measured on every step,
  // as its iterator does), with the double caster for anything but an exact
  // float.
  bool load_items(PyObject* sequence, bool convert) {
    const bool is_list = PyList_CheckExact(sequence);
    const Py_ssize_t expected = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    owned_.clear();
    owned_.reserve(static_cast<std::size_t>(expected));
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
      if (i >= size) {
        break;
      }
      PyObject* item = is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
      if (PyFloat_CheckExact(item)) {
        owned_.push_back(PyFloat_AS_DOUBLE(item));
        continue;
      }
      const object hold = reinterpret_borrow<object>(item);
      make_caster<double> element;
      if (!element.load(hold, convert)) {
        return false;
      }
      owned_.push_back(cast_op<double>(element));
    }
    value_ = {owned_.data(), owned_.size()};
    return true;
  }

  // Every item of a 1-D native double buffer of these exact types is a float
  // whose value is the stored double. Subclasses may yield other items (a
  // masked array yields its mask, read as NaN), so they take the item path.
  static bool is_plain_buffer_type(PyObject* object) {
    if (PyMemoryView_Check(object) && Py_TYPE(object) == &PyMemoryView_Type) {
      return true;
    }
    const char* name = Py_TYPE(object)->tp_name;
    return std::strcmp(name, "numpy.ndarray") == 0 || std::strcmp(name, "array.array") == 0;
  }

  bool load_buffer(PyObject* object) {
    if (!is_plain_buffer_type(object) || !PyObject_CheckBuffer(object)) {
      return false;
    }
    std::unique_ptr<Py_buffer, buffer_release> view(new Py_buffer{});
    if (PyObject_GetBuffer(object, view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      delete view.release();  // the request failed: no buffer to release
      PyErr_Clear();
      return false;
    }
    if (view->ndim != 1 || view->itemsize != static_cast<Py_ssize_t>(sizeof(double)) ||
        !is_native_double(view->format)) {
      return false;
    }
    const auto count = static_cast<std::size_t>(view->shape[0]);
    const Py_ssize_t stride = view->strides[0];
    if (stride == static_cast<Py_ssize_t>(sizeof(double)) || count <= 1) {
      value_ = {static_cast<const double*>(view->buf), count};
      view_ = std::move(view);
      return true;
    }
    owned_.resize(count);
    const char* base = static_cast<const char*>(view->buf);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(&owned_[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(double));
    }
    value_ = {owned_.data(), owned_.size()};
    return true;
  }

  samples value_;
  std::vector<double> owned_;
  std::unique_ptr<Py_buffer, buffer_release> view_;
};

}  // namespace detail
}  // namespace pybind11

namespace {

// Typed so that the signature reads list[float], as for std::vector<double>.
using float_list = py::typing::List<double>;

float_list to_list(const std::vector<double>& values) {
  float_list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      throw py::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(transform, m) {
  m.def(
      "dwt",
      [](const samples& x, int wavelet_type) {
        const auto [approximation, detail] = dravik::dwt(x.data, x.size, wavelet_type);
        return py::typing::Tuple<float_list, float_list>(
            py::make_tuple(to_list(approximation), to_list(detail)));
      },
      py::arg("x"), py::arg("wavelet_type"));
  m.def("idwt", [](const samples& a, const samples& d, int wavelet_type, int size) {
    return to_list(dravik::idwt(a.data, a.size, d.data, d.size, wavelet_type, size));
  });
  m.def("wmaxlev", [](int size, int wavelet_type) { return dravik::wmaxlev(size, wavelet_type); });
}
