// Times and durations as whole seconds plus nanoseconds, the form the schedule
// keeps its fire times in and the maintenance worker its intervals. Unsigned
// 64-bit seconds reach far beyond any clock's range, so a fire time or an
// interval given by a caller is kept exactly instead of being clamped to what
// a nanosecond count can hold.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

#include "core/error.h"
#include "core/wall_clock.h"
#include "format/json.h"

namespace cdw_format {

inline constexpr uint32_t NANOS_PER_SECOND = 1'000'000'000;

// A duration, or a wall-clock time as the duration since the Unix epoch.
// Ordered by seconds, then nanoseconds.
struct SecondsNanos {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999999999
  auto operator<=>(const SecondsNanos&) const = default;
};

// Whether `time` (since the Unix epoch) has come at the wall-clock time
// `now`: never while the clock reads before the epoch.
bool has_come(SecondsNanos time, cdw_core::WallTime now);

// A number of seconds rounded to the nearest nanosecond (ties to even).
// InvalidArgument when it is negative, NaN, or too big for 64-bit seconds;
// -0.0 is zero.
cdw_core::Result<SecondsNanos> seconds_nanos_from_f64(double seconds);

// secs + nanos / 1e9 in double precision.
double to_f64_seconds(SecondsNanos value);

// The value as a count of nanoseconds (always exact in 128 bits), and back;
// a count beyond 2^64 - 1 seconds saturates at the largest value.
json::U128 to_nanos(SecondsNanos value);
SecondsNanos from_nanos(json::U128 nanos);

// Whether a measured monotonic duration has reached `interval`; a negative
// duration never has (unless the interval is zero).
bool has_reached(std::chrono::steady_clock::duration elapsed, SecondsNanos interval);

// What is left of `interval` after `elapsed`, at most `cap`; zero once the
// interval has been reached.
std::chrono::steady_clock::duration remaining(SecondsNanos interval, std::chrono::steady_clock::duration elapsed,
                                              std::chrono::steady_clock::duration cap);

}  // namespace cdw_format
