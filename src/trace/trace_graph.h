// Typed, timestamped edges between cells, held in memory by source and by
// target. Edges are never removed and duplicates are not merged: linking two
// packs twice holds four edges. The durable copy is the trace log
// (trace_wal.h).
//
// No lock of its own: changed only under the exclusive engine lock, read under
// the shared one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ids.h"

namespace cdw_trace {

using cdw_core::CellId;
using cdw_core::EDGE_TYPE_ANY;
using cdw_core::EdgeType;

struct TraceEdge {
  CellId src_cell = 0;
  CellId dst_cell = 0;
  // Wall-clock nanoseconds since the Unix epoch; 0 before the epoch.
  uint64_t timestamp_ns = 0;
  // A record read back from the log may carry any byte here; only 0..3 are
  // edge types, and only those ever enter a graph.
  EdgeType edge_type = EdgeType::CausedBy;

  bool operator==(const TraceEdge&) const = default;
};

// Whether an edge passes a type filter: the same type byte, or EDGE_TYPE_ANY.
inline bool edge_matches(const TraceEdge& edge, uint8_t type_filter) {
  return type_filter == EDGE_TYPE_ANY || static_cast<uint8_t>(edge.edge_type) == type_filter;
}

class TraceGraph {
 public:
  void add_edge(CellId src, CellId dst, EdgeType type, uint64_t timestamp_ns);

  // Inserts the edges of a log replay that the graph does not hold yet, so a
  // refresh that replays a log this graph already took in (or appended to)
  // never doubles an edge. Duplicates count: an edge the log holds k times
  // ends up held max(k, already held) times. Records whose type is not an
  // edge type are dropped. Returns the number of edges inserted.
  size_t merge_replayed(std::span<const TraceEdge> replayed);

  // The cell's edges by source (outgoing) or target (incoming), in insertion
  // order, keeping those of `type_filter` (EDGE_TYPE_ANY keeps all).
  std::vector<TraceEdge> outgoing(CellId cell, uint8_t type_filter) const;
  std::vector<TraceEdge> incoming(CellId cell, uint8_t type_filter) const;

  // Every cell reachable from `cell` along outgoing edges of `type_filter`,
  // breadth first, each once, in no particular order. `cell` itself is in the
  // result only when a cycle leads back to it. With CausedBy (cell -> parent)
  // these are all transitive parents.
  std::vector<CellId> ancestors(CellId cell, uint8_t type_filter) const;

  // Number of edges inserted.
  uint64_t edge_count() const { return edge_count_; }

 private:
  std::unordered_map<CellId, std::vector<TraceEdge>> outgoing_;
  std::unordered_map<CellId, std::vector<TraceEdge>> incoming_;
  uint64_t edge_count_ = 0;
};

}  // namespace cdw_trace
