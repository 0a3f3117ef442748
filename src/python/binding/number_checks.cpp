/*
 * Implements the three numeric argument checks: each returns an empty success when the value is
 * accepted, and otherwise sets a ValueError whose message begins with the parameter name.
 */
#include "python/binding/number_checks.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace cdw_python {
namespace {

// "nan", "inf", "-inf", or the shortest of %g that shows the value.
std::string describe(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  // %g keeps six significant digits, so for example 1e300 prints as "1e+300".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

PyResult<void> require_not_nan(const char* parameter, double value) {
  if (std::isnan(value)) return raise_value_error(std::string(parameter) + " must not be NaN");
  return {};
}

PyResult<void> require_finite(const char* parameter, double value) {
  if (std::isfinite(value)) return {};
  return raise_value_error(std::string(parameter) + " must be a finite number, got " + describe(value));
}

PyResult<void> require_not_positive_infinity(const char* parameter, double value) {
  // NaN, every finite value and -inf all pass; only +inf reaches the error.
  if (!std::isinf(value) || value < 0.0) return {};
  return raise_value_error(std::string(parameter) + " must not be +inf");
}

}  // namespace cdw_python
