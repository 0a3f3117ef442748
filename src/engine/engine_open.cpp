// Opening an engine, refreshing it from its directory, and the graph index.

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/fs.h"
#include "core/thread_pool.h"
#include "engine/engine.h"
#include "engine/scanned_cells.h"
#include "engine/stale_temporaries.h"
#include "engine/trace_links.h"
#include "index/flat_index.h"
#include "index/vamana/vamana_index.h"
#include "retrieval/key_view.h"
#include "retrieval/per_token_environment.h"

namespace cdw_engine {

using cdw_core::CELL_LEVEL_PACK_ID;
using cdw_storage::CellParts;

// What open hands to the constructor: every store, already opened.
struct Engine::OpenedStores {
  cdw_storage::WriterLock writer_lock;
  cdw_core::fs::FileSystem& file_system;
  std::string dir;
  std::unique_ptr<cdw_storage::BlockPool> block_pool;
  cdw_storage::SynapticFile synaptic;
  TraceWal trace_wal;
  std::shared_ptr<cdw_storage::TextStore> text_store;
  cdw_storage::DeletionLog deletion_log;
  Schedule schedule;
  uint64_t vamana_threshold;
  std::shared_ptr<MetricsRecorder> metrics;
};

// A stored retrieval cell as the graph index sees it.
struct Engine::RetrievalCell {
  CellId cell_id = 0;
  OwnerId owner = 0;
  std::vector<float> dense;  // empty when the key does not decode
  bool deleted = false;      // a cell of a deleted pack
};

// A retrieval cell bound for the lookaside cache, its key still as stored.
struct Engine::CachedKey {
  CellId cell_id = 0;
  OwnerId owner = 0;
  std::vector<float> key;
};

namespace {

// The dense view of a stored key; a key that does not decode counts as empty.
std::vector<float> dense_or_empty(std::span<const float> key) {
  auto dense = cdw_retrieval::dense_view(key);
  return dense ? std::move(*dense) : std::vector<float>{};
}

// The length of a stored key's dense view, without building it.
size_t dense_length(std::span<const float> key) {
  const auto view = cdw_retrieval::KeyView::parse(key);
  if (!view) return 0;
  if (const auto* tokens = view->per_token()) return static_cast<size_t>(tokens->dim);
  return key.size();
}

// Every part of a record except the payload: what the walks over the store need.
CellParts key_and_header() { return CellParts{CellParts::Key::All, false, false}; }

}  // namespace

Engine::Engine(OpenedStores stores)
    : writer_lock_(std::move(stores.writer_lock)),
      fs_(stores.file_system),
      dir_(std::move(stores.dir)),
      block_pool_(std::move(stores.block_pool)),
      synaptic_(std::move(stores.synaptic)),
      trace_wal_(std::move(stores.trace_wal)),
      text_store_(std::move(stores.text_store)),
      deletion_log_(std::move(stores.deletion_log)),
      per_token_config_{512, 256, 64, 5},
      indexes_(build_index_list(per_token_config_)),
      slb_(cdw_retrieval::DEFAULT_SLB_CAPACITY, 128),
      vamana_threshold_(stores.vamana_threshold),
      metrics_(stores.metrics),
      offsets_(std::make_shared<cdw_storage::DurabilityTracker>(), std::move(stores.metrics)),
      refinement_(std::make_unique<cdw_retrieval::NoOpStrategy>()),
      fetch_key_([this](CellId cell_id) { return fetch_cell_key(cell_id); }),
      schedule_(std::move(stores.schedule)) {}

Result<std::unique_ptr<Engine>> Engine::open(const std::string& path, uint64_t vamana_threshold,
                                             std::optional<uint64_t> segment_size,
                                             cdw_core::fs::FileSystem& file_system) {
  const auto started = std::chrono::steady_clock::now();

  // The first handle on a directory creates it and becomes its writer; while
  // that one lives, every other handle opens read-only.
  CDW_TRY(file_system.create_dir_all(path));
  CDW_ASSIGN_OR_RETURN(auto writer_lock, cdw_storage::WriterLock::try_take(path, file_system));
  const auto access = writer_lock.held() ? cdw_storage::Access::ReadWrite : cdw_storage::Access::ReadOnly;
  if (access == cdw_storage::Access::ReadWrite) CDW_TRY(remove_stale_temporaries(path, file_system));

  // The pool's scan for its index also gathers what the refresh below needs,
  // so every segment file is read once.
  ScannedCells stored;
  CDW_ASSIGN_OR_RETURN(auto block_pool,
                       cdw_storage::BlockPool::open(path, segment_size.value_or(cdw_storage::DEFAULT_SEGMENT_SIZE),
                                                    stored.visitor(), access, file_system));
  auto synaptic = cdw_storage::SynapticFile::open(path, access, file_system);
  CDW_TRY(synaptic);
  auto trace_wal = TraceWal::open(path, access, file_system);
  if (!trace_wal) return cdw_core::fail(EngineError::wal_recovery(trace_wal.error().message()));
  auto text_store = cdw_storage::TextStore::open(path, file_system);
  CDW_TRY(text_store);
  auto deletion_log = cdw_storage::DeletionLog::open(path, file_system);
  CDW_TRY(deletion_log);
  CDW_ASSIGN_OR_RETURN(auto schedule, Schedule::load(path, file_system));

  std::unique_ptr<Engine> engine(new Engine(OpenedStores{
      .writer_lock = std::move(writer_lock),
      .file_system = file_system,
      .dir = path,
      .block_pool = std::move(block_pool),
      .synaptic = std::move(*synaptic),
      .trace_wal = std::move(*trace_wal),
      .text_store = std::move(*text_store),
      .deletion_log = std::move(*deletion_log),
      .schedule = std::move(schedule),
      .vamana_threshold = vamana_threshold,
      .metrics = install_metrics_recorder(),
  }));
  // The pool was indexed just now: the refresh of open need not reload it.
  CDW_TRY(engine->rebuild_from_store(std::move(stored)));

  record_engine_open_seconds(std::chrono::steady_clock::now() - started);
  return engine;
}

cdw_retrieval::IndexList Engine::build_index_list(const cdw_retrieval::PerTokenConfig& config) {
  const auto layout = cdw_retrieval::per_token_layout_from_environment();
  cdw_retrieval::IndexList list;
  list.members.push_back(std::make_unique<cdw_retrieval::PerTokenStore>(
      /*aggregate_top_m=*/true, config, cdw_retrieval::DECODED_ROW_CACHE_CAPACITY, layout.int8_tier_capacity,
      layout.eager, list.dense_keys));
  list.members.push_back(std::make_unique<cdw_index::FlatIndex>(list.dense_keys));
  return list;
}

std::optional<std::vector<float>> Engine::fetch_cell_key(CellId cell_id) const {
  auto cell = block_pool_->get(cell_id, key_and_header());
  if (!cell) return std::nullopt;
  return std::move(cell->key);
}

Result<void> Engine::require_writer() const {
  if (is_writer()) return {};
  return cdw_core::fail(EngineError::read_only_handle(dir_));
}

Result<void> Engine::refresh() {
  if (is_writer()) return reload_and_rebuild();
  CDW_ASSIGN_OR_RETURN(writer_lock_, cdw_storage::WriterLock::try_take(dir_, fs_));
  if (!is_writer()) return reload_and_rebuild();
  // The lock is ours: nothing else writes the directory any more, so once
  // this refresh has read it, the counters are above everything stored. Only
  // with that done and the stores open for writing may this engine write; a
  // failure on the way lets the lock go again.
  auto taken = reload_and_rebuild();
  if (taken) taken = open_stores_for_writing();
  if (!taken) writer_lock_ = cdw_storage::WriterLock();
  return taken;
}

Result<void> Engine::reload_and_rebuild() {
  ScannedCells stored;
  CDW_TRY(block_pool_->reload(stored.visitor()));
  return rebuild_from_store(std::move(stored));
}

Result<void> Engine::open_stores_for_writing() {
  CDW_TRY(remove_stale_temporaries(dir_, fs_));
  auto synaptic = cdw_storage::SynapticFile::open(dir_, cdw_storage::Access::ReadWrite, fs_);
  CDW_TRY(synaptic);
  auto trace_wal = TraceWal::open(dir_, cdw_storage::Access::ReadWrite, fs_);
  if (!trace_wal) return cdw_core::fail(EngineError::wal_recovery(trace_wal.error().message()));
  CDW_ASSIGN_OR_RETURN(auto schedule, Schedule::load(dir_, fs_));
  // The text store and the deletion log create nothing at open, and the
  // refresh has just re-read where their files end.
  CDW_TRY(block_pool_->become_writable());
  synaptic_ = std::move(*synaptic);
  trace_wal_ = std::move(*trace_wal);
  schedule_ = std::move(schedule);
  return {};
}

// The deletion log is read first: the walk then registers every stored cell
// but those of deleted packs, so that this handle holds what the handle that
// deleted them holds, and builds the new pack directory from the same cells.
Result<void> Engine::rebuild_from_store(ScannedCells&& stored) {
  const bool graph_due = block_pool_->len() >= vamana_threshold_;
  CDW_TRY(deletion_log_.reload());
  reset_indexes();
  PackDirectory directory;
  CDW_ASSIGN_OR_RETURN(std::vector<RetrievalCell> graph_cells,
                       register_stored_cells(std::move(stored), graph_due, directory));
  directory.normalize();
  CDW_ASSIGN_OR_RETURN(const size_t replayed, replay_trace_log(trace_wal_, trace_graph_));
  CDW_TRY(reload_texts_without_deleted());
  keep_deleted_ids_retired();
  pack_directory_ = std::move(directory);
  if (graph_due) CDW_TRY(build_or_load_graph_index(std::move(graph_cells)));
  return sync_replayed_trace_log(replayed);
}

// A fresh index list: every stored retrieval cell is registered again.
void Engine::reset_indexes() {
  indexes_ = build_index_list(per_token_config_);
  vamana_active_ = false;
  unsaved_graph_ = nullptr;
}

// One walk over the cells the pool's scan gathered, in ascending id order.
// Cells that already have a governance entry were read before: an unreadable
// one is skipped and its entry stays as it is; an unreadable new cell ends the
// refresh. The new pack directory is built in the same walk: cells come in
// ascending id order, so a pack's owner ends as that of its last cell.
// A cell of a deleted pack enters no index, cache or directory, and leaves
// the cache when it was there (a deleted memory must not come back on a
// handle opened or refreshed after the delete); it still counts for the key
// dimension, the governance map and the id counters, as it did on the handle
// that deleted it.
// Returns the cells the graph index is built over when `graph_due`.
Result<std::vector<Engine::RetrievalCell>> Engine::register_stored_cells(ScannedCells&& stored, bool graph_due,
                                                                         PackDirectory& directory) {
  // Every pack has one retrieval-key cell, so the retrieval cells bound the packs.
  directory.reserve(stored.records(), stored.retrieval_records());
  governance_.reserve(governance_.size() + stored.records());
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
    const bool deleted = is_deleted_pack(cell.pack_id);
    // Only cells of a pack are members: a cell-level cell, even one written at
    // the retrieval-key layer, must not make up a pack 0.
    if (cell.pack_id != CELL_LEVEL_PACK_ID) {
      // The directory counts view keys without reading cells.
      if (!deleted) directory.append_cell(cell.pack_id, id, cell.owner, cell.view_key);
      pack_ids_.raise_past(cell.pack_id);
    }
    // The first retrieval key with a dense view fixes the key dimension of
    // an engine that has none; once set it never changes.
    if (cell.retrieval && !key_dim_) {
      if (const size_t length = dense_length(cell.key); length > 0) fix_key_dim(length);
    }
    // The lookaside cache outlives a refresh: it lets go of cells deleted
    // since the last one.
    if (cell.retrieval && deleted) slb_.remove(id);
    // A saved graph may still hold deleted cells (below).
    if (cell.retrieval && graph_due) graph_cells.push_back({id, cell.owner, dense_or_empty(cell.key), deleted});
    if (cell.retrieval && !deleted) {
      for (auto& index : indexes_.members) index->insert(id, cell.owner, cell.key);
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

bool Engine::is_deleted_pack(PackId pack_id) const {
  return pack_id != CELL_LEVEL_PACK_ID && deletion_log_.contains(pack_id);
}

// The text map is published with the deleted packs' texts already left out.
Result<void> Engine::reload_texts_without_deleted() {
  const std::vector<PackId> deleted(deletion_log_.ids().begin(), deletion_log_.ids().end());
  CDW_TRY(text_store_->reload_without(deleted));
  return {};
}

// A deleted id is never handed out again, even once compaction has removed
// the pack's cells and nothing stored names it any more.
void Engine::keep_deleted_ids_retired() {
  for (PackId pack : deletion_log_.ids()) pack_ids_.raise_past(pack);
}

// The saved graph when it matches the live cells, else the saved graph
// brought forward to them, or a new build over them. A graph saved before some of its packs were deleted still holds
// their cells: it is taken all the same, as the handle that deleted them
// keeps them in its graph too (reads skip them, and the graph lets them go at
// its next build), so that a delete does not cost the next open a rebuild.
Result<void> Engine::build_or_load_graph_index(std::vector<RetrievalCell> cells) {
  const size_t dim = vamana_dim();
  std::erase_if(cells, [dim](const RetrievalCell& c) { return c.dense.size() != dim; });
  const auto first_deleted =
      std::stable_partition(cells.begin(), cells.end(), [](const RetrievalCell& c) { return !c.deleted; });
  const std::span<const RetrievalCell> live(cells.begin(), first_deleted);
  // The file is read once: taken as it is, or brought forward.
  CDW_ASSIGN_OR_RETURN(const auto saved, cdw_index::VamanaIndex::read_saved(dir_, dim, fs_));
  if (saved && (load_vamana_index(*saved, live, dim) ||
                (live.size() < cells.size() && load_vamana_index(*saved, cells, dim)))) {
    return {};
  }
  cells.erase(first_deleted, cells.end());
  return build_vamana_index_from(std::move(cells), dim, saved ? &*saved : nullptr);
}

// A refresh that replayed any record syncs the trace log.
Result<void> Engine::sync_replayed_trace_log(size_t replayed) {
  if (replayed == 0) return {};
  if (auto synced = trace_wal_.sync(); !synced) {
    return cdw_core::fail(EngineError::wal_recovery(synced.error().message()));
  }
  return {};
}

// `ring` holds the last retrieval cells of a refresh walk that made `inserts`
// insertions, the oldest at inserts % capacity once it has wrapped. With at
// least `capacity` insertions of distinct cells, each newer than everything
// cached, the cache ends holding exactly those cells, so it is rebuilt from
// them; otherwise they are inserted into the cache as it is.
void Engine::refill_cache(std::span<const CachedKey> ring, size_t inserts) {
  const size_t capacity = slb_.capacity();
  size_t first = 0;
  if (inserts >= capacity && capacity > 0) {
    slb_ = cdw_retrieval::SLB(capacity, slb_.dim());
    first = inserts % capacity;
  }
  for (size_t i = 0; i < ring.size(); ++i) {
    const CachedKey& cell = ring[(first + i) % ring.size()];
    slb_.insert(cell.cell_id, cell.owner, dense_or_empty(cell.key));
  }
}

// ---- Graph index -------------------------------------------------------------

Result<std::vector<Engine::RetrievalCell>> Engine::collect_vamana_cells(size_t dim) const {
  std::vector<RetrievalCell> cells;
  std::optional<EngineError> failure;
  block_pool_->for_each_cell(CellParts::retrieval_keys_only(), [&](CellId id, Result<CellRecord>&& read) {
    if (!read) {
      failure = std::move(read.error());
      return false;
    }
    if (!read->is_retrieval_cell() || is_deleted_pack(read->pack_id)) return true;
    std::vector<float> dense = dense_or_empty(read->key);
    if (dense.size() == dim) cells.push_back({id, read->owner, std::move(dense)});
    return true;
  });
  if (failure) return cdw_core::fail(std::move(*failure));
  return cells;
}

Result<void> Engine::build_vamana_index() {
  const size_t dim = vamana_dim();
  CDW_ASSIGN_OR_RETURN(auto cells, collect_vamana_cells(dim));
  return build_vamana_index_from(std::move(cells), dim, nullptr);
}

Result<void> Engine::build_vamana_index_from(std::vector<RetrievalCell> cells, size_t dim,
                                             const cdw_index::VamanaSavedGraph* saved) {
  auto index = std::make_unique<cdw_index::VamanaIndex>(dim, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA,
                                                        indexes_.dense_keys);
  for (const RetrievalCell& cell : cells) index->insert_vector(cell.cell_id, cell.owner, cell.dense);
  cells.clear();
  cells.shrink_to_fit();
  // The build is quadratic in the cell count: it takes every core, on the
  // pool the process's engines share. A store that changed little since the
  // graph was saved pays only for the pairs with its new cells.
  cdw_core::ThreadPool& pool = cdw_core::process_thread_pool();
  bool changed = true;
  bool brought_forward = false;
  if (saved != nullptr) {
    brought_forward = index->bring_forward(*saved, pool, changed);
  }
  if (!brought_forward) index->build_graph(pool);
  const cdw_index::VamanaIndex& graph = *index;
  indexes_.members.push_back(std::move(index));
  vamana_active_ = true;
  // A reader keeps its graph in memory: the file is the writer's, and one
  // that already holds this graph is not written again.
  if (is_writer() && changed) save_graph(graph);
  return {};
}

// Neither an open nor the write that reached the threshold fails for it:
// without the file, the next open builds the graph again.
void Engine::save_graph(const cdw_index::VamanaIndex& graph) {
  unsaved_graph_ = nullptr;
  if (graph.save(dir_, fs_)) return;
  unsaved_graph_ = &graph;
  if (metrics_) metrics_->increment_counter(METRIC_GRAPH_SAVE_FAILURES_TOTAL, {});
}

void Engine::save_unsaved_graph() {
  if (unsaved_graph_ != nullptr && is_writer()) save_graph(*unsaved_graph_);
}

bool Engine::load_vamana_index(const cdw_index::VamanaSavedGraph& saved, std::span<const RetrievalCell> cells,
                               size_t dim) {
  // A count that differs tells without a map of every cell.
  if (saved.cell_ids.size() != cells.size()) return false;
  cdw_index::VamanaCellMap map;
  map.reserve(cells.size());
  for (const RetrievalCell& cell : cells) map.emplace(cell.cell_id, cdw_index::VamanaCell{cell.dense, cell.owner});
  auto loaded = cdw_index::VamanaIndex::from_saved(saved, dim, map, indexes_.dense_keys);
  if (!loaded) return false;
  cdw_index::VamanaIndex& index = *loaded;
  // The file is taken only when its nodes are exactly the cells the graph
  // would be built over: a stale file whose count happens to match is built
  // anew.
  if (index.len() != map.size()) return false;
  for (uint32_t node = 0; node < index.len(); ++node) {
    if (!map.contains(index.cell_id(node))) return false;
  }
  indexes_.members.push_back(std::make_unique<cdw_index::VamanaIndex>(std::move(index)));
  vamana_active_ = true;
  return true;
}

}  // namespace cdw_engine
