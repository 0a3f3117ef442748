// The salience modes of the pack writes: a pack's salience may be replaced by
// a statistic of its retrieval key's token rows.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cdw_engine {

enum class SalienceMode { Explicit, L2Norm, MaxAbs };

inline constexpr float SALIENCE_SCALE = 50.0f;
inline constexpr float SALIENCE_CAP = 100.0f;

// The exact, case-sensitive texts "none" and "explicit" (Explicit), "l2" and
// "max". Any other text is refused with the message
// "unknown salience_mode {text quoted}; expected one of "l2", "max", "none"".
std::expected<SalienceMode, std::string> parse_salience_mode(std::string_view text);

// The salience a mode gives for the encoded retrieval key `key`: the given
// `salience` for Explicit and for a key with no floats past its header.
float salience_for_key(SalienceMode mode, std::span<const float> key, float salience);

// No mode: the given salience. Otherwise the mode's salience for `key`, or
// parse_salience_mode's message for a text that names no mode.
std::expected<float, std::string> salience_from_mode(const std::optional<std::string>& mode, std::span<const float> key,
                                                     float salience);

}  // namespace cdw_engine
