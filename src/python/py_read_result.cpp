#include "python/py_read_result.h"

namespace cdw_python {
namespace {

PyType_Slot read_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("A single retrieval result returned from `mem_read`.")},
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

}  // namespace

PyResult<PyTypeObject*> read_result_type() { return read_result_process_type.get(); }

PyResult<PyRef> create_read_result_object(PyReadResult&& result) {
  CDW_PY_ASSIGN(PyTypeObject * type, read_result_type());
  return allocate_native_object(type, std::move(result));
}

}  // namespace cdw_python
