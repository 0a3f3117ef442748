/*
 * Implements the Python ReadResult type, a read-only view of one PyReadResult produced by a read.
 * Every property, method and the repr go through with_payload, which checks the type and holds a
 * shared object borrow while the payload is read. The scalar properties come from one getter
 * template instantiated per member pointer. key and value build a fresh list on each call, so
 * changing a returned list never reaches the object. Objects come only from
 * create_read_result_object.
 */
#include "python/py_read_result.h"

#include <charconv>
#include <cmath>
#include <span>
#include <string>

#include "python/binding/borrow_flag.h"
#include "python/binding/boundary.h"
#include "python/binding/results.h"

namespace cdw_python {
namespace {

using ReadResultObject = NativeObject<PyReadResult>;

// Declared ahead because with_payload needs it, while its definition needs the process type
// defined further down.
PyResult<ReadResultObject*> downcast_read_result(PyObject* self);

// Runs `read` on the receiver's payload under a shared object borrow. Nothing
// here touches an engine: a ReadResult owns everything it reports.
template <typename Read>
PyResult<PyRef> with_payload(PyObject* self, Read&& read) {
  CDW_PY_ASSIGN(ReadResultObject * object, downcast_read_result(self));
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(object->borrow));
  // Passed as const, so a reader cannot change the payload it reads under a shared borrow.
  return read(static_cast<const PyReadResult&>(object->payload));
}

// A new list of Python floats: each 32-bit value widened to double.
PyResult<PyRef> float_list(std::span<const float> values) {
  // If an item fails midway, the list is dropped with its unfilled slots still null, which list
  // deallocation accepts.
  CDW_PY_ASSIGN(PyRef list, checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    CDW_PY_ASSIGN(PyRef item, to_python(values[i]));
    // The list steals the item's reference, so the PyRef gives it up rather than keeping its own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The score in fixed-point notation with four decimals, rounded to the
// nearest such value; NaN and the infinities by name.
std::string format_score(float score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score < 0 ? "-inf" : "inf";
  char buffer[64];
  // Fixed notation with four decimals, so 0.123456 gives 0.1235. The largest finite float needs 39
  // integer digits plus a sign, a point and four decimals, which fits easily in 64 bytes.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, score, std::chars_format::fixed, 4);
  return std::string(buffer, written.ptr);
}

// ---- properties --------------------------------------------------------------

template <auto Field>
PyObject* get_field(PyObject* self, void* /*closure*/) {
  // There is one instantiation per member, and to_python is chosen by the member's type.
  // call_boundary turns the PyResult into the raw return the getter slot expects.
  return call_boundary(
      [&] { return with_payload(self, [](const PyReadResult& result) { return to_python(result.*Field); }); });
}

// No entry has a setter, so assigning to a property raises AttributeError.
PyGetSetDef read_result_getset[] = {
    {"cell_id", get_field<&PyReadResult::cell_id>, nullptr, "The cell's id.", nullptr},
    {"owner", get_field<&PyReadResult::owner>, nullptr, "The owner stored in the cell.", nullptr},
    {"layer", get_field<&PyReadResult::layer>, nullptr, "The layer stored in the cell.", nullptr},
    {"score", get_field<&PyReadResult::score>, nullptr, "The read's score for the cell.", nullptr},
    {"tier", get_field<&PyReadResult::tier>, nullptr,
     "The tier the read scored with (0 Draft, 1 Validated, 2 Core), before the read raised the "
     "cell's importance.",
     nullptr},
    {"importance", get_field<&PyReadResult::importance>, nullptr,
     "The cell's importance after the read (0.0 for a cell without governance).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods -----------------------------------------------------------------

PyResult<PyRef> key(PyObject* self) {
  return with_payload(self, [](const PyReadResult& result) { return float_list(result.key); });
}

PyResult<PyRef> value(PyObject* self) {
  return with_payload(self, [](const PyReadResult& result) { return float_list(result.value); });
}

PyMethodDef read_result_methods[] = {
    {"key", reinterpret_cast<PyCFunction>(noargs_entry<key>), METH_NOARGS,
     "key($self)\n--\n\nA new list holding a copy of the cell's key."},
    {"value", reinterpret_cast<PyCFunction>(noargs_entry<value>), METH_NOARGS,
     "value($self)\n--\n\nA new list holding a copy of the cell's value."},
    {nullptr, nullptr, 0, nullptr},
};

PyResult<PyRef> read_result_repr(PyObject* self) {
  return with_payload(self, [](const PyReadResult& result) {
    // tier is a uint8_t that std::to_string promotes, so it prints as a number. Cell 7 of owner 2
    // with score 0.5 and tier 1 shows as ReadResult(cell_id=7, owner=2, score=0.5000, tier=1).
    return to_python("ReadResult(cell_id=" + std::to_string(result.cell_id) +
                     ", owner=" + std::to_string(result.owner) + ", score=" + format_score(result.score) +
                     ", tier=" + std::to_string(result.tier) + ")");
  });
}

PyType_Slot read_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("A single retrieval result returned from `mem_read`.")},
    {Py_tp_getset, read_result_getset},
    {Py_tp_methods, read_result_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<read_result_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<PyReadResult>)},
    {0, nullptr},
};

// Not a base type, no garbage-collection support, no __dict__ or weak
// references, and no constructor: Python cannot call ReadResult(...).
PyType_Spec read_result_spec = {
    "_native.ReadResult",
    sizeof(NativeObject<PyReadResult>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    read_result_slots,
};

ProcessType read_result_process_type(&read_result_spec);

PyResult<ReadResultObject*> downcast_read_result(PyObject* self) {
  return downcast<PyReadResult>(self, read_result_process_type, "ReadResult");
}

}  // namespace

PyResult<PyTypeObject*> read_result_type() { return read_result_process_type.get(); }

PyResult<PyRef> create_read_result_object(PyReadResult&& result) {
  // Fetching the type here creates the type object when the first result is ever returned.
  CDW_PY_ASSIGN(PyTypeObject * type, read_result_type());
  return allocate_native_object(type, std::move(result));
}

}  // namespace cdw_python
