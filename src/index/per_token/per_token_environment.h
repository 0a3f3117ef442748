// The two environment variables that choose the per-token store's layout,
// read whenever the engine builds its index list (so a refresh picks up a
// changed value).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cdw_index {

inline constexpr uint64_t DEFAULT_INT8_TIER_CAPACITY = 32768;

struct PerTokenLayout {
  uint64_t int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
  bool eager = false;
};

// CDW_INT8_TIER_CAPACITY: decimal digits with at most one leading '+', fitting
// 64 bits and not zero; anything else (unset, empty, a lone sign, '-', any
// other character, overflow, zero) gives DEFAULT_INT8_TIER_CAPACITY.
uint64_t parse_int8_tier_capacity(std::optional<std::string_view> value);

// CDW_PER_TOKEN_EAGER: exactly "1" or "true" turns the eager layout on.
bool parse_per_token_eager(std::optional<std::string_view> value);

// Both values together; the eager layout forces the default capacity.
PerTokenLayout per_token_layout_from(std::optional<std::string_view> capacity, std::optional<std::string_view> eager);

// Reads both variables from the process environment.
PerTokenLayout per_token_layout_from_environment();

}  // namespace cdw_index
