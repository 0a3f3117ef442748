#include "python/binding/numpy_bridge.h"

// The API table lives in this file alone and is filled by load_api() below,
// never by NumPy's own import helper.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL cdw_numpy_api_table
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <numpy/arrayobject.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/mutex.h"
#include "python/binding/exceptions.h"

namespace cdw_python {
namespace {

#if NPY_ABI_VERSION >= 0x02000000
constexpr const char* kMultiarrayModule = "numpy._core._multiarray_umath";
#else
constexpr const char* kMultiarrayModule = "numpy.core._multiarray_umath";
#endif

std::atomic<bool> api_loaded{false};
cdw_core::Mutex api_publish_mutex;  // guards only the store of the table pointer

// Imports NumPy's multiarray module, takes its API table from the capsule and
// checks that it is the ABI these sources were compiled against. Several
// threads may race here; each computes the same table and the first publishes.
PyResult<void> load_api() {
  if (api_loaded.load(std::memory_order_acquire)) return {};
  CDW_PY_ASSIGN(PyRef module, checked(PyImport_ImportModule(kMultiarrayModule)));
  CDW_PY_ASSIGN(PyRef capsule, checked(PyObject_GetAttrString(module.get(), "_ARRAY_API")));
  if (!PyCapsule_CheckExact(capsule.get())) return raise(PyExc_ImportError, "numpy's _ARRAY_API is not a capsule");
  auto table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!table) return raised();
  // The first two entries are the version getters (ABI, then C feature level).
  using VersionGetter = unsigned int (*)();
  const unsigned int abi = reinterpret_cast<VersionGetter>(table[0])();
  const unsigned int feature = reinterpret_cast<VersionGetter>(table[211])();
  if (abi != NPY_VERSION || feature < NPY_FEATURE_VERSION) {
    PyErr_Format(PyExc_ImportError,
                 "the installed numpy (ABI 0x%x, API 0x%x) does not match the one this module was built "
                 "against (ABI 0x%x, API 0x%x)",
                 abi, feature, static_cast<unsigned>(NPY_VERSION), static_cast<unsigned>(NPY_FEATURE_VERSION));
    return raised();
  }
  {
    // The table stays valid for the life of the process: NumPy is never
    // unloaded, and the module keeps its own reference below.
    cdw_core::MutexLock lock(api_publish_mutex);
    if (!api_loaded.load(std::memory_order_relaxed)) {
      cdw_numpy_api_table = table;
      module.release();  // one reference kept for good
      api_loaded.store(true, std::memory_order_release);
    }
  }
  return {};
}

// Loads the table only if NumPy is imported already; false when it is not
// (and then no object can be an ndarray).
PyResult<bool> load_api_if_numpy_imported() {
  if (api_loaded.load(std::memory_order_acquire)) return true;
  CDW_PY_ASSIGN(PyRef name, checked(PyUnicode_FromString("numpy")));
  PyRef numpy = PyRef::steal(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred()) return raised();
    return false;
  }
  CDW_PY_TRY(load_api());
  return true;
}

// TypeError "expected a {one|two}-dimensional float32 ndarray, got {dtype}
// with shape {shape}": for an array of the wrong kind, say what was expected
// and what came, since both are ndarrays.
std::unexpected<PyRaised> raise_wrong_array(PyArrayObject* array, int ndim) {
  PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  if (!dtype) return raised();
  const char* dtype_text = PyUnicode_AsUTF8(dtype.get());
  if (!dtype_text) return raised();
  // The shape as Python writes a tuple: "()", "(8,)", "(8, 2)".
  std::string shape = "(";
  for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
    if (axis > 0) shape += ", ";
    shape += std::to_string(PyArray_DIM(array, axis));
  }
  shape += PyArray_NDIM(array) == 1 ? ",)" : ")";
  return raise_type_error(std::string("expected a ") + (ndim == 1 ? "one" : "two") +
                          "-dimensional float32 ndarray, got " + dtype_text + " with shape " + shape);
}

// The array behind `object` when it is an ndarray of `ndim` dimensions whose
// dtype is float32 or equivalent; TypeError otherwise.
PyResult<PyArrayObject*> float32_array_of_rank(PyObject* object, int ndim) {
  CDW_PY_ASSIGN(bool numpy_ready, load_api_if_numpy_imported());
  if (!numpy_ready || !PyArray_Check(object)) return raise_not_instance(object, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim) return raise_wrong_array(array, ndim);
  PyArray_Descr* float32 = PyArray_DescrFromType(NPY_FLOAT32);
  if (!float32) return raised();
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float32);
  Py_DECREF(float32);
  if (!equivalent) return raise_wrong_array(array, ndim);
  return array;
}

// Element `i` of a strided float32 run, read without assuming alignment.
inline float load_float(const char* base, npy_intp stride, npy_intp i) {
  float value;
  std::memcpy(&value, base + i * stride, sizeof value);
  return value;
}

PyResult<PyRef> new_array(npy_intp length, int type_number, const void* values, std::size_t item_size) {
  CDW_PY_TRY(load_api());
  CDW_PY_ASSIGN(PyRef array, checked(PyArray_SimpleNew(1, &length, type_number)));
  if (length > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values,
                static_cast<std::size_t>(length) * item_size);
  }
  return array;
}

void release_adopted_buffer(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, "cdw.float32_buffer"));
}

}  // namespace

PyResult<Float32VectorView> view_float32_vector(PyObject* object) {
  CDW_PY_ASSIGN(PyArrayObject * array, float32_array_of_rank(object, 1));
  Float32VectorView view;
  view.length = static_cast<std::size_t>(PyArray_DIM(array, 0));
  view.stride = PyArray_STRIDE(array, 0);
  view.data = static_cast<const char*>(PyArray_DATA(array));
  const int flags = PyArray_FLAGS(array);
  view.contiguous =
      view.length == 0 || (view.data != nullptr && (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0 &&
                           (flags & NPY_ARRAY_ALIGNED) != 0);
  return view;
}

PyResult<Float32Vector> copy_float32_vector(PyObject* object) {
  CDW_PY_ASSIGN(const Float32VectorView view, view_float32_vector(object));
  Float32Vector out;
  out.contiguous = view.contiguous;
  if (view.contiguous) {
    // One pass: no zero-fill before the copy (payloads can be many MiB).
    const std::span<const float> values = view.values();
    out.values.assign(values.begin(), values.end());
  } else {
    float32_elements(view, out.values);
  }
  return out;
}

std::span<const float> float32_elements(const Float32VectorView& view, std::vector<float>& gathered) {
  if (view.contiguous) return view.values();
  const auto length = static_cast<npy_intp>(view.length);
  gathered.resize(view.length);
  if (view.stride == static_cast<npy_intp>(sizeof(float))) {
    std::memcpy(gathered.data(), view.data, gathered.size() * sizeof(float));  // packed but unaligned
  } else {
    for (npy_intp i = 0; i < length; ++i) gathered[i] = load_float(view.data, view.stride, i);
  }
  return gathered;
}

PyResult<Float32Matrix> copy_float32_matrix(PyObject* object) {
  CDW_PY_ASSIGN(PyArrayObject * array, float32_array_of_rank(object, 2));
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp cols = PyArray_DIM(array, 1);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp col_stride = PyArray_STRIDE(array, 1);
  const char* data = static_cast<const char*>(PyArray_DATA(array));
  Float32Matrix out;
  out.rows = static_cast<std::size_t>(rows);
  out.cols = static_cast<std::size_t>(cols);
  out.values.resize(out.rows * out.cols);
  for (npy_intp r = 0; r < rows; ++r) {
    const char* row = data + r * row_stride;
    for (npy_intp c = 0; c < cols; ++c) out.values[r * cols + c] = load_float(row, col_stride, c);
  }
  return out;
}

PyResult<Float32ArrayToFill> new_float32_array_to_fill(uint64_t length) {
  CDW_PY_TRY(load_api());
  // Beyond this NumPy would report the size itself as a ValueError.
  if (length > static_cast<uint64_t>(NPY_MAX_INTP) / sizeof(float)) {
    PyErr_NoMemory();
    return raised();
  }
  auto dimension = static_cast<npy_intp>(length);
  Float32ArrayToFill out;
  CDW_PY_ASSIGN(out.array, checked(PyArray_SimpleNew(1, &dimension, NPY_FLOAT32)));
  if (length > 0) {
    out.values = {static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.array.get()))),
                  static_cast<std::size_t>(length)};
  }
  return out;
}

PyResult<PyRef> new_float32_array(std::span<const float> values) {
  return new_array(static_cast<npy_intp>(values.size()), NPY_FLOAT32, values.data(), sizeof(float));
}

PyResult<PyRef> new_float32_array_filled(std::size_t length, const std::function<void(std::span<float>)>& fill) {
  CDW_PY_TRY(load_api());
  npy_intp dims = static_cast<npy_intp>(length);
  CDW_PY_ASSIGN(PyRef array, checked(PyArray_SimpleNew(1, &dims, NPY_FLOAT32)));
  if (length > 0)
    fill(std::span(static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))), length));
  return array;
}

PyResult<PyRef> new_uint64_array(std::span<const uint64_t> values) {
  return new_array(static_cast<npy_intp>(values.size()), NPY_UINT64, values.data(), sizeof(uint64_t));
}

PyResult<PyRef> new_uint8_array(std::span<const uint8_t> values) {
  return new_array(static_cast<npy_intp>(values.size()), NPY_UINT8, values.data(), sizeof(uint8_t));
}

PyResult<PyRef> adopt_float32_array(std::vector<float>&& buffer) {
  CDW_PY_TRY(load_api());
  auto* owned = new std::vector<float>(std::move(buffer));
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, "cdw.float32_buffer", release_adopted_buffer));
  if (!capsule) {
    delete owned;
    return raised();
  }
  npy_intp length = static_cast<npy_intp>(owned->size());
  CDW_PY_ASSIGN(PyRef array, checked(PyArray_SimpleNewFromData(1, &length, NPY_FLOAT32, owned->data())));
  // Steals the capsule, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) {
    return raised();
  }
  return array;
}

}  // namespace cdw_python
