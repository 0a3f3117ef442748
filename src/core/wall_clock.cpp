#include "core/wall_clock.h"

#include <chrono>

namespace cdw_engine {

uint64_t wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

}  // namespace cdw_engine
