// The engine-level uses of the trace graph and its log: logging an edge before
// it enters the graph, the two-way pack edge, pack links, and the replay at
// open and refresh. Free functions over the engine's members, so the Engine
// calls them with the members it owns; the caller holds the engine lock
// (exclusively for everything that changes the graph or the log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "engine/pack_directory.h"
#include "trace/trace_graph.h"
#include "trace/trace_wal.h"

namespace cdw_engine {

// Appends the edges to the log in one append with one data sync, then
// inserts them into the graph: all of them, or (a failed append, which takes
// its records back out) none, `WalRecovery` with the I/O error's text and
// the graph unchanged. No edges: nothing is written. Also the parent edges
// of a cell write: {new cell, parent, write time, CausedBy}.
cdw_core::Result<void> log_trace_edges(cdw_trace::TraceWal& wal, cdw_trace::TraceGraph& graph,
                                       std::span<const cdw_trace::TraceEdge> edges);
inline cdw_core::Result<void> log_trace_edge(cdw_trace::TraceWal& wal, cdw_trace::TraceGraph& graph,
                                             const cdw_trace::TraceEdge& edge) {
  return log_trace_edges(wal, graph, std::span(&edge, 1));
}

// Links packs a and b with two edges of `type` between their retrieval-key
// cells (a -> b, then b -> a), both stamped `timestamp_ns`: one append of
// both records and one data sync, then both enter the graph. A pack missing
// from the directory is `CellNotFound` carrying its id (a checked first) and
// writes nothing; a failed append is `WalRecovery` and adds neither edge. A
// crash during the append may leave the first record alone in the log (the
// writer's next open cuts the torn second one); replay takes it as a one-way
// edge, which pack_links sees from both packs.
cdw_core::Result<void> add_pack_edge(const PackDirectory& directory, cdw_trace::TraceWal& wal,
                                     cdw_trace::TraceGraph& graph, PackId a, PackId b, cdw_core::EdgeType type,
                                     uint64_t timestamp_ns);

// The other packs joined to `pack` by an edge of `type_filter` (EDGE_TYPE_ANY
// for all) at its retrieval-key cell, in either direction, each once, in no
// particular order. Cells of no pack and the pack itself are skipped; an
// unknown pack has no links.
std::vector<PackId> pack_links(const PackDirectory& directory, const cdw_trace::TraceGraph& graph, PackId pack,
                               uint8_t type_filter);

// Replays the log into the graph without doubling edges the graph already
// holds (see TraceGraph::merge_replayed). Returns how many records the log
// gave, of any type: when it is not 0 the refresh must TraceWal::sync.
// A failed replay is `WalRecovery` with the I/O error's text.
cdw_core::Result<size_t> replay_trace_log(const cdw_trace::TraceWal& wal, cdw_trace::TraceGraph& graph,
                                          uint64_t limit = UINT64_MAX);

}  // namespace cdw_engine
