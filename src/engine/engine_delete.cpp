// Pack deletes: single packs, all packs of an owner, and the eviction of
// low-importance Draft packs.
#include "engine/engine.h"
#include "engine/engine_admin.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

namespace {

// A logged pack's cells leave every index, the lookaside cache and
// governance; the pack leaves the directory. Its text leaves the text
// store's map with those of the other packs deleted by the same call: each
// change of the map publishes a new one.
void forget_pack_cells(PackRemoval& removal, PackId pack_id, std::span<const CellId> cells) {
  for (CellId cell : cells) {
    for (auto& index : removal.indexes.members) index->remove(cell);
    removal.slb.remove(cell);
    removal.governance.erase(cell);
  }
  removal.directory.remove(pack_id);
}

}  // namespace

Result<void> delete_pack(PackRemoval& removal, PackId pack_id) {
  const auto listed = removal.directory.cells(pack_id);
  if (!listed) return fail(EngineError::cell_not_found(pack_id));
  // A copy: the directory's list goes away with the pack below.
  const std::vector<CellId> cells(listed->begin(), listed->end());

  // Durable first: once the id is in the log, a crash at any later point still
  // leaves the pack deleted after the next open.
  CDW_TRY(removal.deletion_log.append(pack_id));
  forget_pack_cells(removal, pack_id, cells);
  removal.text_store.remove(pack_id);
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
  std::vector<CellId> cells;
  for (PackId pack_id : ids) {
    const auto listed = removal.directory.cells(pack_id);
    if (!listed) continue;  // listed twice: already forgotten
    cells.assign(listed->begin(), listed->end());
    forget_pack_cells(removal, pack_id, cells);
  }
  removal.text_store.remove_many(ids);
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
