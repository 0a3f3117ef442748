/*
 * Keeps every pack's cell list as a run (offset, count) of one shared cells_ array, with id tables
 * that map packs to runs and owners and cells to packs, plus a set of view-key cells. Growing a
 * run that does not end at the array's end copies it there through run_at_end, and removals detach
 * runs; either way the abandoned slots are counted in dead_cells_. compact() rebuilds the array
 * from the live runs once enough slots are dead. insert, add_view_cell and normalize keep each run
 * ascending and without repeats, while append_cell leaves that to a later normalize.
 */
#include "engine/pack_directory.h"

#include <algorithm>

namespace cdw_engine {
namespace {

// Compaction waits for this many dead cells, so that a small directory is not
// rewritten at every removal.
constexpr size_t MIN_DEAD_TO_COMPACT = 4096;

}  // namespace

void PackDirectory::unmap_cells(PackId pack, std::span<const CellId> cells) {
  for (CellId cell : cells) {
    const PackId* mapped = cell_to_pack_.find(cell);
    if (mapped != nullptr && *mapped == pack) {
      cell_to_pack_.erase(cell);
      // The emptiness test skips the hash lookup when no view keys exist at all.
      if (!view_cells_.empty()) view_cells_.erase(cell);
    }
  }
}

PackDirectory::CellRun& PackDirectory::run_at_end(PackId pack) {
  CellRun& run = packs_[pack];
  // A run that already ends at the array's end can grow in place without a copy.
  if (run.offset + run.count == cells_.size()) return run;
  // Before the move, not after: a compaction moves every run, this one too.
  compact_if_mostly_dead();
  // Checked again because the compaction may have left this run last.
  if (run.offset + run.count == cells_.size()) return run;
  const uint64_t offset = cells_.size();
  // Not a range insert: the source lies in the vector that may reallocate.
  for (uint64_t i = 0; i < run.count; ++i) cells_.push_back(cells_[run.offset + i]);
  // The old copy stays behind as dead cells: moving a run of 3 from offset 10 to offset 50 adds 3
  // to dead_cells_.
  dead_cells_ += run.count;
  run.offset = offset;
  return run;
}

void PackDirectory::compact_if_mostly_dead() {
  // With 10,000 slots of which 6,000 are dead, 6,000 >= 4,096 and 6,000 > 4,000 live, so the array
  // is compacted; 3,000 dead of 5,000 is not, since 3,000 < 4,096.
  if (dead_cells_ >= MIN_DEAD_TO_COMPACT && dead_cells_ > cells_.size() - dead_cells_) compact();
}

void PackDirectory::compact() {
  std::vector<CellId, cdw_core::MappedAllocator<CellId>> kept;
  kept.reserve(cells_.size() - dead_cells_);
  // Live runs are copied in the table's iteration order and get new offsets; dead slots are simply
  // not copied.
  packs_.for_each_mutable([&](PackId, CellRun& run) {
    const uint64_t offset = kept.size();
    kept.insert(kept.end(), cells_.begin() + static_cast<std::ptrdiff_t>(run.offset),
                cells_.begin() + static_cast<std::ptrdiff_t>(run.offset + run.count));
    run.offset = offset;
  });
  cells_ = std::move(kept);
  dead_cells_ = 0;
}

void PackDirectory::insert(PackId pack, std::span<const CellId> cells, OwnerId owner) {
  // remove may compact, so the new run's offset is read only after it.
  remove(pack);
  CellRun run{cells_.size(), 0};
  cells_.insert(cells_.end(), cells.begin(), cells.end());
  const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(run.offset);
  // Only the new tail is sorted and deduplicated: input {9, 4, 9} becomes the run {4, 9} with
  // count 2.
  std::sort(first, cells_.end());
  cells_.erase(std::unique(first, cells_.end()), cells_.end());
  run.count = cells_.size() - run.offset;
  for (CellId cell : list(run)) {
    cell_to_pack_.put(cell, pack);
    // A pack written whole has no view keys yet.
    if (!view_cells_.empty()) view_cells_.erase(cell);
  }
  packs_.put(pack, run);
  pack_owner_.put(pack, owner);
}

void PackDirectory::add_view_cell(PackId pack, CellId cell) {
  CellRun& run = run_at_end(pack);
  // New cell ids exceed every earlier one, so this is an append in practice;
  // the sorted insert keeps the "ascending, no repeats" rule for any input.
  const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(run.offset);
  const auto at = std::lower_bound(first, cells_.end(), cell);
  if (at == cells_.end() || *at != cell) {
    cells_.insert(at, cell);
    ++run.count;
  }
  // The cell is mapped and marked even when it was already in the list.
  cell_to_pack_.put(cell, pack);
  view_cells_.insert(cell);
}

void PackDirectory::append_cell(PackId pack, CellId cell, OwnerId owner, bool view_key) {
  CellRun& run = run_at_end(pack);
  // No ordering here; normalize must run after the build to restore the ascending, repeat-free
  // rule.
  cells_.push_back(cell);
  ++run.count;
  cell_to_pack_.put(cell, pack);
  pack_owner_.put(pack, owner);
  if (view_key) view_cells_.insert(cell);
}

void PackDirectory::reserve(size_t cells, size_t packs) {
  cell_to_pack_.reserve(cells);
  packs_.reserve(packs);
  pack_owner_.reserve(packs);
  cells_.reserve(cells);
}

void PackDirectory::normalize() {
  packs_.for_each_mutable([&](PackId, CellRun& run) {
    const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(run.offset);
    const auto last = first + static_cast<std::ptrdiff_t>(run.count);
    std::sort(first, last);
    const auto kept = static_cast<uint64_t>(std::unique(first, last) - first);
    // The repeats cut from a run's tail stay in the array as dead cells until a compaction.
    dead_cells_ += run.count - kept;
    run.count = kept;
  });
}

std::optional<PackDirectory::CellRun> PackDirectory::detach(PackId pack) {
  // The owner is erased even when the pack has no run.
  pack_owner_.erase(pack);
  const CellRun* run = packs_.find(pack);
  if (run == nullptr) return std::nullopt;
  const CellRun removed = *run;
  unmap_cells(pack, list(removed));
  packs_.erase(pack);
  // The cells are left in place, so the returned run stays readable until the next compaction.
  dead_cells_ += removed.count;
  return removed;
}

void PackDirectory::remove(PackId pack) {
  if (detach(pack)) compact_if_mostly_dead();
}

void PackDirectory::remove_many(std::span<const PackId> packs, std::vector<CellId>& cells) {
  for (PackId pack : packs) {
    // No compaction before the end: the detached runs stay where they are.
    const std::optional<CellRun> removed = detach(pack);
    // Reading the detached run is valid here only because no compaction runs inside the loop.
    if (removed) cells.insert(cells.end(), list(*removed).begin(), list(*removed).end());
  }
  compact_if_mostly_dead();
}

std::optional<std::span<const CellId>> PackDirectory::cells(PackId pack) const {
  const CellRun* run = packs_.find(pack);
  if (run == nullptr) return std::nullopt;
  return list(*run);
}

size_t PackDirectory::view_count(PackId pack) const {
  const CellRun* run = packs_.find(pack);
  if (run == nullptr || view_cells_.empty()) return 0;
  size_t count = 0;
  for (CellId cell : list(*run)) count += view_cells_.contains(cell) ? 1 : 0;
  return count;
}

std::optional<CellId> PackDirectory::retrieval_cell(PackId pack) const {
  const CellRun* run = packs_.find(pack);
  if (run == nullptr || run->count == 0) return std::nullopt;
  // The first entry is the lowest id because lists are kept ascending (after normalize, for lists
  // built by append_cell).
  return cells_[run->offset];
}

std::optional<PackId> PackDirectory::pack_of(CellId cell) const {
  const PackId* pack = cell_to_pack_.find(cell);
  if (pack == nullptr) return std::nullopt;
  return *pack;
}

std::optional<OwnerId> PackDirectory::owner(PackId pack) const {
  const OwnerId* owner = pack_owner_.find(pack);
  if (owner == nullptr) return std::nullopt;
  return *owner;
}

std::vector<PackDirectory::PackHead> PackDirectory::pack_heads(std::optional<OwnerId> owner) const {
  std::vector<PackHead> heads;
  packs_.for_each([&](PackId pack, const CellRun& run) {
    const OwnerId* pack_owner = pack_owner_.find(pack);
    // Packs without an owner, or with an empty run, are left out.
    if (pack_owner == nullptr || run.count == 0) return;
    if (owner && *owner != *pack_owner) return;
    heads.push_back({pack, *pack_owner, cells_[run.offset]});
  });
  // Outlier ids come after the others, in no order.
  const auto by_id = [](const PackHead& a, const PackHead& b) { return a.pack < b.pack; };
  // The sort runs only when the table's iteration yielded ids out of order.
  if (!std::is_sorted(heads.begin(), heads.end(), by_id)) std::sort(heads.begin(), heads.end(), by_id);
  return heads;
}

std::vector<PackId> PackDirectory::pack_ids() const {
  std::vector<PackId> ids;
  ids.reserve(packs_.size());
  packs_.for_each([&](PackId pack, const CellRun&) { ids.push_back(pack); });
  // Outlier ids come after the others, in no order; without them the ids
  // are ascending already.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace cdw_engine
