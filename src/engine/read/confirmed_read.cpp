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
  if (!waited) return {};
  const auto nanos = waited->count() > 0 ? static_cast<uint64_t>(waited->count()) : 0;
  return cdw_core::fail(EngineError::confirmed_read_timeout(nanos / 1'000'000));
}

TargetedPackRead read_pack_with_target(const Engine& engine, std::span<const float> query, size_t k,
                                       std::optional<OwnerId> owner) {
  ConfirmationTarget target = confirmation_target(engine);
  return TargetedPackRead{std::move(target), engine.mem_read_pack(query, k, owner)};
}

Result<std::vector<PackReadResult>> confirm_pack_read(TargetedPackRead read, cdw_storage::WaitTimeout timeout) {
  if (!read.packs) return std::move(read.packs);
  CDW_TRY(confirm_durable(read.target, timeout));
  return std::move(read.packs);
}

Result<std::vector<PackReadResult>> mem_read_pack_confirmed(EngineLock::SharedGuard guard,
                                                            std::span<const float> query, size_t k,
                                                            std::optional<OwnerId> owner,
                                                            cdw_storage::WaitTimeout timeout) {
  TargetedPackRead read = read_pack_with_target(*guard, query, k, owner);
  guard.release();
  return confirm_pack_read(std::move(read), timeout);
}

}  // namespace cdw_engine
