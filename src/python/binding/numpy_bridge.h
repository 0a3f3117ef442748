// The module's only contact with NumPy: reading array arguments into owned
// copies and making result arrays.
//
// NumPy's C API table is loaded on first use, not at import, so the module
// imports where NumPy is absent. An argument can only be an ndarray if NumPy
// has been imported already, so reading arguments never imports it; making a
// result array does.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "python/binding/py_result.h"

namespace cdw_python {

// An owned copy of a one-dimensional float32 array argument, in index order.
struct Float32Vector {
  std::vector<float> values;
  // C- or Fortran-contiguous and aligned (always true for an empty array): what
  // the parameters that take a contiguous vector require.
  bool contiguous = true;
};

// An owned row-major copy of a two-dimensional float32 array argument.
struct Float32Matrix {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// A one-dimensional float32 array argument read in place: borrowed from the
// caller's array, so valid only during the call and only while attached.
struct Float32VectorView {
  const char* data = nullptr;
  std::size_t length = 0;
  std::ptrdiff_t stride = 0;  // in bytes
  // As Float32Vector::contiguous; when true, `values()` reads the elements.
  bool contiguous = true;

  std::span<const float> values() const {
    return length == 0 ? std::span<const float>() : std::span(reinterpret_cast<const float*>(data), length);
  }
};

// Copies a one-dimensional ndarray whose dtype is float32 or equivalent, with
// any strides. A non-array fails with TypeError
// "'{}' object is not an instance of 'ndarray'"; an array of another dtype or
// number of dimensions with TypeError "expected a one-dimensional float32
// ndarray, got {dtype} with shape {shape}" ("two-dimensional" for a matrix).
PyResult<Float32Vector> copy_float32_vector(PyObject* object);
// The same argument without a copy.
PyResult<Float32VectorView> view_float32_vector(PyObject* object);
// The same for a two-dimensional ndarray.
PyResult<Float32Matrix> copy_float32_matrix(PyObject* object);

// The elements of `view` in index order: the caller's own memory when the
// view is contiguous, otherwise gathered into `gathered`. Valid as long as the
// view is.
std::span<const float> float32_elements(const Float32VectorView& view, std::vector<float>& gathered);

// A new one-dimensional float32 array of `length` elements, left
// uninitialised, and its buffer: for a result that is written straight into
// the array, once, before the array is handed out. MemoryError when no such
// array can be had.
struct Float32ArrayToFill {
  PyRef array;
  std::span<float> values;
};
PyResult<Float32ArrayToFill> new_float32_array_to_fill(uint64_t length);

// New one-dimensional arrays holding a copy of `values`.
PyResult<PyRef> new_float32_array(std::span<const float> values);
PyResult<PyRef> new_uint64_array(std::span<const uint64_t> values);
PyResult<PyRef> new_uint8_array(std::span<const uint8_t> values);
// A new one-dimensional float32 array of `length` values that `fill` writes,
// every one of them, before the array is returned: its memory is written
// once, with no clearing or copy first.
PyResult<PyRef> new_float32_array_filled(std::size_t length, const std::function<void(std::span<float>)>& fill);
// A new one-dimensional float32 array over `buffer` without a copy: the array's
// base object keeps the buffer alive.
PyResult<PyRef> adopt_float32_array(std::vector<float>&& buffer);

}  // namespace cdw_python
