// Flushing what is not yet durable, and compacting the segment files.
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "storage/text_store.h"

namespace cdw_engine {

using cdw_core::Result;
using cdw_storage::CompactionStats;

Result<CompactionStats> compact_block_pool(cdw_storage::BlockPool& block_pool, const PackDirectory& directory,
                                           const cdw_storage::DeletionLog& deletion_log) {
  // Called by the pool for the current copy of each record of a non-active
  // segment, under the pool's write lock; reads stay lock-free.
  auto is_live = [&](CellId cell) {
    if (directory.pack_of(cell)) return true;
    // Not in a pack: a cell of the cell-level interface, a cell of a deleted
    // pack, or a stored cell whose pack was never registered (its text write
    // failed, or another handle wrote it). Only the deleted ones may go.
    const auto header = block_pool.get(cell, cdw_storage::CellParts::header_only());
    if (!header) return true;  // what cannot be classified is kept
    return header->pack_id == cdw_core::CELL_LEVEL_PACK_ID || !deletion_log.contains(header->pack_id);
  };
  return block_pool.compact(is_live);
}

// ---- Engine members ----------------------------------------------------------

Result<void> Engine::flush() {
  CDW_TRY(flush_write_buffer());
  // Every other store synced its own writes before they returned.
  CDW_TRY(stores_.trace_wal.sync());
  save_unsaved_graph();
  return {};
}

Result<CompactionStats> Engine::compact() {
  CDW_TRY(require_writer());
  save_unsaved_graph();
  // Indexes, cache slots and governance entries of dropped cells stay until
  // the next refresh: they belong to deleted packs, which no read maps to.
  CDW_ASSIGN_OR_RETURN(CompactionStats stats,
                       compact_block_pool(*stores_.block_pool, pack_directory_, stores_.deletion_log));
  // The texts of deleted packs leave the disk too (no call returns them, and
  // the file would otherwise grow with every text ever written).
  CDW_TRY(
      cdw_core::lift_io(stores_.text_store->compact([&](PackId pack) { return stores_.deletion_log.contains(pack); })));
  return stats;
}

}  // namespace cdw_engine
