// The optional queue of pack writes of an engine opened for streaming ingest:
// a queued pack has its id and durability offset at once and becomes stored
// and readable when the queue is written as one batch (when it reaches
// max_batch_size, or on an explicit drain). The packs stay queued while
// their batch is written and leave only once it is stored, so a failed write
// keeps every one of them, in order, for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/write/prepared_pack.h"
#include "engine/write/write_requests.h"

namespace cdw_engine {

// A pack waiting in the write buffer (or in a batch being written), with the
// id and the durability offset it was given when it was accepted.
struct PendingPack {
  PackId pack_id = 0;
  uint64_t offset = 0;
  PreparedPack pack;
};

class WriteBuffer {
 public:
  // Room is reserved for the batch, up to a bound: the size is the caller's
  // number and must not decide how much memory is taken up front.
  WriteBuffer(uint64_t max_batch_size, uint64_t max_idle_ms);

  void push(PendingPack pack) { queued_.push_back(std::move(pack)); }
  // The buffer holds at least max_batch_size packs (always so after one push
  // when max_batch_size is 0).
  bool is_full() const { return queued_.size() >= max_batch_size_; }
  bool empty() const { return queued_.empty(); }
  size_t size() const { return queued_.size(); }
  // In enqueue order.
  const std::vector<PendingPack>& queued() const { return queued_; }
  // Every queued pack is stored: the buffer stays, empty, its room kept.
  void clear() { queued_.clear(); }
  // Takes the last queued pack back out, when it is `pack_id` (the pack of a
  // write that fails after queuing it).
  std::optional<PendingPack> take_back(PackId pack_id);

  uint64_t max_batch_size() const { return max_batch_size_; }
  // Kept as given; nothing writes the buffer on a timer.
  uint64_t max_idle_ms() const { return max_idle_ms_; }

 private:
  std::vector<PendingPack> queued_;
  uint64_t max_batch_size_;
  uint64_t max_idle_ms_;
};

}  // namespace cdw_engine
