#include "python/tensor_memory.h"

#include <optional>

#include "core/checked_size.h"

namespace cdw_python {
namespace {

// The legacy DLPack structures a "dltensor" capsule points at. Their layout is
// a stable C interface shared by every library that exports one.
struct DLDevice {
  int32_t device_type;
  int32_t device_id;
};
struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};
struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;  // in elements; null for a dense row-major tensor
  uint64_t byte_offset;
};

constexpr int32_t kDLCPU = 1;
constexpr uint8_t kDLFloat = 2;
constexpr const char* kCapsuleName = "dltensor";

// The element count, or nullopt if it does not fit in 64 bits.
std::optional<uint64_t> element_count(const DLTensor& tensor) {
  uint64_t count = 1;
  for (int32_t axis = 0; axis < tensor.ndim; ++axis) {
    if (tensor.shape[axis] < 0) return std::nullopt;
    const auto product = cdw_core::checked_mul(count, static_cast<uint64_t>(tensor.shape[axis]));
    if (!product) return std::nullopt;
    count = *product;
  }
  return count;
}

// Dense in row-major order: each axis of more than one element steps over
// exactly the elements of the axes after it.
bool is_dense_row_major(const DLTensor& tensor, uint64_t count) {
  if (count == 0 || tensor.strides == nullptr) return true;
  int64_t expected = 1;
  for (int32_t axis = tensor.ndim - 1; axis >= 0; --axis) {
    if (tensor.shape[axis] == 1) continue;
    if (tensor.strides[axis] != expected) return false;
    expected *= tensor.shape[axis];  // at most `count`: cannot overflow
  }
  return true;
}

}  // namespace

PyResult<TensorMemory> export_tensor_memory(PyObject* torch, PyObject* tensor) {
  CDW_PY_ASSIGN(const PyRef native, checked(PyObject_GetAttrString(torch, "_C")));
  CDW_PY_ASSIGN(const PyRef to_dlpack, checked(PyObject_GetAttrString(native.get(), "_to_dlpack")));
  TensorMemory memory;
  CDW_PY_ASSIGN(memory.keeper, checked(PyObject_CallOneArg(to_dlpack.get(), tensor)));
  // The capsule is never consumed: dropping it hands the export back to torch.
  auto* exported = static_cast<const DLTensor*>(PyCapsule_GetPointer(memory.keeper.get(), kCapsuleName));
  if (!exported) return raised();

  const std::optional<uint64_t> count = element_count(*exported);
  if (!count) return raise_type_error("the tensor's exported shape holds more elements than can be counted");
  memory.cpu = exported->device.device_type == kDLCPU;
  memory.float32 = exported->dtype.code == kDLFloat && exported->dtype.bits == 32 && exported->dtype.lanes == 1;
  memory.contiguous = is_dense_row_major(*exported, *count);
  memory.count = *count;
  if (memory.count > 0) memory.data = static_cast<const unsigned char*>(exported->data) + exported->byte_offset;
  return memory;
}

}  // namespace cdw_python
