// The flat index's scoring kernels over its blocked layout: BLOCK entries per
// block, entry lane l's element i at block[i * BLOCK + l]. Each kernel writes
// the BLOCK running sums of each block; every lane computes
// sum = sum + q[i] * v[i] for i = 0, 1, ... in single precision exactly as the
// scalar loop does (no fused multiply-add, no reassociation), so all kernels
// give bit-identical sums.
#pragma once

#include <cstddef>

namespace cdw_index {

inline constexpr size_t FLAT_BLOCK = 8;

using BlockSumsKernel = void (*)(const float* q, const float* blocks, size_t dim, size_t n_blocks, float* out);

void block_sums_portable(const float* q, const float* blocks, size_t dim, size_t n_blocks, float* out);
// Only when cdw_keys::cpu_has_avx2().
void block_sums_avx2(const float* q, const float* blocks, size_t dim, size_t n_blocks, float* out);
// Chosen once per process from the processor's feature report.
BlockSumsKernel chosen_block_sums_kernel();

}  // namespace cdw_index
