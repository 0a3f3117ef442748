// The _native module: its definition (multi-phase initialisation) and its one
// execution step, which adds every attribute in a fixed order and lists each
// in __all__.
#include <Python.h>

#include <span>

#include "python/binding/boundary.h"
#include "python/binding/results.h"
#include "python/module_functions.h"
#include "python/py_checkpoint_repository.h"
#include "python/py_engine.h"
#include "python/py_read_result.h"

namespace cdw_python {
namespace {

constexpr const char* kVersion = "0.8.1";
constexpr long kEncodingHeaderSize = 64;
constexpr double kEncodingSentinel = -1e9;
constexpr long kEncodingNTokensIdx = 32;
constexpr long kEncodingDimIdx = 33;
constexpr float kSalienceScale = 50.0f;
constexpr float kSalienceCap = 100.0f;

// Adds attributes to the module, each name appended to __all__ first.
class AttributeAdder {
 public:
  explicit AttributeAdder(PyObject* module) : module_(module) {}

  PyResult<void> add(const char* name, PyResult<PyRef> value) {
    if (!value) return raised();
    if (!all_) {
      CDW_PY_ASSIGN(all_, checked(PyList_New(0)));
      if (PyModule_AddObjectRef(module_, "__all__", all_.get()) != 0) return raised();
    }
    CDW_PY_ASSIGN(PyRef name_object, checked(PyUnicode_FromString(name)));
    if (PyList_Append(all_.get(), name_object.get()) != 0) return raised();
    if (PyModule_AddObjectRef(module_, name, value->get()) != 0) return raised();
    return {};
  }

  PyResult<void> add_type(const char* name, PyResult<PyTypeObject*> type) {
    if (!type) return raised();
    return add(name, PyRef::borrow(reinterpret_cast<PyObject*>(*type)));
  }

 private:
  PyObject* module_;
  PyRef all_;
};

int init_native_module(PyObject* module) {
  return call_boundary_status([&]() -> PyResult<void> {
    if (!PyModule_Check(module)) return raise_not_instance(module, "PyModule");
    AttributeAdder adder(module);
    CDW_PY_TRY(adder.add("__version__", to_python(kVersion)));
    CDW_PY_TRY(adder.add_type("Engine", engine_type()));
    CDW_PY_TRY(adder.add_type("ReadResult", read_result_type()));
    CDW_PY_TRY(adder.add_type("CheckpointRepository", checkpoint_repository_type()));
    CDW_PY_TRY(adder.add("ENCODING_HEADER_SIZE", checked(PyLong_FromLong(kEncodingHeaderSize))));
    CDW_PY_TRY(adder.add("ENCODING_SENTINEL", to_python(kEncodingSentinel)));
    CDW_PY_TRY(adder.add("ENCODING_N_TOKENS_IDX", checked(PyLong_FromLong(kEncodingNTokensIdx))));
    CDW_PY_TRY(adder.add("ENCODING_DIM_IDX", checked(PyLong_FromLong(kEncodingDimIdx))));
    CDW_PY_TRY(adder.add("SALIENCE_SCALE", to_python(kSalienceScale)));
    CDW_PY_TRY(adder.add("SALIENCE_CAP", to_python(kSalienceCap)));
    // Each function is bound to the module so that it records the module's
    // name as its own __module__.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return raised();
    PyRef name_holder = PyRef::steal(module_name);
    for (PyMethodDef& def : module_function_defs()) {
      CDW_PY_TRY(adder.add(def.ml_name, checked(PyCFunction_NewEx(&def, module, module_name))));
    }
    return {};
  });
}

PyModuleDef_Slot native_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_native_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type objects are process-wide, so one interpreter per process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "`Calderwisp` \xE2\x80\x94 LLM-native database kernel for persistent KV cache memory.",
    0,        // no per-module state: everything lives in the objects and the types
    nullptr,  // the functions are added by the execution step
    native_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace cdw_python

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&cdw_python::native_module); }
