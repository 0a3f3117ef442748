// The ReadResult class: one cell of a cell-level read. Instances come only
// from the engine's reads; Python cannot construct one.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "python/binding/native_object.h"
#include "python/binding/py_result.h"

namespace cdw_python {

struct PyReadResult {
  uint64_t cell_id = 0;
  uint64_t owner = 0;
  float score = 0.0f;
  float importance = 0.0f;
  uint16_t layer = 0;
  uint8_t tier = 0;
  std::vector<float> key;
  std::vector<float> value;
};

// The process-wide ReadResult type object, created on first use.
PyResult<PyTypeObject*> read_result_type();

// A new ReadResult holding `result` (its vectors are released if the
// allocation fails).
PyResult<PyRef> create_read_result_object(PyReadResult&& result);

}  // namespace cdw_python
