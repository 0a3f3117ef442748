// The Engine class: a Python object that owns one open engine behind its
// engine lock, plus a read-only handle of the engine's text store so that text
// lookups need no engine lock.
//
// Every Engine method runs the same frame, in this order:
//   1. bind the arguments (the entry point, from the method's ArgSpec);
//   2. borrow_engine(self) (or borrow_engine_exclusive for the maintenance
//      controls): the class check, then the object borrow, held to the end;
//   3. convert each argument with convert_argument / convert_optional_argument,
//      in declaration order; then the body checks (require_contiguous, ...);
//      array data is copied by the conversions, so nothing of the caller's
//      objects is needed past this point;
//   4. run_locked<mode, attachment>(receiver.lock(), op): Detached for the long
//      operations, Attached otherwise; op returns plain C++ values only;
//   5. after run_locked returns (lock released, thread attached), map engine
//      errors with or_runtime_error / or_value_error and build the result
//      objects (results.h).
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <memory>

#include "core/thread_pool.h"
#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "engine/write/pack_commit_queue.h"
#include "maintenance/maintenance.h"
#include "python/binding/native_object.h"
#include "python/binding/py_result.h"
#include "storage/text_store.h"

namespace cdw_python {

// The threads that encode packs before the engine lock is taken and expand a
// large pack's layers into the arrays a read returns: the process's one pool
// (cdw_core::process_thread_pool). Every engine shares it, and an engine's
// release never waits for it. It is started with the first Engine object,
// while its open has just shown there is memory to spare: a worker's first
// failure needs the runtime's per-thread exception state, which the C
// library allocates on the thread's first touch and aborts the process for
// when it cannot. Started there, every worker has it before any call can run
// short.
class PackCodecPool {
 public:
  cdw_core::ThreadPool& get() { return cdw_core::process_thread_pool(); }
};

// The refusal of every method of an Engine used in a process other than the
// one that opened it (a forked child): its lock, threads and buffered packs
// belong to the parent.
inline constexpr const char* OPENED_BY_ANOTHER_PROCESS =
    "this Engine was opened by another process (the parent of a fork); open it again in this process";

// The one handle every Engine object passes to the calls that use the pool.
PackCodecPool* shared_codec_pool();

struct PyEngine {
  // The process that opened the engine. A forked child inherits the object
  // but not the engine: the directory lock, the maintenance and codec threads
  // and the write buffer stay the parent's, so the child neither uses the
  // object nor, when it releases it, closes anything.
  pid_t opened_in;
  // Absent until the first start_maintenance; kept after a stop so that its
  // statistics stay readable. Changed only under the exclusive object borrow.
  std::unique_ptr<cdw_maintenance::MaintenanceHandle> maintenance;
  std::shared_ptr<cdw_engine::EngineLock> engine;
  std::shared_ptr<const cdw_storage::TextStore> text_store;
  // Single pack writes of this object's callers wait here to be committed in
  // groups.
  std::unique_ptr<cdw_engine::PackCommitQueue> commit_queue = std::make_unique<cdw_engine::PackCommitQueue>();

  PyEngine(std::shared_ptr<cdw_engine::EngineLock> engine_lock, std::shared_ptr<const cdw_storage::TextStore> texts);
  PyEngine(PyEngine&&) noexcept = default;
  // The engine goes first (closed here unless the maintenance thread still
  // holds it), then the text-store handle, then the maintenance handle: it
  // stops and joins the thread, which lets go of the engine as it ends, so
  // the engine is closed by whichever of the two lets go last.
  ~PyEngine() {
    engine.reset();
    text_store.reset();
    maintenance.reset();
  }
};

using EngineObject = NativeObject<PyEngine>;

// The process-wide Engine type object, created on first use.
PyResult<PyTypeObject*> engine_type();

// The receiver check of every Engine method: TypeError
// "'{}' object is not an instance of 'Engine'", then RuntimeError
// OPENED_BY_ANOTHER_PROCESS in a process other than the one that opened it,
// before the call touches the object's borrow, lock, threads or files.
PyResult<EngineObject*> downcast_engine(PyObject* self);

// The receiver of one call: the object and its borrow, released when the
// receiver goes.
template <typename Borrow>
struct EngineReceiver {
  EngineObject* object;
  Borrow borrow;

  PyEngine& payload() const { return object->payload; }
  cdw_engine::EngineLock& lock() const { return *object->payload.engine; }
};

// The class check and a shared object borrow ("Already mutably borrowed" while
// the maintenance controls hold the object).
PyResult<EngineReceiver<SharedBorrow>> borrow_engine(PyObject* self);
// The class check and the exclusive object borrow ("Already borrowed" while any
// other call holds the object).
PyResult<EngineReceiver<ExclusiveBorrow>> borrow_engine_exclusive(PyObject* self);

// A new Engine object around an engine that another operation opened (a
// restore, a buffered open).
PyResult<PyRef> create_engine_object(std::unique_ptr<cdw_engine::Engine> engine);

}  // namespace cdw_python
