// The stages every read is built from: candidate collection, grouping by
// pack, layer loading, and the governance touch with scoring.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/numeric.h"
#include "engine/read/reads.h"
#include "keys/key_view.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::Result;
using cdw_core::saturating_mul;
using cdw_keys::KeyView;

namespace {

// Candidates the lookaside cache is asked for, and the dense index-list
// target, per requested item.
constexpr uint64_t SLB_FACTOR = 2;
constexpr uint64_t DENSE_INDEX_FACTOR = 2;
// The per-token index-list target per requested item.
constexpr uint64_t PER_TOKEN_PACK_FACTOR = 4;
constexpr uint64_t PER_TOKEN_CELL_FACTOR = 2;
// A pack read asks the flat index for one cell per pack from its first
// round where at least one mapped cell in this many is a view key: there
// one pack's keys may well fill a plain round. Elsewhere the plain round,
// which costs less, comes first.
constexpr size_t CELLS_PER_VIEW_CELL_FOR_GROUPING = 64;

// The candidate list under construction: collection order, one entry per
// cell id, first source wins.
class CandidateList {
 public:
  void append(const std::vector<IndexHit>& hits) {
    for (const IndexHit& hit : hits) {
      if (seen_.insert(hit.cell_id).second) hits_.push_back(hit);
    }
  }
  const std::vector<IndexHit>& hits() const { return hits_; }
  std::vector<IndexHit> take() { return std::move(hits_); }

 private:
  std::vector<IndexHit> hits_;
  std::unordered_set<CellId> seen_;
};

// How many hits report the filter's owner.
size_t hits_passing_filter(const std::vector<IndexHit>& hits, std::optional<OwnerId> owner) {
  if (!owner) return hits.size();
  return static_cast<size_t>(
      std::count_if(hits.begin(), hits.end(), [&](const IndexHit& hit) { return hit.owner == *owner; }));
}

// How many of the candidates count toward k. The owner a pack read filters by
// is the pack's owner in the directory, never what a source reported.
size_t count_toward_k(const std::vector<IndexHit>& hits, const PackDirectory& directory, std::optional<OwnerId> owner,
                      CandidateUse use) {
  if (use == CandidateUse::Cells) return hits_passing_filter(hits, owner);
  std::unordered_set<PackId> packs;
  for (const IndexHit& hit : hits) {
    const auto pack = directory.pack_of(hit.cell_id);
    if (!pack || !directory.contains(*pack)) continue;
    if (owner && directory.owner(*pack).value_or(hit.owner) != *owner) continue;
    packs.insert(*pack);
  }
  return packs.size();
}

Result<std::vector<IndexHit>> search_slb(const cdw_index::SLB& slb, std::span<const float> dense, size_t k) {
  if (slb.occupancy() == 0) return std::vector<IndexHit>{};
  return slb.search(dense, saturating_mul(k, SLB_FACTOR));
}

}  // namespace

bool is_per_token_query(std::span<const float> query) {
  const auto view = KeyView::parse(query);
  return view && view->is_per_token() && view->per_token()->n_tokens > 0;
}

bool slb_holds_every_retrieval_cell(const cdw_index::SLB& slb, const cdw_index::IndexList& indexes) {
  // A cache that filled up may have evicted: from then on only a count of
  // what it still misses would tell, and the member that holds every cell
  // gives that count.
  if (slb.occupancy() >= slb.capacity()) return false;
  for (const auto& member : indexes.members) {
    if (member->holds_every_cell()) return member->len() <= slb.occupancy();
  }
  return false;
}

namespace {

Result<void> check_token_dim(const ReadContext& context, const std::optional<KeyView>& view) {
  if (!context.key_dim) return {};
  if (!view || !view->is_per_token()) return {};
  const uint64_t dim = view->per_token()->dim;
  if (dim == *context.key_dim) return {};
  return cdw_core::fail(EngineError::invalid_argument("per-token query has token dimension " + std::to_string(dim) +
                                                      ", but the stored token rows have dimension " +
                                                      std::to_string(*context.key_dim)));
}

}  // namespace

Result<void> check_query_token_dim(const ReadContext& context, std::span<const float> query) {
  return check_token_dim(context, KeyView::parse(query));
}

Result<Candidates> collect_candidates(const ReadContext& context, std::span<const float> query, size_t k,
                                      std::optional<OwnerId> owner, CandidateUse use,
                                      const cdw_index::CellGroup* one_per_pack) {
  // One parse of the query gives its form and its dense view, handed down to
  // every index-list member.
  const auto view = KeyView::parse(query);
  CDW_TRY(check_token_dim(context, view));
  if (k == 0) return Candidates{};
  const std::vector<float> dense = view ? cdw_keys::key_view_to_dense(*view) : std::vector<float>{};
  const bool per_token = view && view->is_per_token() && view->per_token()->n_tokens > 0;
  const cdw_index::ParsedQuery parsed{query, dense, one_per_pack};
  auto counted = [&](const CandidateList& list) { return count_toward_k(list.hits(), context.directory, owner, use); };
  CandidateList list;
  bool index_target_filled = false;
  auto search_indexes = [&](uint64_t factor) {
    const size_t target = saturating_mul(k, factor);
    const std::vector<IndexHit> hits =
        cdw_index::search_all_indexes(context.indexes, parsed, target, owner, context.fetch_key);
    index_target_filled = hits_passing_filter(hits, owner) >= target;
    list.append(hits);
  };

  if (per_token) {
    search_indexes(use == CandidateUse::Packs ? PER_TOKEN_PACK_FACTOR : PER_TOKEN_CELL_FACTOR);
    if (counted(list) < k) {
      CDW_ASSIGN_OR_RETURN(auto cached, search_slb(context.slb, dense, k));
      list.append(cached);
    }
    return Candidates{list.take(), index_target_filled};
  }

  CDW_ASSIGN_OR_RETURN(auto cached, search_slb(context.slb, dense, k));
  list.append(cached);
  // The cache is a cache, not a filter: whatever it holds, a stored key stays
  // findable through the indexes.
  if (counted(list) < k || !slb_holds_every_retrieval_cell(context.slb, context.indexes)) {
    search_indexes(DENSE_INDEX_FACTOR);
  }
  return Candidates{list.take(), index_target_filled};
}

Result<std::vector<PackHit>> find_packs(const ReadContext& context, std::span<const float> query, size_t k,
                                        std::optional<OwnerId> owner) {
  // Most reads end after the first round. Candidates that group into fewer
  // packs (several keys of one pack, packs of other owners) leave a read
  // short only while the index list had more to give. Where view keys are
  // common (and from the second round on), the flat index gives the best
  // cell of each live pack of the owner, in one scan, however many keys a
  // pack has; a source that cannot group leaves a further round, each
  // asking for twice as many.
  const PackDirectory& directory = context.directory;
  const cdw_index::CellGroup pack_of_cell = [&](CellId cell) -> std::optional<uint64_t> {
    const auto pack = directory.pack_of(cell);
    if (!pack || !directory.contains(*pack)) return std::nullopt;
    if (owner && directory.owner(*pack) != owner) return std::nullopt;
    return *pack;
  };
  const bool views_common =
      directory.view_cell_count() > 0 &&
      directory.view_cell_count() * CELLS_PER_VIEW_CELL_FOR_GROUPING >= directory.mapped_cell_count();
  const cdw_index::CellGroup* one_per_pack = views_common ? &pack_of_cell : nullptr;
  size_t depth = k;
  for (;;) {
    CDW_ASSIGN_OR_RETURN(Candidates found,
                         collect_candidates(context, query, depth, owner, CandidateUse::Packs, one_per_pack));
    std::vector<PackHit> hits = group_candidates_by_pack(directory, std::move(found.hits), k, owner);
    if (hits.size() >= k || !found.index_target_filled) return hits;
    if (one_per_pack == nullptr) {
      one_per_pack = &pack_of_cell;
      continue;
    }
    const size_t wider = saturating_mul(depth, 2);
    if (wider == depth) return hits;
    depth = wider;
  }
}

std::vector<PackHit> group_candidates_by_pack(const PackDirectory& directory, std::vector<IndexHit> candidates,
                                              size_t k, std::optional<OwnerId> owner) {
  std::vector<PackHit> hits;
  if (k == 0) return hits;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IndexHit& a, const IndexHit& b) { return cdw_core::score_ranks_above(a.score, b.score); });
  std::unordered_set<PackId> chosen;
  for (const IndexHit& candidate : candidates) {
    const auto pack = directory.pack_of(candidate.cell_id);
    if (!pack) continue;
    const auto cells = directory.cells(*pack);
    if (!cells) continue;
    const OwnerId pack_owner = directory.owner(*pack).value_or(candidate.owner);
    if (owner && pack_owner != *owner) continue;
    if (!chosen.insert(*pack).second) continue;
    hits.push_back(
        PackHit{cells_with_layers(directory, *cells), *pack, candidate.cell_id, pack_owner, candidate.score});
    if (hits.size() >= k) break;
  }
  return hits;
}

std::vector<CellId> cells_with_layers(const PackDirectory& directory, std::span<const CellId> cells) {
  std::vector<CellId> kept;
  kept.reserve(cells.size());
  for (const CellId cell : cells) {
    if (!directory.is_view_cell(cell)) kept.push_back(cell);
  }
  return kept;
}

Result<std::vector<PackLayer>> load_pack_layers(const cdw_storage::BlockPool& block_pool,
                                                std::span<const CellId> cells) {
  // Layer cells carry a copy of the pack's key: only the value is read, and
  // it stays in its stored 4-bit form (checked and decompressed here, under
  // the caller's lock) for the caller to expand where it wants the values.
  std::vector<PackLayer> layers;
  for (const CellId cell : cells) {
    auto stored = block_pool.get_with_quantized_value(cell);
    if (!stored) {
      if (stored.error().kind() == cdw_core::ErrorKind::CellNotFound) continue;
      return std::unexpected(std::move(stored.error()));
    }
    if (stored->record.is_retrieval_key_layer()) continue;
    layers.push_back(PackLayer{stored->record.layer, LayerValues(std::move(stored->value))});
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const PackLayer& a, const PackLayer& b) { return a.layer_idx < b.layer_idx; });
  return layers;
}

Result<PackReadResult> read_pack_hit(const ReadContext& context, const PackHit& hit, float trace_boost) {
  CDW_ASSIGN_OR_RETURN(auto layers, load_pack_layers(context.block_pool, hit.cells));
  const cdw_governance::GovernanceTouch touch = context.governance.touch(hit.matched_cell);
  const float score = ((hit.score * trace_boost) * touch.recency) * touch.boost;
  return PackReadResult{hit.pack_id, hit.owner,         score,
                        touch.tier,  std::move(layers), context.text_store.get(hit.pack_id)};
}

void sort_by_score(std::vector<PackReadResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const PackReadResult& a, const PackReadResult& b) {
    return cdw_core::score_ranks_above(a.score, b.score);
  });
}

}  // namespace cdw_engine
