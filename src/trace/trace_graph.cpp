/*
 * Keeps each edge twice, once in a per-source list and once in a per-target list, so reading a
 * cell's outgoing or incoming edges is one map lookup plus a type filter. Replay merging counts
 * held copies from the source lists alone, since every edge sits in both. The ancestor search
 * walks the source lists breadth first.
 */
#include "trace/trace_graph.h"

#include <unordered_set>

namespace cdw_trace {

namespace {

// Copies the cell's list in insertion order; a cell with no edges gives an empty vector.
std::vector<TraceEdge> filtered(const std::unordered_map<CellId, std::vector<TraceEdge>>& by_cell, CellId cell,
                                uint8_t type_filter) {
  std::vector<TraceEdge> out;
  auto it = by_cell.find(cell);
  if (it == by_cell.end()) return out;
  for (const TraceEdge& edge : it->second) {
    if (edge_matches(edge, type_filter)) out.push_back(edge);
  }
  return out;
}

// Mixes all four fields, which the defaulted equality compares, so equal edges hash alike.
struct EdgeHash {
  size_t operator()(const TraceEdge& e) const {
    uint64_t h = e.src_cell * 0x9E3779B97F4A7C15ull;
    h ^= e.dst_cell + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= e.timestamp_ns + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(e.edge_type) + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

}  // namespace

void TraceGraph::add_edge(CellId src, CellId dst, EdgeType type, uint64_t timestamp_ns) {
  const TraceEdge edge{src, dst, timestamp_ns, type};
  outgoing_[src].push_back(edge);
  incoming_[dst].push_back(edge);
  ++edge_count_;
}

size_t TraceGraph::merge_replayed(std::span<const TraceEdge> replayed) {
  // How many copies of each edge the graph holds; a replayed edge goes in
  // only when the log has shown it more often than the graph holds it.
  std::unordered_map<TraceEdge, uint64_t, EdgeHash> held;
  // Counting only outgoing_ counts each edge once, because incoming_ holds the same copies.
  for (const auto& [src, edges] : outgoing_) {
    for (const TraceEdge& edge : edges) ++held[edge];
  }
  std::unordered_map<TraceEdge, uint64_t, EdgeHash> seen;
  size_t inserted = 0;
  for (const TraceEdge& edge : replayed) {
    EdgeType type;
    if (!cdw_core::edge_type_from_byte(static_cast<uint8_t>(edge.edge_type), &type)) continue;
    // For example, if the log holds an edge twice and the graph once, the first occurrence (1 ≤ 1)
    // is skipped and the second (2 > 1) is inserted, leaving two.
    const uint64_t occurrence = ++seen[edge];
    uint64_t& copies = held[edge];
    if (copies >= occurrence) continue;
    add_edge(edge.src_cell, edge.dst_cell, type, edge.timestamp_ns);
    ++copies;
    ++inserted;
  }
  return inserted;
}

std::vector<TraceEdge> TraceGraph::outgoing(CellId cell, uint8_t type_filter) const {
  return filtered(outgoing_, cell, type_filter);
}

std::vector<TraceEdge> TraceGraph::incoming(CellId cell, uint8_t type_filter) const {
  return filtered(incoming_, cell, type_filter);
}

std::vector<CellId> TraceGraph::ancestors(CellId cell, uint8_t type_filter) const {
  std::unordered_set<CellId> visited;
  // Visited cells in discovery order; the part after `head` is the queue.
  std::vector<CellId> found;
  auto visit_from = [&](CellId from) {
    auto it = outgoing_.find(from);
    if (it == outgoing_.end()) return;
    for (const TraceEdge& edge : it->second) {
      if (edge_matches(edge, type_filter) && visited.insert(edge.dst_cell).second) found.push_back(edge.dst_cell);
    }
  };
  visit_from(cell);
  // found is also the queue: visiting appends to it while head moves forward, and visited admits
  // each cell once, so cycles end.
  for (size_t head = 0; head < found.size(); ++head) visit_from(found[head]);
  return found;
}

}  // namespace cdw_trace
