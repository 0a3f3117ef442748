// Running out of memory before an operation has changed anything.
//
// An exception that leaves the holder of the exclusive engine lock poisons
// the lock, as the state it guards may be half-changed. An allocation that
// fails while an operation is still only preparing (encoding a payload,
// sizing its buffers) has changed nothing: `before_any_change` marks such a
// stretch, and its allocation failure leaves as UnchangedAllocationFailure,
// which the lock's holder lets go of without poisoning. It is still a
// std::bad_alloc, so the caller sees an ordinary allocation failure
// (MemoryError at the Python boundary) and the handle stays usable.
#pragma once

#include <new>
#include <utility>

namespace cdw_core {

class UnchangedAllocationFailure : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "std::bad_alloc"; }
};

// Runs `step`, which must change nothing outside what it returns, and turns
// its allocation failure into UnchangedAllocationFailure.
template <typename Step>
decltype(auto) before_any_change(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    throw UnchangedAllocationFailure();
  }
}

}  // namespace cdw_core
