// Detaching the current thread from the interpreter (releasing the
// interpreter lock where there is one) for the length of a scope.
//
// While detached a thread must not touch any Python object: it may not create,
// read or release one. So a detached scope works only on owned C++ values, and
// every PyRef the call holds lives outside it.
#pragma once

#include <Python.h>

namespace cdw_python {

class DetachedScope {
 public:
  DetachedScope() : state_(PyEval_SaveThread()) {}
  ~DetachedScope() { PyEval_RestoreThread(state_); }
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace cdw_python
