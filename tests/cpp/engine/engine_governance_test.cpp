// The importance of a pack: its retrieval-key cell's governance entry.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "engine/engine_admin.h"
#include "engine/pack_directory.h"
#include "governance/governance.h"

using namespace cdw_engine;
using cdw_core::Tier;
using cdw_governance::GovernanceMap;

TEST(PackImportance, ReadsTheRetrievalKeyCellsEntry) {
  PackDirectory dir;
  GovernanceMap map;
  const CellId cells[] = {4, 5, 6};
  dir.insert(1, cells, 0);
  dir.insert(2, {}, 0);
  map.insert(4, 61.0f, Tier::Draft);
  map.insert(5, 99.0f, Tier::Core);

  EXPECT_EQ(pack_importance(dir, map, 1), 61.0f);
  EXPECT_FALSE(pack_importance(dir, map, 2).has_value());  // empty list
  EXPECT_FALSE(pack_importance(dir, map, 3).has_value());  // unknown pack
  map.erase(4);
  EXPECT_FALSE(pack_importance(dir, map, 1).has_value());  // no entry
}
