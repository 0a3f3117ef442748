/*
 * Reads the wall clock as separate seconds and nanoseconds, and converts a reading to unsigned
 * counts since the Unix epoch: times before the epoch become 0, and nanosecond counts saturate at
 * 2^64 - 1.
 */
#include "core/wall_clock.h"

#include <time.h>

#include <limits>

namespace cdw_core {

WallTime wall_clock_now() {
  // clock_gettime rather than std::chrono::system_clock, whose count of
  // nanoseconds overflows after 2262.
  timespec now{};
  // A failed read returns the epoch itself (0 seconds, 0 nanoseconds).
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return WallTime{};
  return WallTime{static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

uint64_t epoch_nanos(WallTime time) {
  constexpr uint64_t NANOS = 1'000'000'000;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  if (time.secs < 0) return 0;
  const auto secs = static_cast<uint64_t>(time.secs);
  // This keeps secs * NANOS + nanos from wrapping: with nanos 0, seconds up to MAX / NANOS (about
  // 1.8e10) still fit.
  if (secs > (MAX - time.nanos) / NANOS) return MAX;
  return secs * NANOS + time.nanos;
}

uint64_t epoch_secs(WallTime time) { return time.secs < 0 ? 0 : static_cast<uint64_t>(time.secs); }

uint64_t wall_clock_ns() { return epoch_nanos(wall_clock_now()); }

}  // namespace cdw_core
