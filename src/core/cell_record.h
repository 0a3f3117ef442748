// One stored cell: the unit the segment files hold.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ids.h"

namespace cdw_core {

struct CellRecord {
  std::vector<float> key;    // retrieval key (dense or encoded per-token); stored 4-bit
  std::vector<float> value;  // one layer's payload; stored 4-bit; may be empty
  std::vector<float> aux;    // stored unquantised; every writer leaves it empty
  uint64_t created_at_ns = 0;
  uint64_t updated_at_ns = 0;
  float importance = 0.0f;
  uint32_t reserved = 0;
  Tier tier = Tier::Draft;
  CellId cell_id = 0;
  OwnerId owner = 0;
  PackId pack_id = 0;
  uint64_t view_marker = 0;
  uint16_t layer = 0;

  bool is_retrieval_key_layer() const { return layer == RETRIEVAL_KEY_LAYER; }
  bool is_view_key() const { return view_marker == VIEW_MARKER; }
  // Retrieval cells enter the indexes and the lookaside cache: cells of the
  // cell-level interface, retrieval-key cells and view-key cells.
  bool is_retrieval_cell() const { return pack_id == CELL_LEVEL_PACK_ID || is_retrieval_key_layer(); }
};

}  // namespace cdw_core
