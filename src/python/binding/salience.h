// The salience modes of the pack writes: a pack's salience may be replaced by
// a statistic of its retrieval key's token rows.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/binding/py_result.h"

namespace cdw_python {

enum class SalienceMode { Explicit, L2Norm, MaxAbs };

inline constexpr float SALIENCE_SCALE = 50.0f;
inline constexpr float SALIENCE_CAP = 100.0f;
// Floats of an encoded per-token key before its token rows.
inline constexpr std::size_t ENCODING_HEADER_SIZE = 64;

// The exact, case-sensitive texts "none" and "explicit" (Explicit), "l2" and
// "max"; any other text comes back as the error.
std::expected<SalienceMode, std::string> parse_salience_mode(std::string_view text);

// The salience a mode gives for `key` (the given `salience` for Explicit and
// for a key with no floats past the header). Pure: no Python involved.
float salience_for_key(SalienceMode mode, std::span<const float> key, float salience);

// No mode: the given salience. Otherwise the mode's salience, or ValueError
// "unknown salience_mode {}; expected one of "l2", "max", "none"" for a text
// that names no mode.
PyResult<float> salience_from_mode(const std::optional<std::string>& mode, std::span<const float> key,
                                   float salience);

}  // namespace cdw_python
