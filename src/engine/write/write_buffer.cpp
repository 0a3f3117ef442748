#include "engine/write/write_buffer.h"

#include <algorithm>
#include <utility>

namespace cdw_engine {

namespace {
// Enough for any sensible batch; larger batches grow the vector as they fill.
constexpr uint64_t kMaxReservedPacks = 4096;
}  // namespace

WriteBuffer::WriteBuffer(uint64_t max_batch_size, uint64_t max_idle_ms)
    : max_batch_size_(max_batch_size), max_idle_ms_(max_idle_ms) {
  queued_.reserve(static_cast<size_t>(std::min(max_batch_size, kMaxReservedPacks)));
}

std::optional<PendingPack> WriteBuffer::take_back(PackId pack_id) {
  if (queued_.empty() || queued_.back().pack_id != pack_id) return std::nullopt;
  std::optional<PendingPack> taken(std::move(queued_.back()));
  queued_.pop_back();
  return taken;
}

}  // namespace cdw_engine
