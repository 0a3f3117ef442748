// Identifiers, tiers, edge types and the rules that give a new cell its
// importance and tier. Shared by every layer.
#pragma once

#include <cstdint>

namespace cdw_core {

using CellId = uint64_t;
using PackId = uint64_t;
using OwnerId = uint64_t;

// Pack id 0 never names a pack: it marks a cell written through the
// cell-level interface.
inline constexpr PackId CELL_LEVEL_PACK_ID = 0;

// The layer of a pack's retrieval-key cell and of its view-key cells. 0xFFFE,
// not 0xFFFF.
inline constexpr uint16_t RETRIEVAL_KEY_LAYER = 65534;

// Stored in every view-key cell, 0 in all others.
inline constexpr uint64_t VIEW_MARKER = ~uint64_t{0};

enum class Tier : uint8_t { Draft = 0, Validated = 1, Core = 2 };

enum class EdgeType : uint8_t { CausedBy = 0, Follows = 1, Contradicts = 2, Supports = 3 };

// In link and neighbour queries, selects every edge type.
inline constexpr uint8_t EDGE_TYPE_ANY = 4;

// Decodes a stored tier byte; false for any byte that is not a tier.
inline bool tier_from_byte(uint8_t byte, Tier* out) {
  if (byte > 2) return false;
  *out = static_cast<Tier>(byte);
  return true;
}

inline bool edge_type_from_byte(uint8_t byte, EdgeType* out) {
  if (byte > 3) return false;
  *out = static_cast<EdgeType>(byte);
  return true;
}

// Tier of a newly written cell.
inline Tier tier_from_importance(float importance) {
  if (importance >= 85.0f) return Tier::Core;
  if (importance >= 65.0f) return Tier::Validated;
  return Tier::Draft;
}

// Importance stored in a newly written pack or cell-level cell. The comparisons
// are written so that a NaN salience ends at 100 (and so Core).
inline float initial_importance(float salience) {
  float s = salience;
  if (s < 0.0f) s = 0.0f;
  if (s > 100.0f) s = 100.0f;
  float i = s + 5.0f;
  if (!(i < 100.0f)) i = 100.0f;
  return i;
}

}  // namespace cdw_core
