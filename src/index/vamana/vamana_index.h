// The graph index: an exact nearest-neighbour graph by dot product over the
// dense retrieval keys, searched best-first from a few seed nodes, and its
// file "vamana.idx".
//
// The graph is built once over the nodes present (every node linked to its
// max_degree best-scoring other nodes); nodes inserted afterwards get no
// edges and are reached only when they are seeds. A removal leaves a
// tombstone: the node keeps its place and its neighbour list (so positions,
// the saved file and a later bring_forward see the graph as built), but its
// vector leaves the key arena at once, and no search scores, expands or
// returns it.
//
// Scores are the dot product of the query and a node's vector over their
// common length, accumulated in single precision in index order, unscaled
// (so not comparable with the flat index's scores).
//
// File layout (little-endian, no padding, no vectors):
//   0   u32  magic "VAMG" (0x474D4156)
//   4   u32  version 1
//   8   u32  dim (low 32 bits)
//   12  u32  max_degree (low 32 bits)
//   16  u64  cell id of the entry point, or VAMANA_NO_ENTRY
//   24  u64  N, the node count
//   32  N node records: u64 cell id, u32 m, m x u64 neighbour cell ids
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/id_table.h"
#include "core/ids.h"
#include "core/mapped_allocator.h"
#include "core/thread_pool.h"
#include "index/dense_key_arena.h"
#include "index/vector_index.h"

namespace cdw_index {

using cdw_core::CellId;
using cdw_core::IoResult;
using cdw_core::OwnerId;

inline constexpr size_t VAMANA_MAX_DEGREE = 16;
inline constexpr float VAMANA_ALPHA = 1.2f;

inline constexpr const char* VAMANA_FILE_NAME = "vamana.idx";
inline constexpr uint32_t VAMANA_MAGIC = 0x474D4156;  // "VAMG"
inline constexpr uint32_t VAMANA_VERSION = 1;
inline constexpr uint64_t VAMANA_NO_ENTRY = ~uint64_t{0};

// One candidate of the greedy search: a node position and its score.
struct VamanaCandidate {
  uint32_t node = 0;
  float score = 0.0f;
};

// What the loader needs to know of a stored retrieval cell: its dense key
// and its owner (the file holds neither).
struct VamanaCell {
  std::vector<float> vector;
  OwnerId owner = 0;
};
using VamanaCellMap = std::unordered_map<CellId, VamanaCell>;

// A saved graph as its file holds it: node cell ids in node order, and every
// node's neighbour cell ids, best first, back to back.
struct VamanaSavedGraph {
  uint64_t entry_cell = VAMANA_NO_ENTRY;
  std::vector<CellId> cell_ids;
  std::vector<uint64_t> neighbor_offsets;  // node i: [offsets[i], offsets[i + 1])
  std::vector<CellId> neighbor_ids;
};

class VamanaIndex final : public VectorIndex {
 public:
  // An empty index: no nodes, no entry point. `alpha` is stored, never used.
  // Node vectors go to `keys`, shared with the other members of an index
  // list, or to an arena of the index's own when none is given.
  VamanaIndex(size_t dim, size_t max_degree, float alpha, std::shared_ptr<DenseKeyArena> keys = nullptr);
  // Lets go of the node vectors in an arena shared with others.
  ~VamanaIndex() override;
  VamanaIndex(VamanaIndex&&) = default;
  VamanaIndex& operator=(VamanaIndex&&) = default;

  // Appends a node {vector, no neighbours, cell_id, owner}. A vector that is
  // not exactly dim values long, or a cell id already held, is not stored
  // (returns false). The entry point and other nodes' neighbours stay as
  // they are.
  bool insert_vector(CellId cell_id, OwnerId owner, std::span<const float> vector);

  // With no nodes: nothing. When some node already has neighbours: only the
  // entry point is recomputed. Otherwise the entry point, then every node's
  // neighbours = its min(max_degree, n-1) best-scoring other nodes, best
  // first, ties in node order. Quadratic in the node count, spread over the
  // pool's threads; the graph does not depend on how many there are.
  void build_graph(cdw_core::ThreadPool& pool);
  // The same on the calling thread alone.
  void build_graph();

  // Takes the graph saved earlier over some of these nodes and brings it
  // forward: afterwards every node's neighbours and the entry point are bit
  // for bit what build_graph gives, but only the pairs with a node that is
  // new since, or whose list lost a member, are scored. Returns false, the
  // index untouched, where that cannot be shown: the saved nodes are not a
  // subset of today's in the same order, a saved list is not a full build's
  // shape, a key holds NaN or infinity, or so many lists must be redone that
  // the full build is cheaper. `changed` tells whether the graph differs
  // from the saved one (else there is nothing to save again).
  bool bring_forward(const VamanaSavedGraph& saved, cdw_core::ThreadPool& pool, bool& changed);

  // Best-first search from the seeds keeping at most `beam` candidates;
  // returns (node, score) best first.
  std::vector<VamanaCandidate> greedy_search(std::span<const float> query, size_t beam) const;

  // The seed positions for the current node count: the entry point (node 0
  // without one), then evenly spaced nodes; 1 seed below 100 nodes, else
  // min(n / 100, 10).
  std::vector<uint32_t> seed_positions() const;

  // VectorIndex. search: the dense view of the query (a rejected query is
  // searched as an empty vector, scoring 0 everywhere) with beam 2 * max(k,
  // max_degree); the first k candidates of the owner (every owner without a
  // filter) become hits carrying each node's owner. The filter applies
  // before the cut, so that the graph never hands a reader the cells of
  // other owners in place of the reader's own. insert: the dense view of the
  // key, ignored when the key is rejected, has another length than dim or
  // repeats a cell id. remove: makes the cell's node a tombstone (above).
  std::vector<IndexHit> search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const override;
  // search() on the dense view the reader already built.
  std::vector<IndexHit> search_parsed(const ParsedQuery& query, size_t k, std::optional<OwnerId> owner,
                                      const CellIdSet* exclude, const KeyFetcher& fetch_key) const override;
  void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
  void remove(CellId cell_id) override;
  // The arena lets go of every vector in one pass.
  void remove_many(std::span<const CellId> cell_ids) override;
  // Nodes, tombstones included: positions run from 0 to len() - 1.
  size_t len() const override { return cell_ids_.size(); }
  // Nodes that are not tombstones.
  size_t live_nodes() const { return cell_ids_.size() - removed_count_; }
  bool is_removed(uint32_t node) const { return removed_[node] != 0; }

  // Replaces VAMANA_FILE_NAME in `dir` through `fs` (written through an 8 KiB
  // buffer to a temporary file, synced, renamed, directory synced), so that
  // a crash mid-save leaves the old file or the new one, never a torn one.
  IoResult<void> save(const std::string& dir, cdw_core::fs::FileSystem& fs) const;

  // Loads VAMANA_FILE_NAME from `dir`; `cells` maps every stored retrieval
  // cell to its dense key and owner.
  //  - nullopt: there is no usable file: it cannot be found, or it was
  //    written for another dimension than `expected_dim` or another degree
  //    than VAMANA_MAX_DEGREE, its node count differs from the number of
  //    cells, or it repeats a node's cell id. The caller rebuilds.
  //  - an error: "bad vamana magic", "unsupported vamana version", "failed
  //    to fill whole buffer" (the file ends early or announces more than it
  //    can hold), or an OS error.
  // Nothing is allocated from a count the file announces before the file's
  // size (and the cell map) bound it. Nodes get the vectors and owners of
  // `cells` (a vector of another length is cut or zero-padded to dim; a cell
  // id missing from the map gives dim zeros and owner 0); neighbour ids that
  // are not nodes of the file are dropped; an entry id that is not a node
  // gives no entry point. alpha is VAMANA_ALPHA.
  // The node vectors go to `keys` as in the constructor.
  static IoResult<std::optional<VamanaIndex>> load(const std::string& dir, size_t expected_dim,
                                                   const VamanaCellMap& cells, cdw_core::fs::FileSystem& fs,
                                                   std::shared_ptr<DenseKeyArena> keys = nullptr);

  // load() from records read_saved() gave: nullopt when their node count
  // differs from the number of cells.
  static std::optional<VamanaIndex> from_saved(const VamanaSavedGraph& saved, size_t dim, const VamanaCellMap& cells,
                                               std::shared_ptr<cdw_index::DenseKeyArena> keys = nullptr);

  // The records of VAMANA_FILE_NAME in `dir` when it was written for
  // `expected_dim` and VAMANA_MAX_DEGREE and names no node twice (nullopt
  // otherwise, or when there is no file); errors as load().
  static IoResult<std::optional<VamanaSavedGraph>> read_saved(const std::string& dir, size_t expected_dim,
                                                              cdw_core::fs::FileSystem& fs);

  size_t dim() const { return dim_; }
  size_t max_degree() const { return max_degree_; }
  float alpha() const { return alpha_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  CellId cell_id(uint32_t node) const { return cell_ids_[node]; }
  OwnerId owner(uint32_t node) const { return owners_[node]; }
  // A copy of the node's vector; dim zeros for a tombstone.
  std::vector<float> vector(uint32_t node) const;
  std::span<const uint32_t> neighbors(uint32_t node) const { return neighbors_[node]; }
  std::optional<uint32_t> position_of(CellId cell_id) const;

 private:
  std::vector<IndexHit> search_dense(std::span<const float> dense, size_t k, std::optional<OwnerId> owner) const;
  // Marks the node of the cell a tombstone; false when it has none or is one.
  bool mark_removed(CellId cell_id);
  // The node's element 0; element i is BLOCK * i floats further on. Never
  // for a tombstone: its vector is gone. The build, bring_forward and the
  // entry point run before any removal.
  const float* node_values(uint32_t node) const;
  float score(std::span<const float> query, uint32_t node) const;
  // out[i] = score(query, nodes[i]), bit for bit.
  void score_nodes(std::span<const float> query, std::span<const uint32_t> nodes, float* out) const;
  void update_entry_point();
  void update_entry_point(std::span<const float> vectors, cdw_core::ThreadPool& pool);
  // The node vectors node-major, as the pair kernels want them.
  std::vector<float> node_major_vectors() const;
  std::optional<std::vector<float>> finite_node_major_vectors(cdw_core::ThreadPool& pool) const;

  size_t dim_;
  size_t max_degree_;
  float alpha_;
  std::optional<uint32_t> entry_point_;
  // The node vectors, one slot per node held for the graph.
  std::shared_ptr<DenseKeyArena> keys_;
  // Per-node arrays grow with the store: see core/mapped_allocator.h.
  template <typename T>
  using NodeArray = std::vector<T, cdw_core::MappedAllocator<T>>;
  NodeArray<CellId> cell_ids_;
  NodeArray<OwnerId> owners_;
  // Positions into the node arrays, best first as built.
  NodeArray<std::vector<uint32_t>> neighbors_;
  NodeArray<uint8_t> removed_;  // 1 for a tombstone
  size_t removed_count_ = 0;
  cdw_core::IdTable<uint32_t> id_to_index_;  // by cell id: a value per id, no node per cell
};

}  // namespace cdw_index
