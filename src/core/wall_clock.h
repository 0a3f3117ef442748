// The wall clock the engine stamps cells, trace edges, schedules and
// snapshots with.
#pragma once

#include <cstdint>

namespace cdw_engine {

// Wall-clock nanoseconds since the Unix epoch; 0 before it.
uint64_t wall_clock_ns();

}  // namespace cdw_engine
