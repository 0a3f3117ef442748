/*
 * Stores dense rows in the interleaved block layout and scores every row against one query. append
 * and remove keep values_ sized to whole blocks of eight, grow or shrink it one block at a time,
 * and zero any slot no row uses. score_all scores whole blocks, including unused lanes, either
 * with AVX2 or with a portable loop, then trims the output to rows(). Both loops add the products
 * in index order, so they compute the same sums.
 */
#include "retrieval/per_token_dense_slab.h"

#include <immintrin.h>
#include <utility>

#include "retrieval/simd_distance.h"

namespace cdw_retrieval {
namespace {

__attribute__((target("avx2"))) void score_blocks_avx2(const float* values, size_t blocks, size_t dim,
                                                       std::span<const float> q, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  for (size_t b = 0; b < blocks; ++b) {
    // Block b starts at b * dim * 8 floats. With dim 4, row 10 is block 1, lane 2, and value i of
    // that row sits at (1*4 + i)*8 + 2.
    const float* block = values + b * dim * DenseSlab::BLOCK;
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      // Each of the eight lanes adds q[i] times its own value i, in index order, matching the
      // portable loop lane by lane.
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i]), _mm256_loadu_ps(block + i * DenseSlab::BLOCK)));
    }
    _mm256_storeu_ps(out + b * DenseSlab::BLOCK, _mm256_mul_ps(acc, s));
  }
}

void score_blocks_portable(const float* values, size_t blocks, size_t dim, std::span<const float> q,
                           float scale, float* out) {
  for (size_t b = 0; b < blocks; ++b) {
    const float* block = values + b * dim * DenseSlab::BLOCK;
    for (size_t lane = 0; lane < DenseSlab::BLOCK; ++lane) {
      float sum = 0.0f;
      for (size_t i = 0; i < dim; ++i) sum += q[i] * block[i * DenseSlab::BLOCK + lane];
      out[b * DenseSlab::BLOCK + lane] = sum * scale;
    }
  }
}

}  // namespace

size_t DenseSlab::append(CellId cell_id, OwnerId owner, std::span<const float> values) {
  // The first row of an empty slab fixes dim_. A reserve hint stored while the slab was empty can
  // only be turned into float room now, and the exchange clears it.
  if (rows() == 0) {
    dim_ = values.size();
    values_.clear();
    reserve_values(std::exchange(reserved_rows_, 0));
  }
  const size_t row = rows();
  // A row at the start of a block, such as row 8, adds a whole zero-filled block of dim * 8
  // floats. The slot stays zero until a later append writes it.
  if (row % BLOCK == 0) values_.resize(values_.size() + dim_ * BLOCK, 0.0f);
  for (size_t i = 0; i < dim_; ++i) *at(row, i) = values[i];
  cell_ids_.push_back(cell_id);
  owners_.push_back(owner);
  return row;
}

void DenseSlab::reserve(size_t rows) {
  cell_ids_.reserve(rows);
  owners_.reserve(rows);
  if (this->rows() == 0) {
    reserved_rows_ = rows;
  } else {
    reserve_values(rows);
  }
}

std::optional<CellId> DenseSlab::remove(size_t row) {
  const size_t last = rows() - 1;
  std::optional<CellId> moved;
  if (row != last) {
    for (size_t i = 0; i < dim_; ++i) *at(row, i) = *at(last, i);
    cell_ids_[row] = cell_ids_[last];
    owners_[row] = owners_[last];
    moved = cell_ids_[row];
  }
  // Zeroing the vacated slot keeps unused lanes at zero for score_all's whole-block pass.
  for (size_t i = 0; i < dim_; ++i) *at(last, i) = 0.0f;
  cell_ids_.pop_back();
  owners_.pop_back();
  // The block is dropped only when the last row was alone in it. With 9 rows, last is 8, so the
  // second block goes.
  if (last % BLOCK == 0) values_.resize(values_.size() - dim_ * BLOCK);
  return moved;
}

std::vector<float> DenseSlab::copy_row(size_t row) const {
  std::vector<float> out(dim_);
  for (size_t i = 0; i < dim_; ++i) out[i] = *at(row, i);
  return out;
}

void DenseSlab::score_all(std::span<const float> q, float scale, std::vector<float>& out) const {
  // This is a ceiling division. For 9 rows it gives 2 blocks, so out holds 16 scores until it is
  // resized to 9.
  const size_t blocks = (rows() + BLOCK - 1) / BLOCK;
  out.resize(blocks * BLOCK);
  if (cpu_has_avx2()) {
    score_blocks_avx2(values_.data(), blocks, dim_, q, scale, out.data());
  } else {
    score_blocks_portable(values_.data(), blocks, dim_, q, scale, out.data());
  }
  out.resize(rows());
}

}  // namespace cdw_retrieval
