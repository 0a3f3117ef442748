// The kernels that expand whole 4-bit groups back to float32, one per
// instruction set, behind dequantize_q4_groups_into. Every kernel yields the
// same bits as the scalar rule value = float(nibble - 8) x scale (one
// single-precision product, no fused operation). The fastest kernel the
// processor supports is chosen once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cdw_storage {

// Expands `groups` whole groups: 16 packed bytes and one scale give 32 values.
using Q4GroupKernel = void (*)(const uint8_t* packed, const float* scales, size_t groups, float* out);

struct NamedQ4Kernel {
  const char* name;
  Q4GroupKernel expand;
};

// Every kernel this processor can run, the scalar one first and the one in
// use last. For tests and benchmarks.
std::vector<NamedQ4Kernel> supported_q4_kernels();

// The kernel in use.
Q4GroupKernel q4_group_kernel();

}  // namespace cdw_storage
