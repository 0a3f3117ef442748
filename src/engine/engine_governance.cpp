// The Engine's governance getters and decay, the pack links of the trace
// graph, and the ancestry of a cell: thin members over the governance map
// (governance.h) and the trace graph and log (trace_links.h).

#include "core/wall_clock.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/trace_links.h"

namespace cdw_engine {

void Engine::advance_days(double days) { governance_.advance_days(days); }

// A handle that opened or refreshed after a delete keeps governance entries
// for the deleted pack's cells until compaction drops them; the getters answer
// for those cells as the deleting handle, which erased its entries, does. The
// stored header is read only for a governed cell outside every live pack.
bool Engine::governs_deleted_cell(CellId cell_id) const {
  const auto deleted = is_cell_of_deleted_pack(*stores_.block_pool, pack_directory_, stores_.deletion_log, cell_id);
  if (deleted) return *deleted;
  return deleted.error().kind() == cdw_core::ErrorKind::CellNotFound;
}

std::optional<float> Engine::cell_importance(CellId cell_id) const {
  const auto importance = governance_.importance(cell_id);
  if (importance && governs_deleted_cell(cell_id)) return std::nullopt;
  return importance;
}

std::optional<Tier> Engine::cell_tier(CellId cell_id) const {
  const auto tier = governance_.tier(cell_id);
  if (tier && governs_deleted_cell(cell_id)) return std::nullopt;
  return tier;
}

std::optional<float> Engine::pack_importance(PackId pack_id) const {
  return cdw_engine::pack_importance(pack_directory_, governance_, pack_id);
}

Result<void> Engine::add_pack_edge(PackId a, PackId b, EdgeType type) {
  CDW_TRY(require_writer());
  CDW_TRY(cdw_engine::add_pack_edge(pack_directory_, stores_.trace_wal, trace_graph_, a, b, type,
                                    cdw_core::wall_clock_ns()));
  publish_to_readers();
  return {};
}

std::vector<PackId> Engine::pack_links(PackId pack_id, uint8_t type_filter) const {
  return cdw_engine::pack_links(pack_directory_, trace_graph_, pack_id, type_filter);
}

std::vector<CellId> Engine::trace_ancestors(CellId cell_id) const {
  return trace_graph_.ancestors(cell_id, static_cast<uint8_t>(EdgeType::CausedBy));
}

}  // namespace cdw_engine
