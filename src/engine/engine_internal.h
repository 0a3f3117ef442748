// What the engine's own source files share and no caller of the engine
// needs: the retrieval cells the refresh hands to the graph index, and the
// dense view of a stored key.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "keys/key_view.h"

namespace cdw_engine {

// A stored retrieval cell as the graph index sees it.
struct Engine::RetrievalCell {
  CellId cell_id = 0;
  OwnerId owner = 0;
  std::vector<float> dense;  // empty when the key does not decode
  bool deleted = false;      // a cell of a deleted pack
};

// A retrieval cell bound for the lookaside cache, its key still as stored.
struct Engine::CachedKey {
  CellId cell_id = 0;
  OwnerId owner = 0;
  std::vector<float> key;
};

using cdw_keys::dense_or_empty;

}  // namespace cdw_engine
