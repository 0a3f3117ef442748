// How failures become Python exceptions: engine errors, argument type errors
// named after their parameter, and abnormal terminations.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "python/binding/py_result.h"

namespace cdw_python {

// RuntimeError carrying the engine error's message: the usual mapping. An
// I/O error for want of memory (ENOMEM) is MemoryError.
std::unexpected<PyRaised> engine_error_to_runtime_error(const cdw_core::EngineError& error);
// ValueError carrying the engine error's message, for the operations whose
// failures are argument problems (the layout converters).
std::unexpected<PyRaised> engine_error_to_value_error(const cdw_core::EngineError& error);

// An engine result as a binding result: the value, or the error mapped to
// RuntimeError (the usual case) or ValueError.
template <typename T>
PyResult<T> or_runtime_error(cdw_core::Result<T> result) {
  if (!result) return engine_error_to_runtime_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
template <typename T>
PyResult<T> or_value_error(cdw_core::Result<T> result) {
  if (!result) return engine_error_to_value_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// An engine refusal that comes as its message alone: ValueError(message).
template <typename T>
PyResult<T> or_value_error(std::expected<T, std::string> result) {
  if (!result) return raise_value_error(result.error());
  return std::move(*result);
}

// Called when converting the argument `parameter` failed: a TypeError becomes
// the TypeError "argument '{parameter}': {message}" with the conversion's
// TypeError (text "{message}") as its __cause__; any other exception, a
// subclass of TypeError included, is left as it is.
std::unexpected<PyRaised> name_argument_type_error(const char* parameter);

// The exception class for abnormal terminations: derived directly from
// BaseException so that `except Exception` does not swallow a broken
// invariant. Created once per process; null with an exception set if that fails.
PyObject* abnormal_termination_type();

// Sets the abnormal-termination exception (replacing any exception that is
// set). An empty message gets a fixed generic text.
void raise_abnormal_termination(const std::string& message);

}  // namespace cdw_python
