// Flushing what is not yet durable, and compacting the segment files.
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "storage/text_store.h"

namespace cdw_engine {

using cdw_core::Result;
using cdw_storage::CompactionStats;

Result<bool> is_cell_of_deleted_pack(const cdw_storage::BlockPool& block_pool, const PackDirectory& directory,
                                     const cdw_storage::DeletionLog& deletion_log, CellId cell) {
  if (directory.pack_of(cell)) return false;
  // Not in a pack: a cell of the cell-level interface, a cell of a deleted
  // pack, or a stored cell whose pack was never registered (its text write
  // failed, or another handle wrote it). Only the stored header tells.
  CDW_ASSIGN_OR_RETURN(const auto header, block_pool.get(cell, cdw_storage::CellParts::header_only()));
  return header.pack_id != cdw_core::CELL_LEVEL_PACK_ID && deletion_log.contains(header.pack_id);
}

Result<CompactionStats> compact_block_pool(cdw_storage::BlockPool& block_pool, const PackDirectory& directory,
                                           const cdw_storage::DeletionLog& deletion_log,
                                           const std::function<void()>& before_remove) {
  // Called by the pool for the current copy of each record of a non-active
  // segment, under the pool's write lock; reads stay lock-free. Only the
  // deleted ones may go; what cannot be classified is kept.
  auto is_live = [&](CellId cell) {
    const auto deleted = is_cell_of_deleted_pack(block_pool, directory, deletion_log, cell);
    return !deleted || !*deleted;
  };
  return block_pool.compact(is_live, before_remove);
}

// ---- Engine members ----------------------------------------------------------

Result<void> Engine::flush() {
  CDW_TRY(flush_write_buffer());
  // Every other store synced its own writes before they returned.
  CDW_TRY(stores_.trace_wal.sync());
  save_unsaved_graph();
  publish_to_readers();
  return {};
}

Result<CompactionStats> Engine::compact() {
  CDW_TRY(require_writer());
  save_unsaved_graph();
  // Indexes, cache slots and governance entries of dropped cells stay until
  // the next refresh: they belong to deleted packs, which no read maps to.
  // Readers learn of the moved records before any file they may be reading
  // goes (reader_boundary.h).
  CDW_ASSIGN_OR_RETURN(CompactionStats stats,
                       compact_block_pool(*stores_.block_pool, pack_directory_, stores_.deletion_log,
                                          [this] { publish_replacing_files(); }));
  // The texts of deleted packs leave the disk too (no call returns them, and
  // the file would otherwise grow with every text ever written). Readers
  // read the text store to its end while it is replaced, then up to the new
  // file's length, published whatever the outcome. That publication raises
  // the generation again: a reader that read the boundary while the store
  // was unbounded and finds the same generation afterwards would otherwise
  // keep texts it read to the end, also of a write begun after this call
  // returned.
  bool text_store_replaced = false;
  auto texts = stores_.text_store->compact([&](PackId pack) { return stores_.deletion_log.contains(pack); },
                                           [&] {
                                             text_store_replaced = true;
                                             publish_replacing_text_store();
                                           });
  if (text_store_replaced) {
    publish_replacing_files();
  } else {
    publish_to_readers();
  }
  CDW_TRY(cdw_core::lift_io(std::move(texts)));
  return stats;
}

}  // namespace cdw_engine
