// The Engine class: a Python object that owns one open engine behind its
// engine lock, plus a read-only handle of the engine's text store so that text
// lookups need no engine lock.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "python/binding/native_object.h"
#include "python/binding/py_result.h"
#include "storage/text_store.h"

namespace cdw_python {

struct PyEngine {
  std::shared_ptr<cdw_engine::EngineLock> engine;
  std::shared_ptr<cdw_storage::TextStore> text_store;

  PyEngine(std::shared_ptr<cdw_engine::EngineLock> engine_lock, std::shared_ptr<cdw_storage::TextStore> texts)
      : engine(std::move(engine_lock)), text_store(std::move(texts)) {}
  PyEngine(PyEngine&&) noexcept = default;
  // The engine goes first (closed here unless another holder keeps it), then
  // the text-store handle.
  ~PyEngine() {
    engine.reset();
    text_store.reset();
  }
};

using EngineObject = NativeObject<PyEngine>;

// The process-wide Engine type object, created on first use.
PyResult<PyTypeObject*> engine_type();

// The receiver check of every Engine method: TypeError
// "'{}' object is not an instance of 'Engine'".
PyResult<EngineObject*> downcast_engine(PyObject* self);

// A new Engine object around an engine that another operation opened (a
// restore, a buffered open).
PyResult<PyRef> create_engine_object(std::unique_ptr<cdw_engine::Engine> engine);

}  // namespace cdw_python
