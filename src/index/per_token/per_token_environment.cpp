/*
 * Works out the per-token store's layout from two optional strings, read from the environment or
 * passed in directly. The capacity must be a plain unsigned decimal. Input that is malformed, zero
 * or too large for 64 bits gives DEFAULT_INT8_TIER_CAPACITY. Choosing eager resets the capacity to
 * that default.
 */
#include "index/per_token/per_token_environment.h"

#include <cstdlib>

namespace cdw_index {
namespace {

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

uint64_t parse_int8_tier_capacity(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_INT8_TIER_CAPACITY;
  std::string_view digits = *value;
  // Only one leading plus is dropped, so "+" alone ends up empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DEFAULT_INT8_TIER_CAPACITY;
  uint64_t parsed = 0;
  for (char c : digits) {
    // Any other character, such as a minus or a space, rejects the whole value.
    if (c < '0' || c > '9') return DEFAULT_INT8_TIER_CAPACITY;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // For "18446744073709551616", the final add overflows, so the default is returned.
    if (__builtin_mul_overflow(parsed, uint64_t{10}, &parsed) || __builtin_add_overflow(parsed, digit, &parsed)) {
      return DEFAULT_INT8_TIER_CAPACITY;
    }
  }
  return parsed == 0 ? DEFAULT_INT8_TIER_CAPACITY : parsed;
}

bool parse_per_token_eager(std::optional<std::string_view> value) {
  // Only an exact "1" or "true" counts, so "TRUE" or "yes" leave the layout off.
  return value && (*value == "1" || *value == "true");
}

PerTokenLayout per_token_layout_from(std::optional<std::string_view> capacity, std::optional<std::string_view> eager) {
  PerTokenLayout layout;
  layout.int8_tier_capacity = parse_int8_tier_capacity(capacity);
  layout.eager = parse_per_token_eager(eager);
  if (layout.eager) layout.int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
  return layout;
}

PerTokenLayout per_token_layout_from_environment() {
  // Capacity first, then the layout, as the index list reads them.
  const auto capacity = environment_value("CDW_INT8_TIER_CAPACITY");
  const auto eager = environment_value("CDW_PER_TOKEN_EAGER");
  return per_token_layout_from(capacity, eager);
}

}  // namespace cdw_index
