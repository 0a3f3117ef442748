#include "storage/durability.h"

#include <algorithm>
#include <limits>

#include "core/numeric.h"

namespace cdw_storage {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The longest single sleep. The condition variable adds the remainder to the
// clock's current reading, so an unbounded remainder would overflow that sum;
// sleeping in slices keeps every sum in range.
constexpr nanoseconds kMaxSlice = std::chrono::hours(24);

nanoseconds since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  return elapsed < Clock::duration::zero() ? nanoseconds::zero() : std::chrono::duration_cast<nanoseconds>(elapsed);
}

}  // namespace

nanoseconds WaitTimeout::saturated() const {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  uint64_t total = cdw_core::saturating_add(cdw_core::saturating_mul(seconds, 1'000'000'000), nanos);
  return nanoseconds(static_cast<nanoseconds::rep>(std::min(total, kMax)));
}

std::string DurabilityTracker::fmt() const {
  return "DurabilityTracker { issued: " + std::to_string(issued()) + ", durable: " + std::to_string(durable()) +
         ", notify_lock: <mutex>, notify: <condition variable> }";
}

void DurabilityTracker::mark_durable(uint64_t offset) {
  const uint64_t target = std::min(offset, issued_.load());
  uint64_t seen = durable_.load();
  bool raised = false;
  while (seen < target) {
    if (durable_.compare_exchange_weak(seen, target)) {
      raised = true;
      break;
    }
  }
  if (!raised) return;
  cdw_core::MutexLock lock(notify_lock_);
  notify_.notify_all();
}

std::optional<nanoseconds> DurabilityTracker::wait_durable(uint64_t target, WaitTimeout timeout) const {
  if (durable_.load() >= target) return std::nullopt;
  const auto start = Clock::now();
  const nanoseconds limit = timeout.saturated();
  cdw_core::MutexLock lock(notify_lock_);
  while (durable_.load() < target) {
    const nanoseconds elapsed = since(start);
    if (elapsed > limit) return elapsed;
    const nanoseconds remaining = limit - elapsed;
    const nanoseconds slice = std::min(remaining, kMaxSlice);
    const bool timed_out = !notify_.wait_for(lock, slice);
    // Only the last slice of the timeout ends the wait; an earlier one just
    // sleeps again.
    if (timed_out && slice == remaining && durable_.load() < target) return since(start);
  }
  return std::nullopt;
}

}  // namespace cdw_storage
