// Checks of the numbers a caller hands to the engine where a non-finite value
// would not be an answer but damage: a NaN salience would be stored as the
// most protected importance, an infinite number of governance days would
// leave every entry's days at infinity for good (a NaN number would silently
// change nothing), and a NaN factor makes every score NaN. Each fails with a
// ValueError naming the parameter, before the call changes anything. Values
// that mean something harmless stay accepted: negative days move governance
// time back without decay, and a NaN threshold evicts nothing.
#pragma once

#include "python/binding/py_result.h"

namespace cdw_python {

// ValueError "{parameter} must not be NaN": saliences, factors and thresholds,
// whose infinities mean something (all or nothing) but whose NaN does not.
PyResult<void> require_not_nan(const char* parameter, double value);

// ValueError "{parameter} must be a finite number, got {value}": the days and
// the hours per maintenance tick that advance governance time.
PyResult<void> require_finite(const char* parameter, double value);

// ValueError "{parameter} must not be +inf": the hours of a manual sweep,
// where only a positive value advances anything.
PyResult<void> require_not_positive_infinity(const char* parameter, double value);

}  // namespace cdw_python
