// The exact neighbour build as it was before it ran on every core and the
// widest vector unit: 8 x 8 tiles on 256-bit registers (or plain C++), one
// thread, every pair offered to both lists one by one. Kept, frozen, as the
// baseline the build benchmark measures the current build against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <immintrin.h>

#include "core/numeric.h"

namespace previous_build {

// Nodes per tile side: one AVX register of floats.
constexpr size_t TILE = 8;
// Column panels are swept in chunks of about this many bytes so that a chunk
// stays in the second-level cache while every row block passes over it.
constexpr size_t COLUMN_CHUNK_BYTES = 256 * 1024;

// out[r * TILE + c] = sum over d in order of rows[d][r] * cols[d][c], where a
// panel holds TILE nodes transposed (d-major, one lane per node). Each output
// is a separate single-precision accumulator fed in index order, so it equals
// the scalar in-order dot product bit for bit.
using TileKernel = void (*)(const float* rows, const float* cols, size_t dim, float* out);

inline void tile_portable(const float* rows, const float* cols, size_t dim, float* out) {
  float acc[TILE * TILE] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float* r = rows + d * TILE;
    const float* c = cols + d * TILE;
    for (size_t i = 0; i < TILE; ++i) {
      for (size_t j = 0; j < TILE; ++j) acc[i * TILE + j] += r[i] * c[j];
    }
  }
  std::copy(acc, acc + TILE * TILE, out);
}

// Multiply and add stay separate instructions (no fused multiply-add is
// enabled for this function), so rounding matches the scalar sum.
__attribute__((target("avx"))) inline void tile_avx(const float* rows, const float* cols, size_t dim, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps(),
         a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(), a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
  for (size_t d = 0; d < dim; ++d) {
    const __m256 c = _mm256_loadu_ps(cols + d * TILE);
    const float* r = rows + d * TILE;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(r + 0), c));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_broadcast_ss(r + 1), c));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_broadcast_ss(r + 2), c));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_broadcast_ss(r + 3), c));
    a4 = _mm256_add_ps(a4, _mm256_mul_ps(_mm256_broadcast_ss(r + 4), c));
    a5 = _mm256_add_ps(a5, _mm256_mul_ps(_mm256_broadcast_ss(r + 5), c));
    a6 = _mm256_add_ps(a6, _mm256_mul_ps(_mm256_broadcast_ss(r + 6), c));
    a7 = _mm256_add_ps(a7, _mm256_mul_ps(_mm256_broadcast_ss(r + 7), c));
  }
  _mm256_storeu_ps(out + 0 * TILE, a0);
  _mm256_storeu_ps(out + 1 * TILE, a1);
  _mm256_storeu_ps(out + 2 * TILE, a2);
  _mm256_storeu_ps(out + 3 * TILE, a3);
  _mm256_storeu_ps(out + 4 * TILE, a4);
  _mm256_storeu_ps(out + 5 * TILE, a5);
  _mm256_storeu_ps(out + 6 * TILE, a6);
  _mm256_storeu_ps(out + 7 * TILE, a7);
}

inline bool cpu_has_avx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

// (score a, node i) comes before (score b, node j): higher score first, NaN
// below every number, then the lower node position.
inline bool ranks_before(float a, uint32_t i, float b, uint32_t j) {
  if (cdw_core::score_ranks_above(a, b)) return true;
  if (cdw_core::score_ranks_above(b, a)) return false;
  return i < j;
}

// A bounded best-k list per node, kept sorted. `threshold` is the worst kept
// score once the list is full (-inf before), so that the common case, a pair
// strictly worse than everything kept, is one comparison.
class BestLists {
 public:
  BestLists(size_t n, size_t k)
      : k_(k), scores_(n * k), nodes_(n * k), counts_(n, 0), thresholds_(n, -std::numeric_limits<float>::infinity()) {}

  void offer(uint32_t i, uint32_t j, float s) {
    // False for NaN on either side: those go the exact way.
    if (s < thresholds_[i]) return;
    float* sc = &scores_[i * k_];
    uint32_t* nd = &nodes_[i * k_];
    size_t count = counts_[i];
    if (count == k_ && !ranks_before(s, j, sc[k_ - 1], nd[k_ - 1])) return;
    size_t pos = count == k_ ? k_ - 1 : count;
    while (pos > 0 && ranks_before(s, j, sc[pos - 1], nd[pos - 1])) {
      sc[pos] = sc[pos - 1];
      nd[pos] = nd[pos - 1];
      --pos;
    }
    sc[pos] = s;
    nd[pos] = j;
    if (count < k_) counts_[i] = static_cast<uint32_t>(++count);
    if (count == k_) thresholds_[i] = sc[k_ - 1];
  }

  std::vector<std::vector<uint32_t>> take_lists() const {
    std::vector<std::vector<uint32_t>> lists(counts_.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      const uint32_t* nd = &nodes_[i * k_];
      lists[i].assign(nd, nd + counts_[i]);
    }
    return lists;
  }

 private:
  size_t k_;
  std::vector<float> scores_;
  std::vector<uint32_t> nodes_;
  std::vector<uint32_t> counts_;
  std::vector<float> thresholds_;
};

inline std::vector<std::vector<uint32_t>> neighbour_lists_with(TileKernel kernel, std::span<const float> vectors,
                                                               size_t n, size_t dim, size_t k) {
  if (n == 0) return {};
  k = std::min(k, n - 1);
  if (k == 0) return std::vector<std::vector<uint32_t>>(n);

  // Transposed panels of TILE nodes; lanes past the last node stay zero and
  // are never read back.
  const size_t blocks = (n + TILE - 1) / TILE;
  const size_t panel_floats = dim * TILE;
  std::vector<float> panels(blocks * panel_floats, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    float* panel = panels.data() + (i / TILE) * panel_floats + i % TILE;
    const float* v = vectors.data() + i * dim;
    for (size_t d = 0; d < dim; ++d) panel[d * TILE] = v[d];
  }

  BestLists best(n, k);
  const size_t chunk = std::max<size_t>(1, COLUMN_CHUNK_BYTES / std::max<size_t>(1, panel_floats * sizeof(float)));
  alignas(32) float tile[TILE * TILE];
  for (size_t chunk_start = 0; chunk_start < blocks; chunk_start += chunk) {
    const size_t chunk_end = std::min(blocks, chunk_start + chunk);
    // Each unordered pair once: row block rb against column blocks cb >= rb.
    for (size_t rb = 0; rb < chunk_end; ++rb) {
      const float* rows = panels.data() + rb * panel_floats;
      for (size_t cb = std::max(rb, chunk_start); cb < chunk_end; ++cb) {
        kernel(rows, panels.data() + cb * panel_floats, dim, tile);
        for (size_t r = 0; r < TILE; ++r) {
          const size_t i = rb * TILE + r;
          if (i >= n) break;
          for (size_t c = cb == rb ? r + 1 : 0; c < TILE; ++c) {
            const size_t j = cb * TILE + c;
            if (j >= n) break;
            const float s = tile[r * TILE + c];
            best.offer(static_cast<uint32_t>(i), static_cast<uint32_t>(j), s);
            best.offer(static_cast<uint32_t>(j), static_cast<uint32_t>(i), s);
          }
        }
      }
    }
  }
  return best.take_lists();
}

inline std::vector<std::vector<uint32_t>> exact_neighbour_lists(std::span<const float> vectors, size_t n, size_t dim,
                                                                size_t k) {
  return neighbour_lists_with(cpu_has_avx() ? tile_avx : tile_portable, vectors, n, dim, k);
}

}  // namespace previous_build
