#include "python/binding/exceptions.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "python/binding/compat.h"

namespace cdw_python {

std::string type_name_of(PyObject* object) {
  const char* full = Py_TYPE(object)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

namespace {

// "module.QualifiedName" of the object's type, or its short name when the
// type does not say where it comes from.
std::string qualified_type_name_of(PyObject* object) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  const char* module_text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  const char* name_text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  PyErr_Clear();
  if (!module_text || !name_text) return type_name_of(object);
  return std::string(module_text) + "." + name_text;
}

}  // namespace

std::unexpected<PyRaised> raise_not_instance(PyObject* value, const char* expected) {
  // Another library's type of the same short name (an array type of some
  // other package called "ndarray") is named in full, so the message never
  // reads as if a type were not an instance of itself.
  std::string name = type_name_of(value);
  if (name == expected) name = qualified_type_name_of(value);
  return raise_type_error("'" + name + "' object is not an instance of '" + expected + "'");
}

std::unexpected<PyRaised> engine_error_to_runtime_error(const cdw_core::EngineError& error) {
  // The system's own word for exhausted memory (a mapping or buffer it could
  // not get) is the interpreter's MemoryError, as a failed allocation is.
  if (error.kind() == cdw_core::ErrorKind::Io && error.number() == ENOMEM) {
    PyErr_NoMemory();
    return raised();
  }
  return raise_runtime_error(error.message());
}

std::unexpected<PyRaised> engine_error_to_value_error(const cdw_core::EngineError& error) {
  return raise_value_error(error.message());
}

std::unexpected<PyRaised> name_argument_type_error(const char* parameter) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return raised();
  PyRef cause = take_raised_exception();
  if (Py_TYPE(cause.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    // A subclass of TypeError keeps its own type and message.
    restore_raised_exception(std::move(cause));
    return raised();
  }
  PyRef text = PyRef::steal(PyObject_Str(cause.get()));
  if (!text) return raised();
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return raised();
  PyRef named = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!named) return raised();
  // The conversion's own exception stays reachable as the cause, with the
  // same text as the named one (the conversions say what was expected and
  // what came), so a chained traceback repeats the complaint, never
  // contradicts it.
  PyException_SetCause(named.get(), cause.release());  // steals the cause
  restore_raised_exception(std::move(named));
  return raised();
}

PyObject* abnormal_termination_type() {
  // Process-wide like the type objects: created by the first caller, and a
  // thread that loses the race drops its own copy.
  static std::atomic<PyObject*> created{nullptr};
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  PyObject* fresh =
      PyErr_NewExceptionWithDoc("_native.AbnormalTermination",
                                "A broken internal invariant ended the call. Derived from BaseException on purpose: "
                                "it is not an ordinary error to be handled and retried.",
                                PyExc_BaseException, nullptr);
  if (!fresh) return nullptr;
  PyObject* expected = nullptr;
  if (!created.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

void raise_abnormal_termination(const std::string& message) {
  PyErr_Clear();
  PyObject* type = abnormal_termination_type();
  if (!type) return;  // the failure to create the class is the exception then
  PyErr_SetString(type, message.empty() ? "the operation ended abnormally" : message.c_str());
}

}  // namespace cdw_python
