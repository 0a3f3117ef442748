// The wall clock the engine stamps cells, trace edges, schedules and
// snapshots with.
//
// A reading keeps whole seconds and nanoseconds apart, as the system clock
// gives them: a count of nanoseconds in a signed 64-bit integer wraps after
// 2262-04-11, long before the fire times the schedule keeps. Seconds are
// negative before the Unix epoch; each stored form says what it makes of
// such a time (the unsigned ones read 0).
#pragma once

#include <compare>
#include <cstdint>

namespace cdw_core {

struct WallTime {
  int64_t secs = 0;    // since the Unix epoch, negative before it
  uint32_t nanos = 0;  // 0 to 999999999, always forward from `secs`
  auto operator<=>(const WallTime&) const = default;
};

// The wall clock now.
WallTime wall_clock_now();

// Nanoseconds since the Unix epoch: 0 before it, saturating at 2^64 - 1
// (in the year 2554) instead of wrapping.
uint64_t epoch_nanos(WallTime time);

// Whole seconds since the Unix epoch: 0 before it.
uint64_t epoch_secs(WallTime time);

// epoch_nanos of the wall clock now.
uint64_t wall_clock_ns();

}  // namespace cdw_core
