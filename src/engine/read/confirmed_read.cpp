/*
 * Splits a confirmed pack read into a locked half and an unlocked half. The locked half records
 * the durability object and its issued offset, then runs the in-memory read. The unlocked half
 * waits for that offset to become durable before it hands out the results.
 */
#include "engine/read/confirmed_read.h"

#include <chrono>
#include <utility>

#include "metrics/metrics.h"

namespace cdw_engine {

ConfirmationTarget confirmation_target(const Engine& engine) {
  return ConfirmationTarget{engine.durability(), engine.durability()->issued()};
}

Result<void> confirm_durable(const ConfirmationTarget& target, cdw_storage::WaitTimeout timeout) {
  const auto waited = cdw_metrics::confirmed_read_wait(*target.durability, target.offset, timeout);
  // An empty wait result means the offset was reached in time.
  if (!waited) return {};
  // A negative wait is clamped to zero, and whole milliseconds are reported: 2,500,000 ns becomes
  // 2.
  const auto nanos = waited->count() > 0 ? static_cast<uint64_t>(waited->count()) : 0;
  return cdw_core::fail(EngineError::confirmed_read_timeout(nanos / 1'000'000));
}

TargetedPackRead read_pack_with_target(const Engine& engine, std::span<const float> query, size_t k,
                                       std::optional<OwnerId> owner) {
  // The target is taken before the retrieval, so it covers every write issued before the read.
  ConfirmationTarget target = confirmation_target(engine);
  return TargetedPackRead{std::move(target), engine.mem_read_pack(query, k, owner)};
}

Result<std::vector<PackReadResult>> confirm_pack_read(TargetedPackRead read, cdw_storage::WaitTimeout timeout) {
  if (!read.packs) return std::move(read.packs);
  CDW_TRY(confirm_durable(read.target, timeout));
  return std::move(read.packs);
}

}  // namespace cdw_engine
