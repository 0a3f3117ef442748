/*
 * Converts Python argument objects into native values for the binding. It covers range-checked
 * integers, floats, bools, text and paths, float32 arrays through the numpy bridge, and composite
 * tuples: write requests, packs and layer payload lists. Every converter returns a PyResult, and
 * on failure it leaves a Python exception set and returns `raised()`. Sequence arguments go
 * through `for_each_sequence_item`, which takes a list's items under a critical section before
 * visiting them. Layer payload lists either keep contiguous payloads in the caller's arrays or
 * copy the large ones together on the process thread pool after the whole walk. Contiguity is only
 * recorded here and is enforced later by the `require_contiguous` variants.
 */
#include "python/binding/conversions.h"

#include <cstring>
#include <limits>
#include <span>

#include "core/thread_pool.h"

namespace cdw_python {
namespace {

constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// The narrow unsigned kinds go through a signed 64-bit value, then a range check.
template <typename Narrow>
PyResult<Narrow> to_narrow_unsigned(PyObject* object) {
  // -1 is a valid result, so only `PyErr_Occurred` tells a failure apart; values beyond signed 64
  // bits already fail here with the interpreter's OverflowError.
  const long long wide = PyLong_AsLongLong(object);
  if (wide == -1 && PyErr_Occurred()) return raised();
  // For example, with uint16_t the value 70000 exceeds 65535 and -1 is negative, so both raise
  // OverflowError, while 65535 passes.
  if (wide < 0 || static_cast<unsigned long long>(wide) > std::numeric_limits<Narrow>::max()) {
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<Narrow>(wide);
}

// Matches numpy's bool scalar by its type name in either spelling, so numpy need not be imported.
bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// Item `index` of a tuple; IndexError with the interpreter's message past its end.
PyResult<PyObject*> tuple_item(PyObject* tuple, Py_ssize_t index) {
  // The reference is borrowed and stays valid as long as the tuple does.
  PyObject* item = PyTuple_GetItem(tuple, index);
  if (!item) return raised();
  return item;
}

// None gives an empty optional; anything else must convert, and a failed conversion propagates its
// exception.
template <typename T>
PyResult<std::optional<T>> optional_of(PyObject* object, PyResult<T> (*convert)(PyObject*)) {
  if (object == Py_None) return std::nullopt;
  CDW_PY_ASSIGN(T value, convert(object));
  return value;
}

}  // namespace

PyResult<void> require_tuple_of_length(PyObject* object, Py_ssize_t arity) {
  if (!PyTuple_Check(object)) return raise_not_instance(object, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != arity) {
    // For example, arity 2 and a 3-tuple give "expected tuple of length 2, but got tuple of length
    // 3".
    return raise_value_error("expected tuple of length " + std::to_string(arity) + ", but got tuple of length " +
                             std::to_string(length));
  }
  return {};
}

PyResult<uint64_t> to_u64(PyObject* object) {
  // `PyNumber_Index` accepts any object with `__index__` and refuses floats with TypeError. The
  // unsigned read then raises OverflowError for negatives and for values above 2^64-1.
  CDW_PY_ASSIGN(PyRef index, checked(PyNumber_Index(object)));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64-1 also comes back as all ones, so the pending-error check is what marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<uint64_t>(value);
}

PyResult<uint32_t> to_u32(PyObject* object) { return to_narrow_unsigned<uint32_t>(object); }
PyResult<uint16_t> to_u16(PyObject* object) { return to_narrow_unsigned<uint16_t>(object); }
PyResult<uint8_t> to_u8(PyObject* object) { return to_narrow_unsigned<uint8_t>(object); }

PyResult<double> to_f64(PyObject* object) {
  // `PyFloat_AsDouble` also accepts ints and objects with `__float__`; since -1.0 is a legitimate
  // value, failure is detected by the pending error.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return raised();
  return value;
}

PyResult<float> to_f32(PyObject* object) {
  CDW_PY_ASSIGN(double value, to_f64(object));
  return static_cast<float>(value);
}

PyResult<bool> to_bool(PyObject* object) {
  // Only the two singletons and numpy's bool are accepted, so an int such as 1 fails with
  // TypeError.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return raised();
    return truth == 1;
  }
  return raise_not_instance(object, "bool");
}

PyResult<std::string_view> to_text_view(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str");
  Py_ssize_t size = 0;
  // The UTF-8 form is cached in the str object itself, which is why the view lives exactly as long
  // as the object.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return raised();  // lone surrogates: the interpreter's UnicodeEncodeError
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<std::string> to_text(PyObject* object) {
  CDW_PY_ASSIGN(const std::string_view text, to_text_view(object));
  return std::string(text);
}

PyResult<std::string> to_path(PyObject* object) {
  constexpr const char* kBytesPath =
      "a bytes path is not accepted: pass a str or an os.PathLike whose os.fspath() is a str";
  if (PyUnicode_Check(object)) return to_text(object);
  if (PyBytes_Check(object) || PyByteArray_Check(object)) return raise_type_error(kBytesPath);
  // Looked up on the type, as os.fspath() does.
  const int path_like = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__");
  if (!path_like) {
    return raise_type_error("'" + type_name_of(object) + "' object is not an instance of 'str' or 'os.PathLike'");
  }
  // `__fspath__` may return bytes, and those are refused below with the same message as a direct
  // bytes path.
  CDW_PY_ASSIGN(PyRef path, checked(PyOS_FSPath(object)));
  if (!PyUnicode_Check(path.get())) return raise_type_error(kBytesPath);
  return to_text(path.get());
}

PyResult<std::optional<uint64_t>> to_owner_filter(PyObject* object) { return optional_of(object, to_u64); }

PyResult<Float32Vector> to_contiguous_float32_vector(PyObject* object) { return copy_float32_vector(object); }

// Only the values are kept; the contiguity flag is dropped because any strides are acceptable
// here.
PyResult<std::vector<float>> to_strided_float32_vector(PyObject* object) {
  CDW_PY_ASSIGN(Float32Vector copy, copy_float32_vector(object));
  return std::move(copy.values);
}

PyResult<Float32Matrix> to_float32_matrix(PyObject* object) { return copy_float32_matrix(object); }

PyResult<std::vector<std::vector<float>>> to_float32_vector_list(PyObject* object) {
  return to_sequence(object, to_strided_float32_vector);
}

namespace {

// Payloads from this many values up are copied side by side on the process's
// pool: a model's cache is tens of MiB, and copying it into fresh pages on one
// thread took longer than encoding and writing it.
constexpr std::size_t kParallelCopyValues = std::size_t{1} << 18;

enum class PayloadKeeping : bool { Copied, Held };

// In Held mode every contiguous payload is only viewed, and its array reference keeps the data
// alive. In Copied mode only contiguous payloads of at least 2^18 values are viewed, and they are
// copied after the walk. Smaller or strided payloads are copied at once.
PyResult<std::vector<LayerPayload>> layer_payload_list(PyObject* object, PayloadKeeping keep) {
  // A contiguous payload is only looked at during the walk, its array held:
  // every one when the caller reads them in place, else only the large ones,
  // copied together once every item has converted.
  std::vector<LayerPayload> payloads;
  auto visit = [&](PyObject* item) -> PyResult<void> {
    CDW_PY_TRY(require_tuple_of_length(item, 2));
    LayerPayload payload;
    CDW_PY_ASSIGN(payload.layer, to_u16(PyTuple_GET_ITEM(item, 0)));
    PyObject* data = PyTuple_GET_ITEM(item, 1);
    CDW_PY_ASSIGN(const Float32VectorView view, view_float32_vector(data));
    // For example, in Copied mode a contiguous payload of 300000 values is held for the parallel
    // copy, one of 1000 values is copied now, and a strided one is always copied.
    if (view.contiguous && (keep == PayloadKeeping::Held || view.length >= kParallelCopyValues)) {
      payload.held = PyRef::borrow(data);
      payload.view = view;
    } else {
      CDW_PY_ASSIGN(payload.data, copy_float32_vector(data));
    }
    payloads.push_back(std::move(payload));
    return {};
  };
  CDW_PY_TRY(for_each_sequence_item(object, visit));
  // The returned views point into the caller's arrays, so they must be read before the call
  // detaches.
  if (keep == PayloadKeeping::Held) return payloads;

  std::vector<LayerPayload*> held;
  for (LayerPayload& payload : payloads) {
    if (payload.held) held.push_back(&payload);
  }
  // Attached throughout: the workers only copy memory, and no other thread
  // of the interpreter runs meanwhile to change the arrays.
  auto copy = [&](std::size_t i) {
    const std::span<const float> values = held[i]->view.values();
    held[i]->data.values.assign(values.begin(), values.end());
  };
  // With zero or one held payload there is nothing to split across workers, so the copy stays on
  // this thread.
  if (held.size() < 2) {
    for (std::size_t i = 0; i < held.size(); ++i) copy(i);
  } else {
    cdw_core::process_thread_pool().parallel_for(held.size(), copy);
  }
  // Clearing `held` makes `values()` read the copy and drops the array reference while still
  // attached.
  for (LayerPayload* payload : held) {  // the copies stand alone now
    payload->held = PyRef();
    payload->view = {};
  }
  return payloads;
}

}  // namespace

PyResult<std::vector<LayerPayload>> to_layer_payload_list(PyObject* object) {
  return layer_payload_list(object, PayloadKeeping::Copied);
}

PyResult<std::vector<LayerPayload>> to_held_layer_payload_list(PyObject* object) {
  return layer_payload_list(object, PayloadKeeping::Held);
}

// The length is never checked, so `tuple_item` turns a short tuple into an IndexError at the first
// missing position.
PyResult<RequestTuple> extract_write_request(PyObject* object) {
  if (!PyTuple_Check(object)) return raise_not_instance(object, "tuple");
  RequestTuple request;
  PyObject* item = nullptr;
  CDW_PY_ASSIGN(item, tuple_item(object, 0));
  CDW_PY_ASSIGN(request.owner, to_u64(item));
  CDW_PY_ASSIGN(item, tuple_item(object, 1));
  CDW_PY_ASSIGN(request.layer, to_u16(item));
  CDW_PY_ASSIGN(item, tuple_item(object, 2));
  CDW_PY_ASSIGN(request.key, to_contiguous_float32_vector(item));
  CDW_PY_ASSIGN(item, tuple_item(object, 3));
  CDW_PY_ASSIGN(request.value, to_contiguous_float32_vector(item));
  CDW_PY_ASSIGN(item, tuple_item(object, 4));
  CDW_PY_ASSIGN(request.salience, to_f32(item));
  CDW_PY_ASSIGN(item, tuple_item(object, 5));
  CDW_PY_ASSIGN(request.parent, optional_of(item, to_u64));
  return request;
}

PyResult<PackTuple> to_pack_tuple(PyObject* object) {
  // After the exact length check, unchecked item access is in bounds.
  CDW_PY_TRY(require_tuple_of_length(object, 5));
  PackTuple pack;
  CDW_PY_ASSIGN(pack.owner, to_u64(PyTuple_GET_ITEM(object, 0)));
  CDW_PY_ASSIGN(pack.retrieval_key, to_contiguous_float32_vector(PyTuple_GET_ITEM(object, 1)));
  // The payloads stay in the caller's arrays, so the pack must be consumed while the thread is
  // attached.
  CDW_PY_ASSIGN(pack.layer_payloads, to_held_layer_payload_list(PyTuple_GET_ITEM(object, 2)));
  CDW_PY_ASSIGN(pack.salience, to_f32(PyTuple_GET_ITEM(object, 3)));
  CDW_PY_ASSIGN(pack.text, optional_of(PyTuple_GET_ITEM(object, 4), to_text));
  return pack;
}

PyResult<void> for_each_sequence_item(PyObject* object, const std::function<PyResult<void>(PyObject*)>& visit) {
  // A str is a sequence, but it is refused so that text is never walked character by character.
  if (PyUnicode_Check(object)) return raise_type_error("a str is not accepted as a sequence");
  if (!PySequence_Check(object)) return raise_not_instance(object, "Sequence");
  if (PyList_CheckExact(object)) {
    // Take the list's items at one instant: on a free-threaded interpreter
    // another thread may change the list while it is converted.
    std::vector<PyRef> items;
    // Each item gets its own strong reference, so it survives later changes to the list; `visit`
    // runs after the section ends, so converters may call into the interpreter freely.
    CDW_BEGIN_CRITICAL_SECTION(object);
    const Py_ssize_t count = PyList_GET_SIZE(object);
    items.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) items.push_back(PyRef::borrow(PyList_GET_ITEM(object, i)));
    CDW_END_CRITICAL_SECTION();
    for (const PyRef& item : items) CDW_PY_TRY(visit(item.get()));
    return {};
  }
  // `PyIter_Next` returns null both at the end and on error, and the `PyErr_Occurred` check below
  // separates the two cases.
  CDW_PY_ASSIGN(PyRef iterator, checked(PyObject_GetIter(object)));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) CDW_PY_TRY(visit(item.get()));
  if (PyErr_Occurred()) return raised();
  return {};
}

PyResult<void> require_contiguous(const Float32Vector& vector) {
  // Fails with RuntimeError, unlike `require_contiguous_items`, which raises TypeError.
  if (!vector.contiguous) return raise_runtime_error(kNotContiguous);
  return {};
}

PyResult<void> require_contiguous(const Float32VectorView& vector) {
  if (!vector.contiguous) return raise_runtime_error(kNotContiguous);
  return {};
}

bool contiguous(const std::vector<LayerPayload>& payloads) {
  for (const LayerPayload& payload : payloads) {
    // A held payload was viewed only because it was contiguous at the walk.
    if (!payload.held && !payload.data.contiguous) return false;  // a held payload is contiguous
  }
  return true;
}

PyResult<void> require_contiguous(const std::vector<LayerPayload>& payloads) {
  if (!contiguous(payloads)) return raise_runtime_error(kNotContiguous);
  return {};
}

PyResult<void> require_contiguous_items(const std::vector<Float32Vector>& vectors) {
  for (const Float32Vector& vector : vectors) {
    // Stops at the first non-contiguous item.
    if (!vector.contiguous) return raise_type_error(kNotContiguous);
  }
  return {};
}

}  // namespace cdw_python
