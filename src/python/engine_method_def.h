// Small pieces shared by the files that define Engine methods: the method
// table entries of methods with and without parameters, the engine a call
// holds, the locked call on that engine with its engine error mapped, and the
// getter that reads one value under the shared engine lock.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "core/error.h"
#include "engine/engine_lock.h"
#include "python/binding/arg_binder.h"
#include "python/binding/boundary.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/py_result.h"
#include "python/binding/results.h"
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

// The table entry of a method without parameters.
template <NoArgsBody Body>
PyMethodDef noargs_method(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(noargs_entry<Body>), METH_NOARGS, doc};
}

// A new reference to the receiver's engine, held by the call until it returns.
template <typename Borrow>
std::shared_ptr<cdw_engine::EngineLock> hold_engine(const EngineReceiver<Borrow>& receiver) {
  return receiver.payload().engine;
}

// One engine operation on the receiver's engine, under the engine lock in
// `Mode` (run_locked), holding the engine until the lock is released. Returns
// the operation's value, or the poisoned-lock error.
template <LockMode Mode, Attachment State, typename Borrow, typename Op>
auto run_on_engine(const EngineReceiver<Borrow>& receiver, Op&& op) {
  std::shared_ptr<cdw_engine::EngineLock> engine = hold_engine(receiver);
  return run_locked<Mode, State>(*engine, std::forward<Op>(op));
}

// The same, attached: the short operations.
template <LockMode Mode, typename Borrow, typename Op>
auto run_attached(const EngineReceiver<Borrow>& receiver, Op&& op) {
  return run_on_engine<Mode, Attachment::Attached>(receiver, std::forward<Op>(op));
}

// The same, detached from the lock wait to the release: the long operations.
template <LockMode Mode, typename Borrow, typename Op>
auto run_detached(const EngineReceiver<Borrow>& receiver, Op&& op) {
  return run_on_engine<Mode, Attachment::Detached>(receiver, std::forward<Op>(op));
}

// The engine's value of a locked call, or its error as RuntimeError (a
// poisoned lock has already raised).
template <typename T>
PyResult<T> engine_result(PyResult<cdw_core::Result<T>> outcome) {
  if (!outcome) return raised();
  return or_runtime_error(std::move(*outcome));
}

// What a locked call returns when it checks its arguments against the
// engine's state before the operation: the checks' refusal (an argument the
// caller must change: ValueError), or the operation's own result.
template <typename T>
using CheckedResult = cdw_core::Result<cdw_core::Result<T>>;

// The value of such a call, its checks' refusal as ValueError and the
// operation's error as RuntimeError (a poisoned lock has already raised).
template <typename T>
PyResult<T> checked_engine_result(PyResult<CheckedResult<T>> outcome) {
  if (!outcome) return raised();
  if (!*outcome) return engine_error_to_value_error(outcome->error());
  return or_runtime_error(std::move(**outcome));
}

// A getter without parameters: one value read under the shared engine lock,
// returned as its Python object.
template <typename Read>
PyResult<PyRef> read_engine_value(PyObject* self, Read&& read) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(auto value, run_attached<LockMode::Shared>(receiver, std::forward<Read>(read)));
  return to_python(value);
}

}  // namespace cdw_python
