// Corpus statistics of the per-token store: the running token mean, the
// covariance accumulator and the whitening matrix derived from it.
//
// The covariance accumulator keeps its own count and sum. token_count counts
// every row ever inserted, but the accumulator only sees the rows inserted
// after it was switched on plus the rows the store still holds when it is
// switched on (eager rows, tier rows, plain keys). Centring the accumulated
// outer products with the mean of a different set of rows would yield a
// matrix that is not a covariance at all; with its own count and sum it is
// the covariance of exactly the rows it saw.
#include <memory>

#include "index/per_token/per_token.h"
#include "index/per_token/per_token_whitening.h"

namespace cdw_index {

bool PerTokenStore::covariance_allocated() const {
  const uint64_t d = token_sum_.size();
  return d <= COVARIANCE_MAX_DIM && covariance_.size() == d * d && covariance_sum_.size() == d;
}

void PerTokenStore::ensure_accumulators(uint64_t d) {
  const auto reset_covariance = [&] {
    covariance_.clear();
    covariance_sum_.clear();
    covariance_count_ = 0;
    if (covariance_enabled_ && d <= COVARIANCE_MAX_DIM) {
      covariance_.assign(d * d, 0.0f);
      covariance_sum_.assign(d, 0.0f);
    }
  };
  if (token_sum_.size() != d) {
    token_sum_.assign(d, 0.0f);
    token_count_ = 0;
    reset_covariance();
    whitening_.reset();
    whitening_count_ = 0;
  } else if (covariance_enabled_ && !covariance_allocated() && d <= COVARIANCE_MAX_DIM) {
    reset_covariance();
  }
}

void PerTokenStore::accumulate_covariance(std::span<const float> row) {
  if (!covariance_allocated()) return;
  const uint64_t d = covariance_sum_.size();
  if (row.size() != d) return;
  for (uint64_t i = 0; i < d; ++i) {
    const float ri = row[i];
    float* out = covariance_.data() + i * d;
    for (uint64_t j = 0; j < d; ++j) out[j] += ri * row[j];
    covariance_sum_[i] += ri;
  }
  ++covariance_count_;
}

void PerTokenStore::enable_covariance() {
  if (covariance_enabled_) return;
  covariance_enabled_ = true;
  const uint64_t d = token_sum_.size();
  if (d == 0) return;
  whitening_.reset();
  whitening_count_ = 0;
  if (d > COVARIANCE_MAX_DIM) return;
  covariance_.assign(d * d, 0.0f);
  covariance_sum_.assign(d, 0.0f);
  covariance_count_ = 0;

  // Back-fill from every row the store still holds.
  std::vector<float> row(d);
  const EagerRows& eager = eager_rows_;
  for (size_t r = 0; r < eager.row_count(); ++r) {
    std::fill(row.begin(), row.end(), 0.0f);
    const auto codes = eager.row(r);
    const size_t n = std::min<size_t>(codes.size(), d);
    for (size_t i = 0; i < n; ++i) row[i] = static_cast<float>(codes[i]) * eager.scales[r];
    accumulate_covariance(row);
  }
  if (eager_) return;

  // Tier layout: the group-int8 rows still in the tier (taken out under its
  // mutex, accumulated after releasing it), and the plain keys, whose dense
  // view is the key itself.
  std::vector<SharedTierRows> tier_rows;
  {
    cdw_core::MutexLock lock(int8_tier_.mutex);
    tier_rows.reserve(int8_tier_.cache.size());
    int8_tier_.cache.for_each([&](CellId, const SharedTierRows& rows) { tier_rows.push_back(rows); });
  }
  for (const SharedTierRows& rows : tier_rows) {
    if (rows->dim != d) continue;
    for (uint64_t r = 0; r < rows->n_rows; ++r) {
      rows->dequantize_row(r, row.data());
      accumulate_covariance(row);
    }
  }
  dense_keys_.for_each([&](CellId cell_id, const DenseEntry& entry) {
    if (entry.per_token) return;
    const std::vector<float> dense = dense_copy(cell_id);
    if (dense.size() == d) accumulate_covariance(dense);
  });
}

std::optional<std::vector<float>> PerTokenStore::corpus_mean() const {
  if (token_count_ == 0) return std::nullopt;
  // One reciprocal, then a multiplication per element.
  const float reciprocal = 1.0f / static_cast<float>(token_count_);
  std::vector<float> mean(token_sum_.size());
  for (size_t i = 0; i < mean.size(); ++i) mean[i] = token_sum_[i] * reciprocal;
  return mean;
}

std::optional<std::vector<float>> PerTokenStore::covariance() {
  const uint64_t d = token_sum_.size();
  if (token_count_ < 2 || d == 0) return std::nullopt;
  if (!covariance_enabled_) enable_covariance();
  if (!covariance_allocated() || covariance_count_ < 2) return std::nullopt;

  const float count = static_cast<float>(covariance_count_);
  std::vector<float> mean(d);
  for (uint64_t i = 0; i < d; ++i) mean[i] = covariance_sum_[i] / count;
  std::vector<float> result(d * d);
  for (uint64_t i = 0; i < d; ++i) {
    for (uint64_t j = 0; j < d; ++j) result[i * d + j] = covariance_[i * d + j] / count - mean[i] * mean[j];
  }
  return result;
}

SharedMatrix PerTokenStore::fit_whitening() {
  if (!covariance_enabled_) enable_covariance();
  if (whitening_ && whitening_count_ == token_count_) return whitening_;
  const std::optional<std::vector<float>> c = covariance();
  const uint64_t d = token_sum_.size();
  if (!c || d == 0 || c->size() != d * d) return nullptr;
  ++eigendecompositions_;
  std::optional<std::vector<float>> w = whitening_from_covariance(*c, d, WHITENING_EIGEN_FLOOR);
  if (!w) return nullptr;
  whitening_ = std::make_shared<const std::vector<float>>(std::move(*w));
  whitening_count_ = token_count_;
  return whitening_;
}

}  // namespace cdw_index
