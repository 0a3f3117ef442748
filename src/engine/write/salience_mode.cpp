/*
 * Turns a salience-mode text into a SalienceMode and, for the l2 and max modes, swaps a pack's
 * given salience for a statistic of the key's floats past its encoding header, times
 * SALIENCE_SCALE and capped at SALIENCE_CAP. salience_from_mode joins the two steps: no mode keeps
 * the given salience, and an unknown text returns parse_salience_mode's message.
 */
#include "engine/write/salience_mode.h"

#include <cmath>

#include "core/quoted.h"
#include "keys/key_view.h"

namespace cdw_engine {

std::expected<SalienceMode, std::string> parse_salience_mode(std::string_view text) {
  if (text == "none" || text == "explicit") return SalienceMode::Explicit;
  if (text == "l2") return SalienceMode::L2Norm;
  if (text == "max") return SalienceMode::MaxAbs;
  return std::unexpected("unknown salience_mode " + cdw_core::quoted_debug(text) +
                         "; expected one of \"l2\", \"max\", \"none\"");
}

float salience_for_key(SalienceMode mode, std::span<const float> key, float salience) {
  using cdw_keys::ENCODING_HEADER_SIZE;
  // A key no longer than its header has no rows, so the given salience stands and the L2 branch
  // never divides by zero rows.
  if (mode == SalienceMode::Explicit || key.size() <= ENCODING_HEADER_SIZE) return salience;
  const std::span<const float> rows = key.subspan(ENCODING_HEADER_SIZE);
  float statistic = 0.0f;
  if (mode == SalienceMode::L2Norm) {
    // The root of the sum, divided by the count (not the root of the mean).
    float sum = 0.0f;
    for (float x : rows) sum += x * x;
    // Example: rows {3, 4} give sqrt(25) / 2 = 2.5, times 50 = 125, capped to 100.
    statistic = std::sqrt(sum) / static_cast<float>(rows.size());
  } else {
    for (float x : rows) {
      // The maximum starts at 0, so all-zero rows give a salience of 0.
      if (std::fabs(x) > statistic) statistic = std::fabs(x);  // NaN never compares greater
    }
  }
  const float scaled = statistic * SALIENCE_SCALE;
  return scaled < SALIENCE_CAP ? scaled : SALIENCE_CAP;  // NaN too ends at the cap
}

std::expected<float, std::string> salience_from_mode(const std::optional<std::string>& mode, std::span<const float> key,
                                                     float salience) {
  if (!mode) return salience;
  auto parsed = parse_salience_mode(*mode);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return salience_for_key(*parsed, key, salience);
}

}  // namespace cdw_engine
