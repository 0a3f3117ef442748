// Detaching the current thread from the interpreter (releasing the
// interpreter lock where there is one) for the length of a scope.
//
// While detached a thread must not touch any Python object: it may not create,
// read or release one. So a detached scope works only on owned C++ values, and
// every PyRef the call holds lives outside it.
//
// Re-attaching to an interpreter that is finalizing ends the thread there
// (the interpreter exits it with a forced unwinding). The destructor lets
// that unwinding through, so it may throw; the thread then unwinds without
// the interpreter, and the references it drops on the way are left alone
// (py_ref.h).
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include "python/binding/py_ref.h"

namespace cdw_python {

class DetachedScope {
 public:
  DetachedScope() : state_(PyEval_SaveThread()) {}
  ~DetachedScope() noexcept(false) {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      detached_for_good = true;
      throw;
    }
  }
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace cdw_python
