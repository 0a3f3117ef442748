// Dot products of retrieval scoring.
//
// The integer dot product sums products of sign-extended int8 values and
// reports the sum modulo 2^32 as a signed 32-bit number, which is what a
// wrapping 32-bit accumulator gives; every kernel returns the identical value
// for the same inputs, and none has signed-overflow undefined behaviour. The
// kernel is chosen once per process from the processor's feature report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cdw_keys {

// The dispatching entry point every caller uses. Sums over a.size() values;
// b must be at least as long (only min(a.size(), b.size()) values are read).
int32_t i8_dot(std::span<const int8_t> a, std::span<const int8_t> b);

// The individual kernels, for tests and benchmarks. i8_dot_avx2 must only be
// called when cpu_has_avx2() is true.
int32_t i8_dot_portable(std::span<const int8_t> a, std::span<const int8_t> b);
int32_t i8_dot_avx2(std::span<const int8_t> a, std::span<const int8_t> b);
// Cached after the first call.
bool cpu_has_avx2();
// The 512-bit unit with its byte and 128/256-bit forms and the 8-bit dot
// product instruction (avx512f, bw, vl, vnni). Cached after the first call.
bool cpu_has_avx512_vnni();

// The chosen kernel as a raw function, for loops that score many vectors
// against one query: fetch it once, then call it per vector over n values.
using I8DotKernel = int32_t (*)(const int8_t* a, const int8_t* b, size_t n);
I8DotKernel i8_dot_kernel();

// Single-precision dot product accumulated in index order over a.size()
// values (only min(a.size(), b.size()) are read). The exact-score reference
// of the flat index and the per-token store.
float f32_dot_in_order(std::span<const float> a, std::span<const float> b);

}  // namespace cdw_keys
