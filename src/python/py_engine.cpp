/*
 * Implements the Python Engine type around one opened engine. Construction parses the path and
 * options, opens the engine and passes it to create_engine_object, which also serves engines
 * opened elsewhere: it takes the text-store handle, puts the engine behind a shared engine lock
 * and starts the codec pool before allocating the object. Every later use of an object goes
 * through downcast_engine, which refuses an object inherited through fork. It then holds a shared
 * or exclusive object borrow inside the returned EngineReceiver until the receiver is destroyed.
 */
#include "python/py_engine.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "python/binding/boundary.h"
#include "python/binding/conversions.h"
#include "python/binding/detached_scope.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_methods.h"
#include "storage/block_pool.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;

// Compares the pid recorded at construction with the current one; in a forked child they differ,
// so inherited objects compare false here.
bool opened_in_this_process(const EngineObject& object) { return object.payload.opened_in == getpid(); }

void engine_dealloc(PyObject* self) {
  // Read before the memory is freed and released after it, because each instance of a heap type
  // holds a reference to its type and this is where that reference is dropped.
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<EngineObject*>(self);
  if (opened_in_this_process(*object)) {
    // Closing the engine may wait for its files; nothing here touches Python.
    DetachedScope detached;
    // An explicit destructor call, because tp_free only releases the object's memory and runs no
    // C++ destructor.
    object->payload.~PyEngine();
  }
  // Otherwise (a forked child) the payload is left as it is: destroying it
  // would flush the parent's buffered packs from here, release the parent's
  // directory lock and wait for threads that do not exist in this process.
  object->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// Engine(path, segment_size=None, vamana_threshold=None). Runs attached
// throughout: the new engine is not shared yet, so there is no lock to wait for.
constexpr const char* kNewParams[] = {"path", "segment_size", "vamana_threshold"};
constexpr ArgSpec kNew{"Engine", "__new__", kNewParams, 1};

// The type argument is unused because create_engine_object fetches the process-wide type itself.
// Omitted options fall back independently: Engine('/d', vamana_threshold=500) opens with threshold
// 500 and no segment size, and Engine('/d') opens with DEFAULT_VAMANA_THRESHOLD.
PyResult<PyRef> engine_new(PyTypeObject* /*type*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(std::string path, convert_argument(args, 0, "path", to_path));
  CDW_PY_ASSIGN(std::optional<uint64_t> segment_size, convert_optional_argument(args, 1, "segment_size", to_u64));
  CDW_PY_ASSIGN(std::optional<uint64_t> vamana_threshold,
                convert_optional_argument(args, 2, "vamana_threshold", to_u64));
  // A given threshold applies with or without a given segment size.
  auto opened =
      Engine::open(path, cdw_engine::EngineOptions{
                             .vamana_threshold = vamana_threshold.value_or(cdw_engine::DEFAULT_VAMANA_THRESHOLD),
                             .segment_size = segment_size,
                         });
  // An open failure raises before any Python object exists, so there is nothing to undo.
  if (!opened) return engine_error_to_runtime_error(opened.error());
  return create_engine_object(std::move(*opened));
}

// The directory and cell count are copied out under the shared lock, and the text is built after
// the lock is released, giving for example Engine(path='/data', cells=3).
PyResult<PyRef> engine_repr(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(auto described,
                (run_locked<LockMode::Shared, Attachment::Attached>(receiver.lock(), [](const Engine& engine) {
                  return std::pair<std::string, uint64_t>(engine.dir(), engine.block_pool().len());
                })));
  return to_python("Engine(path='" + described.first + "', cells=" + std::to_string(described.second) + ")");
}

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine(path, segment_size=None, vamana_threshold=None)\n"
                                  "--\n"
                                  "\n"
                                  "`Calderwisp` engine \xE2\x80\x94 persistent KV cache memory for LLM agents.\n"
                                  "\n"
                                  "An `Engine` is safe to use from many threads at once. The pack-read methods\n"
                                  "(`mem_read_pack` and its variants) take the engine lock shared; the write\n"
                                  "methods and `mem_read` (which promotes keys into the lookaside cache) take it\n"
                                  "exclusively. Read-only handles of some stores (currently the text store) are\n"
                                  "held outside the lock, so their fast-path methods take no lock at all.\n"
                                  "\n"
                                  "The first `Engine` on a directory is its writer for as long as it lives. Any\n"
                                  "other one on that directory, in this process or another, is read-only: it\n"
                                  "reads, and every change raises `RuntimeError` until a `refresh` finds the\n"
                                  "writer gone and makes it the writer.")},
    {Py_tp_new, reinterpret_cast<void*>(new_entry<kNew, engine_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry<engine_repr>)},
    {Py_tp_methods, engine_method_table()},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {0, nullptr},
};

// Not a base type, no garbage-collection support, no __dict__ or weak references.
PyType_Spec engine_spec = {
    "_native.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, engine_slots,
};

// engine_type, downcast_engine and create_engine_object all use this, so they see the same lazily
// created type.
ProcessType engine_process_type(&engine_spec);

}  // namespace

// A function-local static is initialised once, on the first call, even when threads race. The
// object holds no state; its get reaches the process-wide pool.
PackCodecPool* shared_codec_pool() {
  static PackCodecPool pool;
  return &pool;
}

PyResult<PyTypeObject*> engine_type() { return engine_process_type.get(); }

PyEngine::PyEngine(std::shared_ptr<cdw_engine::EngineLock> engine_lock,
                   std::shared_ptr<const cdw_storage::TextStore> texts)
    : opened_in(getpid()), engine(std::move(engine_lock)), text_store(std::move(texts)) {}

// The class check runs first, so an object of another type gets TypeError rather than the fork
// refusal.
PyResult<EngineObject*> downcast_engine(PyObject* self) {
  CDW_PY_ASSIGN(EngineObject * object, downcast<PyEngine>(self, engine_process_type, "Engine"));
  if (!opened_in_this_process(*object)) return raise_runtime_error(OPENED_BY_ANOTHER_PROCESS);
  return object;
}

// On a failed borrow nothing else is taken. On success the borrow lives in the receiver and ends
// with it.
PyResult<EngineReceiver<SharedBorrow>> borrow_engine(PyObject* self) {
  CDW_PY_ASSIGN(EngineObject * object, downcast_engine(self));
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(object->borrow));
  return EngineReceiver<SharedBorrow>{object, std::move(borrow)};
}

PyResult<EngineReceiver<ExclusiveBorrow>> borrow_engine_exclusive(PyObject* self) {
  CDW_PY_ASSIGN(EngineObject * object, downcast_engine(self));
  CDW_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(object->borrow));
  return EngineReceiver<ExclusiveBorrow>{object, std::move(borrow)};
}

// The text-store handle is taken before the engine is moved into the lock, because the unique_ptr
// is empty after the move.
PyResult<PyRef> create_engine_object(std::unique_ptr<Engine> engine) {
  CDW_PY_ASSIGN(PyTypeObject * type, engine_type());
  std::shared_ptr<const cdw_storage::TextStore> text_store = engine->text_store();
  auto engine_lock = std::make_shared<cdw_engine::EngineLock>(std::move(engine));
  shared_codec_pool()->get();  // started now, while memory is known to suffice
  return allocate_native_object(type, PyEngine(std::move(engine_lock), std::move(text_store)));
}

}  // namespace cdw_python
