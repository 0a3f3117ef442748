// Reads of single cells and the unscored load of one pack.
#include <algorithm>
#include <utility>

#include "core/numeric.h"
#include "engine/engine.h"
#include "engine/read/reads.h"
#include "index/per_token/per_token.h"
#include "keys/key_view.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

namespace {

// The index-list target of a refined read, per requested cell.
constexpr uint64_t REFINEMENT_FACTOR = 2;

// Returns the first non-null member of the list, in list order, that as_per_token turns into a
// per-token store; nullptr when there is none, and read_cells then skips refinement.
cdw_index::PerTokenStore* first_per_token_store(cdw_index::IndexList& indexes) {
  for (auto& member : indexes.members) {
    if (!member) continue;
    if (auto* store = member->as_per_token()) return store;
  }
  return nullptr;
}

}  // namespace

Result<PackReadResult> load_pack(const ReadContext& context, PackId pack_id) {
  const auto cells = context.directory.cells(pack_id);
  // An unknown pack and a pack listed with no cells both fail the same way.
  if (!cells || cells->empty()) return fail(EngineError::cell_not_found(pack_id));
  const CellId first = cells->front();
  const auto header = context.block_pool.get(first, cdw_storage::CellParts::header_only());
  // Only the first cell's header is read; when that read fails, the owner is 0 instead of the load
  // failing.
  const OwnerId owner = header ? header->owner : 0;
  CDW_ASSIGN_OR_RETURN(auto layers, load_pack_layers(context.block_pool, cells_with_layers(context.directory, *cells)));
  // The touch is made on the first listed cell, view-key cells included, and its tier is the one
  // returned.
  const cdw_governance::GovernanceTouch touch = context.governance.touch(first);
  return PackReadResult{pack_id, owner, 0.0f, touch.tier, std::move(layers), context.text_store.get(pack_id)};
}

Result<std::vector<CellReadResult>> read_cells(const ReadContext& context, cdw_index::SLB& slb,
                                               cdw_index::IndexList& indexes,
                                               const cdw_index::RefinementStrategy& refinement,
                                               std::span<const float> query, size_t k, std::optional<OwnerId> owner) {
  std::vector<CellReadResult> results;
  // Returns before candidate collection, so an empty query is never dimension-checked, touched or
  // promoted.
  if (query.empty()) return results;
  CDW_ASSIGN_OR_RETURN(Candidates found, collect_candidates(context, query, k, owner, CandidateUse::Cells));
  std::vector<IndexHit> candidates = std::move(found.hits);

  if (!refinement.is_noop() && is_per_token_query(query)) {
    if (auto* store = first_per_token_store(indexes)) {
      // With k = 5, the refinement is asked for 10 cells; saturating_mul keeps a huge k from
      // wrapping.
      const size_t target = cdw_core::saturating_mul(k, REFINEMENT_FACTOR);
      candidates = refinement.refine(*store, query, std::move(candidates), target, owner, context.fetch_key);
    }
  }

  // A cell with a governance entry scores recency x retrieval score x tier boost; for example,
  // 0.8, 0.5 and 1.2 give 0.48. A cell without an entry keeps its raw score, with boost 1 and tier
  // Draft.
  for (const IndexHit& candidate : candidates) {
    float partial = candidate.score;
    float boost = 1.0f;
    Tier tier = Tier::Draft;
    if (const auto state = context.governance.state(candidate.cell_id)) {
      partial = cdw_governance::recency_factor(state->days) * candidate.score;
      boost = cdw_governance::tier_boost(state->tier);
      tier = state->tier;
    }
    auto record = context.block_pool.get(candidate.cell_id);
    if (!record) {
      // A cell that is no longer stored is dropped; any other storage error ends the read before
      // any touch or promotion.
      if (record.error().kind() == cdw_core::ErrorKind::CellNotFound) continue;
      return std::unexpected(std::move(record.error()));
    }
    // The filter uses the owner stored in the record, not the owner the index reported.
    if (owner && record->owner != *owner) continue;
    // The graph index keeps the nodes of deleted cells until it is rebuilt:
    // a cell of a pack that is gone is never returned.
    if (record->pack_id != cdw_core::CELL_LEVEL_PACK_ID && !context.directory.contains(record->pack_id)) continue;
    results.push_back(CellReadResult{std::move(*record), partial * boost, tier});
  }
  std::stable_sort(results.begin(), results.end(), [](const CellReadResult& a, const CellReadResult& b) {
    return cdw_core::score_ranks_above(a.score, b.score);
  });
  // The stable sort keeps collection order for equal scores, so the cut to k is deterministic.
  if (results.size() > k) results.resize(k);

  for (const CellReadResult& result : results) {
    // Touches and lookaside inserts come only after the cut, so only returned cells gain
    // importance or enter the cache.
    context.governance.touch(result.record.cell_id);
    slb.insert(result.record.cell_id, result.record.owner, cdw_keys::dense_or_empty(result.record.key));
  }
  return results;
}

Result<PackReadResult> Engine::load_pack_by_id(PackId pack_id) const { return load_pack(read_context(), pack_id); }

Result<std::vector<CellReadResult>> Engine::mem_read(std::span<const float> query, size_t k,
                                                     std::optional<OwnerId> owner) {
  return read_cells(read_context(), slb_, indexes_, *refinement_, query, k, owner);
}

Result<std::vector<CellReadResult>> Engine::mem_read_tokens(std::span<const float> rows, uint64_t n_rows, uint64_t dim,
                                                            size_t k, std::optional<OwnerId> owner) {
  // The token-matrix pack write refuses the same input as malformed; a read
  // of it simply finds nothing.
  if (n_rows == 0 || dim == 0 || cdw_core::saturating_mul(n_rows, dim) != rows.size()) {
    // For example, n_rows = 3 and dim = 4 need exactly 12 floats. The saturating product keeps an
    // overflow from wrapping to a value that happens to match.
    return std::vector<CellReadResult>{};
  }
  // The rows are encoded into the per-token query form and then take the same path as a plain cell
  // read.
  return mem_read(encode_token_matrix(rows, dim), k, owner);
}

}  // namespace cdw_engine
