/*
 * Exposes a checkpoint repository to Python as the CheckpointRepository type. Construction stores
 * only a root path. Each method first checks the receiver's class and takes a shared borrow of it,
 * which it holds until it returns. save also borrows its engine argument and runs the repository's
 * save under that engine's exclusive lock. list, latest and restore_latest call the repository
 * directly and turn its errors into RuntimeError. Entries come back as dicts from
 * checkpoint_entry_to_dict, and restore_latest returns a new Engine object.
 */
#include "python/py_checkpoint_repository.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "python/binding/boundary.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/native_object.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/py_engine.h"
#include "python/snapshot_dicts.h"

namespace cdw_python {
namespace {

using cdw_checkpoint::CheckpointEntry;
using cdw_engine::Engine;

// The repository is its root path, fixed at construction: the object never
// changes afterwards, so its methods share it freely.
struct PyCheckpointRepository {
  cdw_checkpoint::CheckpointRepository repository;
};

using RepositoryObject = NativeObject<PyCheckpointRepository>;

// The receiver check ("'{}' object is not an instance of 'CheckpointRepository'").
PyResult<RepositoryObject*> downcast_repository(PyObject* self);

// The class check and a shared borrow of the receiver, held to the end of the call.
struct RepositoryReceiver {
  RepositoryObject* object;
  // Destroyed with the receiver when the calling method returns, so the object stays borrowed for
  // the whole call, including while the repository reference from repository() is in use.
  SharedBorrow borrow;

  const cdw_checkpoint::CheckpointRepository& repository() const { return object->payload.repository; }
};

// The class check runs before any borrow is taken. If either step fails, its raised exception is
// returned and nothing is held.
PyResult<RepositoryReceiver> borrow_repository(PyObject* self) {
  CDW_PY_ASSIGN(RepositoryObject * object, downcast_repository(self));
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(object->borrow));
  return RepositoryReceiver{object, std::move(borrow)};
}

// One dict per entry, in the order the repository returned them; a conversion failure for any
// entry propagates.
PyResult<PyRef> entries_to_list(const std::vector<CheckpointEntry>& entries) {
  return to_python_list(entries, [](const CheckpointEntry& entry) { return checkpoint_entry_to_dict(entry); });
}

// ---- CheckpointRepository(root) -------------------------------------------------

constexpr const char* kNewParams[] = {"root"};
// The construction of the payload happens here; the type's tp_new slot reaches it through
// new_entry.
constexpr ArgSpec kNew{"CheckpointRepository", "__new__", kNewParams, 1};

// Only stores the root: nothing on disk is created or examined.
PyResult<PyRef> repository_new(PyTypeObject* type, const BoundArgs& args) {
  // The root goes through to_path, whereas labels elsewhere go through to_text.
  CDW_PY_ASSIGN(std::string root, convert_argument(args, 0, "root", to_path));
  return allocate_native_object(type, PyCheckpointRepository{cdw_checkpoint::CheckpointRepository(
                                          std::move(root), cdw_core::fs::real_file_system())});
}

// ---- save ----------------------------------------------------------------------------

constexpr const char* kSaveParams[] = {"engine", "label"};
constexpr ArgSpec kSave{"CheckpointRepository", "save", kSaveParams, 2};

// Holds the receiver's borrow, the engine object's borrow and that engine's
// lock (exclusively, attached, for the whole snapshot), in that order.
PyResult<PyRef> save(PyObject* self, const BoundArgs& args) {
  // The receiver is borrowed before the engine argument, and both borrows are taken before the
  // lock, matching the order stated above.
  CDW_PY_ASSIGN(auto receiver, borrow_repository(self));
  CDW_PY_ASSIGN(auto engine_receiver, convert_argument(args, 0, "engine", borrow_engine));
  CDW_PY_ASSIGN(const std::string label, convert_argument(args, 1, "label", to_text));
  const cdw_checkpoint::CheckpointRepository& repository = receiver.repository();
  // The lambda captures the repository by reference. That reference stays valid because the
  // receiver's borrow outlives this call.
  auto outcome = run_attached<LockMode::Exclusive>(engine_receiver,
                                                   [&](Engine& locked) { return repository.save(locked, label); });
  // engine_result turns a failed save into the engine error's Python exception. On success the new
  // entry is converted like any listed one.
  CDW_PY_ASSIGN(const CheckpointEntry entry, engine_result(std::move(outcome)));
  return checkpoint_entry_to_dict(entry);
}

// ---- list, latest --------------------------------------------------------------------

constexpr const char* kLabelParams[] = {"label"};
// Both specs share the one parameter name. list's trailing count is 0 because its label is
// converted as optional, and an omitted label lists every checkpoint. latest's count is 1.
constexpr ArgSpec kList{"CheckpointRepository", "list", kLabelParams, 0};
constexpr ArgSpec kLatest{"CheckpointRepository", "latest", kLabelParams, 1};

PyResult<PyRef> list_checkpoints(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_repository(self));
  CDW_PY_ASSIGN(const std::optional<std::string> label, convert_optional_argument(args, 0, "label", to_text));
  // A failure reading the repository becomes RuntimeError, unlike save, whose errors go through
  // engine_result.
  CDW_PY_ASSIGN(const std::vector<CheckpointEntry> entries, or_runtime_error(receiver.repository().list(label)));
  return entries_to_list(entries);
}

PyResult<PyRef> latest(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_repository(self));
  CDW_PY_ASSIGN(const std::string label, convert_argument(args, 0, "label", to_text));
  CDW_PY_ASSIGN(const std::optional<CheckpointEntry> entry, or_runtime_error(receiver.repository().latest(label)));
  // No checkpoint under the label is not an error: the method returns None.
  if (!entry) return none();
  return checkpoint_entry_to_dict(*entry);
}

// ---- restore_latest ----------------------------------------------------------------

constexpr const char* kRestoreLatestParams[] = {"label", "target_dir"};
constexpr ArgSpec kRestoreLatest{"CheckpointRepository", "restore_latest", kRestoreLatestParams, 2};

PyResult<PyRef> restore_latest(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_repository(self));
  CDW_PY_ASSIGN(const std::string label, convert_argument(args, 0, "label", to_text));
  CDW_PY_ASSIGN(const std::string target_dir, convert_argument(args, 1, "target_dir", to_path));
  // No engine lock is involved here. The restored engine is built by the repository, and its
  // ownership moves into the new Python Engine object.
  CDW_PY_ASSIGN(std::unique_ptr<Engine> restored,
                or_runtime_error(receiver.repository().restore_latest(label, target_dir)));
  return create_engine_object(std::move(restored));
}

// The null entry ends the table, as the C API requires.
PyMethodDef checkpoint_repository_methods[] = {
    fastcall_method<kSave, save>("save($self, engine, label)\n--\n\n"
                                 "Save ``engine``'s current state under ``label``. Returns a\n"
                                 "dict with ``label``, ``seq``, ``path``, and ``manifest``."),
    fastcall_method<kList, list_checkpoints>("list($self, label=None)\n--\n\n"
                                             "Return all checkpoints, optionally filtered by ``label``."),
    fastcall_method<kLatest, latest>("latest($self, label)\n--\n\n"
                                     "Latest checkpoint for ``label`` or ``None`` if none exist."),
    fastcall_method<kRestoreLatest, restore_latest>("restore_latest($self, label, target_dir)\n--\n\n"
                                                    "Restore the latest checkpoint for ``label`` into ``target_dir``."),
    {nullptr, nullptr, 0, nullptr},
};

// No tp_init slot: the object is fully formed by new_entry. Deallocation goes through
// native_object_dealloc, which is given the payload type.
PyType_Slot checkpoint_repository_slots[] = {
    {Py_tp_doc, const_cast<char*>("CheckpointRepository(root)\n"
                                  "--\n"
                                  "\n"
                                  "Labeled checkpoint repository.\n"
                                  "\n"
                                  "Wraps `cdw_engine::checkpoint::CheckpointRepository` so consumers\n"
                                  "can save engine snapshots under string labels with a\n"
                                  "monotonically increasing sequence per label, list / find latest,\n"
                                  "and restore the latest into a fresh directory.")},
    {Py_tp_new, reinterpret_cast<void*>(new_entry<kNew, repository_new>)},
    {Py_tp_methods, checkpoint_repository_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<PyCheckpointRepository>)},
    {0, nullptr},
};

// Not a base type, no garbage-collection support, no __dict__ or weak references.
PyType_Spec checkpoint_repository_spec = {
    "_native.CheckpointRepository", sizeof(RepositoryObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    checkpoint_repository_slots,
};

// Built from the spec above and shared by the receiver check and the public getter, so both see
// the same type object.
ProcessType checkpoint_repository_process_type(&checkpoint_repository_spec);

// Declared near the top so that borrow_repository can use it. It is defined here because it needs
// the process type.
PyResult<RepositoryObject*> downcast_repository(PyObject* self) {
  return downcast<PyCheckpointRepository>(self, checkpoint_repository_process_type, "CheckpointRepository");
}

}  // namespace

// The module's execution step adds the result as "CheckpointRepository". If creating the type
// fails, the error arrives as a failed PyResult, which add_type turns into the raised exception.
PyResult<PyTypeObject*> checkpoint_repository_type() { return checkpoint_repository_process_type.get(); }

}  // namespace cdw_python
