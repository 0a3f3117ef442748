// The Engine's governance getters and decay, the pack links of the trace
// graph, and the ancestry of a cell: thin members over the governance map
// (governance.h) and the trace graph and log (trace_links.h).

#include "core/wall_clock.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/trace_links.h"

namespace cdw_engine {

void Engine::advance_days(double days) { governance_.advance_days(days); }

std::optional<float> Engine::cell_importance(CellId cell_id) const { return governance_.importance(cell_id); }

std::optional<Tier> Engine::cell_tier(CellId cell_id) const { return governance_.tier(cell_id); }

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
