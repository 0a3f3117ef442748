// The graph index: built over the stored retrieval cells once the store
// passes the threshold, saved as "vamana.idx", and loaded (or brought forward
// from the saved graph) by a later open or refresh.

#include <algorithm>
#include <utility>

#include "core/thread_pool.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "index/vamana/vamana_index.h"
#include "storage/block_pool.h"

namespace cdw_engine {

using cdw_storage::CellParts;

// The saved graph when it matches the live cells, else the saved graph
// brought forward to them, or a new build over them. A graph saved before
// some of its packs were deleted still holds their cells: it is taken all the
// same, with their nodes made tombstones at once (their keys leave memory),
// as the handle that deleted them holds them, so that a delete does not cost
// the next open a rebuild.
Result<void> Engine::build_or_load_graph_index(std::vector<RetrievalCell> cells) {
  const size_t dim = vamana_dim();
  std::erase_if(cells, [dim](const RetrievalCell& c) { return c.dense.size() != dim; });
  const auto first_deleted =
      std::stable_partition(cells.begin(), cells.end(), [](const RetrievalCell& c) { return !c.deleted; });
  const std::span<const RetrievalCell> live(cells.begin(), first_deleted);
  // The file is read once: taken as it is, or brought forward.
  CDW_ASSIGN_OR_RETURN(const auto saved, cdw_index::VamanaIndex::read_saved(stores_.dir, dim, fs_));
  if (saved && load_vamana_index(*saved, live, dim)) return {};
  if (saved && live.size() < cells.size() && load_vamana_index(*saved, cells, dim)) {
    std::vector<CellId> deleted;
    for (auto cell = first_deleted; cell != cells.end(); ++cell) deleted.push_back(cell->cell_id);
    indexes_.members.back()->remove_many(deleted);
    return {};
  }
  cells.erase(first_deleted, cells.end());
  return build_vamana_index_from(std::move(cells), dim, saved ? &*saved : nullptr);
}

Result<std::vector<Engine::RetrievalCell>> Engine::collect_vamana_cells(size_t dim) const {
  std::vector<RetrievalCell> cells;
  std::optional<EngineError> failure;
  stores_.block_pool->for_each_cell(CellParts::retrieval_keys_only(), [&](CellId id, Result<CellRecord>&& read) {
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
  if (graph.save(stores_.dir, fs_)) return;
  unsaved_graph_ = &graph;
  if (metrics_) metrics_->increment_counter(cdw_metrics::METRIC_GRAPH_SAVE_FAILURES_TOTAL, {});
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
