// Saturating conversions and the total order every score sort uses.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace cdw_core {

// Float to integer without undefined behaviour: NaN becomes 0, values beyond
// the target's range saturate at its bounds, everything else truncates toward
// zero.
template <typename Int, typename Float>
constexpr Int saturating_cast(Float value) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (std::isnan(value)) return 0;
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  if (value <= static_cast<Float>(lo)) return lo;
  // static_cast<Float>(hi) may round up to 2^N, which is itself out of range.
  if (value >= static_cast<Float>(hi)) return hi;
  return static_cast<Int>(value);
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Strict "ranks above" for scores: higher first, NaN below every number, two
// NaNs equal. A strict weak order, so it is safe in std::sort and heaps.
inline bool score_ranks_above(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace cdw_core
