#include "engine/durability_offsets.h"

namespace cdw_engine {

uint64_t DurabilityOffsets::issue() {
  const uint64_t offset = durability_->issue();
  if (metrics_) metrics_->set_gauge(cdw_metrics::METRIC_ISSUED_OFFSET, static_cast<double>(offset));
  outstanding_.insert(offset);
  return offset;
}

void DurabilityOffsets::settle(std::span<const uint64_t> offsets) {
  for (uint64_t offset : offsets) outstanding_.erase(offset);
  durability_->mark_durable(low_water_mark());
  if (metrics_) metrics_->set_gauge(cdw_metrics::METRIC_DURABLE_OFFSET, static_cast<double>(durability_->durable()));
}

uint64_t DurabilityOffsets::low_water_mark() const {
  // Offsets are issued in increasing order, so everything below the oldest
  // outstanding one is settled.
  if (outstanding_.empty()) return durability_->issued();
  return *outstanding_.begin() - 1;
}

}  // namespace cdw_engine
