/*
 * Scores a query against blocks of eight views whose values are interleaved, value i of lane p at
 * block offset i * 8 + p. Each view gets its single-precision dot product with q, summed in index
 * order. The portable loop and the AVX2 kernel do the same multiplies and adds in the same order.
 * chosen_block_sums_kernel picks one of them once per process.
 */
#include "index/flat_block_sums.h"

#include <algorithm>

#include <immintrin.h>

#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

constexpr size_t BLOCK = FLAT_BLOCK;

}  // namespace

void block_sums_portable(const float* q, const float* blocks, size_t dim, size_t n_blocks, float* out) {
  for (size_t b = 0; b < n_blocks; ++b) {
    const float* block = blocks + b * BLOCK * dim;
    float acc[BLOCK] = {};
    for (size_t i = 0; i < dim; ++i) {
      // Each lane accumulates its products in index order, so out[b * 8 + lane] equals a plain
      // in-order dot product of q with that view.
      for (size_t lane = 0; lane < BLOCK; ++lane) acc[lane] += q[i] * block[i * BLOCK + lane];
    }
    std::copy(acc, acc + BLOCK, out + b * BLOCK);
  }
}

// Four blocks per pass: four independent accumulators keep the adder busy
// while the query element is broadcast once.
__attribute__((target("avx2"))) void block_sums_avx2(const float* q, const float* blocks, size_t dim, size_t n_blocks,
                                                     float* out) {
  // One block holds dim values for each of its eight lanes, so consecutive blocks are BLOCK * dim
  // floats apart.
  const size_t stride = BLOCK * dim;
  size_t b = 0;
  for (; b + 4 <= n_blocks; b += 4) {
    const float* p0 = blocks + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      const __m256 qi = _mm256_set1_ps(q[i]);
      // The multiply and the add are separate steps that each round, with no fused multiply-add,
      // so every lane matches the portable loop's result.
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(qi, _mm256_loadu_ps(p0 + i * BLOCK)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(qi, _mm256_loadu_ps(p1 + i * BLOCK)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(qi, _mm256_loadu_ps(p2 + i * BLOCK)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(qi, _mm256_loadu_ps(p3 + i * BLOCK)));
    }
    _mm256_storeu_ps(out + b * BLOCK, a0);
    _mm256_storeu_ps(out + (b + 1) * BLOCK, a1);
    _mm256_storeu_ps(out + (b + 2) * BLOCK, a2);
    _mm256_storeu_ps(out + (b + 3) * BLOCK, a3);
  }
  // The last one to three blocks are done one at a time, in the same order of operations.
  for (; b < n_blocks; ++b) {
    const float* p = blocks + b * stride;
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i]), _mm256_loadu_ps(p + i * BLOCK)));
    }
    _mm256_storeu_ps(out + b * BLOCK, acc);
  }
}

BlockSumsKernel chosen_block_sums_kernel() {
  // A function-local static is initialised only on the first call, so the processor is checked
  // once.
  static const BlockSumsKernel kernel = cdw_keys::cpu_has_avx2() ? block_sums_avx2 : block_sums_portable;
  return kernel;
}

}  // namespace cdw_index
