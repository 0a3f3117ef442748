// Helpers of the index tests: the ids of a hit list, the per-token store with
// the engine's key fetcher over an in-memory "storage", and a look into the
// store's caches and counters.
#pragma once

#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "index/per_token/per_token.h"
#include "index/per_token/per_token_environment.h"
#include "index/vector_index.h"
#include "keys/key_view.h"

namespace cdw_index {

// What the per-token store keeps to itself and a test wants to see: which
// cells its int8 tier and decoded-row cache hold, and how many
// eigendecompositions the whitening fit has run. The store names it a friend.
struct PerTokenStoreTestPeer {
  static bool tier_contains(const PerTokenStore& store, CellId cell_id) {
    cdw_core::MutexLock lock(store.int8_tier_.mutex);
    return store.int8_tier_.cache.contains(cell_id);
  }
  static size_t tier_size(const PerTokenStore& store) {
    cdw_core::MutexLock lock(store.int8_tier_.mutex);
    return store.int8_tier_.cache.size();
  }
  static bool decoded_contains(const PerTokenStore& store, CellId cell_id) {
    cdw_core::MutexLock lock(store.decoded_rows_.mutex);
    return store.decoded_rows_.cache.contains(cell_id);
  }
  static uint64_t eigendecompositions(const PerTokenStore& store) { return store.eigendecompositions_; }
};

}  // namespace cdw_index

namespace cdw_index::test_support {

using Rows = std::vector<std::vector<float>>;
inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The cell ids of the hits, in order.
inline std::vector<CellId> ids_of(const std::vector<IndexHit>& hits) {
  std::vector<CellId> ids;
  for (const auto& h : hits) ids.push_back(h.cell_id);
  return ids;
}

inline std::vector<float> encoded(const Rows& rows) { return cdw_keys::encode_per_token(rows); }

// A store with the int8 tier (not eager), default tuning.
inline PerTokenStore tier_store(size_t tier_capacity = DEFAULT_INT8_TIER_CAPACITY,
                                size_t decoded_capacity = DECODED_ROW_CACHE_CAPACITY) {
  return PerTokenStore(true, PerTokenConfig{}, decoded_capacity, tier_capacity, false);
}

// The engine's key fetcher over an in-memory "storage", counting reads.
struct FakeStorage {
  std::map<CellId, std::vector<float>> keys;
  std::atomic<int> total_reads{0};

  KeyFetcher fetcher() {
    return [this](CellId id) -> std::optional<std::vector<float>> {
      ++total_reads;
      auto it = keys.find(id);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
  }
  // Writes the key to "storage" and inserts it into the store, as the engine does.
  void write(PerTokenStore& store, CellId id, OwnerId owner, std::vector<float> key) {
    store.insert(id, owner, key);
    keys[id] = std::move(key);
  }
};

}  // namespace cdw_index::test_support
