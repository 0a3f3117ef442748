// Pack deletes: single packs, all packs of an owner, and the eviction of
// low-importance Draft packs.
#include "engine/engine.h"
#include "engine/engine_admin.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

Result<void> delete_pack(PackRemoval& removal, PackId pack_id) {
  const auto listed = removal.directory.cells(pack_id);
  if (!listed) return fail(EngineError::cell_not_found(pack_id));
  // A copy: the directory's list goes away with the pack below.
  const std::vector<CellId> cells(listed->begin(), listed->end());

  // Durable first: once the id is in the log, a crash at any later point still
  // leaves the pack deleted after the next open.
  CDW_TRY(removal.deletion_log.append(pack_id));

  for (CellId cell : cells) {
    for (auto& index : removal.indexes.members) index->remove(cell);
    removal.slb.remove(cell);
    removal.governance.erase(cell);
  }
  removal.directory.remove(pack_id);
  removal.text_store.remove(pack_id);
  return {};
}

Result<uint64_t> delete_packs(PackRemoval& removal, const std::vector<PackListing>& packs) {
  for (const PackListing& pack : packs) CDW_TRY(delete_pack(removal, pack.pack_id));
  return static_cast<uint64_t>(packs.size());
}

std::vector<PackListing> eviction_candidates(const std::vector<PackListing>& packs, float threshold) {
  std::vector<PackListing> kept;
  for (const PackListing& pack : packs) {
    // `<` is false when either side is NaN, so a NaN never evicts.
    if (pack.tier == cdw_core::Tier::Draft && pack.importance < threshold) kept.push_back(pack);
  }
  return kept;
}

// ---- Engine members ----------------------------------------------------------
// Each delete first writes the packs queued in the write buffer: their ids are
// already in their callers' hands, so a delete acts on every pack written
// before it, queued or not.

PackRemoval Engine::pack_removal() {
  return PackRemoval{deletion_log_, indexes_, slb_, governance_, pack_directory_, *text_store_};
}

Result<void> Engine::delete_pack(PackId pack_id) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  return cdw_engine::delete_pack(removal, pack_id);
}

Result<uint64_t> Engine::delete_owner(OwnerId owner) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  return delete_packs(removal, list_packs(owner));
}

Result<uint64_t> Engine::evict_draft_packs(std::optional<OwnerId> owner, float threshold) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  return delete_packs(removal, eviction_candidates(list_packs(owner), threshold));
}

}  // namespace cdw_engine
