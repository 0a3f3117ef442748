// The lookaside cache (SLB): a bounded set of hot dense retrieval keys held as
// per-vector int8, searched before the index list by dense pack reads.
//
// Eviction is least-recently-used by stamps from one clock: an insert stamps
// its slot, a search stamps the slots it returns. The eviction victim is
// remembered and chosen again only by inserts and removals, never by searches,
// so a search that returns the victim does not save it.
//
// The codes of all slots sit in one contiguous arena, dim bytes per slot, and
// freed slots are reused for new cells, so memory and search cost stay bounded
// by the capacity however many cells pass through. Each slot keeps the
// sequence number of the insert that placed its cell; ties (in the victim
// choice and among equal scores) follow that sequence, which is exactly the
// slot order a cache that only ever appended slots would have.
//
// The next victim is found through a lazy min-heap of (stamp, sequence,
// slot) candidates rather than a scan, so a full cache admits a cell in
// O(log capacity) amortised. Candidates may be stale (the slot was stamped
// since, or freed, or reused) and are checked when they surface.
//
// Concurrency: insert and remove need exclusive access; any number of searches
// may run at once, writing only the atomic clock and last-used stamps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "index/vector_index.h"
#include "keys/int8_group.h"

namespace cdw_index {

inline constexpr size_t DEFAULT_SLB_CAPACITY = 4096;

// One cached key's metadata; its int8 codes live in the cache's arena.
struct SlbSlot {
  float scale = 1.0f;  // the key's per-vector int8 scale
  CellId cell_id = 0;
  OwnerId owner = 0;
  uint64_t sequence = 0;  // order of placement; the tie-break of slot order
  bool occupied = false;
  // The key had exactly dim values. Only such keys can ever match a query
  // (queries must have dim values), so only their codes are kept.
  bool scorable = false;
};

// An entry of the victim heap: the slot's stamp and sequence when recorded.
// It stands for the slot only while the slot still holds that sequence, and
// the slot's current stamp is never below the recorded one.
struct SlbVictimCandidate {
  uint64_t stamp = 0;
  uint64_t sequence = 0;
  size_t position = 0;
};

// The cache's map from cell id to slot: open addressing with linear probing
// in one flat array kept at most half full, so that no insert or erase
// allocates a node and no lookup divides.
class CellPositions {
 public:
  // Room for `expected` entries before the first growth.
  explicit CellPositions(size_t expected = 0);

  std::optional<size_t> find(CellId cell_id) const {
    if (entries_.empty()) return std::nullopt;  // moved from
    const Entry& entry = entries_[slot_of(cell_id)];
    if (entry.position == EMPTY) return std::nullopt;
    return entry.position;
  }
  // Sets the cell's position, replacing any earlier one.
  void put(CellId cell_id, size_t position);
  // Whether the cell had an entry.
  bool erase(CellId cell_id);
  size_t size() const { return size_; }

 private:
  static constexpr size_t EMPTY = ~size_t{0};
  struct Entry {
    CellId cell_id = 0;
    size_t position = EMPTY;  // EMPTY: a free entry
  };
  // Where the cell's probe starts (Fibonacci hashing: the top bits of the
  // product spread ids handed out one after another).
  size_t home(CellId cell_id) const { return static_cast<size_t>((cell_id * 0x9E3779B97F4A7C15ull) >> shift_); }
  // The entry holding the cell, or the free entry that ends its probe.
  size_t slot_of(CellId cell_id) const {
    const size_t mask = entries_.size() - 1;
    size_t at = home(cell_id);
    while (entries_[at].position != EMPTY && entries_[at].cell_id != cell_id) at = (at + 1) & mask;
    return at;
  }
  void grow();

  std::vector<Entry> entries_;  // a power of two of them
  size_t shift_ = 64;           // 64 - log2(entries_.size())
  size_t size_ = 0;
};

class SLB {
 public:
  // An empty cache: no slots, clock 0, occupancy 0, no victim.
  SLB(size_t capacity, size_t dim);
  // Moving is for re-creating the cache under exclusive access only.
  SLB(SLB&& other) noexcept;
  SLB& operator=(SLB&& other) noexcept;
  SLB(const SLB&) = delete;
  SLB& operator=(const SLB&) = delete;

  // Caches (or refreshes in place) the cell's key; when full, evicts the
  // remembered victim first. The key's length is not checked against dim.
  void insert(CellId cell_id, OwnerId owner, std::span<const float> values);

  // At most k hits, best first, over occupied slots of the query's length,
  // score = ((dot * query scale) * slot scale) * (1 / sqrt(dim)). No owner filter.
  // A query whose length differs from dim fails with DimensionMismatch and
  // changes nothing; otherwise the clock advances (also when nothing is
  // returned) and the returned slots are stamped. A cache of dimension 0
  // returns no hits.
  cdw_core::Result<std::vector<IndexHit>> search(std::span<const float> query, size_t k) const;

  // Unknown ids change nothing.
  void remove(CellId cell_id);
  // remove() of every listed cell, choosing the victim once at the end, from
  // a heap rebuilt when the removals left it mostly dead.
  void remove_many(std::span<const CellId> cell_ids);

  size_t capacity() const { return capacity_; }
  size_t occupancy() const { return occupancy_; }
  size_t dim() const { return dim_; }
  // Slots allocated, occupied or free; never more than max(capacity, 1).
  size_t slot_count() const { return slots_.size(); }

 private:
  // The occupied slot with the smallest (last_used, sequence), if any.
  void choose_victim();
  // Adds a candidate for a freshly placed slot, rebuilding the heap from the
  // occupied slots when dead candidates have piled up.
  void push_victim_candidate(size_t position);
  // Refills the heap with one current candidate per occupied slot.
  void rebuild_victim_heap();
  // Frees the cell's slot and returns its position, leaving the victim as
  // it was; nullopt for an unknown cell.
  std::optional<size_t> free_slot_of(CellId cell_id);
  // The slot's candidate as it stands now.
  SlbVictimCandidate current_candidate(size_t position) const;
  // Sets the slot's scale and, when the key has dim values, its codes.
  void store_codes(size_t position, const cdw_keys::Int8Vector& q);

  size_t capacity_;
  size_t dim_;
  std::vector<SlbSlot> slots_;
  std::vector<int8_t> codes_;  // slot p's codes at p * dim, contiguous for the scan
  // Slot p's last-used stamp; a deque because atomics cannot be relocated.
  mutable std::deque<std::atomic<uint64_t>> last_used_;
  std::vector<size_t> free_slots_;
  CellPositions index_;  // exactly the occupied slots
  mutable std::atomic<uint64_t> clock_{0};
  size_t occupancy_ = 0;
  std::optional<size_t> victim_;
  // A min-heap on (stamp, sequence). Every occupied slot has exactly one
  // candidate with its current sequence; the rest are dead. At most
  // twice slot_count() entries, so memory stays bounded by the capacity.
  std::vector<SlbVictimCandidate> victim_heap_;
  uint64_t next_sequence_ = 0;
};

}  // namespace cdw_index
