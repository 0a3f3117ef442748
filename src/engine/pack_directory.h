// The engine's in-memory map between packs and their cells: which cells make
// up a pack (retrieval-key cell first, then layer and view-key cells), which
// pack a cell belongs to, and which owner a pack has. Never persisted; a
// refresh rebuilds it from the stored cells.
//
// No lock of its own: the engine changes it only while held exclusively and
// reads it while held shared or exclusively.
//
// Every pack's cell list is a run of one shared array rather than a vector
// of its own: a store of many small packs then holds 8 bytes per cell and no
// heap block per pack. A list that grows and is not at the array's end moves
// there; the runs left behind are dropped by a compaction once they
// outnumber the live cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/id_table.h"
#include "core/ids.h"
#include "core/mapped_allocator.h"

namespace cdw_engine {

using cdw_core::CellId;
using cdw_core::OwnerId;
using cdw_core::PackId;

class PackDirectory {
 public:
  // Registers a whole pack. A pack already present is replaced: its old cells
  // stop mapping to it. Repeated ids are kept once and the list is stored
  // ascending, so the retrieval-key cell (the pack's smallest id) is first.
  void insert(PackId pack, std::span<const CellId> cells, OwnerId owner);

  // Adds one view-key cell to a pack, creating an empty entry for an unknown
  // pack. The list stays ascending and without repeats.
  void add_view_cell(PackId pack, CellId cell);

  // Building cell by cell (refresh): append_cell appends and maps the cell and
  // sets the owner (a later call for the pack overwrites it); normalize then
  // sorts every list ascending and drops repeated ids. `view_key` marks a
  // view-key cell (a stored cell carrying the view marker), so that the
  // directory can count a pack's view keys without reading its cells.
  void append_cell(PackId pack, CellId cell, OwnerId owner, bool view_key = false);
  void normalize();
  // Room for about `cells` mapped cells in `packs` packs, so that building
  // the directory does not rehash its maps again and again.
  void reserve(size_t cells, size_t packs);

  // Forgets a pack: its owner, its cell list and its cells' mappings. An
  // unknown pack changes nothing.
  void remove(PackId pack);
  // remove() of every listed pack, appending the cells each one had (in the
  // order cells() listed them) to `cells`; an unknown pack, or one listed
  // again, adds none. The runs left behind are compacted once, at the end.
  void remove_many(std::span<const PackId> packs, std::vector<CellId>& cells);

  // The pack's cells, ascending; nullopt for an unknown pack. The view is
  // invalidated by the next change of the directory.
  std::optional<std::span<const CellId>> cells(PackId pack) const;
  // The pack's first (lowest) cell, its retrieval-key cell; nullopt for an
  // unknown pack or an empty list.
  std::optional<CellId> retrieval_cell(PackId pack) const;
  std::optional<PackId> pack_of(CellId cell) const;
  std::optional<OwnerId> owner(PackId pack) const;
  bool contains(PackId pack) const { return packs_.contains(pack); }
  size_t pack_count() const { return packs_.size(); }
  // The pack's view-key cells (added by add_view_cell, or appended with
  // view_key); 0 for an unknown pack.
  size_t view_count(PackId pack) const;
  // Whether the cell is a mapped view-key cell, and how many there are.
  bool is_view_cell(CellId cell) const { return !view_cells_.empty() && view_cells_.contains(cell); }
  size_t view_cell_count() const { return view_cells_.size(); }

  // Every pack id, ascending.
  std::vector<PackId> pack_ids() const;
  // A pack as a listing starts from it.
  struct PackHead {
    PackId pack = 0;
    OwnerId owner = 0;
    CellId retrieval_cell = 0;
  };
  // Every pack that has an owner and at least one cell (only those of
  // `owner` when one is given), ascending by id: one pass over the
  // directory, not three lookups per pack.
  std::vector<PackHead> pack_heads(std::optional<OwnerId> owner) const;
  size_t mapped_cell_count() const { return cell_to_pack_.size(); }

 private:
  // Drops the pack's cells from cell_to_pack, but only those that still map to
  // this pack, so an inconsistent input never unmaps another pack's cell.
  void unmap_cells(PackId pack, std::span<const CellId> cells);

  // A pack's list: cells_[offset, offset + count).
  struct CellRun {
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  std::span<const CellId> list(const CellRun& run) const { return {cells_.data() + run.offset, run.count}; }
  // The pack's run, moved to the end of cells_ when it is not there yet, so
  // that one more cell can be placed after it (an unknown pack gets an empty
  // run there).
  CellRun& run_at_end(PackId pack);
  // Forgets the pack (owner, run, its cells' mappings) and counts its run's
  // cells dead, without compacting: the run it returns (nullopt for an unknown
  // pack) still lists the cells until the next compaction.
  std::optional<CellRun> detach(PackId pack);
  void compact_if_mostly_dead();
  void compact();

  // Tables indexed by id: pack and cell ids are handed out ascending.
  cdw_core::IdTable<CellRun> packs_;
  std::vector<CellId, cdw_core::MappedAllocator<CellId>> cells_;
  size_t dead_cells_ = 0;
  cdw_core::IdTable<PackId> cell_to_pack_;
  cdw_core::IdTable<OwnerId> pack_owner_;
  // The mapped cells that are view-key cells.
  std::unordered_set<CellId> view_cells_;
};

}  // namespace cdw_engine
