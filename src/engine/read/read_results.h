// The records the engine's reads return: whole packs (scored reads, fused
// reads, the load of one pack by id) and single cells (the cell-level read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cell_record.h"
#include "core/ids.h"
#include "storage/quantization.h"

namespace cdw_engine {

using cdw_core::CellId;
using cdw_core::OwnerId;
using cdw_core::PackId;
using cdw_core::Tier;

// A layer's float32 values, kept in the 4-bit form they are stored in (about
// a sixth of their float32 size) until the caller expands them: a reader that
// hands the values out expands them once, straight into the memory it hands
// out, instead of filling a float32 vector and copying it.
class LayerValues {
 public:
  LayerValues() = default;
  // `stored` is a value the block pool has checked (CellWithQuantizedValue),
  // so expanding it cannot fail.
  explicit LayerValues(cdw_storage::Q4Block stored) : stored_(std::move(stored)) {}

  size_t size() const { return stored_.len; }
  // Writes every one of the size() values; `out` holds exactly that many.
  void expand_into(std::span<float> out) const { expand_range_into(0, out); }
  // Writes values [first, first + out.size()); `first` is a whole number of
  // groups (a multiple of Q4_GROUP_SIZE) and the range ends by size(). Ranges
  // that do not overlap may be expanded at once from several threads.
  void expand_range_into(size_t first, std::span<float> out) const {
    const size_t group = first / cdw_storage::Q4_GROUP_SIZE;
    cdw_storage::dequantize_q4_groups_into(std::span(stored_.packed).subspan(group * cdw_storage::Q4_GROUP_BYTES),
                                           std::span(stored_.scales).subspan(group), out);
  }
  std::vector<float> to_vector() const {
    std::vector<float> values(size());
    expand_into(values);
    return values;
  }

 private:
  cdw_storage::Q4Block stored_;
};

// One payload cell of a pack: its layer index and its values.
struct PackLayer {
  uint16_t layer_idx = 0;
  LayerValues data;
};

// One pack returned by a read.
struct PackReadResult {
  PackId pack_id = 0;
  // Scored reads: the pack's owner in the pack directory. load_pack_by_id:
  // the owner stored in the pack's first cell.
  OwnerId owner = 0;
  // The read's final score; 0.0 for load_pack_by_id and for packs appended
  // by the follow variant of the trace-boosted read.
  float score = 0.0f;
  // The tier the governance touch of this read returned.
  Tier tier = Tier::Draft;
  // One entry per payload cell, ascending by layer index (equal indices in
  // ascending cell-id order); never a cell of the retrieval-key layer.
  std::vector<PackLayer> layers;
  // The pack's text at the time of the read.
  std::optional<std::string> text;
};

// One pack of a multi-layer read: the record of the first per-layer read that
// returned the pack (its `score` is that read's score) and the pack's
// reciprocal-rank fused score over all per-layer reads.
struct FusedPackResult {
  PackReadResult pack;
  double rrf_score = 0.0;
};

// One query of a batch of pack reads.
struct PackQuery {
  std::vector<float> query;
  size_t k = 0;
  std::optional<OwnerId> owner;
};

// One cell returned by the cell-level read, with the score and the tier read
// before that read raised the cell's importance.
struct CellReadResult {
  cdw_core::CellRecord record;
  float score = 0.0f;
  Tier tier = Tier::Draft;
};

}  // namespace cdw_engine
