// Small pieces shared by the files that define Engine methods: the method
// table entry of a method with parameters, and the engine a call holds.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine_lock.h"
#include "python/binding/arg_binder.h"
#include "python/binding/boundary.h"
#include "python/py_engine.h"

namespace cdw_python {

// The table entry of a method with parameters (the fast-call-with-keywords
// convention); `extra_flags` is METH_STATIC for a static method. `doc` starts
// with the text signature the interpreter reads.
template <const ArgSpec& Spec, MethodBody Body>
PyMethodDef fastcall_method(const char* doc, int extra_flags = 0) {
  return PyMethodDef{Spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Spec, Body>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

// A new reference to the receiver's engine, held by the call until it returns.
template <typename Borrow>
std::shared_ptr<cdw_engine::EngineLock> hold_engine(const EngineReceiver<Borrow>& receiver) {
  return receiver.payload().engine;
}

}  // namespace cdw_python
