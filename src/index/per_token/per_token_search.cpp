// The per-token store's searches: the fetching late-interaction search the
// engine's reads take, the dense prefilter that bounds it on large stores, and
// the plain search over the eager int8 rows.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/numeric.h"
#include "index/per_token/per_token.h"
#include "keys/int8_group.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {

using cdw_keys::dense_view;
using cdw_keys::i8_dot;
using cdw_keys::int8_quantize_vector;
using cdw_keys::Int8Vector;
using cdw_keys::KeyView;
namespace {

using cdw_core::score_ranks_above;

// The query's token rows: an encoded query's rows, or a plain query as one
// row. Empty for a rejected query.
struct QueryRows {
  // For a plain query the single span is the caller's query buffer itself, so these rows are only
  // usable while that buffer lives.
  std::vector<std::span<const float>> rows;
  // The token dimension for an encoded query, the whole query length for a plain one; the searches
  // clamp it against the store's dimension.
  size_t row_length = 0;
  bool encoded = false;
};

// nullopt when KeyView::parse rejects the query; an encoded per-token query yields its n_tokens
// rows in order, anything else yields itself as one row.
std::optional<QueryRows> query_rows(std::span<const float> query) {
  const auto view = KeyView::parse(query);
  if (!view) return std::nullopt;
  QueryRows out;
  if (const auto* tokens = view->per_token()) {
    out.encoded = true;
    out.row_length = tokens->dim;
    out.rows.reserve(tokens->n_tokens);
    for (uint64_t r = 0; r < tokens->n_tokens; ++r) out.rows.push_back(tokens->row(r));
  } else {
    out.row_length = query.size();
    out.rows.push_back(query);
  }
  return out;
}

// The pair-score scale 1/sqrt(n), e.g. n = 64 gives 0.125; every caller checks that n is not zero
// first.
float inverse_sqrt(uint64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// Best first; equal scores keep their order (a stable sort), NaN last.
void sort_hits(std::vector<IndexHit>& hits, size_t k) {
  // Sorting happens before the cut to k, so the kept hits are the k best, not the first k found.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const IndexHit& a, const IndexHit& b) { return score_ranks_above(a.score, b.score); });
  if (hits.size() > k) hits.resize(k);
}

}  // namespace

// With a fetcher, the fetching search that honours exclude; without one, the eager int8 search,
// which takes no exclude set.
std::vector<IndexHit> PerTokenStore::search_with_context(std::span<const float> query, size_t k,
                                                         std::optional<OwnerId> owner, const CellIdSet* exclude,
                                                         const KeyFetcher& fetch_key) const {
  if (fetch_key) return search_with_fetch(query, k, owner, exclude, fetch_key);
  return search(query, k, owner);
}

std::vector<IndexHit> PerTokenStore::search_with_fetch(std::span<const float> query, size_t k,
                                                       std::optional<OwnerId> owner, const CellIdSet* exclude,
                                                       const KeyFetcher& fetch_key) const {
  // These early returns leave last_scored_ at whatever the previous search stored.
  if (query.empty() || dense_keys_.empty()) return {};
  if (per_token_cells_ == 0) {
    // Nothing here can score: the scan below would skip every candidate.
    last_scored_.store(0, std::memory_order_relaxed);
    return {};
  }
  const std::optional<QueryRows> rows = query_rows(query);
  if (!rows) return {};
  if (!dim_ || *dim_ == 0) return {};
  const uint64_t dim = *dim_;
  const float scale = inverse_sqrt(dim);
  // Query rows longer than the store's dimension are cut to it; the scale comes from the store's
  // dimension, not the query's.
  const TransposedQuery prepared(rows->rows, std::min<uint64_t>(rows->row_length, dim));

  std::vector<CellId> candidates;
  // On a large store the prefilter bounds the candidates; otherwise every dense key of the right
  // owner is a candidate, in the map's iteration order.
  if (auto selected = dense_prefilter(query, k, owner)) {
    candidates = std::move(*selected);
  } else {
    candidates.reserve(dense_keys_.size());
    dense_keys_.for_each([&](CellId cell_id, const DenseEntry& entry) {
      if (!owner || entry.owner == *owner) candidates.push_back(cell_id);
    });
  }
  // Exclusion runs after the prefilter, so excluded cells can use up prefilter slots and fewer
  // than k hits may come back.
  if (exclude && !exclude->empty()) {
    std::erase_if(candidates, [&](CellId id) { return exclude->contains(id); });
  }

  std::vector<IndexHit> hits;
  hits.reserve(candidates.size());
  // One aggregate and one scratch buffer serve every candidate; score_prepared resets the
  // aggregate before each cell.
  PairScoreAggregate aggregate(aggregate_top_m_, config_.top_m);
  std::vector<float> scratch;
  for (CellId cell_id : candidates) {
    if (auto hit = score_prepared(cell_id, prepared, scale, owner, fetch_key, aggregate, scratch)) {
      hits.push_back(*hit);
    }
  }
  // Counts cells that produced a hit, before the cut to k, not the candidates tried.
  last_scored_.store(hits.size(), std::memory_order_relaxed);
  sort_hits(hits, k);
  return hits;
}

std::optional<IndexHit> PerTokenStore::score_candidate(CellId cell_id,
                                                       std::span<const std::span<const float>> query_rows,
                                                       std::optional<OwnerId> owner,
                                                       const KeyFetcher& fetch_key) const {
  // Unlike search_with_fetch, the width is the minimum over the store dimension and every query
  // row's actual length.
  if (!dim_ || *dim_ == 0 || query_rows.empty()) return std::nullopt;
  size_t width = *dim_;
  for (const auto& row : query_rows) width = std::min(width, row.size());
  const TransposedQuery prepared(query_rows, width);
  PairScoreAggregate aggregate(aggregate_top_m_, config_.top_m);
  std::vector<float> scratch;
  return score_prepared(cell_id, prepared, inverse_sqrt(*dim_), owner, fetch_key, aggregate, scratch);
}

std::optional<IndexHit> PerTokenStore::score_prepared(CellId cell_id, const TransposedQuery& query, float scale,
                                                      std::optional<OwnerId> owner, const KeyFetcher& fetch_key,
                                                      PairScoreAggregate& aggregate,
                                                      std::vector<float>& scratch) const {
  // A candidate unknown to the dense map, or owned by someone else, gives no hit.
  const DenseEntry* entry = dense_keys_.find(cell_id);
  if (entry == nullptr) return std::nullopt;
  if (owner && entry->owner != *owner) return std::nullopt;
  // A plain stored key has no token rows anywhere: reading it from storage
  // would only show that.
  if (!entry->per_token) return std::nullopt;
  const uint64_t dim = *dim_;
  // A null result (rows not available) drops the cell rather than scoring it.
  const SharedRows rows = cell_rows(cell_id, fetch_key, dim);
  if (!rows) return std::nullopt;

  // Rows shorter than one token row leave the aggregate empty: negative
  // infinity.
  aggregate.reset();
  // Whole rows only: 1000 floats at dim 128 give 7 rows, and the 104 left over are ignored.
  aggregate_pair_scores(query, rows->data(), rows->size() / dim, dim, scale, aggregate, scratch);
  return IndexHit{cell_id, entry->owner, aggregate.result()};
}

std::optional<std::vector<CellId>> PerTokenStore::dense_prefilter(std::span<const float> query, size_t k,
                                                                  std::optional<OwnerId> owner) const {
  // Only when more cells hold token counts than the threshold; nullopt tells callers to fall back
  // to a full scan.
  if (token_counts_.size() <= config_.prefilter_threshold) return std::nullopt;
  const std::optional<std::vector<float>> q = dense_view(query);
  if (!q || q->empty()) return std::nullopt;
  // The dense view's own length sets this scale, independent of the store's token dimension.
  const float scale = inverse_sqrt(q->size());

  // Slots in the order they were taken, so equal scores keep insertion order.
  std::vector<CellId> ids;
  std::vector<float> scores;
  // Without a shard for this dimension, ids stays empty and an empty selection is returned, so the
  // fetching search then scores nothing.
  if (const DenseKeyShard* shard = keys_->shard(q->size()); shard != nullptr && shard->size() > 0) {
    std::vector<float> slot_scores;
    shard->score_all(*q, scale, slot_scores);
    ids.reserve(dense_keys_.size());
    scores.reserve(dense_keys_.size());
    for (size_t p = 0; p < shard->size(); ++p) {
      // Only slots held for the per-token store, and of the requested owner, compete for
      // selection.
      if (!shard->held_by(p, DenseKeyHolder::PerToken)) continue;
      if (owner && shard->owner(p) != *owner) continue;
      ids.push_back(shard->cell_id(p));
      scores.push_back(slot_scores[p]);
    }
  }

  // wanted = max(floor, k * per_k), saturating; e.g. floor 100, k 10, per_k 8 gives 100, then
  // capped by the cell count and the candidates found.
  const uint64_t wanted =
      std::max<uint64_t>(config_.prefilter_floor, cdw_core::saturating_mul(k, config_.prefilter_per_k));
  const size_t keep = static_cast<size_t>(
      std::min<uint64_t>({wanted, static_cast<uint64_t>(token_counts_.size()), static_cast<uint64_t>(ids.size())}));
  // The best `keep` in the order a stable sort would give them: by score,
  // then by position.
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Breaking ties by position makes this partial sort pick and order exactly what a stable sort's
  // first keep entries would be.
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(), [&](size_t a, size_t b) {
    if (score_ranks_above(scores[a], scores[b])) return true;
    if (score_ranks_above(scores[b], scores[a])) return false;
    return a < b;
  });
  std::vector<CellId> selected(keep);
  for (size_t i = 0; i < keep; ++i) selected[i] = ids[order[i]];
  return selected;
}

std::vector<IndexHit> PerTokenStore::search(std::span<const float> query, size_t k,
                                            std::optional<OwnerId> owner) const {
  // The eager layout: int8 rows of all cells held in memory and scanned directly, with no fetcher.
  const EagerRows& eager = eager_rows_;
  if (query.empty() || eager.row_count() == 0) return {};
  const std::optional<QueryRows> rows = query_rows(query);
  if (!rows) return {};
  std::vector<Int8Vector> tokens;
  tokens.reserve(rows->rows.size());
  // Each query row is quantized separately and carries its own scale.
  for (const auto& row : rows->rows) tokens.push_back(int8_quantize_vector(row));
  // With no known dimension the scores are left unscaled.
  const float scale = dim_ && *dim_ != 0 ? inverse_sqrt(*dim_) : 1.0f;

  std::optional<std::unordered_set<CellId>> allowed;
  // Only encoded queries are prefiltered; a plain query scans every eager row of the owner.
  if (rows->encoded) {
    if (auto selected = dense_prefilter(query, k, owner)) allowed.emplace(selected->begin(), selected->end());
  }
  // A query whose quantized length differs from the stored rows' dimension cannot be scored
  // against them.
  if (eager.row_dim != tokens.front().values.size()) return {};

  struct CellScores {
    CellId cell_id;
    OwnerId owner;  // the owner of the cell's first row met
    PairScoreAggregate aggregate;
  };
  std::vector<CellScores> cells;
  // Maps a cell to its slot in cells, so hits come out in the order cells first appear among the
  // eager rows before sorting.
  std::unordered_map<CellId, size_t> position;
  for (size_t i = 0; i < eager.row_count(); ++i) {
    const CellId cell_id = eager.cell_ids[i];
    if (owner && eager.owners[i] != *owner) continue;
    if (allowed && !allowed->contains(cell_id)) continue;
    auto [it, inserted] = position.try_emplace(cell_id, cells.size());
    if (inserted) cells.push_back({cell_id, eager.owners[i], PairScoreAggregate(aggregate_top_m_, config_.top_m)});
    PairScoreAggregate& aggregate = cells[it->second].aggregate;
    const auto row = eager.row(i);
    for (const Int8Vector& token : tokens) {
      const int32_t dot = i8_dot(row, token.values);
      // Multiplied left to right: dot 200, token scale 0.01, row scale 0.02 and scale 0.125 give
      // 0.005.
      aggregate.add(((static_cast<float>(dot) * token.scale) * eager.scales[i]) * scale);
    }
  }

  std::vector<IndexHit> hits;
  hits.reserve(cells.size());
  for (const CellScores& cell : cells) hits.push_back({cell.cell_id, cell.owner, cell.aggregate.result()});
  // Counts every cell that had a row scored, before the cut to k.
  last_scored_.store(hits.size(), std::memory_order_relaxed);
  sort_hits(hits, k);
  return hits;
}

}  // namespace cdw_index
