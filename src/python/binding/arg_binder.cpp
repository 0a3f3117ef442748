/*
 * Matches one Python call's arguments to an ArgSpec, for both the vectorcall layout and the
 * tuple-plus-dict layout. Each entry point builds an ArgBinding, binds the positional values, then
 * each keyword, then runs finish() for missing required parameters. The first failure returns at
 * once with the TypeError already raised. Slots are indexed with the positional-or-keyword
 * parameters first and the keyword-only ones after them, and hold the caller's borrowed objects.
 */
#include "python/binding/arg_binder.h"

#include <cassert>
#include <vector>

namespace cdw_python {

std::string ArgSpec::full_name() const {
  std::string out;
  if (class_name) {
    out += class_name;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        // Three or more names get the serial comma before the last one. Two names get a bare " and
        // ".
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::unexpected<PyRaised> raise_missing(const ArgSpec& spec, const char* kind, const std::vector<const char*>& names) {
  // One name reads "missing 1 required positional argument: 'a'". More names use "arguments" and
  // the quoted list.
  return raise_type_error(spec.full_name() + " missing " + std::to_string(names.size()) + " required " + kind +
                          (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
}

}  // namespace

// The state of one binding: positional values first, then keywords one at a
// time, then the check for missing required parameters.
class ArgBinding {
 public:
  explicit ArgBinding(const ArgSpec& spec) : spec_(spec) {
    // slots_ has MAX_PARAMS entries, so every parameter index must fit in it.
    assert(spec.params.size() + spec.keyword_only.size() <= MAX_PARAMS);
  }

  PyResult<void> bind_positional(PyObject* const* args, Py_ssize_t nargs) {
    const std::size_t count = spec_.params.size();
    if (static_cast<std::size_t>(nargs) > count) {
      const std::string given = std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
      // With required 1 and 3 parameters, 4 given reads "takes from 1 to 3 positional arguments
      // but 4 were given". When all parameters are required the range collapses to one count.
      if (spec_.required == count) {
        return raise_type_error(spec_.full_name() + " takes " + std::to_string(count) + " positional arguments but " +
                                given);
      }
      return raise_type_error(spec_.full_name() + " takes from " + std::to_string(spec_.required) + " to " +
                              std::to_string(count) + " positional arguments but " + given);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound_.slots_[i] = args[i];
    return {};
  }

  PyResult<void> bind_keyword(PyObject* name, PyObject* value) {
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, spec_.params[i]) != 0) continue;
      // A slot already filled, whether by position or by an earlier keyword, means the same
      // argument was given twice.
      if (bound_.slots_[i]) {
        return raise_type_error(spec_.full_name() + " got multiple values for argument '" + spec_.params[i] + "'");
      }
      bound_.slots_[i] = value;
      return {};
    }
    for (std::size_t j = 0; j < spec_.keyword_only.size(); ++j) {
      if (PyUnicode_CompareWithASCIIString(name, spec_.keyword_only[j].name) != 0) continue;
      // Keyword-only parameters live after the positional ones, at index params.size() + j.
      bound_.slots_[spec_.params.size() + j] = value;
      return {};
    }
    const char* text = PyUnicode_AsUTF8(name);
    // The name could not be turned into UTF-8, so the exception Python already set is reported
    // instead of the TypeError.
    if (!text) return raised();
    return raise_type_error(spec_.full_name() + " got an unexpected keyword argument '" + text + "'");
  }

  PyResult<BoundArgs> finish() {
    std::vector<const char*> missing;
    // Only the leading `required` parameters can be missing. Later empty slots stay null, which
    // BoundArgs reports as "not given".
    for (std::size_t i = 0; i < spec_.required; ++i) {
      if (!bound_.slots_[i]) missing.push_back(spec_.params[i]);
    }
    // Missing positional parameters are reported first; keyword-only ones are checked only when
    // none of those is missing.
    if (!missing.empty()) return raise_missing(spec_, "positional", missing);
    for (std::size_t j = 0; j < spec_.keyword_only.size(); ++j) {
      if (spec_.keyword_only[j].required && !bound_.slots_[spec_.params.size() + j]) {
        missing.push_back(spec_.keyword_only[j].name);
      }
    }
    if (!missing.empty()) return raise_missing(spec_, "keyword", missing);
    return bound_;
  }

 private:
  // A reference, so the spec must outlive the binding. Both bind_arguments overloads keep the
  // binding inside the call.
  const ArgSpec& spec_;
  BoundArgs bound_;
};

PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgBinding binding(spec);
  CDW_PY_TRY(binding.bind_positional(args, nargs));
  if (kwnames) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In this layout the keyword values follow the nargs positional values in the same array, in
      // the order of kwnames.
      CDW_PY_TRY(binding.bind_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
    }
  }
  return binding.finish();
}

PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  ArgBinding binding(spec);
  // The argument tuple's item array is passed straight in, so no copy is made.
  CDW_PY_TRY(binding.bind_positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args)));
  if (kwargs) {
    // The keyword dict of a construction call is built for this call alone,
    // so no other thread can change it while it is walked.
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      CDW_PY_TRY(binding.bind_keyword(name, value));
    }
  }
  return binding.finish();
}

}  // namespace cdw_python
