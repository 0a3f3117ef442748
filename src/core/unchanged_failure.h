// Running out of memory before an operation has changed anything.
//
// An exception that leaves the holder of the exclusive engine lock poisons
// the lock, as the state it guards may be half-changed. An allocation that
// fails while an operation is still only preparing (encoding a payload,
// sizing its buffers) has changed nothing: such a failure leaves as
// UnchangedAllocationFailure, which the lock's holder lets go of without
// poisoning. It is still a std::bad_alloc, so the caller sees an ordinary
// allocation failure (MemoryError at the Python boundary) and the handle
// stays usable.
//
// The claim is about the whole operation, not about the step that ran short:
// a step that is sound on its own (sizing the flush of a queue) may run after
// its caller changed something (queued the pack that filled the queue). So
// the engine never calls unchanged_when_short_of_memory directly: each place
// wraps its step in a stretch named for what it covers, and a stretch that
// covers only part of an operation says which caller must undo its own
// change before the failure leaves it.
#pragma once

#include <cerrno>
#include <new>
#include <utility>

#include "core/error.h"

namespace cdw_core {

class UnchangedAllocationFailure : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "std::bad_alloc"; }
  // The same failure as an error value, for a caller that reports it to
  // someone other than the thread it reached (an ENOMEM I/O error, which the
  // Python boundary raises as MemoryError).
  static EngineError as_error() { return EngineError::io(IoError::from_errno(ENOMEM)); }
};

// Runs `step` and turns its allocation failure into UnchangedAllocationFailure.
// Only for a step before which the operation it belongs to, from its start,
// has changed nothing, and which itself changes nothing outside what it
// returns.
template <typename Step>
decltype(auto) unchanged_when_short_of_memory(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    throw UnchangedAllocationFailure();
  }
}

}  // namespace cdw_core
