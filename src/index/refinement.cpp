/*
 * Re-scores a cell-level read's candidate hits against the per-token store's statistics. The
 * centred and whitened strategies pass the query rows and each candidate's token rows through one
 * shared transform, then score every candidate by late interaction, then stable-sort and cut to k.
 * The feedback strategy averages the token rows of the leading candidates and blends that mean
 * into each query row. It then re-encodes the query and searches the store again. The mode parser
 * maps names to strategies, and debug_float formats their fields for debug_text.
 */
#include "index/refinement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "index/per_token/per_token.h"
#include "index/per_token/per_token_scoring.h"
#include "keys/key_view.h"

namespace cdw_index {

using cdw_keys::decode_token_rows;
using cdw_keys::encode_per_token;
namespace {

using TokenRows = std::vector<std::vector<float>>;

// Ranks by score_ranks_above; the stable sort keeps equal-scoring hits in the order they arrived.
// A k at or above the size keeps every hit.
void sort_and_cut(std::vector<IndexHit>& hits, size_t k) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const IndexHit& a, const IndexHit& b) { return cdw_core::score_ranks_above(a.score, b.score); });
  if (hits.size() > k) hits.resize(k);
}

// Transforms one row of the store's token dimension (centring, whitening) into
// `out`; rows of another length do not take part.
using RowTransform = void (*)(std::span<const float> row, const std::vector<float>& mean,
                              const std::vector<float>* whitening, float* out);

// Writes row.size() values, so mean must be at least that long; the whitening argument is ignored
// so that the signature matches RowTransform.
void centre(std::span<const float> row, const std::vector<float>& mean, const std::vector<float>*, float* out) {
  for (size_t i = 0; i < row.size(); ++i) out[i] = row[i] - mean[i];
}

// W (row - mean): w[u] = sum over t of W[u * d + t] * c[t], in single
// precision, t in order.
void centre_and_whiten(std::span<const float> row, const std::vector<float>& mean, const std::vector<float>* whitening,
                       float* out) {
  // The whitening matrix is read row-major as d x d (whitened_refine checks its size is d * d):
  // for d = 2, out[0] = W[0]*c0 + W[1]*c1 and out[1] = W[2]*c0 + W[3]*c1.
  const size_t d = row.size();
  std::vector<float> centred(d);
  centre(row, mean, nullptr, centred.data());
  for (size_t u = 0; u < d; ++u) {
    const float* w = whitening->data() + u * d;
    float sum = 0.0f;
    for (size_t t = 0; t < d; ++t) sum += w[t] * centred[t];
    out[u] = sum;
  }
}

// Late-interaction re-scoring shared by the centred and whitened strategies:
// query and cell rows go through the same transform, each candidate scores
// the mean of its best top_m pair scores (negative infinity without a usable
// row), then the best k are kept.
std::vector<IndexHit> rescore_transformed(const PerTokenStore& store, const TokenRows& query,
                                          std::vector<IndexHit> candidates, size_t k, const KeyFetcher& fetch_key,
                                          const std::vector<float>& mean, const std::vector<float>* whitening,
                                          RowTransform transform) {
  const size_t d = mean.size();
  TokenRows transformed(query.size(), std::vector<float>(d));
  for (size_t q = 0; q < query.size(); ++q) transform(query[q], mean, whitening, transformed[q].data());
  // These spans point into `transformed`, which must outlive `prepared`.
  std::vector<std::span<const float>> query_rows(transformed.begin(), transformed.end());
  const TransposedQuery prepared(query_rows, d);
  // The pair-score scale 1/sqrt(d): d = 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  // Built once and reset for each candidate, so top_m comes from the store's config for the whole
  // call.
  PairScoreAggregate aggregate(true, store.config().top_m);
  std::vector<float> cell_rows;
  std::vector<float> scratch;
  for (IndexHit& hit : candidates) {
    cell_rows.clear();
    // n counts only rows of length d, packed contiguously into cell_rows, n * d floats in all.
    size_t n = 0;
    for (const auto& [row, owner] : store.cell_token_rows(hit.cell_id, fetch_key)) {
      if (row.size() != d) continue;
      // The buffer grows by one row before the transform writes into row n.
      cell_rows.resize((n + 1) * d);
      transform(row, mean, whitening, cell_rows.data() + n * d);
      ++n;
    }
    // Without the reset, a candidate's score would include the previous candidate's pair scores.
    aggregate.reset();
    aggregate_pair_scores(prepared, cell_rows.data(), n, d, scale, aggregate, scratch);
    hit.score = aggregate.result();
  }
  sort_and_cut(candidates, k);
  return candidates;
}

std::vector<IndexHit> centered_refine(const PerTokenStore& store, std::span<const float> query,
                                      std::vector<IndexHit> candidates, size_t k, const KeyFetcher& fetch_key) {
  // With no candidates, an empty store or a token dimension of 0, the candidates return unchanged:
  // not re-sorted and not cut to k.
  const size_t d = store.token_sum().size();
  if (candidates.empty() || store.token_count() == 0 || d == 0) return candidates;
  const std::optional<std::vector<float>> mean = store.corpus_mean();
  const std::optional<TokenRows> rows = decode_token_rows(query, d);
  // A missing corpus mean or a query that does not decode at dimension d also leaves the
  // candidates as they came.
  if (!mean || !rows) return candidates;
  return rescore_transformed(store, *rows, std::move(candidates), k, fetch_key, *mean, nullptr, centre);
}

std::vector<IndexHit> whitened_refine(PerTokenStore& store, std::span<const float> query,
                                      std::vector<IndexHit> candidates, size_t k, const KeyFetcher& fetch_key) {
  // Checked before the fit, so an empty read never triggers the fit.
  if (candidates.empty()) return candidates;
  const SharedMatrix whitening = store.fit_whitening();
  // With no whitening matrix, centred scoring runs instead.
  if (!whitening) return centered_refine(store, query, std::move(candidates), k, fetch_key);
  const size_t d = store.token_sum().size();
  // A matrix of the wrong size returns the candidates unchanged rather than falling back to
  // centred scoring.
  if (store.token_count() == 0 || d == 0 || whitening->size() != d * d) return candidates;
  const std::optional<std::vector<float>> mean = store.corpus_mean();
  const std::optional<TokenRows> rows = decode_token_rows(query, d);
  if (!mean || !rows) return candidates;
  return rescore_transformed(store, *rows, std::move(candidates), k, fetch_key, *mean, whitening.get(),
                             centre_and_whiten);
}

}  // namespace

// --- Strategies ----------------------------------------------------------------

std::vector<IndexHit> NoOpStrategy::refine(PerTokenStore&, std::span<const float>, std::vector<IndexHit> candidates,
                                           size_t, std::optional<OwnerId>, const KeyFetcher&) const {
  return candidates;
}

std::vector<IndexHit> MeanCenteredStrategy::refine(PerTokenStore& store, std::span<const float> query,
                                                   std::vector<IndexHit> candidates, size_t k, std::optional<OwnerId>,
                                                   const KeyFetcher& fetch_key) const {
  return centered_refine(store, query, std::move(candidates), k, fetch_key);
}

std::vector<IndexHit> WhiteningStrategy::refine(PerTokenStore& store, std::span<const float> query,
                                                std::vector<IndexHit> candidates, size_t k, std::optional<OwnerId>,
                                                const KeyFetcher& fetch_key) const {
  return whitened_refine(store, query, std::move(candidates), k, fetch_key);
}

std::vector<IndexHit> LatentPrfStrategy::refine(PerTokenStore& store, std::span<const float> query,
                                                std::vector<IndexHit> candidates, size_t k,
                                                std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const {
  // With a k_prime of 0, no candidates or a store without a dimension, the candidates return
  // unchanged.
  if (k_prime_ == 0 || candidates.empty() || !store.dim()) return candidates;
  const uint64_t dim = *store.dim();
  std::optional<TokenRows> rows = decode_token_rows(query, dim);
  if (!rows) return candidates;

  // Feedback: the mean token row of the first k_prime candidates, in the
  // order they came (not re-sorted).
  std::vector<float> sum(dim, 0.0f);
  uint64_t n = 0;
  // For example, k_prime 3 with only 2 candidates takes feedback from 2 cells.
  const size_t feedback_cells = static_cast<size_t>(std::min<uint64_t>(k_prime_, candidates.size()));
  for (size_t c = 0; c < feedback_cells; ++c) {
    for (const auto& [row, row_owner] : store.cell_token_rows(candidates[c].cell_id, fetch_key)) {
      // n counts rows, not cells, so a cell with more rows of length dim weighs more in the mean.
      if (row.size() != dim) continue;
      for (uint64_t i = 0; i < dim; ++i) sum[i] += row[i];
      ++n;
    }
  }
  // With no usable feedback rows, the candidates return unchanged and uncut.
  if (n == 0) return candidates;
  const float reciprocal = 1.0f / static_cast<float>(n);
  for (float& x : sum) x *= reciprocal;

  // Each value becomes f * beta + q * alpha. With the defaults, f = 1 and q = 0 give 0.3. Values
  // past dim in a longer row stay as they were.
  for (auto& row : *rows) {
    const size_t width = std::min<size_t>(dim, row.size());
    for (size_t i = 0; i < width; ++i) row[i] = sum[i] * beta_ + row[i] * alpha_;
  }
  const std::vector<float> expanded = encode_per_token(*rows);
  // The owner filter passes through to the second search; search_with_fetch is used only when a
  // fetcher is given.
  std::vector<IndexHit> hits =
      fetch_key ? store.search_with_fetch(expanded, k, owner, nullptr, fetch_key) : store.search(expanded, k, owner);
  // An empty second search leaves the candidates in their incoming order, cut to k, not re-scored.
  if (!hits.empty()) return hits;
  if (candidates.size() > k) candidates.resize(k);
  return candidates;
}

std::string LatentPrfStrategy::debug_text() const {
  return "LatentPrfStrategy { alpha: " + debug_float(alpha_) + ", beta: " + debug_float(beta_) +
         ", k_prime: " + std::to_string(k_prime_) + " }";
}

// --- Mode parser ------------------------------------------------------------------

std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode, std::optional<float> alpha,
                                                          std::optional<float> beta, std::optional<uint64_t> k_prime) {
  // Matching is exact and case-sensitive, with no trimming.
  if (mode == "none") return std::make_unique<NoOpStrategy>();
  if (mode == "centered" || mode == "mean_centered") return std::make_unique<MeanCenteredStrategy>();
  if (mode == "whitened" || mode == "zca") return std::make_unique<WhiteningStrategy>();
  if (mode == "prf" || mode == "latent_prf") {
    return std::make_unique<LatentPrfStrategy>(alpha.value_or(LatentPrfStrategy::DEFAULT_ALPHA),
                                               beta.value_or(LatentPrfStrategy::DEFAULT_BETA),
                                               k_prime.value_or(LatentPrfStrategy::DEFAULT_K_PRIME));
  }
  // Callers can report this case with unknown_refinement_mode_message.
  return nullptr;
}

std::string unknown_refinement_mode_message(std::string_view mode) {
  // Lists only the canonical names, not the aliases that parse_refinement_mode also accepts.
  return "unknown refinement mode '" + std::string(mode) + "' (expected 'none', 'centered', 'prf', or 'whitened')";
}

std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const float magnitude = std::fabs(value);
  // Zero is never printed in exponent form, so it comes out as "0.0".
  const bool exponent_form = magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f);
  const auto format = exponent_form ? std::chars_format::scientific : std::chars_format::fixed;
  // With no precision given, to_chars writes the shortest text that reads back to the same float.
  // On failure, the text below is empty.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (!exponent_form) {
    // For example, 3.0f prints as "3", which becomes "3.0"; 0.7f stays "0.7".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e+16" / "1e-05" -> "1.5e16" / "1e-5".
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  // For "1e-05", the exponent "-05" gives the sign "-" and the digits "05".
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // Strips leading zeros but keeps the last digit, so "05" becomes "5" and "00" stays "0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + sign + exponent;
}

}  // namespace cdw_index
