// IEEE 754 single <-> half precision conversion.
//
// Narrowing rounds to nearest with ties to even: magnitudes from the midpoint
// between the largest finite half (65504) and 2^16 upward become infinity,
// values below half the smallest subnormal become a signed zero, and every
// NaN stays a NaN with its quiet bit set and the top ten fraction bits kept.
// Widening is exact.
//
// The span functions use the processor's F16C instructions when it has them
// (chosen once per process) and a portable loop otherwise; both give the same
// bit patterns.
#pragma once

#include <cstdint>
#include <span>

namespace cdw_core {

uint16_t float_to_half(float value);
float half_to_float(uint16_t bits);

// `out` must be as long as `in`.
void floats_to_halves(std::span<const float> in, std::span<uint16_t> out);
void halves_to_floats(std::span<const uint16_t> in, std::span<float> out);

// The kernels behind the span functions, for tests and benchmarks.
namespace half_kernels {
bool f16c_available();
void floats_to_halves_portable(std::span<const float> in, std::span<uint16_t> out);
void halves_to_floats_portable(std::span<const uint16_t> in, std::span<float> out);
// Only when f16c_available().
void floats_to_halves_f16c(std::span<const float> in, std::span<uint16_t> out);
void halves_to_floats_f16c(std::span<const uint16_t> in, std::span<float> out);
}  // namespace half_kernels

}  // namespace cdw_core
