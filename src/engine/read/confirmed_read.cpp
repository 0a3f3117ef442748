#include "engine/read/confirmed_read.h"

#include <chrono>
#include <utility>

#include "metrics/metrics.h"

namespace cdw_engine {

ConfirmationTarget confirmation_target(const Engine& engine) {
  return ConfirmationTarget{engine.durability(), engine.durability()->issued()};
}

Result<void> confirm_durable(const ConfirmationTarget& target, cdw_storage::WaitTimeout timeout) {
  const auto waited = confirmed_read_wait(*target.durability, target.offset, timeout);
  if (!waited) return {};
  const auto nanos = waited->count() > 0 ? static_cast<uint64_t>(waited->count()) : 0;
  return cdw_core::fail(EngineError::confirmed_read_timeout(nanos / 1'000'000));
}

Result<std::vector<PackReadResult>> mem_read_pack_confirmed(EngineLock::SharedGuard guard,
                                                            std::span<const float> query, size_t k,
                                                            std::optional<OwnerId> owner,
                                                            cdw_storage::WaitTimeout timeout) {
  const ConfirmationTarget target = confirmation_target(*guard);
  auto packs = guard->mem_read_pack(query, k, owner);
  guard.release();
  if (!packs) return packs;
  CDW_TRY(confirm_durable(target, timeout));
  return packs;
}

}  // namespace cdw_engine
