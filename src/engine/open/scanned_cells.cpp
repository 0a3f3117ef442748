#include "engine/open/scanned_cells.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace cdw_engine {

cdw_storage::ScanVisitor ScannedCells::visitor() {
  return cdw_storage::ScanVisitor{
      .parts = cdw_storage::CellParts::retrieval_keys_only(),
      .visit = [this](CellId id, Result<cdw_core::CellRecord>&& read) { add(id, std::move(read)); },
  };
}

void ScannedCells::push(const Row& row) {
  if (chunks_.empty() || chunks_.back().size() == kChunkRows) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkRows);
  }
  chunks_.back().push_back(row);
  ++rows_;
}

void ScannedCells::add(CellId id, Result<cdw_core::CellRecord>&& read) {
  if (rows_ > 0 && id <= row(rows_ - 1).id) ascending_ = false;
  Row row{id, 0, 0, 0, 0.0f, Tier::Draft, 0};
  if (!read) {
    row.flags = kFailed;
    row.slot = errors_.size();
    errors_.push_back(std::move(read.error()));
    push(row);
    return;
  }
  cdw_core::CellRecord& cell = *read;
  row.owner = cell.owner;
  row.pack_id = cell.pack_id;
  row.importance = cell.importance;
  row.tier = cell.tier;
  if (cell.is_view_key()) row.flags |= kViewKey;
  if (cell.is_retrieval_cell()) {
    // The decoded key is kept as it is: moved, not copied.
    row.flags |= kRetrieval;
    row.slot = keys_.size();
    keys_.push_back(std::move(cell.key));
  }
  push(row);
}

Result<ScannedCells::Cell> ScannedCells::take_cell(const Row& row) {
  if (row.flags & kFailed) return cdw_core::fail(errors_[row.slot]);
  Cell cell;
  cell.id = row.id;
  cell.owner = row.owner;
  cell.pack_id = row.pack_id;
  cell.importance = row.importance;
  cell.tier = row.tier;
  cell.retrieval = (row.flags & kRetrieval) != 0;
  cell.view_key = (row.flags & kViewKey) != 0;
  if (cell.retrieval) cell.key = std::move(keys_[row.slot]);
  return cell;
}

void ScannedCells::take_each(const Visit& visit) && {
  if (ascending_) {
    for (size_t i = 0; i < rows_; ++i) {
      if (!visit(row(i).id, take_cell(row(i)))) return;
    }
    return;
  }
  // Out of order (compaction moved older ids behind newer ones) or stored
  // more than once: sort by id keeping the scan's order among copies of one
  // id, then take the last copy of each, the one the pool's index holds.
  std::vector<size_t> order(rows_);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row(a).id < row(b).id; });
  for (size_t i = 0; i < order.size(); ++i) {
    const Row& current = row(order[i]);
    if (i + 1 < order.size() && row(order[i + 1]).id == current.id) continue;
    if (!visit(current.id, take_cell(current))) return;
  }
}

}  // namespace cdw_engine
