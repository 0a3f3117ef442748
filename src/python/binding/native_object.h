// The layout shared by the module's three classes: the object header, the
// class's native payload, then the borrow-flag word. And the pieces every
// class needs around it: its process-wide type object, allocation, the
// receiver check and destruction.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <utility>

#include "python/binding/borrow_flag.h"
#include "python/binding/py_result.h"

namespace cdw_python {

template <typename Payload>
struct NativeObject {
  PyObject_HEAD Payload payload;
  BorrowFlag borrow;
};

// A heap type created from `spec` the first time any module object (or any
// result conversion) needs it, and kept for the rest of the process. Threads
// that race here each create one; the first to publish wins.
class ProcessType {
 public:
  constexpr explicit ProcessType(PyType_Spec* spec) : spec_(spec) {}

  PyResult<PyTypeObject*> get() {
    if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
    PyObject* fresh = PyType_FromSpec(spec_);
    if (!fresh) return raised();
    PyTypeObject* expected = nullptr;
    if (!type_.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(fresh), std::memory_order_acq_rel)) {
      Py_DECREF(fresh);
      return expected;
    }
    return reinterpret_cast<PyTypeObject*>(fresh);
  }

 private:
  PyType_Spec* spec_;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// Allocates an object of `type` through the base allocation and moves
// `payload` into it with a free borrow flag. On failure the payload is
// destroyed here (releasing what it owns) and the allocation's exception is set.
template <typename Payload>
PyResult<PyRef> allocate_native_object(PyTypeObject* type, Payload&& payload) {
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return raised();
  auto* native = reinterpret_cast<NativeObject<std::decay_t<Payload>>*>(object);
  new (&native->payload) std::decay_t<Payload>(std::forward<Payload>(payload));
  new (&native->borrow) BorrowFlag();
  return PyRef::steal(object);
}

// Receiver check: TypeError "'{}' object is not an instance of '{}'". The
// classes cannot be subclassed, so this is a type identity test.
template <typename Payload>
PyResult<NativeObject<Payload>*> downcast(PyObject* self, ProcessType& type, const char* class_name) {
  CDW_PY_ASSIGN(PyTypeObject * expected, type.get());
  if (Py_TYPE(self) != expected) return raise_not_instance(self, class_name);
  return reinterpret_cast<NativeObject<Payload>*>(self);
}

// tp_dealloc of a class: destroys the payload (its destructor releases what it
// owns, in member order), frees the memory, and drops the instance's
// reference to its heap type.
template <typename Payload>
void native_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* native = reinterpret_cast<NativeObject<Payload>*>(self);
  native->payload.~Payload();
  native->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace cdw_python
