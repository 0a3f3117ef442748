// The kernels of the 4-bit group codec, one per instruction set, for both
// directions: those that quantise whole groups of float32 (behind
// quantize_q4_groups) and those that expand them back (behind
// dequantize_q4_groups_into). Every kernel yields the same bits as its scalar
// rule, which stays the reference; the fastest kernel the processor supports
// is chosen once per process.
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

// Quantises `groups` whole groups of 32 values: each group's scale is its
// largest magnitude (NaNs skipped) over 7, or 1 for a group of zeros; each
// value becomes the level round(value / scale) (halves away from zero, a NaN
// quotient 0) clamped to [-8, 7], stored as level + 8, two to a byte (value 2b
// in the low nibble of byte b). The quotient is one single-precision division
// per value; a kernel that multiplies by the scale's reciprocal instead falls
// back to that division wherever the two could round apart, so every
// kernel's bytes and scales are the scalar rule's, bit for bit, in any
// rounding mode.
// Returns whether every value was finite: a writer that must refuse NaN and
// infinity learns it from the pass that reads the values anyway.
using Q4QuantizeKernel = bool (*)(const float* values, size_t groups, float* scales, uint8_t* packed);

struct NamedQ4Quantizer {
  const char* name;
  Q4QuantizeKernel quantize;
};

// Every quantiser this processor can run, the scalar reference first and the
// one in use last. For tests and benchmarks.
std::vector<NamedQ4Quantizer> supported_q4_quantizers();

// The quantiser in use.
Q4QuantizeKernel q4_quantize_kernel();

}  // namespace cdw_storage
