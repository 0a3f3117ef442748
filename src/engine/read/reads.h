// The algorithms behind the engine's reads, as functions over the members a
// read borrows (ReadContext), so that every read is built from the same
// stages: candidate collection, grouping by pack, layer loading, and the
// governance touch with scoring. The Engine's read members call these with
// its own members; the caller holds the engine lock (shared for the pack
// reads, exclusive for the cell-level read and the load by id).
//
// Reads never write to disk. Their lasting effects are in memory: governance
// touches (each under its entry's own mutex), the lookaside cache's clock and
// stamps, and, for the cell-level read only, promotions into that cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "engine/pack_directory.h"
#include "engine/read/read_results.h"
#include "governance/governance.h"
#include "index/index_list.h"
#include "index/refinement.h"
#include "index/slb.h"
#include "index/vector_index.h"
#include "storage/block_pool.h"
#include "storage/text_store.h"
#include "trace/trace_graph.h"

namespace cdw_engine {

using cdw_index::IndexHit;

// What a read borrows from the engine for its duration.
struct ReadContext {
  const cdw_storage::BlockPool& block_pool;
  const cdw_storage::TextStore& text_store;
  const cdw_index::IndexList& indexes;
  const cdw_index::SLB& slb;
  const PackDirectory& directory;
  const cdw_governance::GovernanceMap& governance;
  const cdw_trace::TraceGraph& trace_graph;
  const cdw_index::KeyFetcher& fetch_key;
  // The width of the engine's keys (a per-token key's is its token
  // dimension); none before the first write.
  std::optional<uint64_t> key_dim;
};

// One pack chosen from the candidates by its best hit.
struct PackHit {
  std::vector<CellId> cells;  // the pack's cells but its view-key cells, as the directory lists them
  PackId pack_id = 0;
  CellId matched_cell = 0;  // the candidate cell that selected the pack
  OwnerId owner = 0;        // the pack's owner in the directory
  float score = 0.0f;       // the retrieval score of that candidate
};

// What the candidates are collected for. It sets the index-list target of an
// encoded per-token query (4k for packs, 2k for cells) and which lookaside
// hits count toward k.
enum class CandidateUse { Packs, Cells };

// --- Stages ---------------------------------------------------------------

// Refuses (InvalidArgument) an encoded per-token query whose token dimension
// is not the width of the engine's keys, naming both. Every read makes this
// check before anything else, whatever k: scored against rows of another
// width, such a query would be scored on a prefix of each row.
cdw_core::Result<void> check_query_token_dim(const ReadContext& context, std::span<const float> query);

// Whether `query` is an encoded per-token query (it decodes into at least one
// token row); every other query is dense.
bool is_per_token_query(std::span<const float> query);

// Whether the lookaside cache holds every registered retrieval cell: it is
// not full (so it never had to evict) and holds at least as many keys as the
// exact flat index. When it does not, the index list is always searched too.
bool slb_holds_every_retrieval_cell(const cdw_index::SLB& slb, const cdw_index::IndexList& indexes);

// What a candidate search found.
struct Candidates {
  std::vector<IndexHit> hits;
  // The index list was searched and returned as many cells of the filter's
  // owner as it was asked for: a search with a wider target may find cells
  // this one did not.
  bool index_target_filled = false;
};

// Candidate cells for a query, at most one entry per cell id (a cell keeps
// the score and owner of the source that reported it first), in collection
// order.
//
// Dense query: the lookaside cache (2k, when it holds a key), then the index
// list (2k) when fewer than k of the cache's hits count, or when the cache
// does not hold every retrieval cell. Per-token query: the index list (4k for
// packs, 2k for cells), then the cache (2k, the query's dense view) when
// fewer than k hits count. A hit counts toward k when it maps to a live pack
// whose owner (in the directory) passes the filter, each pack once (Packs),
// or when its reported owner passes the filter (Cells). k = 0 gives nothing.
//
// With `one_per_pack`, the flat index gives at most one cell (its best) of
// each group it names (ParsedQuery::one_per_group).
//
// Fails when the query is refused by check_query_token_dim, or when the
// cache is searched with a dense view of another dimension
// (DimensionMismatch); nothing has been touched then.
cdw_core::Result<Candidates> collect_candidates(const ReadContext& context, std::span<const float> query, size_t k,
                                                std::optional<OwnerId> owner, CandidateUse use,
                                                const cdw_index::CellGroup* one_per_pack = nullptr);

// Sorts the candidates by score (stable, best first) and keeps the best hit
// of each live pack whose directory owner passes the filter, at most k packs.
// Cells of no pack and packs missing from the directory are skipped.
std::vector<PackHit> group_candidates_by_pack(const PackDirectory& directory, std::vector<IndexHit> candidates,
                                              size_t k, std::optional<OwnerId> owner);

// Up to k distinct live packs for a query (owner-filtered by the
// directory), best first: the candidates of collect_candidates grouped by
// pack. The flat index gives one cell per live pack of the owner where
// view keys are common, or in a second round when the first left fewer than
// k packs while the index list filled its target (many keys of one pack
// cost one scan, not a search per doubling); while still short with the
// target filled, the search runs again with twice the target, until k packs
// are found or the index list has no more to give. A read that finds k
// packs at once does exactly one search.
cdw_core::Result<std::vector<PackHit>> find_packs(const ReadContext& context, std::span<const float> query, size_t k,
                                                  std::optional<OwnerId> owner);

// A pack's cells (as the directory lists them) but its view-key cells: they
// hold a key and no layer, and a pack may have thousands of them, so a read
// does not load them only to skip them.
std::vector<CellId> cells_with_layers(const PackDirectory& directory, std::span<const CellId> cells);

// The payload cells of a pack, ascending by layer index (stable). Cells not
// stored are skipped, retrieval-key and view-key cells too; any other storage
// error ends the load. Only the values are decoded.
cdw_core::Result<std::vector<PackLayer>> load_pack_layers(const cdw_storage::BlockPool& block_pool,
                                                          std::span<const CellId> cells);

// Loads the hit's layers, touches governance on its matched cell, and scores
// it ((retrieval score x trace_boost) x recency) x tier boost, in single
// precision; with trace_boost 1 that is exactly (recency x retrieval score) x
// tier boost. Adds the pack's text.
cdw_core::Result<PackReadResult> read_pack_hit(const ReadContext& context, const PackHit& hit, float trace_boost);

// Stable sort by score, best first (NaN last).
void sort_by_score(std::vector<PackReadResult>& results);

// --- Reads ----------------------------------------------------------------

// The top-k pack read.
cdw_core::Result<std::vector<PackReadResult>> read_packs(const ReadContext& context, std::span<const float> query,
                                                         size_t k, std::optional<OwnerId> owner);

// One pack by id, unscored: owner from its first stored cell (0 when that
// read fails), governance touched on its first cell. An unknown pack, or one
// without cells, is CellNotFound carrying the pack id.
cdw_core::Result<PackReadResult> load_pack(const ReadContext& context, PackId pack_id);

// The cell-level read: candidates as for packs (an encoded per-token query
// asks the index list for 2k), re-scored by `refinement` when it is not the
// no-op and the query is per-token (against the first per-token store of
// `indexes`), then each cell scored with its governance entry's recency and
// tier boost as they stand, filtered by its stored owner (and left out when
// it is a cell of a pack the directory does not hold), sorted and cut to k.
// Only then is each returned cell's importance raised (+3, re-tiered) and
// its key promoted into `slb`, so the scores and tiers returned are those
// from before. `slb` and `indexes` are the mutable context.slb and
// context.indexes: the caller holds the engine exclusively. An empty query
// gives nothing.
cdw_core::Result<std::vector<CellReadResult>> read_cells(const ReadContext& context, cdw_index::SLB& slb,
                                                         cdw_index::IndexList& indexes,
                                                         const cdw_index::RefinementStrategy& refinement,
                                                         std::span<const float> query, size_t k,
                                                         std::optional<OwnerId> owner);

// Reciprocal-rank fusion of one pack read per query key (each for max(2k, 1)
// packs): a pack at 0-based position r of a read gains 1 / ((r + rrf_k) + 1).
// Best fused score first, equal scores by pack id; at most k.
cdw_core::Result<std::vector<FusedPackResult>> read_multi_layer(const ReadContext& context,
                                                                std::span<const std::vector<float>> queries, size_t k,
                                                                std::optional<OwnerId> owner, uint32_t rrf_k);

// Scores up to max(5k, 10) packs, each weighted by 1 + (its number of linked
// packs) x boost_factor; returns the best k. Every scored pack is touched.
cdw_core::Result<std::vector<PackReadResult>> read_packs_trace_boosted(const ReadContext& context,
                                                                       std::span<const float> query, size_t k,
                                                                       std::optional<OwnerId> owner,
                                                                       float boost_factor);

// The trace-boosted read followed by every pack linked to a returned pack
// that was not itself returned, each once, loaded as load_pack does (score
// 0.0). With an owner filter, linked packs of other owners are left out. A
// linked pack that fails to load is skipped.
cdw_core::Result<std::vector<PackReadResult>> read_packs_trace_boosted_and_follow(const ReadContext& context,
                                                                                  std::span<const float> query,
                                                                                  size_t k,
                                                                                  std::optional<OwnerId> owner,
                                                                                  float boost_factor);

}  // namespace cdw_engine
