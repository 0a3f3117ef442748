// The engine's side of the durability offsets: which issued offsets are still
// outstanding (accepted, but neither synced nor failed), and the durable
// offset as a low-water mark over them.
//
// The tracker's durable offset only says "everything at or below is settled".
// Offsets are settled out of order (a cell batch is synced while earlier packs
// still wait in the write buffer), so the mark may rise only to just below the
// oldest outstanding offset: a confirmed read must never succeed while a write
// issued before it is still queued.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "metrics/metrics.h"
#include "storage/durability.h"

namespace cdw_engine {

class DurabilityOffsets {
 public:
  DurabilityOffsets(std::shared_ptr<cdw_storage::Durability> durability,
                    std::shared_ptr<cdw_metrics::MetricsRecorder> metrics)
      : durability_(std::move(durability)), metrics_(std::move(metrics)) {}

  // Issues the next offset (shown in `cdw_issued_offset`) and keeps it
  // outstanding until it is settled.
  uint64_t issue();
  // The offsets' writes are synced, or failed and were reported to a caller.
  // Raises the durable offset to the low-water mark and shows it in
  // `cdw_durable_offset`. Unknown offsets are ignored.
  void settle(std::span<const uint64_t> offsets);
  void settle(uint64_t offset) { settle(std::span(&offset, 1)); }

  // The highest offset at or below which nothing is outstanding.
  uint64_t low_water_mark() const;
  size_t outstanding() const { return outstanding_.size(); }
  // Read-only: offsets are issued and settled through this object only.
  std::shared_ptr<const cdw_storage::Durability> durability() const { return durability_; }

 private:
  std::shared_ptr<cdw_storage::Durability> durability_;
  std::shared_ptr<cdw_metrics::MetricsRecorder> metrics_;
  std::set<uint64_t> outstanding_;
};

}  // namespace cdw_engine
