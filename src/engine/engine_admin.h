// Removing packs, listing them with their governance data, counting owners and
// view keys, and the engine's status record.
//
// The algorithms are functions over the members they touch, so that the
// Engine's own members (engine_delete.cpp, engine_compact.cpp,
// engine_status.cpp) stay thin and every composite operation (owner deletes,
// evictions, scheduled actions, maintenance) deletes through one path. The
// caller holds the engine lock: exclusively for anything that removes or
// compacts, shared for the listings, owners and view counts.
//
// Listings and owner sets are plain values: a caller can copy them under the
// engine lock and build its own objects after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "engine/pack_directory.h"
#include "governance/governance.h"
#include "index/index_list.h"
#include "index/slb.h"
#include "storage/block_pool.h"
#include "storage/deletion_log.h"
#include "storage/text_store.h"

namespace cdw_engine {

// The importance of a pack: that of its first (retrieval-key) cell. nullopt
// when the pack is unknown, its cell list is empty or that cell has no entry.
std::optional<float> pack_importance(const PackDirectory& directory, const cdw_governance::GovernanceMap& governance,
                                     PackId pack);

// What the engine reports about itself. Counts only: gathering it does no I/O.
struct EngineStatus {
  uint64_t cell_count = 0;            // cells the block pool indexes (deleted packs' included until compacted)
  uint64_t pack_count = 0;            // packs in the pack directory
  uint64_t segment_count = 0;         // segment files of the block pool
  uint64_t slb_occupancy = 0;         // occupied slots of the lookaside cache
  uint64_t slb_capacity = 0;          // its slot capacity
  uint64_t pipeline_stages = 0;       // candidate sources in the index list
  uint64_t governance_entries = 0;    // entries of the governance map
  uint64_t trace_edges = 0;           // edges of the trace graph
  uint64_t arena_bytes = 0;           // summed lengths of the segment files, headers included
  uint64_t arena_bytes_per_cell = 0;  // arena_bytes / cell_count, 0 without cells
  bool vamana_active = false;         // the graph index is part of the index list

  bool operator==(const EngineStatus&) const = default;
};

// One row of a pack listing.
struct PackListing {
  PackId pack_id = 0;
  OwnerId owner = 0;
  cdw_core::Tier tier = cdw_core::Tier::Draft;
  float importance = 0.0f;

  bool operator==(const PackListing&) const = default;
};

// Every structure a pack delete changes.
struct PackRemoval {
  cdw_storage::DeletionLog& deletion_log;
  cdw_index::IndexList& indexes;
  cdw_index::SLB& slb;
  cdw_governance::GovernanceMap& governance;
  PackDirectory& directory;
  cdw_storage::TextStore& text_store;
};

// Deletes one pack: its id is appended to the deletion log (one fsync) before
// anything in memory changes, then its cells leave every index, the lookaside
// cache and governance, the pack leaves the directory and its text leaves the
// text store's map. The cells stay in the segment files until compaction.
// Unknown pack -> CellNotFound with the pack id; a failed log append -> Io,
// and nothing changed.
cdw_core::Result<void> delete_pack(PackRemoval& removal, PackId pack_id);

// Deletes the listed packs as one operation: their ids are appended to the
// deletion log in one write and one sync, then each pack is forgotten as
// delete_pack does. An unknown pack (CellNotFound) or a failed append (Io)
// changes nothing. Returns the number of packs deleted.
cdw_core::Result<uint64_t> delete_packs(PackRemoval& removal, const std::vector<PackListing>& packs);

// Every pack with an owner and at least one cell, optionally of one owner, as
// (pack id, owner, tier, importance) from its retrieval-key cell's governance
// entry (Draft and 0.0 without an entry). Highest importance first; packs of
// equal importance by ascending pack id, so the order (and so the order of
// owner deletes and evictions) does not depend on hash-map iteration.
std::vector<PackListing> list_packs(const PackDirectory& directory, const cdw_governance::GovernanceMap& governance,
                                    std::optional<OwnerId> owner);

// The listed packs that are Draft with an importance strictly below the
// threshold (a NaN on either side never is), in listing order.
std::vector<PackListing> eviction_candidates(const std::vector<PackListing>& packs, float threshold);

// The owners of the directory's packs, ascending, each once. Answered from the
// directory: no cell is read.
std::vector<OwnerId> pack_owners(const PackDirectory& directory);

// The number of view keys registered for the pack. Answered from the
// directory: no cell is read. Unknown pack -> PackNotFound.
cdw_core::Result<uint64_t> pack_view_count(const PackDirectory& directory, PackId pack_id);

// Whether `cell` is stored as a cell of a deleted pack: it maps to no pack of
// the directory and its stored header names a pack in the deletion log
// (cells of the cell-level interface never are). The read's error when the
// header cannot be read, CellNotFound once a compaction dropped the cell.
cdw_core::Result<bool> is_cell_of_deleted_pack(const cdw_storage::BlockPool& block_pool, const PackDirectory& directory,
                                               const cdw_storage::DeletionLog& deletion_log, CellId cell);

// Compacts the block pool, keeping every cell that has not been deleted: the
// cells of the directory's packs, cells of the cell-level interface, and
// stored cells of packs the directory does not hold but that were never
// deleted (their registration failed; the next refresh brings them back). A
// cell that cannot be classified is kept. Only cells of packs in the deletion
// log are dropped. `before_remove` as for BlockPool::compact.
cdw_core::Result<cdw_storage::CompactionStats> compact_block_pool(cdw_storage::BlockPool& block_pool,
                                                                  const PackDirectory& directory,
                                                                  const cdw_storage::DeletionLog& deletion_log,
                                                                  const std::function<void()>& before_remove = {});

}  // namespace cdw_engine
