// Confirmed pack reads: a read whose results are handed out only once every
// write issued before it is durable.
//
// The target is the issued offset, read under the engine lock before the
// retrieval. The wait happens after the lock is released, so the writers that
// make the target durable can take it meanwhile; waiting never holds the
// engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "storage/durability.h"

namespace cdw_engine {

struct ConfirmationTarget {
  std::shared_ptr<const cdw_storage::Durability> durability;
  uint64_t offset = 0;
};

// Read under the engine lock (either mode), before the retrieval.
ConfirmationTarget confirmation_target(const Engine& engine);

// Waits, holding no engine lock, until the durable offset reaches the target
// or `timeout` passes, and counts the outcome in the confirmed-read metrics.
// A timeout is ConfirmedReadTimeout carrying the time waited in whole
// milliseconds (number(0)); the Python layer reports it with its own text.
Result<void> confirm_durable(const ConfirmationTarget& target, cdw_storage::WaitTimeout timeout);

// The locked half of a pack read that may be confirmed: the target, recorded
// before the retrieval, and the read's outcome.
struct TargetedPackRead {
  ConfirmationTarget target;
  Result<std::vector<PackReadResult>> packs;
};

// Runs under the engine lock taken shared.
TargetedPackRead read_pack_with_target(const Engine& engine, std::span<const float> query, size_t k,
                                       std::optional<OwnerId> owner);

// The unlocked half: waits for the target, holding no engine lock, and hands
// out the results once it is reached. A failed read is returned as it is,
// without waiting; on a timeout the results are dropped (the read's
// governance touches stay).
Result<std::vector<PackReadResult>> confirm_pack_read(TargetedPackRead read, cdw_storage::WaitTimeout timeout);

}  // namespace cdw_engine
