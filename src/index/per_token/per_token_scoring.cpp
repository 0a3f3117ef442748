#include "index/per_token/per_token_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "core/numeric.h"
#include "keys/simd_distance.h"

namespace cdw_index {

using cdw_keys::cpu_has_avx2;
namespace {

constexpr size_t LANES = 8;  // floats per 256-bit vector
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// NR cell rows against NB blocks of eight query rows: NR * NB independent
// accumulators, each summing its own pair in index order with a separate
// multiply and add (the target has no FMA, and contraction is off).
// The constant loops are unrolled explicitly: left as loops, the compiler
// keeps the accumulator arrays in memory instead of registers.
template <int NB, int NR>
__attribute__((target("avx2"))) void score_block_avx2(const float* columns, size_t stride, size_t width,
                                                      const float* const* rows, float scale, float* const* outs) {
  __m256 acc[NR][NB];
#pragma GCC unroll 8
  for (int r = 0; r < NR; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) acc[r][b] = _mm256_setzero_ps();
  }
  for (size_t i = 0; i < width; ++i) {
    __m256 col[NB];
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) col[b] = _mm256_loadu_ps(columns + i * stride + b * LANES);
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r) {
      const __m256 value = _mm256_set1_ps(rows[r][i]);
#pragma GCC unroll 8
      for (int b = 0; b < NB; ++b) acc[r][b] = _mm256_add_ps(acc[r][b], _mm256_mul_ps(col[b], value));
    }
  }
  const __m256 s = _mm256_set1_ps(scale);
#pragma GCC unroll 8
  for (int r = 0; r < NR; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) _mm256_storeu_ps(outs[r] + b * LANES, _mm256_mul_ps(acc[r][b], s));
  }
}

template <int NR>
__attribute__((target("avx2"))) void score_blocks_avx2(const float* columns, size_t stride, size_t width,
                                                       const float* const* rows, float scale, float* const* outs) {
  const size_t blocks = stride / LANES;
  for (size_t b = 0; b < blocks; b += 4) {
    const float* cols = columns + b * LANES;
    float* shifted[NR];
    for (int r = 0; r < NR; ++r) shifted[r] = outs[r] + b * LANES;
    switch (std::min<size_t>(4, blocks - b)) {
      case 4:
        score_block_avx2<4, NR>(cols, stride, width, rows, scale, shifted);
        break;
      case 3:
        score_block_avx2<3, NR>(cols, stride, width, rows, scale, shifted);
        break;
      case 2:
        score_block_avx2<2, NR>(cols, stride, width, rows, scale, shifted);
        break;
      default:
        score_block_avx2<1, NR>(cols, stride, width, rows, scale, shifted);
        break;
    }
  }
}

}  // namespace

TransposedQuery::TransposedQuery(std::span<const std::span<const float>> rows, size_t width)
    : rows_(rows.size()), width_(width), stride_((rows.size() + LANES - 1) / LANES * LANES) {
  columns_.assign(width_ * stride_, 0.0f);
  for (size_t q = 0; q < rows_; ++q) {
    for (size_t i = 0; i < width_; ++i) columns_[i * stride_ + q] = rows[q][i];
  }
}

void TransposedQuery::score_rows(const float* cell_rows, size_t n_rows, size_t row_stride, float scale,
                                 std::vector<float>& out) const {
  if (cpu_has_avx2()) {
    score_rows_avx2(cell_rows, n_rows, row_stride, scale, out);
  } else {
    score_rows_portable(cell_rows, n_rows, row_stride, scale, out);
  }
}

void TransposedQuery::score_rows_avx2(const float* cell_rows, size_t n_rows, size_t row_stride, float scale,
                                      std::vector<float>& out) const {
  // Every lane is written below; no need to clear the buffer first.
  if (out.size() < n_rows * stride_) out.resize(n_rows * stride_);
  if (rows_ == 0) return;
  size_t r = 0;
  for (; r + 2 <= n_rows; r += 2) {
    const float* rows[2] = {cell_rows + r * row_stride, cell_rows + (r + 1) * row_stride};
    float* outs[2] = {out.data() + r * stride_, out.data() + (r + 1) * stride_};
    score_blocks_avx2<2>(columns_.data(), stride_, width_, rows, scale, outs);
  }
  if (r < n_rows) {
    const float* rows[1] = {cell_rows + r * row_stride};
    float* outs[1] = {out.data() + r * stride_};
    score_blocks_avx2<1>(columns_.data(), stride_, width_, rows, scale, outs);
  }
}

void TransposedQuery::score_rows_portable(const float* cell_rows, size_t n_rows, size_t row_stride, float scale,
                                          std::vector<float>& out) const {
  out.assign(n_rows * stride_, 0.0f);
  for (size_t r = 0; r < n_rows; ++r) {
    const float* row = cell_rows + r * row_stride;
    for (size_t q = 0; q < rows_; ++q) {
      float sum = 0.0f;
      for (size_t i = 0; i < width_; ++i) sum += columns_[i * stride_ + q] * row[i];
      out[r * stride_ + q] = sum * scale;
    }
  }
}

PairScoreAggregate::PairScoreAggregate(bool mean_of_top_m, size_t top_m)
    : mean_of_top_m_(mean_of_top_m), top_m_(top_m), max_(NEG_INF) {
  if (mean_of_top_m_) best_.reserve(std::min<size_t>(top_m_, 64));
}

void PairScoreAggregate::add(std::span<const float> scores) {
  size_t i = 0;
  if (mean_of_top_m_ && top_m_ > 0 && cpu_has_avx2()) i = add_rejecting_by_eights(scores);
  for (; i < scores.size(); ++i) add(scores[i]);
}

// Eight scores at a time: once the best top_m are known (and are numbers),
// a block none of whose scores beats the last of them changes nothing and is
// skipped whole; any other block goes through add() one score at a time, so
// the outcome is exactly that of the plain loop. Returns how many were taken.
__attribute__((target("avx2"))) size_t PairScoreAggregate::add_rejecting_by_eights(std::span<const float> scores) {
  size_t i = 0;
  for (; i + LANES <= scores.size(); i += LANES) {
    if (best_.size() == top_m_ && !std::isnan(best_.back())) {
      const __m256 block = _mm256_loadu_ps(scores.data() + i);
      // Ordered comparison: a NaN score never counts as greater.
      const __m256 greater = _mm256_cmp_ps(block, _mm256_set1_ps(best_.back()), _CMP_GT_OQ);
      if (_mm256_movemask_ps(greater) == 0) continue;
    }
    for (size_t j = 0; j < LANES; ++j) add(scores[i + j]);
  }
  return i;
}

void PairScoreAggregate::insert(float score) {
  if (top_m_ == 0) return;
  if (best_.size() == top_m_) best_.pop_back();
  // First position whose value the new score ranks above: equal scores stay
  // in arrival order.
  auto pos = std::upper_bound(best_.begin(), best_.end(), score,
                              [](float a, float b) { return cdw_core::score_ranks_above(a, b); });
  best_.insert(pos, score);
}

float PairScoreAggregate::result() const {
  if (!mean_of_top_m_) return max_;
  if (best_.empty()) return NEG_INF;
  float sum = 0.0f;
  for (float s : best_) sum += s;
  return sum / static_cast<float>(best_.size());
}

void PairScoreAggregate::reset() {
  best_.clear();
  max_ = NEG_INF;
}

void aggregate_pair_scores(const TransposedQuery& query, const float* cell_rows, size_t n_rows, size_t row_stride,
                           float scale, PairScoreAggregate& aggregate, std::vector<float>& scratch) {
  constexpr size_t CHUNK_ROWS = 64;
  for (size_t begin = 0; begin < n_rows; begin += CHUNK_ROWS) {
    const size_t count = std::min(CHUNK_ROWS, n_rows - begin);
    query.score_rows(cell_rows + begin * row_stride, count, row_stride, scale, scratch);
    for (size_t r = 0; r < count; ++r) {
      aggregate.add(std::span<const float>(scratch.data() + r * query.stride(), query.rows()));
    }
  }
}

}  // namespace cdw_index
