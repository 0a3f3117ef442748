// Results of binding-layer functions. A failure means "a Python exception is
// set on this thread"; the exception itself carries the type and message, so
// the error value is empty.
#pragma once

#include <Python.h>

#include <expected>
#include <string>

#include "core/error.h"
#include "python/binding/py_ref.h"

namespace cdw_python {

struct PyRaised {};

template <typename T>
using PyResult = std::expected<T, PyRaised>;

// For returning after the exception has been set by a C API call.
inline std::unexpected<PyRaised> raised() { return std::unexpected(PyRaised{}); }

// Wraps a new reference from a C API call: null means the call raised.
inline PyResult<PyRef> checked(PyObject* new_reference) {
  if (!new_reference) return raised();
  return PyRef::steal(new_reference);
}

inline std::unexpected<PyRaised> raise(PyObject* exception_type, const std::string& message) {
  PyErr_SetString(exception_type, message.c_str());
  return raised();
}
inline std::unexpected<PyRaised> raise_type_error(const std::string& message) {
  return raise(PyExc_TypeError, message);
}
inline std::unexpected<PyRaised> raise_value_error(const std::string& message) {
  return raise(PyExc_ValueError, message);
}
inline std::unexpected<PyRaised> raise_runtime_error(const std::string& message) {
  return raise(PyExc_RuntimeError, message);
}

// The short name of an object's type ("float", "ndarray", "Engine").
std::string type_name_of(PyObject* object);

// TypeError "'{}' object is not an instance of '{}'": the binding layer's
// message for a value, receiver or item of the wrong type.
std::unexpected<PyRaised> raise_not_instance(PyObject* value, const char* expected);

}  // namespace cdw_python

// Early return for PyResult chains (the core macros work for any expected,
// these names only read better at the boundary).
#define CDW_PY_TRY(expr) CDW_TRY(expr)
#define CDW_PY_ASSIGN(lhs, expr) CDW_ASSIGN_OR_RETURN(lhs, expr)
