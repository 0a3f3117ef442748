// The engine's ordered list of candidate sources and the merge that walks it
// for one query.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/dense_key_arena.h"
#include "index/vector_index.h"

namespace cdw_index {

// Order: the per-token store, the flat index, then the graph index once built.
struct IndexList {
  // Each member is asked for this many times the caller's target.
  static constexpr size_t OVERSAMPLE = 2;

  // Declared first so that it outlives the members holding its views.
  std::shared_ptr<DenseKeyArena> dense_keys = std::make_shared<DenseKeyArena>();
  std::vector<std::unique_ptr<VectorIndex>> members;
  size_t oversample = OVERSAMPLE;
};

// Walks the members in order, skipping empty ones, asking each for k *
// oversample hits (saturating) while excluding cells already found, and stops
// once at least k distinct cells are in hand. A cell keeps the score and owner
// of the first member that reported it. The result is sorted best first
// (stable: discovery order breaks ties; NaN ranks below every number) and cut
// to k.
std::vector<IndexHit> search_all_indexes(const IndexList& list, const ParsedQuery& query, size_t k,
                                         std::optional<OwnerId> owner, const KeyFetcher& fetch_key);
// The same for a key not parsed yet: parses it once for every member.
std::vector<IndexHit> search_all_indexes(const IndexList& list, std::span<const float> query, size_t k,
                                         std::optional<OwnerId> owner, const KeyFetcher& fetch_key);

}  // namespace cdw_index
