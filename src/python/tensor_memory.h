// What a CPU tensor's memory holds, as torch's own C++ side describes it.
//
// A tensor's Python methods and attributes (numel, data_ptr, is_contiguous,
// dtype, device, ...) can be overridden by a subclass, redirected by its
// __torch_function__ or intercepted by a torch-function mode, so what they
// report cannot bound a read. The DLPack export of the tensor is built by
// torch from the native tensor itself, reaches none of those, and the export
// keeps the memory alive for as long as it is held. Only torch is consulted:
// nothing here links to it or imports it.
#pragma once

#include <Python.h>

#include <cstdint>

#include "python/binding/py_ref.h"
#include "python/binding/py_result.h"

namespace cdw_python {

struct TensorMemory {
  PyRef keeper;  // the export: the memory stays valid while it is held
  bool cpu = false;
  bool float32 = false;
  bool contiguous = false;              // dense in row-major order
  const unsigned char* data = nullptr;  // the first element
  uint64_t count = 0;                   // elements
};

// The memory of `tensor`, an instance of torch.Tensor (or of a subclass),
// exported through `torch`, the imported torch module. Raises whatever the
// export raises (torch refuses tensors without memory of their own).
PyResult<TensorMemory> export_tensor_memory(PyObject* torch, PyObject* tensor);

}  // namespace cdw_python
