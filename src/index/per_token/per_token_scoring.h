// Late-interaction scoring: pair scores of query token rows against a cell's
// token rows, and their aggregation into one cell score.
//
// Every pair score is a single-precision dot product summed in index order and
// then multiplied by a scale. The kernels below keep exactly that arithmetic
// (one rounding per product and per addition, no fused multiply-add, no
// reassociation); they only run several independent pairs side by side, so a
// vector kernel and the portable loop give identical bits.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/numeric.h"

namespace cdw_index {

// The query's token rows, transposed once per search so that one cell row is
// scored against all query rows together.
class TransposedQuery {
 public:
  // Only the first `width` values of each row take part; every row must hold
  // at least that many.
  TransposedQuery(std::span<const std::span<const float>> rows, size_t width);

  size_t rows() const { return rows_; }
  size_t width() const { return width_; }

  // Scores n_rows cell rows laid out back to back (row r at
  // cell_rows + r * row_stride, at least width values each) against every
  // query row: out[r * stride() + q] = dot(query q, cell row r) * scale for
  // q < rows(); the padding lanes hold no pair score.
  void score_rows(const float* cell_rows, size_t n_rows, size_t row_stride, float scale, std::vector<float>& out) const;
  size_t stride() const { return stride_; }

  // The two kernels behind score_rows, for tests and benchmarks; the AVX2 one
  // only when cpu_has_avx2() is true.
  void score_rows_portable(const float* cell_rows, size_t n_rows, size_t row_stride, float scale,
                           std::vector<float>& out) const;
  void score_rows_avx2(const float* cell_rows, size_t n_rows, size_t row_stride, float scale,
                       std::vector<float>& out) const;

 private:
  size_t rows_;
  size_t width_;
  size_t stride_;               // rows_ rounded up to the vector width
  std::vector<float> columns_;  // value i of query row q at i * stride_ + q
};

// Aggregates a cell's pair scores. With mean_of_top_m: the mean of the
// top_m largest (fewer when fewer exist; summed best first in single precision
// and divided by their count); without: the largest, NaNs ignored. Negative
// infinity when nothing qualifies (no values, or top_m = 0). NaN ranks below
// every number.
class PairScoreAggregate {
 public:
  PairScoreAggregate(bool mean_of_top_m, size_t top_m);
  // Most scores of a cell rank below the current best top_m: they are turned
  // away here, inline, before any bookkeeping.
  void add(float score) {
    if (!mean_of_top_m_) {
      if (score > max_) max_ = score;  // NaN never wins
      return;
    }
    if (best_.size() == top_m_ && (top_m_ == 0 || !cdw_core::score_ranks_above(score, best_.back()))) return;
    insert(score);
  }
  // The same as adding one score after another.
  void add(std::span<const float> scores);
  float result() const;
  void reset();

 private:
  bool mean_of_top_m_;
  size_t top_m_;
  void insert(float score);
  size_t add_rejecting_by_eights(std::span<const float> scores);

  std::vector<float> best_;  // mean mode: the best so far, best first
  float max_;                // max mode
};

// Adds every pair score of n_rows cell rows (laid out as for score_rows)
// against the query to aggregate. Cell rows are scored a bounded number at a
// time, so the scratch stays small whatever the row counts of query and cell.
void aggregate_pair_scores(const TransposedQuery& query, const float* cell_rows, size_t n_rows, size_t row_stride,
                           float scale, PairScoreAggregate& aggregate, std::vector<float>& scratch);

}  // namespace cdw_index
