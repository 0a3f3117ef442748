// The Engine methods for snapshots: `snapshot` archives the engine directory
// and `restore_from` (static) opens an engine on a restored archive.
//
// Both stay attached to the interpreter from start to end; the snapshot holds
// the engine lock exclusively for the whole archive, so every other call on
// the engine waits until it is complete (detached, if it has to block).
#include <memory>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"
#include "python/snapshot_dicts.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;

constexpr const char* kSnapshotParams[] = {"out_path"};
constexpr ArgSpec kSnapshot{"Engine", "snapshot", kSnapshotParams, 1};

PyResult<PyRef> snapshot(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::string out_path, convert_argument(args, 0, "out_path", to_path));
  auto outcome = run_attached<LockMode::Exclusive>(receiver, [&](Engine& locked) { return locked.snapshot(out_path); });
  CDW_PY_ASSIGN(const cdw_snapshot::SnapshotManifest manifest, engine_result(std::move(outcome)));
  return manifest_to_dict(manifest);
}

constexpr const char* kRestoreParams[] = {"in_path", "target_dir"};
constexpr ArgSpec kRestoreFrom{"Engine", "restore_from", kRestoreParams, 2};

// No engine exists yet, so there is no lock to take.
PyResult<PyRef> restore_from(PyObject* /*no receiver*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(const std::string in_path, convert_argument(args, 0, "in_path", to_path));
  CDW_PY_ASSIGN(const std::string target_dir, convert_argument(args, 1, "target_dir", to_path));
  CDW_PY_ASSIGN(std::unique_ptr<Engine> restored, or_runtime_error(Engine::restore_from(in_path, target_dir)));
  return create_engine_object(std::move(restored));
}

}  // namespace

std::span<const PyMethodDef> engine_snapshot_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kSnapshot, snapshot>("snapshot($self, out_path)\n--\n\n"
                                           "Snapshot the engine state to a portable tar archive at\n"
                                           "``out_path``. Returns the manifest as a dict with keys\n"
                                           "``magic``, ``format_version``, ``created_at``, ``pack_count``,\n"
                                           "``owner_count``, ``sha256``.\n"
                                           "\n"
                                           "``out_path`` must be outside the engine's working directory \xE2\x80\x94\n"
                                           "otherwise the tar walker would read its own output."),
      fastcall_method<kRestoreFrom, restore_from>("restore_from(in_path, target_dir)\n--\n\n"
                                                  "Restore a snapshot archive at ``in_path`` into ``target_dir``\n"
                                                  "and return a freshly opened :class:`Engine`.\n"
                                                  "\n"
                                                  "``target_dir`` must be empty or non-existent. Raises\n"
                                                  ":py:exc:`RuntimeError` with a typed message on integrity,\n"
                                                  "magic, version, or codec mismatch.",
                                                  METH_STATIC),
  };
  return methods;
}

}  // namespace cdw_python
