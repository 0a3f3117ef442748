// The SLB's insert path as it was when the next eviction victim was found
// by scanning every slot: the same arena, index map, free list and stamps,
// with only what an insert touches. Kept, frozen, as the baseline the SLB
// insert benchmark measures the current cache against.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "index/slb.h"
#include "keys/int8_group.h"

namespace previous_slb {

using cdw_index::CellId;
using cdw_index::OwnerId;
using cdw_index::SlbSlot;
using cdw_keys::Int8Vector;

// Least-recently-stamped cache of int8-quantised cells with a fixed slot capacity; each insert
// that evicts, or that refreshes the current victim, rescans every slot, so such inserts cost time
// linear in the slots ever allocated.
class ScanningSlb {
 public:
  ScanningSlb(size_t capacity, size_t dim) : capacity_(capacity), dim_(dim) {
    index_.reserve(std::min(capacity, size_t{1} << 16));
  }

  size_t occupancy() const { return occupancy_; }

  // Stamps come from a counter that starts at 1, so a later insert always carries a larger stamp
  // than any earlier one.
  void insert(CellId cell_id, OwnerId owner, std::span<const float> values) {
    const uint64_t stamp = clock_.fetch_add(1) + 1;
    const Int8Vector q = cdw_keys::int8_quantize_vector(values);

    if (const auto found = index_.find(cell_id); found != index_.end()) {
      store_codes(found->second, q);
      last_used_[found->second].store(stamp, std::memory_order_relaxed);
      // The refreshed cell now holds the newest stamp, so the oldest must be found again.
      if (victim_ == found->second) choose_victim();
      return;
    }

    // Eviction comes before a slot is taken, so the victim's freed position, last on the free
    // list, is the one reused just below.
    if (occupancy_ >= capacity_ && victim_) {
      SlbSlot& evicted = slots_[*victim_];
      evicted.occupied = false;
      index_.erase(evicted.cell_id);
      free_slots_.push_back(*victim_);
      --occupancy_;
      choose_victim();
    }

    size_t position;
    if (!free_slots_.empty()) {
      position = free_slots_.back();
      free_slots_.pop_back();
    } else {
      position = slots_.size();
      slots_.emplace_back();
      last_used_.emplace_back(0);
      // codes_ keeps dim_ int8 values per slot, slot p at offset p * dim_, so it grows in step
      // with slots_.
      codes_.resize(codes_.size() + dim_);
    }
    store_codes(position, q);
    SlbSlot& slot = slots_[position];
    slot.cell_id = cell_id;
    slot.owner = owner;
    slot.occupied = true;
    slot.sequence = next_sequence_++;
    last_used_[position].store(stamp, std::memory_order_relaxed);
    index_[cell_id] = position;
    ++occupancy_;
    // Sets the victim when there is none yet, as on the first insert into an empty cache.
    if (!victim_ || stamp < last_used_[*victim_].load(std::memory_order_relaxed)) victim_ = position;
  }

 private:
  void store_codes(size_t position, const Int8Vector& q) {
    SlbSlot& slot = slots_[position];
    slot.scale = q.scale;
    // A vector whose length differs from dim_ is marked unscorable and its codes are not copied.
    slot.scorable = q.values.size() == dim_;
    if (slot.scorable)
      std::copy(q.values.begin(), q.values.end(), codes_.begin() + static_cast<std::ptrdiff_t>(position * dim_));
  }

  void choose_victim() {
    victim_.reset();
    uint64_t best_stamp = 0;
    uint64_t best_sequence = 0;
    for (size_t position = 0; position < slots_.size(); ++position) {
      const SlbSlot& slot = slots_[position];
      if (!slot.occupied) continue;
      const uint64_t stamp = last_used_[position].load(std::memory_order_relaxed);
      // Ties on stamp go to the lower sequence, the slot filled earlier.
      if (!victim_ || stamp < best_stamp || (stamp == best_stamp && slot.sequence < best_sequence)) {
        victim_ = position;
        best_stamp = stamp;
        best_sequence = slot.sequence;
      }
    }
  }

  size_t capacity_;
  size_t dim_;
  std::vector<SlbSlot> slots_;
  std::vector<int8_t> codes_;
  // A deque, because std::atomic cannot be moved and a deque's emplace_back keeps existing
  // elements in place.
  std::deque<std::atomic<uint64_t>> last_used_;
  std::vector<size_t> free_slots_;
  std::unordered_map<CellId, size_t> index_;
  std::atomic<uint64_t> clock_{0};
  size_t occupancy_ = 0;
  std::optional<size_t> victim_;
  uint64_t next_sequence_ = 0;
};

}  // namespace previous_slb
