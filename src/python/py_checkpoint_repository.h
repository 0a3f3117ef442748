// The CheckpointRepository class: labelled snapshots of engines under one root
// directory.
#pragma once

#include <Python.h>

#include "python/binding/py_result.h"

namespace cdw_python {

// The process-wide CheckpointRepository type object, created on first use.
PyResult<PyTypeObject*> checkpoint_repository_type();

}  // namespace cdw_python
