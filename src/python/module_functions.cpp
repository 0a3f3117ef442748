// The module-level functions: thin surfaces over the engine's stateless
// helpers (the chunk-boundary finder and the key/value layout converters).
// They touch no engine and take no lock, so they stay attached throughout.
#include "python/module_functions.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "convert/chunk_boundary.h"
#include "convert/layout_convert.h"
#include "core/quoted.h"
#include "python/binding/boundary.h"
#include "python/binding/compat.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/results.h"
#include "python/tensor_memory.h"

namespace cdw_python {
namespace {

// A result array of `length` floats, or the converter's `unavailable` error
// (a ValueError like its other argument errors) when it cannot be had.
PyResult<Float32ArrayToFill> result_array(uint64_t length, const cdw_core::EngineError& unavailable) {
  PyResult<Float32ArrayToFill> array = new_float32_array_to_fill(length);
  if (array || !PyErr_ExceptionMatches(PyExc_MemoryError)) return array;
  PyErr_Clear();
  return engine_error_to_value_error(unavailable);
}

// The three sizes shared by both flat-to-paged forms, in parameter order.
struct PagingSizes {
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t block_size = 0;
};

PyResult<PagingSizes> convert_paging_sizes(const BoundArgs& args) {
  PagingSizes sizes;
  CDW_PY_ASSIGN(sizes.num_kv_heads, convert_argument(args, 1, "num_kv_heads", to_u64));
  CDW_PY_ASSIGN(sizes.head_dim, convert_argument(args, 2, "head_dim", to_u64));
  CDW_PY_ASSIGN(sizes.block_size, convert_argument(args, 3, "block_size", to_u64));
  return sizes;
}

// (k_blocks, v_blocks) of `flat_kv`, written straight into the two arrays
// returned: one pass over the values, no buffer between.
PyResult<PyRef> paged_arrays(std::span<const float> flat_kv, const PagingSizes& sizes) {
  CDW_PY_ASSIGN(
      const cdw_convert::PagedLayout layout,
      or_value_error(cdw_convert::paged_layout(flat_kv.size(), sizes.num_kv_heads, sizes.head_dim, sizes.block_size)));
  const cdw_core::EngineError unavailable = cdw_convert::paged_buffers_unavailable(layout);
  CDW_PY_ASSIGN(const Float32ArrayToFill k_blocks, result_array(layout.padded, unavailable));
  CDW_PY_ASSIGN(const Float32ArrayToFill v_blocks, result_array(layout.padded, unavailable));
  cdw_convert::write_paged(flat_kv, layout, k_blocks.values, v_blocks.values);
  return checked(PyTuple_Pack(2, k_blocks.array.get(), v_blocks.array.get()));
}

// ---- find_chunk_boundary ------------------------------------------------------------

constexpr const char* kFindChunkBoundaryParams[] = {"text", "max_pos", "strategy"};
constexpr ArgSpec kFindChunkBoundary{nullptr, "find_chunk_boundary", kFindChunkBoundaryParams, 3};

PyResult<PyRef> find_chunk_boundary(PyObject* /*module*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(const std::string text, convert_argument(args, 0, "text", to_text));
  CDW_PY_ASSIGN(const uint64_t max_pos, convert_argument(args, 1, "max_pos", to_u64));
  CDW_PY_ASSIGN(const std::string strategy_text, convert_argument(args, 2, "strategy", to_text));
  const auto strategy = cdw_convert::parse_chunk_boundary_strategy(strategy_text);
  if (!strategy) {
    return raise_value_error("unknown boundary strategy " + cdw_core::quoted_debug(strategy.error()) +
                             "; expected one of \"whitespace\", \"sentence\", \"paragraph\"");
  }
  // A max_pos inside a multi-byte character is refused by the finder.
  CDW_PY_ASSIGN(const uint64_t position, or_value_error(cdw_convert::find_chunk_boundary(text, max_pos, *strategy)));
  return to_python(position);
}

// ---- flat_to_paged, paged_to_flat --------------------------------------------------

constexpr const char* kFlatToPagedParams[] = {"flat_kv", "num_kv_heads", "head_dim", "block_size"};
constexpr ArgSpec kFlatToPaged{nullptr, "flat_to_paged", kFlatToPagedParams, 4};

// The arrays are read in place (the call stays attached, so they cannot go
// away), and the results are written straight into the arrays returned: each
// value is copied once. Only a strided or unaligned argument is gathered first.
PyResult<PyRef> flat_to_paged(PyObject* /*module*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(const Float32VectorView flat_kv, convert_argument(args, 0, "flat_kv", view_float32_vector));
  CDW_PY_ASSIGN(const PagingSizes sizes, convert_paging_sizes(args));
  std::vector<float> gathered;
  return paged_arrays(float32_elements(flat_kv, gathered), sizes);
}

constexpr const char* kPagedToFlatParams[] = {"k_blocks", "v_blocks", "seq_len", "num_kv_heads", "head_dim"};
constexpr ArgSpec kPagedToFlat{nullptr, "paged_to_flat", kPagedToFlatParams, 5};

PyResult<PyRef> paged_to_flat(PyObject* /*module*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(const Float32VectorView k_view, convert_argument(args, 0, "k_blocks", view_float32_vector));
  CDW_PY_ASSIGN(const Float32VectorView v_view, convert_argument(args, 1, "v_blocks", view_float32_vector));
  CDW_PY_ASSIGN(const uint64_t seq_len, convert_argument(args, 2, "seq_len", to_u64));
  CDW_PY_ASSIGN(const uint64_t num_kv_heads, convert_argument(args, 3, "num_kv_heads", to_u64));
  CDW_PY_ASSIGN(const uint64_t head_dim, convert_argument(args, 4, "head_dim", to_u64));
  CDW_PY_ASSIGN(const uint64_t part,
                or_value_error(cdw_convert::flat_part(k_view.length, v_view.length, seq_len, num_kv_heads, head_dim)));
  std::vector<float> k_gathered;
  std::vector<float> v_gathered;
  const std::span<const float> k_blocks = float32_elements(k_view, k_gathered);
  const std::span<const float> v_blocks = float32_elements(v_view, v_gathered);
  CDW_PY_ASSIGN(Float32ArrayToFill flat, result_array(2 * part, cdw_convert::flat_buffer_unavailable(2 * part)));
  cdw_convert::write_flat(k_blocks, v_blocks, part, flat.values);
  return std::move(flat.array);
}

// ---- flat_to_paged_torch -------------------------------------------------------------

PyResult<PyRef> call_no_args(PyObject* object, const char* method) {
  CDW_PY_ASSIGN(PyRef name, checked(PyUnicode_FromString(method)));
  return checked(PyObject_CallMethodObjArgs(object, name.get(), nullptr));
}

PyResult<PyRef> attribute(PyObject* object, const char* name) { return checked(PyObject_GetAttrString(object, name)); }

// Only a genuine tensor has memory torch can describe; the imported torch
// module, which a tensor's existence implies (torch is never imported here).
PyResult<PyRef> require_torch_tensor(PyObject* object) {
  CDW_PY_ASSIGN(PyRef name, checked(PyUnicode_FromString("torch")));
  PyRef torch = PyRef::steal(PyImport_GetModule(name.get()));
  if (!torch && PyErr_Occurred()) return raised();
  int is_tensor = 0;
  if (torch && torch.get() != Py_None) {
    CDW_PY_ASSIGN(PyRef tensor_type, attribute(torch.get(), "Tensor"));
    is_tensor = PyObject_IsInstance(object, tensor_type.get());
    if (is_tensor < 0) return raised();
  }
  if (!is_tensor) {
    return raise_type_error("flat_to_paged_torch requires a torch.Tensor; got '" + type_name_of(object) + "'");
  }
  return torch;
}

// The tensor's memory as torch describes it. Torch refuses to export a tensor
// without memory of its own (on the meta device, say); one that got past the
// checks before this misreported itself, which is a TypeError like any other
// misreport. The refusal is kept as the cause.
PyResult<TensorMemory> exported_memory(PyObject* torch, PyObject* tensor) {
  PyResult<TensorMemory> memory = export_tensor_memory(torch, tensor);
  if (memory || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return memory;
  PyRef cause = take_raised_exception();
  raise_type_error("flat_to_paged_torch: torch cannot read the memory of this '" + type_name_of(tensor) + "'");
  PyRef error = take_raised_exception();
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  restore_raised_exception(std::move(error));
  return raised();
}

// The n float32 values at `first`, in memory order, without a copy when they
// are aligned for floats (a tensor over a byte buffer at an odd offset need
// not be).
std::span<const float> float_run(const unsigned char* first, uint64_t count, std::vector<float>& unaligned_copy) {
  if (count == 0) return {};
  if (reinterpret_cast<uintptr_t>(first) % alignof(float) == 0) {
    return {reinterpret_cast<const float*>(first), count};
  }
  unaligned_copy.resize(count);
  std::memcpy(unaligned_copy.data(), first, count * sizeof(float));
  return unaligned_copy;
}

// Whether the tensor still says it is a negated or conjugated view.
PyResult<bool> has_view_flag(PyObject* tensor) {
  for (const char* flag : {"is_neg", "is_conj"}) {
    CDW_PY_ASSIGN(const PyRef result, call_no_args(tensor, flag));
    CDW_PY_ASSIGN(const bool set, to_bool(result.get()));
    if (set) return true;
  }
  return false;
}

constexpr ArgSpec kFlatToPagedTorch{nullptr, "flat_to_paged_torch", kFlatToPagedParams, 4};

PyResult<PyRef> flat_to_paged_torch(PyObject* /*module*/, const BoundArgs& args) {
  const PyRef flat_kv = PyRef::borrow(args[0]);
  CDW_PY_ASSIGN(const PagingSizes sizes, convert_paging_sizes(args));

  // The checks run in the order device, dtype, contiguity; an exception from
  // any of the tensor's own methods or attributes propagates unchanged.
  CDW_PY_ASSIGN(const PyRef detached, call_no_args(flat_kv.get(), "detach"));
  CDW_PY_ASSIGN(const PyRef device, attribute(detached.get(), "device"));
  CDW_PY_ASSIGN(const PyRef device_type, attribute(device.get(), "type"));
  CDW_PY_ASSIGN(const std::string device_text, to_text(device_type.get()));
  if (device_text != "cpu") {
    return raise_value_error("flat_to_paged_torch requires a cpu tensor; got device='" + device_text +
                             "'. Call tensor.cpu() before passing it in.");
  }
  CDW_PY_ASSIGN(const PyRef dtype, attribute(detached.get(), "dtype"));
  CDW_PY_ASSIGN(const PyRef dtype_form, checked(PyObject_Str(dtype.get())));
  CDW_PY_ASSIGN(const std::string dtype_text, to_text(dtype_form.get()));
  if (dtype_text != "torch.float32") {
    return raise_value_error("flat_to_paged_torch requires float32; got dtype=" + dtype_text +
                             ". Call tensor.to(torch.float32) before passing it in.");
  }
  CDW_PY_ASSIGN(const PyRef contiguous_result, call_no_args(detached.get(), "is_contiguous"));
  CDW_PY_ASSIGN(const bool contiguous, to_bool(contiguous_result.get()));
  if (!contiguous) {
    return raise_value_error(
        "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in.");
  }
  CDW_PY_ASSIGN(const PyRef torch, require_torch_tensor(detached.get()));

  // A view with the negation (or conjugation) flag holds x in its memory and
  // means -x (or conj(x)); the export below describes only the memory. Such a
  // view is resolved into a tensor that holds what it means, and any other
  // tensor comes back as it is, without a copy.
  CDW_PY_ASSIGN(const PyRef unconjugated, call_no_args(detached.get(), "resolve_conj"));
  CDW_PY_ASSIGN(const PyRef tensor, call_no_args(unconjugated.get(), "resolve_neg"));
  CDW_PY_ASSIGN(const bool flagged, has_view_flag(tensor.get()));
  if (flagged) {
    return raise_type_error("flat_to_paged_torch: this '" + type_name_of(tensor.get()) +
                            "' still carries the negation or conjugation flag after resolving it");
  }
  CDW_PY_ASSIGN(const PyRef numel_result, call_no_args(tensor.get(), "numel"));
  CDW_PY_ASSIGN(const uint64_t count, to_u64(numel_result.get()));
  CDW_PY_ASSIGN(const PyRef data_ptr_result, call_no_args(tensor.get(), "data_ptr"));
  CDW_PY_ASSIGN(const uint64_t address, to_u64(data_ptr_result.get()));

  // What the tensor said of itself is only believed where torch agrees: a
  // subclass or a torch-function mode can make it report any count, address,
  // dtype or layout, and reading by those would read wherever they point.
  CDW_PY_ASSIGN(const TensorMemory memory, exported_memory(torch.get(), tensor.get()));
  if (!memory.cpu || !memory.float32 || !memory.contiguous || memory.count != count ||
      (count > 0 && reinterpret_cast<uintptr_t>(memory.data) != address)) {
    return raise_type_error("flat_to_paged_torch: this '" + type_name_of(tensor.get()) + "' reports " +
                            std::to_string(count) + " contiguous float32 cpu values at address " +
                            std::to_string(address) + ", which is not the memory it holds");
  }

  // Read in place while the export is held, so the memory stays.
  std::vector<float> unaligned_copy;
  const std::span<const float> values = float_run(memory.data, count, unaligned_copy);
  return paged_arrays(values, sizes);
}

template <const ArgSpec& Spec, MethodBody Body>
constexpr PyMethodDef function_def(const char* doc) {
  return PyMethodDef{Spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Spec, Body>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// In the order the execution step adds them.
PyMethodDef function_defs[] = {
    function_def<kFindChunkBoundary, find_chunk_boundary>(
        "find_chunk_boundary(text, max_pos, strategy)\n--\n\n"
        "A byte offset into the UTF-8 encoding of text, at most max_pos, at which to split it:\n"
        "'whitespace' (the last space), 'sentence' (just past the last sentence terminator)\n"
        "or 'paragraph' (the start of the last blank line)."),
    function_def<kFlatToPaged, flat_to_paged>(
        "flat_to_paged(flat_kv, num_kv_heads, head_dim, block_size)\n--\n\n"
        "Split a flat [K | V] float32 buffer (token-major, seq_len x num_kv_heads x head_dim\n"
        "values each) into zero-padded blocks. Returns (k_blocks, v_blocks), one-dimensional\n"
        "arrays to reshape to (num_blocks, block_size, num_kv_heads, head_dim)."),
    function_def<kPagedToFlat, paged_to_flat>(
        "paged_to_flat(k_blocks, v_blocks, seq_len, num_kv_heads, head_dim)\n--\n\n"
        "The flat [K | V] float32 buffer of the first seq_len tokens of paged blocks."),
    function_def<kFlatToPagedTorch, flat_to_paged_torch>(
        "flat_to_paged_torch(flat_kv, num_kv_heads, head_dim, block_size)\n--\n\n"
        "flat_to_paged for a contiguous float32 CPU tensor, read in place without a copy."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<PyMethodDef> module_function_defs() {
  return std::span<PyMethodDef>(function_defs, std::size(function_defs) - 1);
}

}  // namespace cdw_python
