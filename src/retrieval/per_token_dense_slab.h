// The per-token store's dense views of one common length, kept together for
// the prefilter's scan over every cell.
//
// Layout: cells in blocks of eight; inside a block, value i of the eight cells
// sits side by side (value i of cell r at ((r / 8) * dim + i) * 8 + r % 8).
// One vector step then advances eight dot products by one index, and each of
// them still sums in index order, exactly as one dot product at a time would.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "retrieval/vector_index.h"

namespace cdw_retrieval {

class DenseSlab {
 public:
  static constexpr size_t BLOCK = 8;

  size_t dim() const { return dim_; }
  size_t rows() const { return cell_ids_.size(); }
  CellId cell_id(size_t row) const { return cell_ids_[row]; }
  OwnerId owner(size_t row) const { return owners_[row]; }

  // The first row of an empty slab sets its dimension; the caller appends
  // only views of that length. Returns the new row.
  size_t append(CellId cell_id, OwnerId owner, std::span<const float> values);
  // Room for `rows` rows; an empty slab takes the room when its first row
  // sets the dimension.
  void reserve(size_t rows);
  // Fills the row with the last one (swap-remove). Returns the cell whose row
  // moved into `row`, if any.
  std::optional<CellId> remove(size_t row);
  std::vector<float> copy_row(size_t row) const;

  // out[r] = dot(q, row r) in single precision, index order, times scale, for
  // every row; q must have dim() values.
  void score_all(std::span<const float> q, float scale, std::vector<float>& out) const;

 private:
  float* at(size_t row, size_t i) { return values_.data() + ((row / BLOCK) * dim_ + i) * BLOCK + row % BLOCK; }
  const float* at(size_t row, size_t i) const {
    return values_.data() + ((row / BLOCK) * dim_ + i) * BLOCK + row % BLOCK;
  }

  void reserve_values(size_t rows) { values_.reserve((rows + BLOCK - 1) / BLOCK * BLOCK * dim_); }

  size_t dim_ = 0;
  size_t reserved_rows_ = 0;  // a reserve() hint waiting for the first row
  std::vector<float> values_;
  std::vector<CellId> cell_ids_;
  std::vector<OwnerId> owners_;
};

}  // namespace cdw_retrieval
