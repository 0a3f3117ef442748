#include "engine/pack_directory.h"

#include <algorithm>

namespace cdw_engine {

void PackDirectory::unmap_cells(PackId pack, const CellList& cells) {
  for (CellId cell : cells) {
    const PackId* mapped = cell_to_pack_.find(cell);
    if (mapped != nullptr && *mapped == pack) {
      cell_to_pack_.erase(cell);
      view_cells_.erase(cell);
    }
  }
}

void PackDirectory::insert(PackId pack, std::span<const CellId> cells, OwnerId owner) {
  if (const CellList* old = packs_.find(pack)) {
    unmap_cells(pack, *old);
    packs_.erase(pack);
  }
  CellList list(cells.begin(), cells.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (CellId cell : list) {
    cell_to_pack_.put(cell, pack);
    // A pack written whole has no view keys yet.
    if (!view_cells_.empty()) view_cells_.erase(cell);
  }
  packs_.put(pack, std::move(list));
  pack_owner_.put(pack, owner);
}

void PackDirectory::add_view_cell(PackId pack, CellId cell) {
  CellList& list = packs_[pack];
  // New cell ids exceed every earlier one, so this is an append in practice;
  // the sorted insert keeps the "ascending, no repeats" rule for any input.
  auto at = std::lower_bound(list.begin(), list.end(), cell);
  if (at == list.end() || *at != cell) list.insert(at, cell);
  cell_to_pack_.put(cell, pack);
  view_cells_.insert(cell);
}

void PackDirectory::append_cell(PackId pack, CellId cell, OwnerId owner, bool view_key) {
  packs_[pack].push_back(cell);
  cell_to_pack_.put(cell, pack);
  pack_owner_.put(pack, owner);
  if (view_key) view_cells_.insert(cell);
}

void PackDirectory::reserve(size_t cells, size_t packs) {
  cell_to_pack_.reserve(cells);
  packs_.reserve(packs);
  pack_owner_.reserve(packs);
}

void PackDirectory::normalize() {
  packs_.for_each_mutable([](PackId, CellList& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  });
}

void PackDirectory::remove(PackId pack) {
  pack_owner_.erase(pack);
  const CellList* cells = packs_.find(pack);
  if (cells == nullptr) return;
  unmap_cells(pack, *cells);
  packs_.erase(pack);
}

std::optional<std::span<const CellId>> PackDirectory::cells(PackId pack) const {
  const CellList* cells = packs_.find(pack);
  if (cells == nullptr) return std::nullopt;
  return std::span<const CellId>(*cells);
}

size_t PackDirectory::view_count(PackId pack) const {
  const CellList* cells = packs_.find(pack);
  if (cells == nullptr || view_cells_.empty()) return 0;
  size_t count = 0;
  for (CellId cell : *cells) count += view_cells_.contains(cell) ? 1 : 0;
  return count;
}

std::optional<CellId> PackDirectory::retrieval_cell(PackId pack) const {
  const CellList* cells = packs_.find(pack);
  if (cells == nullptr || cells->empty()) return std::nullopt;
  return cells->front();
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

std::vector<PackId> PackDirectory::pack_ids() const {
  std::vector<PackId> ids;
  ids.reserve(packs_.size());
  packs_.for_each([&](PackId pack, const CellList&) { ids.push_back(pack); });
  // Outlier ids come after the others, in no order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace cdw_engine
