// The stretches of a write in which running short of memory leaves the engine
// as the write found it (core/unchanged_failure.h), each named for what it
// covers. A step belongs in one only when nothing before it, from the start
// of the engine operation that runs it, has changed anything.
#pragma once

#include <utility>

#include "core/unchanged_failure.h"

namespace cdw_engine {

// Turning a caller's request into what its write stores (checks, encoded
// payloads, an encoded token matrix), before the write looks at the engine.
template <typename Step>
decltype(auto) preparing_the_request(Step&& step) {
  return cdw_core::unchanged_when_short_of_memory(std::forward<Step>(step));
}

// Sizing a write's own buffers, before it takes any id and before it writes
// the queue of the write buffer.
template <typename Step>
decltype(auto) sizing_before_any_id(Step&& step) {
  return cdw_core::unchanged_when_short_of_memory(std::forward<Step>(step));
}

// Sizing the write of the queued packs, while every one of them is still
// queued. This covers the flush alone: a buffered write that queued its pack
// and then flushes takes its pack back out of the queue before the failure
// leaves it (Engine::flush_for_queued_pack), so that its call, which raises,
// leaves nothing queued.
template <typename Step>
decltype(auto) sizing_the_flush(Step&& step) {
  return cdw_core::unchanged_when_short_of_memory(std::forward<Step>(step));
}

}  // namespace cdw_engine
