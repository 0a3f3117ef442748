// Opening an engine and refreshing it from its directory.

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/open/scanned_cells.h"
#include "engine/open/stale_temporaries.h"
#include "engine/trace_links.h"
#include "index/flat_index.h"
#include "index/refinement.h"
#include "keys/key_view.h"
#include "storage/cut_note.h"
#include "storage/text_store.h"

namespace cdw_engine {

using cdw_core::CELL_LEVEL_PACK_ID;
using cdw_storage::CellParts;

namespace {

// Every part of a record except the payload: what the walks over the store need.
CellParts key_and_header() { return CellParts{CellParts::Key::All, false, false}; }

// How far a read under `boundary` reads the active segment: to its end when
// no writer published one.
std::optional<cdw_storage::SegmentBound> segment_bound_of(
    const std::optional<cdw_storage::PublishedBoundary>& boundary) {
  if (!boundary) return std::nullopt;
  return cdw_storage::SegmentBound{boundary->limits.active_segment, boundary->limits.active_segment_length};
}

}  // namespace

Engine::Engine(Stores stores, EngineOptions options)
    : stores_(std::move(stores)),
      fs_(options.file_system),
      per_token_config_{512, 256, 64, 5},
      per_token_layout_(std::move(options.per_token_layout)),
      indexes_(build_index_list()),
      slb_(cdw_index::DEFAULT_SLB_CAPACITY, 128),
      vamana_threshold_(options.vamana_threshold),
      metrics_(cdw_metrics::install_metrics_recorder()),
      offsets_(std::make_shared<cdw_storage::DurabilityTracker>(), metrics_),
      refinement_(std::make_unique<cdw_index::NoOpStrategy>()),
      fetch_key_([this](CellId cell_id) { return fetch_cell_key(cell_id); }) {}

Result<std::unique_ptr<Engine>> Engine::open(const std::string& path, EngineOptions options) {
  cdw_core::fs::FileSystem& file_system = options.file_system;
  const std::optional<WriteBufferSettings> buffer = options.write_buffer;
  const auto started = std::chrono::steady_clock::now();

  // The first handle on a directory creates it and becomes its writer; while
  // that one lives, every other handle opens read-only.
  CDW_TRY(file_system.create_dir_all(path));
  CDW_ASSIGN_OR_RETURN(auto writer_lock, cdw_storage::WriterLock::try_take(path, file_system));
  const auto access = writer_lock.held() ? cdw_storage::Access::ReadWrite : cdw_storage::Access::ReadOnly;
  if (access == cdw_storage::Access::ReadWrite) CDW_TRY(remove_writer_temporaries(file_system, path));
  // A reader reads only what the live writer has published as complete.
  std::optional<cdw_storage::PublishedBoundary> boundary;
  if (access == cdw_storage::Access::ReadOnly) {
    CDW_ASSIGN_OR_RETURN(boundary, cdw_core::lift_io(cdw_storage::read_published_boundary(path, file_system)));
  }

  // The pool's scan for its index also gathers what the refresh below needs,
  // so every segment file is read once.
  ScannedCells stored;
  const uint64_t segment_size = options.segment_size.value_or(cdw_storage::DEFAULT_SEGMENT_SIZE);
  CDW_ASSIGN_OR_RETURN(auto block_pool, cdw_storage::BlockPool::open(path, file_system, segment_size, stored.visitor(),
                                                                     access, segment_bound_of(boundary)));
  // A reader's adapter list is read by the rebuild below, within the
  // boundary it then reads under: listing it here too would scan it twice.
  auto synaptic = cdw_storage::SynapticFile::open(path, file_system, access,
                                                  access == cdw_storage::Access::ReadOnly ? 0 : UINT64_MAX);
  CDW_TRY(synaptic);
  auto trace_wal = cdw_trace::TraceWal::open(path, file_system, access);
  if (!trace_wal) return cdw_core::fail(EngineError::wal_recovery(trace_wal.error().message()));
  auto deletion_log = cdw_storage::DeletionLog::open(path, file_system);
  CDW_TRY(deletion_log);
  // The rebuild below reads the texts, once, leaving out those of deleted
  // packs: at no point are more than the live texts held.
  auto text_store = cdw_storage::TextStore::open_unread(path, file_system);
  CDW_ASSIGN_OR_RETURN(auto schedule, cdw_schedule::Schedule::load(path, file_system));

  std::unique_ptr<Engine> engine(new Engine(
      Stores{
          .writer_lock = std::move(writer_lock),
          .dir = path,
          .block_pool = std::move(block_pool),
          .synaptic = std::move(*synaptic),
          .trace_wal = std::move(*trace_wal),
          .text_store = std::move(text_store),
          .deletion_log = std::move(*deletion_log),
          .schedule = std::move(schedule),
      },
      std::move(options)));
  // The pool was indexed just now: the refresh of open need not reload it.
  engine->read_under_ = boundary;
  CDW_TRY(engine->rebuild_from_store(std::move(stored)));
  if (access == cdw_storage::Access::ReadWrite) {
    CDW_TRY(engine->start_publishing());
  } else {
    // A writer that began publishing, replaced files or went away while this
    // open read may have left it part of a write or of a compaction: read
    // again, as a refresh does.
    CDW_ASSIGN_OR_RETURN(auto after, cdw_core::lift_io(cdw_storage::read_published_boundary(path, file_system)));
    if (cdw_storage::same_view(boundary, after)) {
      engine->holds_read_under_ = boundary.has_value();
    } else {
      CDW_TRY(engine->reload_and_rebuild_within_boundary());
    }
  }
  if (buffer) engine->write_buffer_.emplace(buffer->max_batch_size, buffer->max_idle_ms);

  cdw_metrics::record_engine_open_seconds(std::chrono::steady_clock::now() - started);
  return engine;
}

// Packs still queued in the write buffer are discarded, not written: a write
// here could fail with nobody left to tell, and a flush that returns is the
// one promise that they are stored.
Engine::~Engine() = default;

cdw_index::IndexList Engine::build_index_list() const {
  const cdw_index::PerTokenLayout layout = per_token_layout_();
  cdw_index::IndexList list;
  list.members.push_back(std::make_unique<cdw_index::PerTokenStore>(
      /*aggregate_top_m=*/true, per_token_config_, cdw_index::DECODED_ROW_CACHE_CAPACITY, layout.int8_tier_capacity,
      layout.eager, list.dense_keys));
  list.members.push_back(std::make_unique<cdw_index::FlatIndex>(list.dense_keys));
  return list;
}

std::optional<std::vector<float>> Engine::fetch_cell_key(CellId cell_id) const {
  auto cell = stores_.block_pool->get(cell_id, key_and_header());
  if (!cell) return std::nullopt;
  return std::move(cell->key);
}

Result<void> Engine::require_writer() const {
  if (!is_writer()) return cdw_core::fail(EngineError::read_only_handle(stores_.dir));
  // A failed write that could be undone neither by a synced cut nor by a
  // cut note may come back at the next open: nothing more is built on it.
  if (stores_.block_pool->undo_lost() || stores_.text_store->undo_lost() || stores_.deletion_log.undo_lost() ||
      stores_.synaptic.undo_lost() || stores_.trace_wal.undo_lost()) {
    return cdw_core::fail(EngineError::io(cdw_storage::undo_lost_error(stores_.dir)));
  }
  return {};
}

Result<void> Engine::refresh() {
  if (is_writer()) {
    CDW_TRY(reload_and_rebuild());
    publish_to_readers();
    return {};
  }
  CDW_ASSIGN_OR_RETURN(stores_.writer_lock, cdw_storage::WriterLock::try_take(stores_.dir, fs_));
  if (!is_writer()) return reload_and_rebuild_within_boundary();
  // The lock is ours: nothing else writes the directory any more, so once
  // this refresh has read it, the counters are above everything stored. Only
  // with that done and the stores open for writing may this engine write; a
  // failure on the way lets the lock go again.
  read_under_.reset();
  holds_read_under_ = false;
  auto taken = reload_and_rebuild();
  if (taken) taken = open_stores_for_writing();
  if (!taken) {
    stores_.boundary.reset();
    stores_.writer_lock = cdw_storage::WriterLock();
  }
  return taken;
}

Result<void> Engine::reload_and_rebuild() {
  ScannedCells stored;
  CDW_TRY(stores_.block_pool->reload(stored.visitor(), segment_bound()));
  return rebuild_from_store(std::move(stored));
}

// The boundary is read before and after: files the writer removed or
// replaced in between (a compaction) may have been read in part, old and
// new, so the reload runs again.
Result<void> Engine::reload_and_rebuild_within_boundary() {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    CDW_ASSIGN_OR_RETURN(auto before, cdw_core::lift_io(cdw_storage::read_published_boundary(stores_.dir, fs_)));
    // Nothing was written, removed or replaced since the last complete read:
    // this reader already holds what a fresh open would read.
    if (before && holds_read_under_ && read_under_ == before) return {};
    // Under the same writer session the files only grew, or were replaced
    // with a raised generation: this reader reads what came after its last
    // complete read. A retry, or anything else, reads everything again.
    const bool follow = attempt == 0 && holds_read_under_ && progress_ && before && read_under_ &&
                        before->session == read_under_->session;
    const std::optional<cdw_storage::PublishedBoundary> previous = read_under_;
    read_under_ = std::move(before);
    holds_read_under_ = false;
    // Anything unexpected on the way, a read error included, is left to the
    // whole reload, which starts from nothing this refresh changed.
    bool followed = false;
    if (follow) {
      const auto appended = refresh_appended(*previous);
      followed = appended && *appended;
    }
    Result<void> rebuilt;
    if (!followed) rebuilt = reload_and_rebuild();
    CDW_ASSIGN_OR_RETURN(const auto after, cdw_core::lift_io(cdw_storage::read_published_boundary(stores_.dir, fs_)));
    if (cdw_storage::same_view(read_under_, after)) {
      holds_read_under_ = rebuilt.has_value() && read_under_.has_value();
      return rebuilt;
    }
  }
  return cdw_core::fail(EngineError::io(cdw_core::IoError::custom("the writer kept replacing files of " + stores_.dir +
                                                                  " while this refresh read them; refresh again")));
}

uint64_t Engine::read_limit(uint64_t cdw_storage::ReadLimits::*length) const {
  return read_under_ ? read_under_->limits.*length : UINT64_MAX;
}

std::optional<cdw_storage::SegmentBound> Engine::segment_bound() const { return segment_bound_of(read_under_); }

cdw_storage::ReadLimits Engine::written_limits_but_texts() {
  cdw_storage::ReadLimits limits;
  const auto segments = stores_.block_pool->segments();
  if (!segments->empty()) {
    limits.active_segment = segments->back()->id;
    limits.active_segment_length = segments->back()->write_offset;
  }
  limits.deletion_log_length = stores_.deletion_log.end();
  limits.trace_log_length = stores_.trace_wal.end();
  limits.adapter_file_length = stores_.synaptic.end();
  return limits;
}

cdw_storage::ReadLimits Engine::written_limits() {
  cdw_storage::ReadLimits limits = written_limits_but_texts();
  limits.text_store_length = stores_.text_store->end();
  return limits;
}

Result<void> Engine::start_publishing() {
  CDW_ASSIGN_OR_RETURN(auto publisher,
                       cdw_core::lift_io(cdw_storage::BoundaryPublisher::start(stores_.dir, fs_, written_limits())));
  stores_.boundary.emplace(std::move(publisher));
  return {};
}

void Engine::publish_to_readers() {
  if (stores_.boundary) stores_.boundary->publish(written_limits());
}

void Engine::publish_replacing_files() {
  if (stores_.boundary) stores_.boundary->publish_replacing(written_limits());
}

void Engine::publish_replacing_text_store() {
  if (!stores_.boundary) return;
  cdw_storage::ReadLimits limits = written_limits_but_texts();
  limits.text_store_length = cdw_storage::UNBOUNDED_LENGTH;
  stores_.boundary->publish_replacing(limits);
}

// Every step that can fail comes before the first that switches a store to
// writing, the pool's last of all: a takeover that fails leaves this handle
// the reader it was, its stores still in read mode.
Result<void> Engine::open_stores_for_writing() {
  CDW_TRY(remove_writer_temporaries(fs_, stores_.dir));
  auto synaptic = cdw_storage::SynapticFile::open(stores_.dir, fs_, cdw_storage::Access::ReadWrite);
  CDW_TRY(synaptic);
  auto trace_wal = cdw_trace::TraceWal::open(stores_.dir, fs_, cdw_storage::Access::ReadWrite);
  if (!trace_wal) return cdw_core::fail(EngineError::wal_recovery(trace_wal.error().message()));
  CDW_ASSIGN_OR_RETURN(auto schedule, cdw_schedule::Schedule::load(stores_.dir, fs_));
  // The text store and the deletion log create nothing at open, and the
  // refresh has just re-read where their files end. An empty pool's first
  // segment, made below, is published as empty already.
  cdw_storage::ReadLimits limits = written_limits();
  limits.adapter_file_length = synaptic->end();
  limits.trace_log_length = trace_wal->end();
  CDW_ASSIGN_OR_RETURN(auto publisher,
                       cdw_core::lift_io(cdw_storage::BoundaryPublisher::start(stores_.dir, fs_, limits)));
  CDW_TRY(stores_.block_pool->become_writable());
  stores_.synaptic = std::move(*synaptic);
  stores_.trace_wal = std::move(*trace_wal);
  stores_.schedule = std::move(schedule);
  stores_.boundary.emplace(std::move(publisher));
  return {};
}

// The deletion log is read first: the walk then registers every stored cell
// but those of deleted packs, so that this handle holds what the handle that
// deleted them holds, and builds the new pack directory from the same cells.
Result<void> Engine::rebuild_from_store(ScannedCells&& stored) {
  // A reader notes which files it reads, before it reads them, so that its
  // next refresh can tell one replaced since.
  std::optional<ReadProgress> progress;
  progress_.reset();
  if (!is_writer()) {
    CDW_ASSIGN_OR_RETURN(progress, mark_files());
  }
  const bool graph_due = stores_.block_pool->len() >= vamana_threshold_;
  CDW_TRY(stores_.deletion_log.reload(read_limit(&cdw_storage::ReadLimits::deletion_log_length)));
  reset_indexes();
  PackDirectory directory;
  CDW_ASSIGN_OR_RETURN(std::vector<RetrievalCell> graph_cells,
                       register_stored_cells(std::move(stored), graph_due, directory, progress ? &*progress : nullptr));
  directory.normalize();
  CDW_ASSIGN_OR_RETURN(const size_t replayed, replay_trace_log(stores_.trace_wal, trace_graph_,
                                                               read_limit(&cdw_storage::ReadLimits::trace_log_length)));
  CDW_TRY(reload_texts_without_deleted());
  // The writer's own list is current; a reader's picks up what was appended.
  if (!is_writer()) {
    CDW_TRY(stores_.synaptic.rescan(read_limit(&cdw_storage::ReadLimits::adapter_file_length)));
  }
  keep_deleted_ids_retired();
  pack_directory_ = std::move(directory);
  if (graph_due) CDW_TRY(build_or_load_graph_index(std::move(graph_cells)));
  CDW_TRY(sync_replayed_trace_log(replayed));
  if (progress) {
    progress->text_store.length = stores_.text_store->end();
    progress->deletion_log.length = stores_.deletion_log.end();
    progress->trace_log.length = replayed * cdw_trace::TRACE_RECORD_SIZE;
    progress->adapter_file.length = stores_.synaptic.end();
    progress_ = std::move(progress);
  }
  return {};
}

// A fresh index list: every stored retrieval cell is registered again.
void Engine::reset_indexes() {
  indexes_ = build_index_list();
  vamana_active_ = false;
  unsaved_graph_ = nullptr;
}

// One walk over the cells the pool's scan gathered, in ascending id order.
// Cells that already have a governance entry were read before: an unreadable
// one is skipped and its entry stays as it is; an unreadable new cell ends the
// refresh. The new pack directory is built in the same walk: cells come in
// ascending id order, so a pack's owner ends as that of its last cell.
// A cell of a deleted pack enters no index, cache or directory (a deleted
// memory must not come back on a handle opened or refreshed after the
// delete; the cache is made anew from the walk); it still counts for the key
// dimension, the governance map and the id counters, as it did on the handle
// that deleted it.
// A reader's `progress` notes the newest cell and the live retrieval cells;
// the writer, which never follows appends, passes none.
// Returns the cells the graph index is built over when `graph_due`.
Result<std::vector<Engine::RetrievalCell>> Engine::register_stored_cells(ScannedCells&& stored, bool graph_due,
                                                                         PackDirectory& directory,
                                                                         ReadProgress* progress) {
  // Every pack has one retrieval-key cell, so the retrieval cells bound the packs.
  directory.reserve(stored.records(), stored.retrieval_records());
  governance_.reserve(governance_.size() + stored.records());
  if (progress) progress->live_retrieval.reserve(stored.retrieval_records());
  // Pack id 0 marks cell-level cells: the first pack gets 1.
  pack_ids_.raise_past(CELL_LEVEL_PACK_ID);
  std::vector<RetrievalCell> graph_cells;
  // The lookaside cache keeps only the most recently inserted keys, so only
  // the last `capacity` retrieval cells of the walk can end up in it: they
  // are inserted after the walk, in walk order, instead of every key being
  // inserted and most of them evicted again.
  const size_t cache_capacity = slb_.capacity();
  std::vector<CachedKey> cache_ring;
  size_t cache_inserts = 0;
  std::optional<EngineError> failure;
  std::move(stored).take_each([&](CellId id, Result<ScannedCells::Cell>&& read) {
    const bool known = governance_.contains(id);
    if (!read) {
      if (known) return true;
      failure = std::move(read.error());
      return false;
    }
    ScannedCells::Cell& cell = *read;
    const bool deleted = take_in_stored_cell(cell, directory, progress ? &progress->live_retrieval : nullptr);
    // A saved graph may still hold deleted cells (below).
    if (cell.retrieval && graph_due) graph_cells.push_back({id, cell.owner, dense_or_empty(cell.key), deleted});
    if (progress) progress->newest_cell = std::max(progress->newest_cell, id);
    if (cell.retrieval && !deleted) {
      if (cache_capacity > 0) {
        // The key moves into the ring; the one it displaces is let go.
        CachedKey entry{id, cell.owner, std::move(cell.key)};
        if (cache_ring.size() < cache_capacity) {
          cache_ring.push_back(std::move(entry));
        } else {
          cache_ring[cache_inserts % cache_capacity] = std::move(entry);
        }
      }
      ++cache_inserts;
    }
    if (!known) {
      governance_.insert(id, cell.importance, cell.tier);
      cell_ids_.raise_past(id);
    }
    return true;
  });
  if (failure) return cdw_core::fail(std::move(*failure));
  refill_cache(cache_ring, cache_inserts);
  return graph_cells;
}

// What the whole walk above and a reader's walk over appended cells
// (engine_refresh.cpp) both do with each cell, in this order; a live
// retrieval cell is noted in `live_retrieval` when one is given.
bool Engine::take_in_stored_cell(const ScannedCell& cell, PackDirectory& directory,
                                 std::vector<CellId>* live_retrieval) {
  const bool deleted = is_deleted_pack(cell.pack_id);
  // Only cells of a pack are members: a cell-level cell, even one written at
  // the retrieval-key layer, must not make up a pack 0.
  if (cell.pack_id != CELL_LEVEL_PACK_ID) {
    // The directory counts view keys without reading cells.
    if (!deleted) directory.append_cell(cell.pack_id, cell.id, cell.owner, cell.view_key);
    pack_ids_.raise_past(cell.pack_id);
  }
  // The first retrieval key with a dense view fixes the key dimension of
  // an engine that has none; once set it never changes.
  if (cell.retrieval && !key_dim_) {
    if (const uint64_t length = cdw_keys::dense_length(cell.key).value_or(0); length > 0) fix_key_dim(length);
  }
  if (cell.retrieval && !deleted) {
    if (live_retrieval) live_retrieval->push_back(cell.id);
    for (auto& index : indexes_.members) index->insert(cell.id, cell.owner, cell.key);
  }
  return deleted;
}

bool Engine::is_deleted_pack(PackId pack_id) const {
  return pack_id != CELL_LEVEL_PACK_ID && stores_.deletion_log.contains(pack_id);
}

// The text map is published with the deleted packs' texts already left out.
Result<void> Engine::reload_texts_without_deleted() {
  CDW_TRY(stores_.text_store->reload_without([this](PackId pack) { return stores_.deletion_log.contains(pack); },
                                             read_limit(&cdw_storage::ReadLimits::text_store_length)));
  return {};
}

// A deleted id is never handed out again, even once compaction has removed
// the pack's cells and nothing stored names it any more.
void Engine::keep_deleted_ids_retired() {
  stores_.deletion_log.for_each([&](PackId pack) { pack_ids_.raise_past(pack); });
}

// A refresh that replayed any record syncs the trace log.
Result<void> Engine::sync_replayed_trace_log(size_t replayed) {
  if (replayed == 0) return {};
  if (auto synced = stores_.trace_wal.sync(); !synced) {
    return cdw_core::fail(EngineError::wal_recovery(synced.error().message()));
  }
  return {};
}

// `ring` holds the last retrieval cells of a refresh walk that made `inserts`
// insertions, the oldest at inserts % capacity once it has wrapped. The cache
// is rebuilt from them alone, in the walk's order, as a fresh open builds it:
// cells a compaction dropped since the last refresh never come to the walk,
// so a cache kept across it would still hold them.
void Engine::refill_cache(std::span<const CachedKey> ring, size_t inserts) {
  const size_t capacity = slb_.capacity();
  slb_ = cdw_index::SLB(capacity, slb_.dim());
  const size_t first = inserts >= capacity && capacity > 0 ? inserts % capacity : 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const CachedKey& cell = ring[(first + i) % ring.size()];
    slb_.insert(cell.cell_id, cell.owner, dense_or_empty(cell.key));
  }
}

}  // namespace cdw_engine
