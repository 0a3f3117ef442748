/*
 * Converts SecondsNanos to and from doubles, 128-bit nanosecond counts and steady-clock durations,
 * and compares it with wall-clock and monotonic readings. Every path that turns a nanosecond count
 * back into a SecondsNanos goes through split_nanos, which saturates instead of wrapping. The
 * double conversion is exact up to one final rounding because it works on the double's integer
 * mantissa in 128-bit arithmetic. remaining builds on has_reached, which maps the steady duration
 * through from_steady, so a negative elapsed time counts as zero in both.
 */
#include "format/seconds_nanos.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace cdw_format {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;
using std::chrono::steady_clock;

namespace {

// 2^64: the first whole number of seconds that no longer fits.
constexpr double SECONDS_LIMIT = 18446744073709551616.0;
// Shared prefix of both InvalidArgument messages, so they differ only in the stated reason.
constexpr const char* CANNOT_CONVERT = "cannot convert float seconds to a duration: ";

// Seconds above the uint64 range saturate to the largest value (max seconds, 999999999 ns) rather
// than being truncated by the casts.
SecondsNanos split_nanos(json::U128 total) {
  const json::U128 secs = total / NANOS_PER_SECOND;
  if (secs > std::numeric_limits<uint64_t>::max()) {
    return SecondsNanos{std::numeric_limits<uint64_t>::max(), NANOS_PER_SECOND - 1};
  }
  return SecondsNanos{static_cast<uint64_t>(secs), static_cast<uint32_t>(total % NANOS_PER_SECOND)};
}

// A non-negative steady-clock duration as seconds and nanoseconds.
SecondsNanos from_steady(steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Zero and negative durations both map to zero. So has_reached with a negative elapsed time is
  // true only for a zero interval.
  if (ns <= 0) return SecondsNanos{};
  return split_nanos(static_cast<json::U128>(ns));
}

}  // namespace

bool has_come(SecondsNanos time, cdw_core::WallTime now) {
  // Otherwise the defaulted ordering compares seconds first, then nanoseconds.
  if (now.secs < 0) return false;
  return time <= SecondsNanos{static_cast<uint64_t>(now.secs), now.nanos};
}

Result<SecondsNanos> seconds_nanos_from_f64(double seconds) {
  // NaN compares false with everything, so it needs its own test. SECONDS_LIMIT is exactly
  // representable, so any value passing this check is below 2^64.
  if (std::isnan(seconds) || seconds >= SECONDS_LIMIT) {
    return fail(EngineError::invalid_argument(std::string(CANNOT_CONVERT) + "value is either too big or NaN"));
  }
  if (seconds < 0.0) return fail(EngineError::invalid_argument(std::string(CANNOT_CONVERT) + "value is negative"));
  // Also catches -0.0, which compares equal to 0.0, and keeps zero away from frexp.
  if (seconds == 0.0) return SecondsNanos{};

  // seconds = mantissa * 2^shift exactly, with a 53-bit integer mantissa.
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), so scaling it by 2^53 gives the exact 53-bit integer
  // mantissa. Example: 1.5 gives fraction 0.75 and exponent 1, so mantissa is 3·2^51 and shift is
  // -52; the nanoseconds are 3·2^51·1e9 / 2^52 = 1500000000 exactly, which splits into 1 s and
  // 500000000 ns.
  const double fraction = std::frexp(seconds, &exponent);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;
  // A non-negative shift means a whole number of seconds; since the value is below 2^64, exponent
  // is at most 64 and the shift cannot push bits out.
  if (shift >= 0) return SecondsNanos{mantissa << shift, 0};  // below 2^64 by the check above

  // Nanoseconds = mantissa * 1e9 / 2^-shift, rounded to nearest, ties to even.
  // The product stays below 2^83, so 128-bit arithmetic is exact.
  const json::U128 scaled = static_cast<json::U128>(mantissa) * NANOS_PER_SECOND;
  const int right = -shift;
  json::U128 total = 0;
  // right is at least 1 here, so right - 1 is a valid shift. When right reaches 128, scaled is far
  // below half a unit, so the correct result is 0; leaving total at 0 also avoids shifting by the
  // full width.
  if (right < 128) {
    total = scaled >> right;
    const json::U128 rest = scaled - (total << right);
    const json::U128 half = static_cast<json::U128>(1) << (right - 1);
    // rest is the remainder of the division by 2^right and half is half of that divisor. A
    // remainder above half rounds up; an exact tie rounds up only when total is odd.
    if (rest > half || (rest == half && (total & 1) != 0)) ++total;
  }
  return split_nanos(total);
}

double to_f64_seconds(SecondsNanos value) {
  // Seconds above 2^53 are not all representable as a double, so this sum may be rounded.
  return static_cast<double>(value.secs) + static_cast<double>(value.nanos) / 1e9;
}

// Even the largest value, about 1.8e28, fits easily below 2^128.
json::U128 to_nanos(SecondsNanos value) { return static_cast<json::U128>(value.secs) * NANOS_PER_SECOND + value.nanos; }

SecondsNanos from_nanos(json::U128 nanos) { return split_nanos(nanos); }

bool has_reached(steady_clock::duration elapsed, SecondsNanos interval) { return from_steady(elapsed) >= interval; }

steady_clock::duration remaining(SecondsNanos interval, steady_clock::duration elapsed, steady_clock::duration cap) {
  if (has_reached(elapsed, interval)) return steady_clock::duration::zero();
  // An interval beyond what the clock's duration holds is always longer than
  // the cap.
  constexpr uint64_t max_secs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / NANOS_PER_SECOND) - 1;
  if (interval.secs >= max_secs) return cap;
  const auto interval_ns = std::chrono::nanoseconds(static_cast<int64_t>(interval.secs) * NANOS_PER_SECOND +
                                                    static_cast<int64_t>(interval.nanos));
  // A negative elapsed time is treated as zero here, matching from_steady.
  const auto left = std::chrono::duration_cast<steady_clock::duration>(interval_ns) -
                    std::max(elapsed, steady_clock::duration::zero());
  return std::min(left, cap);
}

}  // namespace cdw_format
