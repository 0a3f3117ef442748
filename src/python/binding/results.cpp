/*
 * Builds a str key and inserts it with its value into a result dict.
 */
#include "python/binding/results.h"

namespace cdw_python {

PyResult<void> set_item(PyObject* dict, const char* key, PyRef value) {
  CDW_PY_ASSIGN(PyRef key_object, checked(PyUnicode_FromString(key)));
  // PyDict_SetItem takes its own references, so both PyRefs drop theirs on return.
  if (PyDict_SetItem(dict, key_object.get(), value.get()) != 0) return raised();
  return {};
}

}  // namespace cdw_python
