// A reader's refresh that reads only what the writer appended since the last
// one: the new records of the segments, deletions, texts, trace edges and
// adapter entries up to the published boundary. Under one writer session
// the files only grow, except where the writer replaces them, which it
// announces by raising the generation: segments it compacted away go (their
// live records were appended again, under the same ids), and a file that
// shrank or is another file now is read whole. Anything else unexpected
// makes the caller reload everything, as a refresh always did.

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/open/scanned_cells.h"
#include "keys/key_view.h"
#include "storage/text_store.h"

namespace cdw_engine {

using cdw_storage::ReadLimits;

namespace {

Result<ReadFileMark> mark_of(cdw_core::fs::FileSystem& fs, const std::string& path) {
  CDW_ASSIGN_OR_RETURN(const auto stat, cdw_core::lift_io(fs.stat(path)));
  ReadFileMark mark;
  if (!stat) return mark;
  mark.present = true;
  mark.device = stat->device;
  mark.inode = stat->inode;
  mark.length = stat->size;
  return mark;
}

// Whether what was read of a file may no longer be what it holds.
bool replaced(const ReadFileMark& then, const ReadFileMark& now) {
  return then.present &&
         (!now.present || now.device != then.device || now.inode != then.inode || now.length < then.length);
}

}  // namespace

Result<Engine::ReadProgress> Engine::mark_files() const {
  ReadProgress progress;
  CDW_ASSIGN_OR_RETURN(progress.text_store, mark_of(fs_, stores_.text_store->path()));
  CDW_ASSIGN_OR_RETURN(progress.deletion_log, mark_of(fs_, stores_.deletion_log.path()));
  CDW_ASSIGN_OR_RETURN(progress.trace_log, mark_of(fs_, stores_.trace_wal.path()));
  CDW_ASSIGN_OR_RETURN(progress.adapter_file, mark_of(fs_, stores_.synaptic.path()));
  return progress;
}

std::vector<CellId> Engine::cache_target(std::span<const CellId> live_retrieval) const {
  return std::vector<CellId>(
      live_retrieval.end() - static_cast<std::ptrdiff_t>(std::min(live_retrieval.size(), slb_.capacity())),
      live_retrieval.end());
}

Result<bool> Engine::refresh_appended(const cdw_storage::PublishedBoundary& previous) {
  ReadProgress& progress = *progress_;
  CDW_ASSIGN_OR_RETURN(ReadProgress now, mark_files());
  if (replaced(progress.deletion_log, now.deletion_log) || replaced(progress.trace_log, now.trace_log) ||
      replaced(progress.adapter_file, now.adapter_file)) {
    return false;
  }
  bool texts_replaced = replaced(progress.text_store, now.text_store);
  const bool files_replaced = previous.generation != read_under_->generation;
  std::vector<CellId> cached_before = cache_target(progress.live_retrieval);
  const size_t cache_dim = slb_.dim();

  CDW_ASSIGN_OR_RETURN(
      const std::vector<PackId> deleted_now,
      cdw_core::lift_io(stores_.deletion_log.read_appended(read_limit(&ReadLimits::deletion_log_length))));
  ScannedCells stored;
  CDW_ASSIGN_OR_RETURN(const auto appended, stores_.block_pool->reload_appended(stored.visitor(), segment_bound()));
  if (!appended.followed) return false;
  // Compaction drops only the cells of deleted packs, which left the
  // directory when their deletion was read.
  for (CellId cell : appended.vanished) {
    if (pack_directory_.pack_of(cell)) return false;
  }
  // The graph index is built or let go as a whole reload does.
  if ((stores_.block_pool->len() >= vamana_threshold_) != vamana_active_) return false;

  // The new cells, as register_stored_cells takes them. An id read before
  // comes again only as a record a compaction moved, bit for bit.
  std::vector<CachedKey> fresh;
  bool followed = true;
  std::move(stored).take_each([&](CellId id, Result<ScannedCells::Cell>&& read) {
    if (!read) return followed = false;
    if (governance_.contains(id)) return followed = files_replaced;
    if (id <= progress.newest_cell) return followed = false;
    ScannedCells::Cell& cell = *read;
    progress.newest_cell = id;
    const bool deleted = take_in_stored_cell(cell, pack_directory_, &progress.live_retrieval);
    if (cell.retrieval && !deleted) {
      fresh.push_back(CachedKey{id, cell.owner, std::move(cell.key)});
      // Only the newest can enter the cache.
      if (fresh.size() > 2 * slb_.capacity()) fresh.erase(fresh.begin(), fresh.begin() + slb_.capacity());
    }
    governance_.insert(id, cell.importance, cell.tier);
    cell_ids_.raise_past(id);
    return true;
  });
  if (!followed) return false;

  // New deletions leave the directory, the indexes and the cache, as on the
  // writer that made them; the cells a compaction dropped leave too.
  std::vector<CellId> gone = appended.vanished;
  pack_directory_.remove_many(deleted_now, gone);
  for (PackId pack : deleted_now) pack_ids_.raise_past(pack);
  if (!gone.empty()) {
    for (auto& index : indexes_.members) index->remove_many(gone);
    std::sort(gone.begin(), gone.end());
    std::erase_if(progress.live_retrieval,
                  [&](CellId cell) { return std::binary_search(gone.begin(), gone.end(), cell); });
  }
  // The first key of this refresh fixed the key dimension: the cache was
  // made anew, empty.
  if (slb_.dim() != cache_dim) cached_before.clear();
  CDW_ASSIGN_OR_RETURN(const bool aligned, align_cache(cached_before, fresh));
  if (!aligned) return false;

  if (!texts_replaced) {
    CDW_TRY(cdw_core::lift_io(stores_.text_store->read_appended(
        read_limit(&ReadLimits::text_store_length), [this](PackId pack) { return is_deleted_pack(pack); })));
    stores_.text_store->remove_many(deleted_now);
    // A compaction of the texts may have renamed a new file into place
    // while the tail was read, which then came from the new file at the old
    // one's offset: the texts are read whole instead.
    CDW_ASSIGN_OR_RETURN(const ReadFileMark after, mark_of(fs_, stores_.text_store->path()));
    if (after.present != now.text_store.present || after.device != now.text_store.device ||
        after.inode != now.text_store.inode) {
      now.text_store = after;
      texts_replaced = true;
    }
  }
  if (texts_replaced) CDW_TRY(reload_texts_without_deleted());
  auto edges = stores_.trace_wal.replay(read_limit(&ReadLimits::trace_log_length), progress.trace_log.length);
  if (!edges) return cdw_core::fail(EngineError::wal_recovery(edges.error().message()));
  // Appended records add to what the graph holds, as the writer's appends did.
  for (const auto& edge : *edges) {
    cdw_core::EdgeType type;
    if (cdw_core::edge_type_from_byte(static_cast<uint8_t>(edge.edge_type), &type)) {
      trace_graph_.add_edge(edge.src_cell, edge.dst_cell, type, edge.timestamp_ns);
    }
  }
  CDW_TRY(cdw_core::lift_io(stores_.synaptic.rescan_appended(read_limit(&ReadLimits::adapter_file_length))));

  now.text_store.length = stores_.text_store->end();
  now.deletion_log.length = stores_.deletion_log.end();
  now.trace_log.length = progress.trace_log.length + edges->size() * cdw_trace::TRACE_RECORD_SIZE;
  now.adapter_file.length = stores_.synaptic.end();
  progress.text_store = now.text_store;
  progress.deletion_log = now.deletion_log;
  progress.trace_log = now.trace_log;
  progress.adapter_file = now.adapter_file;
  return true;
}

// The cells that leave are removed first, so that no insert evicts by the
// stamps reads left behind; the cells that enter go in ascending order.
Result<bool> Engine::align_cache(std::span<const CellId> before, std::span<const CachedKey> fresh) {
  const std::vector<CellId> target = cache_target(progress_->live_retrieval);
  std::vector<CellId> leaving;
  std::set_difference(before.begin(), before.end(), target.begin(), target.end(), std::back_inserter(leaving));
  slb_.remove_many(leaving);
  std::unordered_map<CellId, const CachedKey*> keys;
  for (const CachedKey& cell : fresh) keys.emplace(cell.cell_id, &cell);
  std::vector<CellId> entering;
  std::set_difference(target.begin(), target.end(), before.begin(), before.end(), std::back_inserter(entering));
  for (CellId cell : entering) {
    if (auto it = keys.find(cell); it != keys.end()) {
      slb_.insert(cell, it->second->owner, dense_or_empty(it->second->key));
      continue;
    }
    // An older cell back in the cache since newer ones were deleted.
    auto stored = stores_.block_pool->get(cell, cdw_storage::CellParts{cdw_storage::CellParts::Key::All, false, false});
    if (!stored) return false;
    slb_.insert(cell, stored->owner, dense_or_empty(stored->key));
  }
  return true;
}

}  // namespace cdw_engine
