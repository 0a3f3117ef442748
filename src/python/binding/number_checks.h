// Checks of the numbers a caller hands to the engine where a non-finite value
// would not be an answer but damage: a NaN salience would be stored as the
// most protected importance, an infinite number of days decays every pack
// (Core included) to eviction, and a NaN factor makes every score NaN. Each
// fails with a ValueError naming the parameter, before the call changes
// anything.
#pragma once

#include "python/binding/py_result.h"

namespace cdw_python {

// ValueError "{parameter} must not be NaN": saliences, factors and thresholds,
// whose infinities mean something (all or nothing) but whose NaN does not.
PyResult<void> require_not_nan(const char* parameter, double value);

// ValueError "{parameter} must be a finite number of at least 0, got {value}":
// the hours and days that advance governance time.
PyResult<void> require_finite_non_negative(const char* parameter, double value);

}  // namespace cdw_python
