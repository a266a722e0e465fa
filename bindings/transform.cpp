// Python module `transform`: dwt, idwt, wmaxlev, wavedec and waverec over
// dravik/wavelet.hpp.
//
// Two kinds of input, told apart by the overloads registered first:
//   - numpy arrays (any real dtype, any strides, any number of dimensions):
//     numpy arrays out, float32 for float32 input and float64 otherwise,
//     computed along `axis` with the full-precision filters (those of
//     PyWavelets), with the interpreter lock released for large arrays. Arrays
//     are read through numpy's C API, which pybind11 looks up when the module
//     is imported (where numpy is installed).
//   - any other sequence: lists out, exactly as before arrays were taken, with
//     the stored table of 14-digit coefficients.
//
// Sequences of floats arrive through the `samples` caster below. It accepts
// exactly what std::vector<double> accepts, in the same overload pass, with
// the same values; it only takes shorter paths: a list or tuple of exact
// floats is read without a per-item caster, and a one-dimensional buffer of
// native doubles (a numpy float64 array, array('d'), a memoryview) is read in
// place instead of item by item (subclasses of these go item by item).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <dravik/wavelet.hpp>

#include "without_gil.hpp"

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

namespace {

// --- numpy arrays ---------------------------------------------------------------

using npy_api = py::detail::npy_api;

// numpy's array type once numpy has been imported; null before (no object
// can then be an array, and looking would import numpy).
PyTypeObject* ndarray_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "numpy") == nullptr) {
      return nullptr;
    }
    type = npy_api::get().PyArray_Type_;
  }
  return type;
}

bool is_ndarray(PyObject* object) {
  PyTypeObject* type = ndarray_type();
  return type != nullptr && (Py_TYPE(object) == type || PyObject_TypeCheck(object, type));
}

const py::detail::PyArray_Proxy* proxy(PyObject* array) { return py::detail::array_proxy(array); }

const py::detail::PyArrayDescr_Proxy* descr(PyObject* array) {
  return py::detail::array_descriptor_proxy(proxy(array)->descr);
}

bool is_float32(PyObject* array) { return descr(array)->type_num == npy_api::NPY_FLOAT_; }

// Real dtypes: bool, the integers and the floating types. Everything else
// (complex, object, strings, bytes, void, datetimes) raises TypeError.
void check_real(PyObject* array, const char* caller) {
  const char kind = descr(array)->kind;
  if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
    return;
  }
  const std::string dtype = py::str(reinterpret_cast<PyObject*>(proxy(array)->descr));
  const char* what = kind == 'c'                                   ? "complex"
                     : kind == 'O'                                 ? "object"
                     : (kind == 'U' || kind == 'S' || kind == 'T') ? "string"
                                                                   : "non-numeric";
  throw py::type_error(std::string(caller) + ": arrays of dtype " + dtype + " (" + what +
                       ") are not supported: pass an array of real numbers");
}

std::vector<std::int64_t> shape_of(PyObject* array) {
  const auto* a = proxy(array);
  return std::vector<std::int64_t>(a->dimensions, a->dimensions + a->nd);
}

// The array itself when its elements are aligned native values of the wanted
// type (float32 or float64), else a converted copy (any strides are kept).
py::object as_native(PyObject* array, int type_num) {
  const auto* d = descr(array);
  const bool native =
      d->byteorder == '=' || d->byteorder == '|' || d->byteorder == (PY_LITTLE_ENDIAN ? '<' : '>');
  if (d->type_num == type_num && native && (proxy(array)->flags & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
    return py::reinterpret_borrow<py::object>(array);
  }
  const auto& api = npy_api::get();
  PyObject* converted =
      api.PyArray_FromAny_(array, api.PyArray_DescrFromType_(type_num), 0, 0,
                           npy_api::NPY_ARRAY_ALIGNED_ | npy_api::NPY_ARRAY_FORCECAST_, nullptr);
  if (converted == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(converted);
}

template <class T>
dravik::strided_view<T> view_of(PyObject* array) {
  const auto* a = proxy(array);
  dravik::strided_view<T> view;
  view.data = reinterpret_cast<const T*>(a->data);
  view.shape.assign(a->dimensions, a->dimensions + a->nd);
  view.strides.assign(a->strides, a->strides + a->nd);
  return view;
}

// A new C-contiguous array of float32 or float64.
py::object new_array(const std::vector<std::int64_t>& shape, int type_num) {
  const auto& api = npy_api::get();
  std::vector<Py_intptr_t> dims(shape.begin(), shape.end());
  PyObject* array =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(type_num),
                                static_cast<int>(dims.size()), dims.data(), nullptr, nullptr, 0, nullptr);
  if (array == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(array);
}

template <class T>
T* data_of(const py::object& array) {
  return reinterpret_cast<T*>(proxy(array.ptr())->data);
}

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const std::int64_t n : shape) {
    count *= n;
  }
  return count;
}

// Transforms of at least this many samples run without the interpreter lock.
constexpr std::int64_t unlocked_samples = 16384;

// Runs body() without the interpreter lock when `samples` is large.
template <class Body>
void run(std::int64_t samples, Body&& body) {
  if (samples >= unlocked_samples) {
    dravik_bindings::without_gil(body);
  } else {
    body();
  }
}

std::int64_t item_size(int type_num) { return type_num == npy_api::NPY_FLOAT_ ? 4 : 8; }

// Outputs of together at least this many bytes share one block of memory.
constexpr std::int64_t shared_block_bytes = 1 << 18;

// New C-contiguous arrays of these shapes. Large ones are views into one
// block of memory that is their base: one allocation instead of several, and
// one that the allocator can back with large pages, which in a virtual
// machine saves most of the cost of touching fresh memory.
std::vector<py::object> new_arrays(const std::vector<std::vector<std::int64_t>>& shapes, int type_num) {
  std::int64_t total = 0;
  for (const auto& shape : shapes) {
    total += element_count(shape);
  }
  std::vector<py::object> arrays;
  if (shapes.size() == 1 || total * item_size(type_num) < shared_block_bytes) {
    for (const auto& shape : shapes) {
      arrays.push_back(new_array(shape, type_num));
    }
    return arrays;
  }
  const py::object block = new_array({total}, type_num);
  char* data = data_of<char>(block);
  const auto& api = npy_api::get();
  for (const auto& shape : shapes) {
    std::vector<Py_intptr_t> dims(shape.begin(), shape.end());
    PyObject* view = api.PyArray_NewFromDescr_(
        api.PyArray_Type_, api.PyArray_DescrFromType_(type_num), static_cast<int>(dims.size()), dims.data(),
        nullptr, data,
        npy_api::NPY_ARRAY_C_CONTIGUOUS_ | npy_api::NPY_ARRAY_ALIGNED_ | npy_api::NPY_ARRAY_WRITEABLE_,
        nullptr);
    if (view == nullptr) {
      throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(view);
    if (api.PyArray_SetBaseObject_(view, block.inc_ref().ptr()) != 0) {
      throw py::error_already_set();
    }
    arrays.push_back(std::move(owned));
    data += element_count(shape) * item_size(type_num);
  }
  return arrays;
}

// A C-contiguous array of `shape` at `data`.
template <class T>
dravik::strided_view<T> contiguous_view(const T* data, const std::vector<std::int64_t>& shape) {
  dravik::strided_view<T> view;
  view.data = data;
  view.shape = shape;
  view.strides = dravik::detail::contiguous_strides(shape);
  for (auto& stride : view.strides) {
    stride *= static_cast<std::int64_t>(sizeof(T));
  }
  return view;
}

// dwt of an array along `axis`: (approximation, detail).
py::tuple dwt_array(PyObject* x, int wavelet_type, int axis) {
  check_real(x, "dwt");
  const std::vector<std::int64_t> shape = shape_of(x);
  const int ax = dravik::normalize_axis(axis, shape.size(), "dwt");
  const std::vector<std::int64_t> out_shape = dravik::dwt_output_shape(shape, ax, wavelet_type);
  const int type_num = is_float32(x) ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  const py::object input = as_native(x, type_num);
  std::vector<py::object> outputs = new_arrays({out_shape, out_shape}, type_num);
  auto compute = [&](auto tag) {
    using T = decltype(tag);
    const auto view = view_of<T>(input.ptr());
    T* a = data_of<T>(outputs[0]);
    T* d = data_of<T>(outputs[1]);
    run(element_count(shape), [&] { dravik::dwt_along_axis(view, ax, wavelet_type, a, d); });
  };
  if (type_num == npy_api::NPY_FLOAT_) {
    compute(float{});
  } else {
    compute(double{});
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    throw py::error_already_set();
  }
  PyTuple_SET_ITEM(pair, 0, outputs[0].release().ptr());
  PyTuple_SET_ITEM(pair, 1, outputs[1].release().ptr());
  return py::reinterpret_steal<py::tuple>(pair);
}

// idwt of two arrays along `axis`, `size` samples along it.
py::object idwt_array(PyObject* a, PyObject* d, int wavelet_type, int size, int axis) {
  check_real(a, "idwt");
  check_real(d, "idwt");
  const std::vector<std::int64_t> a_shape = shape_of(a);
  const int ax = dravik::normalize_axis(axis, a_shape.size(), "idwt");
  const std::vector<std::int64_t> out_shape =
      dravik::idwt_output_shape(a_shape, shape_of(d), ax, wavelet_type, size);
  const int type_num = is_float32(a) && is_float32(d) ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  const py::object a_input = as_native(a, type_num);
  const py::object d_input = as_native(d, type_num);
  py::object out = new_array(out_shape, type_num);
  auto compute = [&](auto tag) {
    using T = decltype(tag);
    const auto va = view_of<T>(a_input.ptr());
    const auto vd = view_of<T>(d_input.ptr());
    T* o = data_of<T>(out);
    run(element_count(out_shape), [&] { dravik::idwt_along_axis(va, vd, ax, wavelet_type, size, o); });
  };
  if (type_num == npy_api::NPY_FLOAT_) {
    compute(float{});
  } else {
    compute(double{});
  }
  return out;
}

// A C-contiguous copy of an array as float32 or float64.
py::object copy_as(PyObject* array, int type_num) {
  py::object out = new_array(shape_of(array), type_num);
  if (npy_api::get().PyArray_CopyInto_(out.ptr(), array) != 0) {
    throw py::error_already_set();
  }
  return out;
}

// [cA_level, cD_level, ..., cD_1] of an array along `axis`. The returned
// arrays share one block of memory; the approximations of the levels between
// live in a second one, freed on return.
py::list wavedec_array(PyObject* x, int wavelet_type, std::optional<int> level, int axis) {
  check_real(x, "wavedec");
  const std::vector<std::int64_t> shape = shape_of(x);
  const int ax = dravik::normalize_axis(axis, shape.size(), "wavedec");
  const std::int64_t v = shape[static_cast<std::size_t>(ax)];
  const int levels = level ? *level : dravik::default_level(static_cast<std::size_t>(v), wavelet_type);
  dravik::check_wavedec(static_cast<std::size_t>(v), wavelet_type, levels);
  // shapes[k] is the shape of level k + 1's coefficients.
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::int64_t> current = shape;
  for (int k = 0; k < levels; ++k) {
    current = dravik::dwt_output_shape(current, ax, wavelet_type, "wavedec");
    shapes.push_back(current);
  }
  const int type_num = is_float32(x) ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  py::list coefficients(static_cast<std::size_t>(levels) + 1);
  if (levels == 0) {
    coefficients[0] = copy_as(x, type_num);
    return coefficients;
  }
  // Returned: cA_n, cD_n, ..., cD_1; in between: cA_1 ... cA_{n-1}.
  std::vector<std::vector<std::int64_t>> returned{shapes.back()};
  for (int k = levels; k >= 1; --k) {
    returned.push_back(shapes[static_cast<std::size_t>(k - 1)]);
  }
  std::vector<py::object> outputs = new_arrays(returned, type_num);
  std::int64_t between = 0;
  for (int k = 0; k + 1 < levels; ++k) {
    between += element_count(shapes[static_cast<std::size_t>(k)]);
  }
  const py::object scratch = new_array({between}, type_num);
  const py::object input = as_native(x, type_num);
  std::int64_t work = 0;
  for (const auto& s : shapes) {
    work += 2 * element_count(s);
  }
  auto compute = [&](auto tag) {
    using T = decltype(tag);
    const dravik::strided_view<T> first = view_of<T>(input.ptr());
    std::vector<T*> details;  // details[k]: cD_{k+1}
    for (int k = 1; k <= levels; ++k) {
      details.push_back(data_of<T>(outputs[static_cast<std::size_t>(levels - k + 1)]));
    }
    T* last = data_of<T>(outputs[0]);
    T* room = data_of<T>(scratch);
    run(work, [&] {
      dravik::strided_view<T> in = first;
      T* next = room;
      for (int k = 0; k < levels; ++k) {
        const auto& s = shapes[static_cast<std::size_t>(k)];
        T* approximation = k + 1 == levels ? last : next;
        dravik::dwt_along_axis(in, ax, wavelet_type, approximation, details[static_cast<std::size_t>(k)]);
        in = contiguous_view<T>(approximation, s);
        next += element_count(s);
      }
    });
  };
  if (type_num == npy_api::NPY_FLOAT_) {
    compute(float{});
  } else {
    compute(double{});
  }
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    coefficients[k] = std::move(outputs[k]);
  }
  return coefficients;
}

// The signal rebuilt from [cA_n, cD_n, ..., cD_1], arrays along `axis`.
py::object waverec_array(const std::vector<PyObject*>& coefficients, int wavelet_type, int axis) {
  for (PyObject* c : coefficients) {
    check_real(c, "waverec");
  }
  const std::vector<std::int64_t> first = shape_of(coefficients[0]);
  const int ax = dravik::normalize_axis(axis, first.size(), "waverec");
  const auto axu = static_cast<std::size_t>(ax);
  std::vector<std::size_t> lengths;
  for (std::size_t k = 0; k < coefficients.size(); ++k) {
    const std::vector<std::int64_t> shape = shape_of(coefficients[k]);
    bool pair = shape.size() == first.size();
    for (std::size_t i = 0; pair && i < shape.size(); ++i) {
      pair = i == axu || shape[i] == first[i];
    }
    if (!pair) {
      throw std::invalid_argument(
          "waverec: coefficients " + std::to_string(k) +
          " do not pair up with coefficients 0: every array must have the same shape but "
          "along axis " +
          std::to_string(ax));
    }
    lengths.push_back(static_cast<std::size_t>(shape[axu]));
  }
  const std::vector<int> sizes = dravik::waverec_sizes(lengths, wavelet_type);
  bool all_float32 = true;
  for (PyObject* c : coefficients) {
    all_float32 = all_float32 && is_float32(c);
  }
  const int type_num = all_float32 ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  if (coefficients.size() == 1) {
    return copy_as(coefficients[0], type_num);
  }
  std::vector<py::object> inputs;
  for (PyObject* c : coefficients) {
    inputs.push_back(as_native(c, type_num));
  }
  // out_shapes[k]: the approximation rebuilt at step k.
  std::vector<std::vector<std::int64_t>> out_shapes;
  std::int64_t between = 0;
  std::int64_t work = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::vector<std::int64_t> s = first;
    s[axu] = sizes[k];
    out_shapes.push_back(s);
    work += element_count(s);
    if (k + 1 < sizes.size()) {
      between += element_count(s);
    }
  }
  py::object out = new_array(out_shapes.back(), type_num);
  const py::object scratch = new_array({between}, type_num);
  auto compute = [&](auto tag) {
    using T = decltype(tag);
    std::vector<dravik::strided_view<T>> views;
    for (const auto& input : inputs) {
      views.push_back(view_of<T>(input.ptr()));
    }
    T* last = data_of<T>(out);
    T* room = data_of<T>(scratch);
    run(work, [&] {
      dravik::strided_view<T> approximation = views[0];
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        const dravik::strided_view<T>& detail = views[k + 1];
        approximation.shape[axu] = detail.shape[axu];  // one longer: its last sample is left out
        T* target = k + 1 == sizes.size() ? last : room;
        dravik::idwt_along_axis(approximation, detail, ax, wavelet_type, sizes[k], target);
        approximation = contiguous_view<T>(target, out_shapes[k]);
        room += element_count(out_shapes[k]);
      }
    });
  };
  if (type_num == npy_api::NPY_FLOAT_) {
    compute(float{});
  } else {
    compute(double{});
  }
  return out;
}

// Argument types of the array overloads. Each names itself in the
// signatures (and so in the stubs) and takes arrays only, in both passes.
struct any_array {
  PyObject* object = nullptr;
};
struct float32_array {
  PyObject* object = nullptr;
};
// A list or tuple of arrays, at least one.
struct array_list {
  std::vector<PyObject*> objects;
};
struct float32_array_list {
  std::vector<PyObject*> objects;
};

// Result types, named for the signatures.
struct float64_result : py::object {
  using py::object::object;
  float64_result(py::object o) : py::object(std::move(o)) {}
};
struct float32_result : py::object {
  using py::object::object;
  float32_result(py::object o) : py::object(std::move(o)) {}
};

bool load_array_list(PyObject* object, std::vector<PyObject*>& out, bool float32_only) {
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
  if (n == 0) {
    return false;
  }
  out.clear();
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(object, k);
    if (!is_ndarray(item) || (float32_only && !is_float32(item))) {
      return false;
    }
    out.push_back(item);
  }
  return true;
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

// Every numpy array, of any dtype: unsupported dtypes are refused inside, with
// a TypeError that says why, rather than falling through to the list overload.
template <>
struct type_caster<any_array> {
  PYBIND11_TYPE_CASTER(any_array,
                       io_name("numpy.typing.NDArray[typing.Any]", "numpy.typing.NDArray[typing.Any]"));
  bool load(handle src, bool) {
    if (!is_ndarray(src.ptr())) {
      return false;
    }
    value.object = src.ptr();
    return true;
  }
};

template <>
struct type_caster<float32_array> {
  PYBIND11_TYPE_CASTER(float32_array,
                       io_name("numpy.typing.NDArray[numpy.float32]", "numpy.typing.NDArray[numpy.float32]"));
  bool load(handle src, bool) {
    if (!is_ndarray(src.ptr()) || !is_float32(src.ptr())) {
      return false;
    }
    value.object = src.ptr();
    return true;
  }
};

template <>
struct type_caster<array_list> {
  PYBIND11_TYPE_CASTER(array_list, io_name("collections.abc.Sequence[numpy.typing.NDArray[typing.Any]]",
                                           "collections.abc.Sequence[numpy.typing.NDArray[typing.Any]]"));
  bool load(handle src, bool) { return load_array_list(src.ptr(), value.objects, false); }
};

template <>
struct type_caster<float32_array_list> {
  PYBIND11_TYPE_CASTER(float32_array_list,
                       io_name("collections.abc.Sequence[numpy.typing.NDArray[numpy.float32]]",
                               "collections.abc.Sequence[numpy.typing.NDArray[numpy.float32]]"));
  bool load(handle src, bool) { return load_array_list(src.ptr(), value.objects, true); }
};

template <>
struct handle_type_name<float64_result> {
  static constexpr auto name = const_name("numpy.typing.NDArray[numpy.float64]");
};
template <>
struct handle_type_name<float32_result> {
  static constexpr auto name = const_name("numpy.typing.NDArray[numpy.float32]");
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
  // Large transforms release the interpreter lock: the early look-up of
  // numpy's API and the hook let their threads outlive the interpreter's exit.
  dravik_bindings::prepare_numpy();
  dravik_bindings::register_exit_hook();

  // Overloads are tried in this order: float32 arrays, other arrays, then
  // any other sequence (lists out, exactly as the first version of the module).
  using f32_pair = py::typing::Tuple<float32_result, float32_result>;
  using f64_pair = py::typing::Tuple<float64_result, float64_result>;
  using float_lists = py::typing::List<float_list>;

  m.def(
      "dwt",
      [](float32_array x, int wavelet_type, int axis) {
        return f32_pair(dwt_array(x.object, wavelet_type, axis));
      },
      py::arg("x"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);
  m.def(
      "dwt",
      [](any_array x, int wavelet_type, int axis) {
        return f64_pair(dwt_array(x.object, wavelet_type, axis));
      },
      py::arg("x"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);
  m.def(
      "dwt",
      [](const samples& x, int wavelet_type, int axis) {
        dravik::normalize_axis(axis, 1, "dwt");
        const auto [approximation, detail] = dravik::dwt(x.data, x.size, wavelet_type);
        return py::typing::Tuple<float_list, float_list>(
            py::make_tuple(to_list(approximation), to_list(detail)));
      },
      py::arg("x"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);

  m.def(
      "idwt",
      [](float32_array a, float32_array d, int wavelet_type, int size, int axis) {
        return float32_result(idwt_array(a.object, d.object, wavelet_type, size, axis));
      },
      py::arg("a"), py::arg("d"), py::arg("wavelet_type"), py::arg("size"), py::pos_only(), py::kw_only(),
      py::arg("axis") = -1);
  m.def(
      "idwt",
      [](any_array a, any_array d, int wavelet_type, int size, int axis) {
        return float64_result(idwt_array(a.object, d.object, wavelet_type, size, axis));
      },
      py::arg("a"), py::arg("d"), py::arg("wavelet_type"), py::arg("size"), py::pos_only(), py::kw_only(),
      py::arg("axis") = -1);
  m.def(
      "idwt",
      [](const samples& a, const samples& d, int wavelet_type, int size, int axis) {
        dravik::normalize_axis(axis, 1, "idwt");
        return to_list(dravik::idwt(a.data, a.size, d.data, d.size, wavelet_type, size));
      },
      py::arg("a"), py::arg("d"), py::arg("wavelet_type"), py::arg("size"), py::pos_only(), py::kw_only(),
      py::arg("axis") = -1);

  m.def("wmaxlev", [](int size, int wavelet_type) { return dravik::wmaxlev(size, wavelet_type); });

  m.def(
      "wavedec",
      [](float32_array data, int wavelet_type, std::optional<int> level, int axis) {
        return py::typing::List<float32_result>(wavedec_array(data.object, wavelet_type, level, axis));
      },
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(),
      py::arg("axis") = -1,
      "Multi-level decomposition along `axis`: [cA_n, cD_n, ..., cD_1], as pywt.wavedec in symmetric "
      "mode; level=None is wmaxlev. Arrays in give arrays (float32 kept), lists give lists.");
  m.def(
      "wavedec",
      [](any_array data, int wavelet_type, std::optional<int> level, int axis) {
        return py::typing::List<float64_result>(wavedec_array(data.object, wavelet_type, level, axis));
      },
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(),
      py::arg("axis") = -1);
  m.def(
      "wavedec",
      [](const samples& data, int wavelet_type, std::optional<int> level, int axis) {
        dravik::normalize_axis(axis, 1, "wavedec");
        const int levels = level ? *level : dravik::default_level(data.size, wavelet_type);
        const auto coefficients = dravik::wavedec(data.data, data.size, wavelet_type, levels);
        float_lists out(coefficients.size());
        for (std::size_t k = 0; k < coefficients.size(); ++k) {
          out[k] = to_list(coefficients[k]);
        }
        return out;
      },
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(),
      py::arg("axis") = -1);

  m.def(
      "waverec",
      [](const float32_array_list& coeffs, int wavelet_type, int axis) {
        return float32_result(waverec_array(coeffs.objects, wavelet_type, axis));
      },
      py::arg("coeffs"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1,
      "Reconstruction from [cA_n, cD_n, ..., cD_1] along `axis`, as pywt.waverec in symmetric mode. "
      "Arrays in give an array (float32 kept), lists give a list.");
  m.def(
      "waverec",
      [](const array_list& coeffs, int wavelet_type, int axis) {
        return float64_result(waverec_array(coeffs.objects, wavelet_type, axis));
      },
      py::arg("coeffs"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);
  m.def(
      "waverec",
      [](const std::vector<std::vector<double>>& coeffs, int wavelet_type, int axis) {
        dravik::normalize_axis(axis, 1, "waverec");
        return to_list(dravik::waverec(coeffs, wavelet_type));
      },
      py::arg("coeffs"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);
}
