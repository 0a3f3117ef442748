/*
 * Joins the engine's trace graph to its write-ahead log. Edges are appended to the log first and
 * enter the graph only once that append succeeds. A pack edge resolves each pack to the first cell
 * the directory lists for it and logs one record in each direction. pack_links reads the graph
 * around a pack's retrieval cell and maps the neighbouring cells back to packs. Replay merges log
 * records into an existing graph.
 */
#include "engine/trace_links.h"

#include <unordered_set>

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;
using cdw_trace::TraceEdge;
using cdw_trace::TraceGraph;
using cdw_trace::TraceWal;

Result<void> log_trace_edges(TraceWal& wal, TraceGraph& graph, std::span<const TraceEdge> edges) {
  // An empty span writes nothing and leaves the graph unchanged.
  if (edges.empty()) return {};
  if (auto logged = wal.append(edges); !logged) return fail(EngineError::wal_recovery(logged.error().message()));
  // Runs only after the append succeeds, so a failed append adds no edge to the graph.
  for (const TraceEdge& edge : edges) graph.add_edge(edge.src_cell, edge.dst_cell, edge.edge_type, edge.timestamp_ns);
  return {};
}

Result<void> add_pack_edge(const PackDirectory& directory, TraceWal& wal, TraceGraph& graph, PackId a, PackId b,
                           cdw_core::EdgeType type, uint64_t timestamp_ns) {
  auto cells_a = directory.cells(a);
  if (!cells_a) return fail(EngineError::cell_not_found(a));
  auto cells_b = directory.cells(b);
  if (!cells_b) return fail(EngineError::cell_not_found(b));
  // A listed pack always has its retrieval-key cell; an empty list (a view
  // cell registered for an unknown pack) has nothing to link.
  if (cells_a->empty()) return fail(EngineError::cell_not_found(a));
  if (cells_b->empty()) return fail(EngineError::cell_not_found(b));
  // The first listed cell is the one linked. pack_links looks from retrieval_cell, so it finds
  // this edge only when that is the same cell.
  const CellId ra = cells_a->front();
  const CellId rb = cells_b->front();
  // Edges a->b and b->a with the same time and type. When a equals b this makes a self-loop pair,
  // which pack_links skips.
  const TraceEdge pair[] = {TraceEdge{ra, rb, timestamp_ns, type}, TraceEdge{rb, ra, timestamp_ns, type}};
  return log_trace_edges(wal, graph, pair);
}

std::vector<PackId> pack_links(const PackDirectory& directory, const TraceGraph& graph, PackId pack,
                               uint8_t type_filter) {
  std::vector<PackId> links;
  auto root = directory.retrieval_cell(pack);
  if (!root) return links;
  // seen lists each pack once, even when both directions exist (as after add_pack_edge) or several
  // edges join the same pair.
  std::unordered_set<PackId> seen;
  auto add = [&](CellId other_cell) {
    auto other = directory.pack_of(other_cell);
    // pack_of is empty for a cell of no pack; the pack's own cells are excluded.
    if (other && *other != pack && seen.insert(*other).second) links.push_back(*other);
  };
  for (const TraceEdge& edge : graph.outgoing(*root, type_filter)) add(edge.dst_cell);
  for (const TraceEdge& edge : graph.incoming(*root, type_filter)) add(edge.src_cell);
  return links;
}

Result<size_t> replay_trace_log(const TraceWal& wal, TraceGraph& graph, uint64_t limit) {
  auto records = wal.replay(limit);
  if (!records) return fail(EngineError::wal_recovery(records.error().message()));
  graph.merge_replayed(*records);
  // This is the number of records the log returned, not the number of edges merge_replayed newly
  // added.
  return records->size();
}

}  // namespace cdw_engine
