// Python module `transform`: dwt, idwt, wmaxlev, wavedec and waverec over
// dravik/wavelet.hpp.
//
// Two kinds of input, told apart by the overloads registered first:
//   - numpy arrays (any real dtype, any strides, any number of dimensions):
//     numpy arrays out, float32 for float32 input and float64 otherwise,
//     computed along `axis` with the full-precision filters (those of
//     PyWavelets), with the interpreter lock released for large arrays. Arrays
//     are read through numpy's C API, which pybind11 loads at the first array
//     call; nothing of numpy is touched while numpy has not been imported.
//   - any other sequence: lists out, exactly as before arrays were taken, with
//     the stored 14-digit coefficients of the specification.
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
  const char* what = kind == 'c' ? "complex" : kind == 'O' ? "object" : (kind == 'U' || kind == 'S' || kind == 'T') ? "string" : "non-numeric";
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
  const bool native = d->byteorder == '=' || d->byteorder == '|' || d->byteorder == (PY_LITTLE_ENDIAN ? '<' : '>');
  if (d->type_num == type_num && native && (proxy(array)->flags & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
    return py::reinterpret_borrow<py::object>(array);
  }
  const auto& api = npy_api::get();
  PyObject* converted = api.PyArray_FromAny_(array, api.PyArray_DescrFromType_(type_num), 0, 0,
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
  PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(type_num),
                                              static_cast<int>(dims.size()), dims.data(), nullptr, nullptr, 0,
                                              nullptr);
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
    py::gil_scoped_release release;
    body();
  } else {
    body();
  }
}

// dwt of an array along `axis`: (approximation, detail).
py::tuple dwt_array(PyObject* x, int wavelet_type, int axis) {
  check_real(x, "dwt");
  const std::vector<std::int64_t> shape = shape_of(x);
  const int ax = dravik::normalize_axis(axis, shape.size(), "dwt");
  const std::vector<std::int64_t> out_shape = dravik::dwt_output_shape(shape, ax, wavelet_type);
  const int type_num = is_float32(x) ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  const py::object input = as_native(x, type_num);
  py::object approximation = new_array(out_shape, type_num);
  py::object detail = new_array(out_shape, type_num);
  if (type_num == npy_api::NPY_FLOAT_) {
    const auto view = view_of<float>(input.ptr());
    float* a = data_of<float>(approximation);
    float* d = data_of<float>(detail);
    run(element_count(shape), [&] { dravik::dwt_along_axis(view, ax, wavelet_type, a, d); });
  } else {
    const auto view = view_of<double>(input.ptr());
    double* a = data_of<double>(approximation);
    double* d = data_of<double>(detail);
    run(element_count(shape), [&] { dravik::dwt_along_axis(view, ax, wavelet_type, a, d); });
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    throw py::error_already_set();
  }
  PyTuple_SET_ITEM(pair, 0, approximation.release().ptr());
  PyTuple_SET_ITEM(pair, 1, detail.release().ptr());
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
  const std::int64_t samples = element_count(out_shape);
  if (type_num == npy_api::NPY_FLOAT_) {
    const auto va = view_of<float>(a_input.ptr());
    const auto vd = view_of<float>(d_input.ptr());
    float* o = data_of<float>(out);
    run(samples, [&] { dravik::idwt_along_axis(va, vd, ax, wavelet_type, size, o); });
  } else {
    const auto va = view_of<double>(a_input.ptr());
    const auto vd = view_of<double>(d_input.ptr());
    double* o = data_of<double>(out);
    run(samples, [&] { dravik::idwt_along_axis(va, vd, ax, wavelet_type, size, o); });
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

// [cA_level, cD_level, ..., cD_1] of an array along `axis`.
py::list wavedec_array(PyObject* x, int wavelet_type, std::optional<int> level, int axis) {
  check_real(x, "wavedec");
  const std::vector<std::int64_t> shape = shape_of(x);
  const int ax = dravik::normalize_axis(axis, shape.size(), "wavedec");
  const std::int64_t v = shape[static_cast<std::size_t>(ax)];
  const int levels = level ? *level : dravik::default_level(static_cast<std::size_t>(v), wavelet_type);
  dravik::check_wavedec(static_cast<std::size_t>(v), wavelet_type, levels);
  dravik::dwt_output_shape(shape, ax, wavelet_type, "wavedec");  // lengths within range
  const int type_num = is_float32(x) ? npy_api::NPY_FLOAT_ : npy_api::NPY_DOUBLE_;
  py::list coefficients(static_cast<std::size_t>(levels) + 1);
  if (levels == 0) {
    coefficients[0] = copy_as(x, type_num);
    return coefficients;
  }
  py::object approximation = as_native(x, type_num);
  for (int k = 0; k < levels; ++k) {
    const std::vector<std::int64_t> in_shape = shape_of(approximation.ptr());
    const std::vector<std::int64_t> out_shape = dravik::dwt_output_shape(in_shape, ax, wavelet_type, "wavedec");
    py::object a = new_array(out_shape, type_num);
    py::object d = new_array(out_shape, type_num);
    const std::int64_t samples = element_count(in_shape);
    if (type_num == npy_api::NPY_FLOAT_) {
      const auto view = view_of<float>(approximation.ptr());
      float* pa = data_of<float>(a);
      float* pd = data_of<float>(d);
      run(samples, [&] { dravik::dwt_along_axis(view, ax, wavelet_type, pa, pd); });
    } else {
      const auto view = view_of<double>(approximation.ptr());
      double* pa = data_of<double>(a);
      double* pd = data_of<double>(d);
      run(samples, [&] { dravik::dwt_along_axis(view, ax, wavelet_type, pa, pd); });
    }
    coefficients[static_cast<std::size_t>(levels - k)] = std::move(d);
    approximation = std::move(a);
  }
  coefficients[0] = std::move(approximation);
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
      throw std::invalid_argument("waverec: coefficients " + std::to_string(k) + " do not pair up with coefficients 0: "
                                  "every array must have the same shape but along axis " + std::to_string(ax));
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
  py::object approximation = as_native(coefficients[0], type_num);
  for (std::size_t k = 1; k < coefficients.size(); ++k) {
    const py::object detail = as_native(coefficients[k], type_num);
    const int size = sizes[k - 1];
    std::vector<std::int64_t> out_shape = shape_of(detail.ptr());
    out_shape[axu] = size;
    py::object out = new_array(out_shape, type_num);
    const std::int64_t samples = element_count(out_shape);
    auto step = [&](auto tag) {
      using T = decltype(tag);
      auto va = view_of<T>(approximation.ptr());
      const auto vd = view_of<T>(detail.ptr());
      va.shape[axu] = vd.shape[axu];  // one longer: its last sample is left out
      T* o = data_of<T>(out);
      run(samples, [&] { dravik::idwt_along_axis(va, vd, ax, wavelet_type, size, o); });
    };
    if (type_num == npy_api::NPY_FLOAT_) {
      step(float{});
    } else {
      step(double{});
    }
    approximation = std::move(out);
  }
  return approximation;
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
  const py::sequence sequence = py::reinterpret_borrow<py::sequence>(object);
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
  PYBIND11_TYPE_CASTER(any_array, io_name("numpy.typing.NDArray[typing.Any]", "numpy.typing.NDArray[typing.Any]"));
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
      [](any_array x, int wavelet_type, int axis) { return f64_pair(dwt_array(x.object, wavelet_type, axis)); },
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
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(), py::arg("axis") = -1);
  m.def(
      "wavedec",
      [](any_array data, int wavelet_type, std::optional<int> level, int axis) {
        return py::typing::List<float64_result>(wavedec_array(data.object, wavelet_type, level, axis));
      },
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(), py::arg("axis") = -1);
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
      py::arg("data"), py::arg("wavelet_type"), py::arg("level") = py::none(), py::kw_only(), py::arg("axis") = -1);

  m.def(
      "waverec",
      [](const float32_array_list& coeffs, int wavelet_type, int axis) {
        return float32_result(waverec_array(coeffs.objects, wavelet_type, axis));
      },
      py::arg("coeffs"), py::arg("wavelet_type"), py::kw_only(), py::arg("axis") = -1);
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
