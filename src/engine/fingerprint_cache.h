// The fingerprint cache: a bounded least-recently-used map from an inference
// request's fingerprint to the pack id last written for it, so that a
// connector can find the pack of a request it has seen before.
//
// Not synchronised: the engine's callers hold the engine lock exclusively for
// every operation but size(), since even a lookup reorders the entries.
// Nothing is allocated in proportion to the capacity; entries are allocated
// as they arrive, so any capacity is accepted.
#pragma once

#include <cstdint>
#include <optional>

#include "core/ids.h"
#include "core/lru.h"

namespace cdw_engine {

class FingerprintCache {
 public:
  // capacity >= 1; the engine removes its cache instead of sizing it to 0.
  explicit FingerprintCache(uint64_t capacity) : entries_(capacity) {}

  uint64_t capacity() const { return entries_.capacity(); }
  uint64_t size() const { return entries_.size(); }

  // The pack id stored for the fingerprint, made the most recently used.
  std::optional<cdw_core::PackId> get(uint64_t fingerprint);
  // Stores (or replaces) the pack id as the most recently used entry; a new
  // fingerprint in a full cache first evicts the least recently used entry.
  void put(uint64_t fingerprint, cdw_core::PackId pack_id);
  // Removes the fingerprint's entry; nothing when there is none.
  void release(uint64_t fingerprint);
  // Evicts least recently used entries until at most `capacity` remain; the
  // survivors keep their order.
  void set_capacity(uint64_t capacity) { entries_.set_capacity(capacity); }

 private:
  // Fingerprints come from outside; a mixing hash keeps patterned ones (all
  // multiples of the bucket count, say) from piling into one bucket.
  struct MixHash {
    size_t operator()(uint64_t x) const;
  };

  cdw_core::LruCache<uint64_t, cdw_core::PackId, MixHash> entries_;
};

}  // namespace cdw_engine
