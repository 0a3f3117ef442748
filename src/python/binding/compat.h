// The few interpreter interfaces that differ between the versions the module
// builds for: 3.11 (the distribution's interpreter) up to free-threaded 3.13+.
// Everything version-dependent lives here so the rest reads the same on all.
#pragma once

#include <Python.h>

#include "python/binding/py_ref.h"

namespace cdw_python {

// Takes the exception set on this thread (normalised), clearing it; null when
// none is set.
inline PyRef take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

// Sets `exception` (an exception instance) as the current exception.
inline void restore_raised_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace cdw_python

// Per-object critical sections exist from 3.13 on (they lock the object on
// free-threaded builds and do nothing under the interpreter lock); before 3.13
// the interpreter lock alone keeps a container's items stable.
#if PY_VERSION_HEX >= 0x030D0000
#define CDW_BEGIN_CRITICAL_SECTION(object) Py_BEGIN_CRITICAL_SECTION(object)
#define CDW_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define CDW_BEGIN_CRITICAL_SECTION(object) {
#define CDW_END_CRITICAL_SECTION() }
#endif
