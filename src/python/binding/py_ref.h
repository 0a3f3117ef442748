// An owned reference to a Python object. Destroying or resetting one releases
// the reference, so it must only happen while the thread is attached to the
// interpreter: keep every PyRef outside the scope of a DetachedScope.
#pragma once

#include <Python.h>

#include <utility>

namespace cdw_python {

// Set on a thread that the finalizing interpreter ends while it re-attaches
// (detached_scope.h). Such a thread unwinds without the interpreter lock, so
// the references it releases on the way out are left to the dying interpreter
// instead of being released under another thread's feet.
inline thread_local bool detached_for_good = false;

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (as returned by most C API calls); null stays null.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop(); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  void drop() {
    if (!detached_for_good) Py_XDECREF(object_);
  }
  PyObject* object_ = nullptr;
};

}  // namespace cdw_python
