// The stored cells as a refresh needs them, gathered while the block pool's
// open or reload reads the segment files, so that open and refresh read each
// file once instead of scanning it for the index and walking it again.
//
// Only what a refresh consumes is kept: the header fields of every cell and
// the key of each retrieval cell (the pool decodes no other payload). The
// walk then yields each stored id once, in ascending order, as the copy the
// pool's index holds (the last one the scan met), and hands each key over, so
// that the keys are let go while the refresh builds its own structures.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "storage/block_pool.h"

namespace cdw_engine {

using cdw_core::CellId;
using cdw_core::EngineError;
using cdw_core::OwnerId;
using cdw_core::PackId;
using cdw_core::Result;
using cdw_core::Tier;

// One stored cell as the walk yields it; outside the class so that the
// engine's header can name it without including this one.
struct ScannedCell {
  CellId id = 0;
  OwnerId owner = 0;
  PackId pack_id = 0;
  float importance = 0.0f;  // as stored
  Tier tier = Tier::Draft;
  bool retrieval = false;  // a retrieval cell (it enters the indexes)
  bool view_key = false;   // carries the view marker
  std::vector<float> key;  // retrieval cells only
};

class ScannedCells {
 public:
  using Cell = ScannedCell;

  ScannedCells() = default;
  ScannedCells(const ScannedCells&) = delete;
  ScannedCells& operator=(const ScannedCells&) = delete;

  // The visitor to hand to BlockPool::open or BlockPool::reload; it fills
  // this object, which must outlive the call.
  cdw_storage::ScanVisitor visitor();

  // Calls visit(id, cell or the error its record decoded to) for every
  // stored id in ascending order, with the copy the index holds; stops when
  // visit returns false. The walk moves the keys out: it runs once.
  using Visit = std::function<bool(CellId id, Result<Cell>&& cell)>;
  void take_each(const Visit& visit) &&;
  // Records the scan met: the stored ids, plus any copies beyond the first.
  size_t records() const { return rows_; }
  // Of those, the retrieval cells.
  size_t retrieval_records() const { return keys_.size(); }

 private:
  struct Row {
    CellId id;
    OwnerId owner;
    PackId pack_id;
    size_t slot;  // into keys_ (retrieval cells) or errors_ (records that did not decode)
    float importance;
    Tier tier;
    uint8_t flags;
  };
  static constexpr uint8_t kRetrieval = 1, kViewKey = 2, kFailed = 4;

  // Rows live in chunks that are filled and never regrown: a store of
  // millions of cells is gathered without copying the rows gathered so far.
  static constexpr size_t kChunkRows = 4096;

  void add(CellId id, Result<cdw_core::CellRecord>&& read);
  void push(const Row& row);
  const Row& row(size_t i) const { return chunks_[i / kChunkRows][i % kChunkRows]; }
  Result<Cell> take_cell(const Row& row);

  std::vector<std::vector<Row>> chunks_;  // the rows in the order the scan met them
  size_t rows_ = 0;
  std::vector<std::vector<float>> keys_;
  std::vector<EngineError> errors_;
  // While every id arrives above the one before, the rows are already the
  // walk's order and nothing needs sorting.
  bool ascending_ = true;
};

}  // namespace cdw_engine
