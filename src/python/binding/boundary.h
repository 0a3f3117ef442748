// The boundary every entry point runs inside, and the entry points of the
// interpreter's calling conventions. An entry point only binds its arguments
// and names its body; the body returns the result object or fails with a
// Python exception set.
//
// Nothing unwinds into the interpreter: an abnormal termination (a broken
// invariant) and any other C++ exception become the abnormal-termination
// exception, and exhausted memory becomes MemoryError. The one exception is
// the forced unwinding of a thread that the finalizing interpreter ends as it
// re-attaches (DetachedScope): it passes through untouched, releasing every
// guard on the way, so no frame between an entry point and a re-attach may be
// `noexcept` or swallow it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <cassert>
#include <exception>
#include <new>

#include "core/error.h"
#include "python/binding/arg_binder.h"
#include "python/binding/exceptions.h"
#include "python/binding/py_result.h"

namespace cdw_python {

template <typename Body>
PyObject* call_boundary(Body&& body) {
  try {
    PyResult<PyRef> result = body();
    if (!result) {
      assert(PyErr_Occurred());
      return nullptr;
    }
    return result->release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const cdw_core::AbnormalTermination& termination) {
    raise_abnormal_termination(termination.what());
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_abnormal_termination(error.what());
  } catch (...) {
    raise_abnormal_termination("");
  }
  return nullptr;
}

// The same for slots that report with an int (0 on success, -1 on failure).
template <typename Body>
int call_boundary_status(Body&& body) {
  PyObject* result = call_boundary([&]() -> PyResult<PyRef> {
    CDW_PY_TRY(body());
    return PyRef::borrow(Py_None);
  });
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

using MethodBody = PyResult<PyRef> (*)(PyObject* self, const BoundArgs& args);
using NoArgsBody = PyResult<PyRef> (*)(PyObject* self);

// Instance methods, static methods and module functions with parameters
// (METH_FASTCALL | METH_KEYWORDS; `self` is the receiver, the module, or null).
template <const ArgSpec& Spec, MethodBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&]() -> PyResult<PyRef> {
    CDW_PY_ASSIGN(BoundArgs bound, bind_arguments(Spec, args, nargs, kwnames));
    return Body(self, bound);
  });
}

// Methods without parameters (METH_NOARGS).
template <NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return call_boundary([&] { return Body(self); });
}

// The construction slot (tp_new).
template <const ArgSpec& Spec, PyResult<PyRef> (*Body)(PyTypeObject* type, const BoundArgs& args)>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyResult<PyRef> {
    CDW_PY_ASSIGN(BoundArgs bound, bind_arguments(Spec, args, kwargs));
    return Body(type, bound);
  });
}

// The representation slot (tp_repr).
template <NoArgsBody Body>
PyObject* repr_entry(PyObject* self) {
  return call_boundary([&] { return Body(self); });
}

}  // namespace cdw_python
