// Pack listings with governance data, owners and view-key counts: reads of the
// pack directory and the governance map only, never of the stored cells.
#include <algorithm>

#include "core/numeric.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

// A pack's importance is that of its retrieval cell. The result is empty when the directory has no
// retrieval cell for the pack, or when governance has no entry for that cell.
std::optional<float> pack_importance(const PackDirectory& directory, const cdw_governance::GovernanceMap& governance,
                                     PackId pack) {
  auto cell = directory.retrieval_cell(pack);
  if (!cell) return std::nullopt;
  return governance.importance(*cell);
}

std::vector<PackListing> list_packs(const PackDirectory& directory, const cdw_governance::GovernanceMap& governance,
                                    std::optional<OwnerId> owner) {
  // rows, retrieval_cells and states are parallel: index i in each refers to the same pack.
  const std::vector<PackDirectory::PackHead> heads = directory.pack_heads(owner);
  std::vector<PackListing> rows;
  std::vector<CellId> retrieval_cells;
  rows.reserve(heads.size());
  retrieval_cells.reserve(heads.size());
  for (const PackDirectory::PackHead& head : heads) {
    // A pack whose retrieval cell has no governance state keeps these defaults, Draft and
    // importance 0.
    rows.push_back(PackListing{head.pack, head.owner, cdw_core::Tier::Draft, 0.0f});
    retrieval_cells.push_back(head.retrieval_cell);
  }
  // All governance states are read in one batched call instead of one lookup per pack.
  const auto states = governance.states(retrieval_cells);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!states[i]) continue;
    rows[i].tier = states[i]->tier;
    rows[i].importance = states[i]->importance;
  }
  // The order puts higher importance first, as judged by score_ranks_above, and breaks ties by
  // ascending pack id. For example, (id 3, 0.5), (id 7, 0.9), (id 2, 0.5) lists as 7, 2, 3.
  const auto listing_order = [](const PackListing& a, const PackListing& b) {
    if (cdw_core::score_ranks_above(a.importance, b.importance)) return true;
    if (cdw_core::score_ranks_above(b.importance, a.importance)) return false;
    return a.pack_id < b.pack_id;
  };
  // The rows come by ascending pack id, so packs of one importance (as an
  // owner's packs written alike are) are in order already.
  if (!std::is_sorted(rows.begin(), rows.end(), listing_order)) std::sort(rows.begin(), rows.end(), listing_order);
  return rows;
}

// Owners come out distinct and ascending: the sort groups equal owners so that unique can drop the
// repeats.
std::vector<OwnerId> pack_owners(const PackDirectory& directory) {
  const std::vector<PackDirectory::PackHead> heads = directory.pack_heads(std::nullopt);
  std::vector<OwnerId> owners;
  owners.reserve(heads.size());
  for (const PackDirectory::PackHead& head : heads) owners.push_back(head.owner);
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

// An unknown pack fails with pack_not_found instead of reporting zero views.
Result<uint64_t> pack_view_count(const PackDirectory& directory, PackId pack_id) {
  if (!directory.contains(pack_id)) return fail(EngineError::pack_not_found(pack_id));
  return static_cast<uint64_t>(directory.view_count(pack_id));
}

// ---- Engine members ----------------------------------------------------------

std::vector<PackListing> Engine::list_packs(std::optional<OwnerId> owner) const {
  return cdw_engine::list_packs(pack_directory_, governance_, owner);
}

std::vector<OwnerId> Engine::owners() const { return pack_owners(pack_directory_); }

Result<uint64_t> Engine::view_count(PackId pack_id) const { return pack_view_count(pack_directory_, pack_id); }

}  // namespace cdw_engine
