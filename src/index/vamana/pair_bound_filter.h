// A cheap upper bound on every score of a tile, so that the exact neighbour
// build can pass over a tile whose scores no best list can take without
// computing them exactly.
//
// Each node's vector x is stored as 8-bit integers q with one scale s per
// node (x ~ s * q), and the tile's dot products of the q are summed exactly in
// 32-bit integers, four products per step: a quarter of the exact kernel's
// work. With e = |x - s q|_2 and n >= |x|_2, |s q|_2, since
// x.y - (s_i q_i).(s_j q_j) = (x - s_i q_i).y + (s_i q_i).(y - s_j q_j),
// the exact in-order single-precision score of (i, j) is at most
//   s_i s_j (q_i . q_j) + e_i n_j + n_i e_j + G n_i n_j
// where G covers the rounding of the in-order sum of D products and of the
// bound's own arithmetic, and an absolute slack covers underflow (the tests
// hold it to this with rounding errors lined up against it). So a pair
// whose bound is below both its nodes' floors would be turned away by both
// best lists: skipping it changes nothing. A node with a value that is not a
// finite number, or with a norm so large that a sum could overflow, gets an
// infinite bound: its pairs are always scored exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/thread_pool.h"
#include "index/vamana/pair_tile_kernels.h"

namespace cdw_index {

// The nodes' 8-bit panels and bound terms, in blocks of PAIR_TILE nodes
// (nodes past the last are zero).
class PairBounds {
 public:
  PairBounds(std::span<const float> vectors, size_t n, size_t dim, cdw_core::ThreadPool& pool);

  // Bit c of keep[r] is set unless the bound of (row r, column c) is below
  // both row_floors[r] and column_floors[c] (a NaN floor keeps the pair).
  // Returns the rows with a bit set. Needs the 512-bit unit with its 8-bit
  // dot product instruction (pair_kernel_runs_here(PairKernel::Avx512Bounded)).
  uint32_t keep_tile(size_t row_block, size_t column_block, const float* row_floors, const float* column_floors,
                     uint32_t* keep) const;
  // The same with the rows of `rows` (a block of its nodes) against the
  // columns of this one: two node sets quantised apart.
  uint32_t keep_tile(const PairBounds& rows, size_t row_block, size_t column_block, const float* row_floors,
                     const float* column_floors, uint32_t* keep) const;

 private:
  size_t groups_;  // four values per group: dim rounded up to a multiple of 4, over 4
  size_t blocks_;
  PanelArray<int8_t> row_bytes_;      // q, per block groups_ x PAIR_TILE x 4
  PanelArray<uint8_t> column_bytes_;  // q + 128 as unsigned bytes (the instruction's unsigned side), same layout
  PanelArray<int32_t> row_sums_;      // 128 * sum of q: what the unsigned columns add
  PanelArray<float> scales_;          // s
  PanelArray<float> error_norms_;     // e
  PanelArray<float> norms_;           // n
  PanelArray<float> rounded_norms_;   // G n
};

}  // namespace cdw_index
