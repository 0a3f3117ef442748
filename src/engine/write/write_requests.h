// The records a caller hands to the engine's writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"

namespace cdw_engine {

using cdw_core::CellId;
using cdw_core::OwnerId;
using cdw_core::PackId;

// The refusal of a NaN salience by every write: written with the comparisons
// that set an initial importance, NaN would become the most protected tier.
inline constexpr const char* SALIENCE_IS_NAN = "salience must not be NaN";

// One layer's payload of a pack. The layer index must not be the
// retrieval-key layer (65534).
struct LayerPayload {
  uint16_t layer_idx = 0;
  std::vector<float> data;
};

// One pack write: a retrieval key (dense, or an encoded per-token key), one
// payload per layer, the salience that sets the initial importance and an
// optional text.
struct PackWriteRequest {
  OwnerId owner = 0;
  std::vector<float> retrieval_key;
  std::vector<LayerPayload> layer_payloads;
  float salience = 0.0f;
  std::optional<std::string> text;
};

// The same pack write read where its caller keeps it, for the time of a
// preparation: a caller whose payloads are large encodes them from its own
// memory instead of copying them first.
struct LayerPayloadView {
  uint16_t layer_idx = 0;
  std::span<const float> data;
};
struct PackWriteView {
  OwnerId owner = 0;
  std::span<const float> retrieval_key;
  std::span<const LayerPayloadView> layer_payloads;
  float salience = 0.0f;
  const std::optional<std::string>* text = nullptr;  // none when null
};

// One write of the cell-level interface. A parent gives the new cell a
// CausedBy edge to it; it must be a cell written before the new one.
struct CellWriteRequest {
  OwnerId owner = 0;
  uint16_t layer = 0;
  std::vector<float> key;
  std::vector<float> value;
  float salience = 0.0f;
  std::optional<CellId> parent;
};

}  // namespace cdw_engine
