// Conversion of argument objects to native values, one function per argument
// kind. Each returns the value or fails with the kind's exception set; a
// TypeError is named after its parameter by `convert_argument`, every other
// exception passes through unchanged.
//
// Array data is copied here, while attached, so that nothing of the caller's
// objects is needed once the call detaches; only a held layer payload list
// (to_held_layer_payload_list) leaves its contiguous payloads in the caller's
// arrays, for a caller that reads them before it detaches.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/binding/arg_binder.h"
#include "python/binding/compat.h"
#include "python/binding/exceptions.h"
#include "python/binding/numpy_bridge.h"
#include "python/binding/py_result.h"

namespace cdw_python {

// --- scalars and text ---
PyResult<uint64_t> to_u64(PyObject* object);
PyResult<uint32_t> to_u32(PyObject* object);
PyResult<uint16_t> to_u16(PyObject* object);
PyResult<uint8_t> to_u8(PyObject* object);
PyResult<float> to_f32(PyObject* object);
PyResult<double> to_f64(PyObject* object);
PyResult<bool> to_bool(PyObject* object);
PyResult<std::string> to_text(PyObject* object);
// The same text read in place: the str's own UTF-8 form, valid while the
// object is (for an argument, the whole call). Same errors as `to_text`.
PyResult<std::string_view> to_text_view(PyObject* object);
// A file-system path: a str, or any os.PathLike whose os.fspath() is a str
// (pathlib paths among them), as UTF-8 text. A bytes path, given directly or
// by its __fspath__, fails with TypeError "a bytes path is not accepted: pass
// a str or an os.PathLike whose os.fspath() is a str"; any other object with
// TypeError "'{}' object is not an instance of 'str' or 'os.PathLike'".
PyResult<std::string> to_path(PyObject* object);
// None (every owner) or an owner id.
PyResult<std::optional<uint64_t>> to_owner_filter(PyObject* object);

// --- tuples ---
// A tuple of exactly `arity` items: TypeError for any other object, ValueError
// "expected tuple of length {arity}, but got tuple of length {}" otherwise.
PyResult<void> require_tuple_of_length(PyObject* object, Py_ssize_t arity);

// --- arrays ---
// A one-dimensional float32 array; its contiguity is checked by the method
// body with `require_contiguous` once every argument is converted.
PyResult<Float32Vector> to_contiguous_float32_vector(PyObject* object);
// A one-dimensional float32 array with any strides.
PyResult<std::vector<float>> to_strided_float32_vector(PyObject* object);
PyResult<Float32Matrix> to_float32_matrix(PyObject* object);
// A sequence of strided float32 vectors.
PyResult<std::vector<std::vector<float>>> to_float32_vector_list(PyObject* object);

// --- composite arguments ---
struct LayerPayload {
  uint16_t layer = 0;
  Float32Vector data;  // must be contiguous; empty while the payload is held
  // A contiguous payload left in the caller's array (held here), to be read
  // in place while attached; see to_held_layer_payload_list.
  PyRef held;
  Float32VectorView view;

  // The payload's values: the held array's, or the copy's.
  std::span<const float> values() const { return held ? view.values() : std::span<const float>(data.values); }
};
// A sequence of (layer_idx, data) 2-tuples, every payload copied.
PyResult<std::vector<LayerPayload>> to_layer_payload_list(PyObject* object);
// The same, leaving every contiguous payload in the caller's array: a caller
// that reads them while attached, and only then, saves copying them. (Reading
// a payload to encode it holds the interpreter no longer than copying it did.)
PyResult<std::vector<LayerPayload>> to_held_layer_payload_list(PyObject* object);

// One cell write of a request sequence: (owner, layer, key, value, salience,
// parent), items past the sixth ignored.
struct RequestTuple {
  uint64_t owner = 0;
  uint16_t layer = 0;
  Float32Vector key;
  Float32Vector value;
  float salience = 0.0f;
  std::optional<uint64_t> parent;
};
PyResult<RequestTuple> extract_write_request(PyObject* object);

// One pack write of a pack sequence: exactly (owner, retrieval_key,
// layer_payloads, salience, text).
// Its contiguous payloads are left held (to_held_layer_payload_list).
struct PackTuple {
  uint64_t owner = 0;
  Float32Vector retrieval_key;
  std::vector<LayerPayload> layer_payloads;
  float salience = 0.0f;
  std::optional<std::string> text;
};
PyResult<PackTuple> to_pack_tuple(PyObject* object);

// --- sequences ---
// Calls `visit(item)` for each item of a sequence argument, in order, stopping
// at the first failure. A str is refused, and so is anything that is not a
// sequence.
PyResult<void> for_each_sequence_item(PyObject* object, const std::function<PyResult<void>(PyObject*)>& visit);

template <typename Convert>
auto to_sequence(PyObject* object, Convert convert)
    -> PyResult<std::vector<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  std::vector<typename std::invoke_result_t<Convert, PyObject*>::value_type> out;
  CDW_PY_TRY(for_each_sequence_item(object, [&](PyObject* item) -> PyResult<void> {
    CDW_PY_ASSIGN(auto value, convert(item));
    out.push_back(std::move(value));
    return {};
  }));
  return out;
}

// --- body checks ---
// Whether every payload is contiguous (a held one always is).
bool contiguous(const std::vector<LayerPayload>& payloads);
// RuntimeError "The given array is not contiguous or is misaligned.".
PyResult<void> require_contiguous(const Float32Vector& vector);
PyResult<void> require_contiguous(const Float32VectorView& vector);
PyResult<void> require_contiguous(const std::vector<LayerPayload>& payloads);
// The same check for the items of a float32 vector list whose items must each
// be contiguous, which fails with TypeError instead.
PyResult<void> require_contiguous_items(const std::vector<Float32Vector>& vectors);

// --- one parameter ---
// Converts the bound argument `index` named `parameter`; a TypeError becomes
// "argument '{parameter}': {message}".
template <typename Convert>
auto convert_argument(const BoundArgs& args, std::size_t index, const char* parameter, Convert convert)
    -> std::invoke_result_t<Convert, PyObject*> {
  auto converted = convert(args[index]);
  if (!converted) return name_argument_type_error(parameter);
  return converted;
}

// An optional parameter: absent or None gives an empty optional.
template <typename Convert>
auto convert_optional_argument(const BoundArgs& args, std::size_t index, const char* parameter, Convert convert)
    -> PyResult<std::optional<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  if (!args.has_value(index)) return std::nullopt;
  auto converted = convert(args[index]);
  if (!converted) return name_argument_type_error(parameter);
  return std::move(*converted);
}

}  // namespace cdw_python
