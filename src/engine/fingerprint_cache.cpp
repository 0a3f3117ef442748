/*
 * Wraps the LRU map behind the cache's interface: get turns a missing entry into nullopt and
 * copies out the pack id, put and release pass straight through, and the mixing hash spreads
 * fingerprints supplied by callers across the buckets.
 */
#include "engine/fingerprint_cache.h"

namespace cdw_engine {

size_t FingerprintCache::MixHash::operator()(uint64_t x) const {
  // The splitmix64 finaliser: every input bit affects every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

std::optional<cdw_core::PackId> FingerprintCache::get(uint64_t fingerprint) {
  const cdw_core::PackId* pack_id = entries_.get(fingerprint);
  // A null pointer means no entry; the pointer is dereferenced at once, before any later put can
  // evict what it points to.
  if (pack_id == nullptr) return std::nullopt;
  return *pack_id;
}

void FingerprintCache::put(uint64_t fingerprint, cdw_core::PackId pack_id) { entries_.put(fingerprint, pack_id); }

void FingerprintCache::release(uint64_t fingerprint) { entries_.erase(fingerprint); }

}  // namespace cdw_engine
