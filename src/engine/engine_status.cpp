// The engine's status record: counts read from the members and from the block
// pool's published snapshots, without I/O.
#include "core/numeric.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"

namespace cdw_engine {

EngineStatus Engine::status() const {
  EngineStatus s;
  const auto segments = stores_.block_pool->segments();
  s.cell_count = stores_.block_pool->len();
  s.pack_count = pack_directory_.pack_count();
  s.segment_count = segments->size();
  s.slb_occupancy = slb_.occupancy();
  s.slb_capacity = slb_.capacity();
  s.pipeline_stages = indexes_.members.size();
  s.governance_entries = governance_.size();
  s.trace_edges = trace_graph_.edge_count();
  for (const auto& segment : *segments) s.arena_bytes = cdw_core::saturating_add(s.arena_bytes, segment->write_offset);
  s.arena_bytes_per_cell = s.cell_count == 0 ? 0 : s.arena_bytes / s.cell_count;
  s.vamana_active = vamana_active_;
  return s;
}

}  // namespace cdw_engine
