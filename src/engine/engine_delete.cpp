// Pack deletes: single packs, all packs of an owner, and the eviction of
// low-importance Draft packs.
#include "engine/engine.h"
#include "engine/engine_admin.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

namespace {

// Logged packs leave the directory; their cells leave every index, the
// lookaside cache and governance, and their texts the text store's map. Each
// of those structures takes the cells of all the packs in one call, so work
// over a whole structure (a compaction, a victim choice, publishing a new
// text map) is done once per delete, not once per cell or pack.
void forget_packs(PackRemoval& removal, std::span<const PackId> ids) {
  std::vector<CellId> cells;
  removal.directory.remove_many(ids, cells);
  for (auto& index : removal.indexes.members) index->remove_many(cells);
  removal.slb.remove_many(cells);
  for (CellId cell : cells) removal.governance.erase(cell);
  removal.text_store.remove_many(ids);
}

}  // namespace

Result<void> delete_pack(PackRemoval& removal, PackId pack_id) {
  if (!removal.directory.contains(pack_id)) return fail(EngineError::cell_not_found(pack_id));
  // Durable first: once the id is in the log, a crash at any later point still
  // leaves the pack deleted after the next open.
  CDW_TRY(removal.deletion_log.append(pack_id));
  forget_packs(removal, std::span(&pack_id, 1));
  return {};
}

Result<uint64_t> delete_packs(PackRemoval& removal, const std::vector<PackListing>& packs) {
  std::vector<PackId> ids;
  ids.reserve(packs.size());
  for (const PackListing& pack : packs) {
    if (!removal.directory.contains(pack.pack_id)) return fail(EngineError::cell_not_found(pack.pack_id));
    ids.push_back(pack.pack_id);
  }
  // Every id in one append and one sync before anything in memory changes:
  // a failed append deletes none of them, and the log takes them as one
  // group, so a crash during the append leaves all of them deleted or none.
  CDW_TRY(removal.deletion_log.append_all(ids));
  forget_packs(removal, ids);
  return static_cast<uint64_t>(ids.size());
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
  return PackRemoval{stores_.deletion_log, indexes_, slb_, governance_, pack_directory_, *stores_.text_store};
}

Result<void> Engine::delete_pack(PackId pack_id) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  CDW_TRY(cdw_engine::delete_pack(removal, pack_id));
  publish_to_readers();
  return {};
}

Result<uint64_t> Engine::delete_owner(OwnerId owner) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  CDW_ASSIGN_OR_RETURN(const uint64_t deleted, delete_packs(removal, list_packs(owner)));
  publish_to_readers();
  return deleted;
}

Result<uint64_t> Engine::evict_draft_packs(std::optional<OwnerId> owner, float threshold) {
  CDW_TRY(require_writer());
  CDW_TRY(flush_write_buffer());
  PackRemoval removal = pack_removal();
  CDW_ASSIGN_OR_RETURN(const uint64_t evicted,
                       delete_packs(removal, eviction_candidates(list_packs(owner), threshold)));
  publish_to_readers();
  return evicted;
}

}  // namespace cdw_engine
