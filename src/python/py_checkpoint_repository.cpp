#include "python/py_checkpoint_repository.h"

#include "python/binding/native_object.h"

namespace cdw_python {
namespace {

// The repository's state arrives with its constructor; until then the type
// cannot be instantiated, so no object ever lacks it.
struct PyCheckpointRepository {};

PyType_Slot checkpoint_repository_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "CheckpointRepository(root)\n"
                    "--\n"
                    "\n"
                    "Labeled checkpoint repository.\n"
                    "\n"
                    "Wraps `cdw_engine::checkpoint::CheckpointRepository` so consumers\n"
                    "can save engine snapshots under string labels with a\n"
                    "monotonically increasing sequence per label, list / find latest,\n"
                    "and restore the latest into a fresh directory.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<PyCheckpointRepository>)},
    {0, nullptr},
};

PyType_Spec checkpoint_repository_spec = {
    "_native.CheckpointRepository",
    sizeof(NativeObject<PyCheckpointRepository>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    checkpoint_repository_slots,
};

ProcessType checkpoint_repository_process_type(&checkpoint_repository_spec);

}  // namespace

PyResult<PyTypeObject*> checkpoint_repository_type() { return checkpoint_repository_process_type.get(); }

}  // namespace cdw_python
