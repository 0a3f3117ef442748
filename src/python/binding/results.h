// Conversion of native results to Python objects, and the helpers that fill
// the dict results key by key. Called attached, after the engine lock is
// released.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/binding/numpy_bridge.h"
#include "python/binding/py_result.h"

namespace cdw_python {

inline PyResult<PyRef> none() { return PyRef::borrow(Py_None); }

template <std::integral Int>
requires(!std::same_as<Int, bool>) PyResult<PyRef> to_python(Int value) {
  if constexpr (std::is_signed_v<Int>) {
    return checked(PyLong_FromLongLong(static_cast<long long>(value)));
  } else {
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  }
}
// A float32 widens exactly.
inline PyResult<PyRef> to_python(float value) { return checked(PyFloat_FromDouble(value)); }
inline PyResult<PyRef> to_python(double value) { return checked(PyFloat_FromDouble(value)); }
inline PyResult<PyRef> to_python(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
inline PyResult<PyRef> to_python(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline PyResult<PyRef> to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyResult<PyRef> to_python(const char* text) { return to_python(std::string_view(text)); }
inline PyResult<PyRef> to_python(PyRef object) { return object; }

template <typename T>
PyResult<PyRef> to_python(const std::optional<T>& value) {
  if (!value) return none();
  return to_python(*value);
}

template <typename A, typename B>
PyResult<PyRef> to_python(const std::pair<A, B>& pair) {
  CDW_PY_ASSIGN(PyRef first, to_python(pair.first));
  CDW_PY_ASSIGN(PyRef second, to_python(pair.second));
  return checked(PyTuple_Pack(2, first.get(), second.get()));
}

// A list in result order; `convert` makes each item (to_python by default).
template <typename T, typename Convert>
PyResult<PyRef> to_python_list(const std::vector<T>& items, Convert convert) {
  CDW_PY_ASSIGN(PyRef list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    CDW_PY_ASSIGN(PyRef item, convert(items[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}
template <typename T>
PyResult<PyRef> to_python(const std::vector<T>& items) {
  return to_python_list(items, [](const T& item) { return to_python(item); });
}

// --- dict results: keys in the order the method lists them ---
inline PyResult<PyRef> new_dict() { return checked(PyDict_New()); }
// Inserts `key` → `value`; fails with the interpreter's exception.
PyResult<void> set_item(PyObject* dict, const char* key, PyRef value);

template <typename T>
PyResult<void> set_value_item(PyObject* dict, const char* key, const T& value) {
  CDW_PY_ASSIGN(PyRef object, to_python(value));
  return set_item(dict, key, std::move(object));
}
inline PyResult<void> set_u64_item(PyObject* dict, const char* key, uint64_t value) {
  return set_value_item(dict, key, value);
}
inline PyResult<void> set_str_item(PyObject* dict, const char* key, std::string_view value) {
  return set_value_item(dict, key, value);
}
inline PyResult<void> set_optional_u64_item(PyObject* dict, const char* key, std::optional<uint64_t> value) {
  return set_value_item(dict, key, value);
}
// "tier": an int from the tier byte.
inline PyResult<void> set_tier_item(PyObject* dict, uint8_t tier) { return set_value_item(dict, "tier", tier); }
inline PyResult<void> set_vamana_active_item(PyObject* dict, bool active) {
  return set_value_item(dict, "vamana_active", active);
}
// "text": str or None.
inline PyResult<void> set_text_item(PyObject* dict, const std::optional<std::string>& text) {
  return set_value_item(dict, "text", text);
}
inline PyResult<void> set_layers_item(PyObject* dict, PyRef layers) {
  return set_item(dict, "layers", std::move(layers));
}
inline PyResult<void> set_manifest_item(PyObject* dict, PyRef manifest) {
  return set_item(dict, "manifest", std::move(manifest));
}
// "data": a float32 array made by the caller,
inline PyResult<void> set_data_item(PyObject* dict, PyRef array) { return set_item(dict, "data", std::move(array)); }
// or a new one filled by one copy.
inline PyResult<void> set_data_item(PyObject* dict, std::span<const float> data) {
  CDW_PY_ASSIGN(PyRef array, new_float32_array(data));
  return set_data_item(dict, std::move(array));
}

}  // namespace cdw_python
