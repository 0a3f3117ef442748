// The pack write that links the new pack to the most similar earlier pack of
// the same owner (Engine::mem_write_pack_with_auto_link).
#pragma once

#include <vector>

#include "core/ids.h"

namespace cdw_engine {

// The score (recency x retrieval score x tier boost) an earlier pack must
// reach to be linked when the caller gives no threshold.
inline constexpr float DEFAULT_AUTO_LINK_THRESHOLD = 250.0f;

struct AutoLinkedWrite {
  cdw_core::PackId pack_id = 0;
  // The earlier pack joined to the new one by a Follows edge; at most one.
  std::vector<cdw_core::PackId> linked;
};

}  // namespace cdw_engine
