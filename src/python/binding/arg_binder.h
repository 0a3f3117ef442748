// Binds the arguments of one call to the declared parameters of a callable,
// with the exact TypeError texts of a failed binding. Nothing is converted
// here: the bound values are the caller's objects, borrowed for the call.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "python/binding/py_result.h"

namespace cdw_python {

struct KeywordOnlyParam {
  const char* name;
  bool required;
};

// The argument description every callable carries. Positional-or-keyword
// parameters come first, the leading `required` of them required; then the
// keyword-only ones. No callable takes *args or **kwargs.
struct ArgSpec {
  const char* class_name;  // null for a module function
  const char* name;
  std::span<const char* const> params;
  std::size_t required;
  std::span<const KeywordOnlyParam> keyword_only = {};

  // "Class.name()" for a method, "name()" for a module function.
  std::string full_name() const;
};

inline constexpr std::size_t MAX_PARAMS = 16;

// The bound arguments, by parameter index (positional-or-keyword parameters
// first, then the keyword-only ones). Borrowed: valid for the call only.
class BoundArgs {
 public:
  // The bound object, or null when the argument was not given.
  PyObject* operator[](std::size_t index) const { return slots_[index]; }
  // Given and not None: what "optional" parameters treat as a value.
  bool has_value(std::size_t index) const { return slots_[index] && slots_[index] != Py_None; }

 private:
  friend class ArgBinding;
  std::array<PyObject*, MAX_PARAMS> slots_{};
};

// The fast-call-with-keywords convention: positional values, then the values of
// the keyword names in `kwnames` (a tuple of str, or null).
PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The construction-slot convention: an argument tuple and a keyword dict (or null).
PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace cdw_python
