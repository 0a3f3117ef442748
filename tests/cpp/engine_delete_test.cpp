#include <gtest/gtest.h>

#include <vector>

#include "engine/pack_directory.h"

namespace cdw_engine {
namespace {

// The directory counts a pack's view keys itself, so that counting them never
// reads a cell from disk.
TEST(PackDirectoryViews, CountsViewCellsAddedOrAppendedAndForgetsThemWithThePack) {
  PackDirectory dir;
  const CellId cells[] = {10, 11, 12};
  dir.insert(3, cells, 1);
  EXPECT_EQ(dir.view_count(3), 0u);
  dir.add_view_cell(3, 40);
  dir.add_view_cell(3, 41);
  dir.add_view_cell(3, 41);  // a repeat counts once
  EXPECT_EQ(dir.view_count(3), 2u);
  EXPECT_EQ(dir.view_count(99), 0u);

  // Re-registering the pack whole drops its view keys.
  dir.insert(3, cells, 1);
  EXPECT_EQ(dir.view_count(3), 0u);
  EXPECT_FALSE(dir.pack_of(40).has_value());

  // Built cell by cell, as a refresh does.
  PackDirectory rebuilt;
  rebuilt.append_cell(5, 22, 7, /*view_key=*/true);
  rebuilt.append_cell(5, 20, 7);
  rebuilt.append_cell(5, 21, 7);
  rebuilt.append_cell(6, 30, 8);
  rebuilt.normalize();
  EXPECT_EQ(rebuilt.view_count(5), 1u);
  EXPECT_EQ(rebuilt.view_count(6), 0u);

  rebuilt.remove(5);
  EXPECT_EQ(rebuilt.view_count(5), 0u);
  // A later pack that takes over the cell id does not inherit the mark.
  rebuilt.append_cell(9, 22, 7);
  EXPECT_EQ(rebuilt.view_count(9), 0u);
}

}  // namespace
}  // namespace cdw_engine
