#include "engine/pack_directory.h"

#include <algorithm>

namespace cdw_engine {

void PackDirectory::unmap_cells(PackId pack, const CellList& cells) {
  for (CellId cell : cells) {
    auto it = cell_to_pack_.find(cell);
    if (it != cell_to_pack_.end() && it->second == pack) {
      cell_to_pack_.erase(it);
      view_cells_.erase(cell);
    }
  }
}

void PackDirectory::insert(PackId pack, std::span<const CellId> cells, OwnerId owner) {
  if (auto old = packs_.find(pack); old != packs_.end()) {
    unmap_cells(pack, old->second);
    packs_.erase(old);
  }
  CellList list(cells.begin(), cells.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (CellId cell : list) {
    cell_to_pack_[cell] = pack;
    // A pack written whole has no view keys yet.
    if (!view_cells_.empty()) view_cells_.erase(cell);
  }
  packs_[pack] = std::move(list);
  pack_owner_[pack] = owner;
}

void PackDirectory::add_view_cell(PackId pack, CellId cell) {
  CellList& list = packs_[pack];
  // New cell ids exceed every earlier one, so this is an append in practice;
  // the sorted insert keeps the "ascending, no repeats" rule for any input.
  auto at = std::lower_bound(list.begin(), list.end(), cell);
  if (at == list.end() || *at != cell) list.insert(at, cell);
  cell_to_pack_[cell] = pack;
  view_cells_.insert(cell);
}

void PackDirectory::append_cell(PackId pack, CellId cell, OwnerId owner, bool view_key) {
  packs_[pack].push_back(cell);
  cell_to_pack_[cell] = pack;
  pack_owner_[pack] = owner;
  if (view_key) view_cells_.insert(cell);
}

void PackDirectory::reserve(size_t cells, size_t packs) {
  cell_to_pack_.reserve(cells);
  packs_.reserve(packs);
  pack_owner_.reserve(packs);
}

void PackDirectory::normalize() {
  for (auto& [pack, list] : packs_) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

void PackDirectory::remove(PackId pack) {
  pack_owner_.erase(pack);
  auto it = packs_.find(pack);
  if (it == packs_.end()) return;
  unmap_cells(pack, it->second);
  packs_.erase(it);
}

std::optional<std::span<const CellId>> PackDirectory::cells(PackId pack) const {
  auto it = packs_.find(pack);
  if (it == packs_.end()) return std::nullopt;
  return std::span<const CellId>(it->second);
}

size_t PackDirectory::view_count(PackId pack) const {
  auto it = packs_.find(pack);
  if (it == packs_.end() || view_cells_.empty()) return 0;
  size_t count = 0;
  for (CellId cell : it->second) count += view_cells_.contains(cell) ? 1 : 0;
  return count;
}

std::optional<CellId> PackDirectory::retrieval_cell(PackId pack) const {
  auto it = packs_.find(pack);
  if (it == packs_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<PackId> PackDirectory::pack_of(CellId cell) const {
  auto it = cell_to_pack_.find(cell);
  if (it == cell_to_pack_.end()) return std::nullopt;
  return it->second;
}

std::optional<OwnerId> PackDirectory::owner(PackId pack) const {
  auto it = pack_owner_.find(pack);
  if (it == pack_owner_.end()) return std::nullopt;
  return it->second;
}

}  // namespace cdw_engine
