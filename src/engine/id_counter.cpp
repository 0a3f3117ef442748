/*
 * Keeps three pieces of state: next_, a used_up_ flag standing in for the id after 2^64 - 1 (which
 * cannot be represented), and a count of ids set aside. take and reserve both check fits first,
 * and take_reserved ends in take, so a refusal changes nothing.
 */
#include "engine/id_counter.h"

#include <algorithm>
#include <limits>

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;

namespace {
constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();
}  // namespace

void IdCounter::raise_past(uint64_t id) {
  if (used_up_ || id < next_) return;
  // Raising past 2^64 - 1 would wrap next_ to 0, so the flag records it instead.
  if (id == kLastId) {
    used_up_ = true;
  } else {
    next_ = id + 1;
  }
}

// `count` more ids fit beside the reserved ones when the last of them is at
// most 2^64 - 1: next_ + (reserved_ + count) - 1 <= kLastId, kept free of
// overflow.
bool IdCounter::fits(uint64_t count) const {
  uint64_t needed = 0;
  if (__builtin_add_overflow(reserved_, count, &needed)) return false;
  // Asking for nothing with nothing set aside always fits, even once used up.
  if (needed == 0) return true;
  return !used_up_ && needed - 1 <= kLastId - next_;
}

EngineError IdCounter::exhausted() const { return EngineError::capacity_exceeded(name_ + " exhausted"); }

Result<uint64_t> IdCounter::take(uint64_t count) {
  if (!fits(count)) return fail(exhausted());
  const uint64_t first = next_;
  if (count == 0) return first;
  // With next_ 5 and count 3 this gives first 5 and last 7, so next_ becomes 8.
  const uint64_t last = first + (count - 1);
  if (last == kLastId) {
    used_up_ = true;
  } else {
    next_ = last + 1;
  }
  return first;
}

Result<void> IdCounter::reserve(uint64_t count) {
  if (!fits(count)) return fail(exhausted());
  reserved_ += count;
  return {};
}

// Clamped, so releasing more than is reserved drops reserved_ to 0 rather than wrapping.
void IdCounter::release(uint64_t count) { reserved_ -= std::min(count, reserved_); }

Result<uint64_t> IdCounter::take_reserved(uint64_t count) {
  release(count);
  return take(count);
}

}  // namespace cdw_engine
