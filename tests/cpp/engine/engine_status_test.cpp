#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine_admin.h"
#include "engine_admin_support.h"

namespace cdw_engine {
namespace {

using namespace test_support;

// The summed sizes of the segment files on disk.
uint64_t segment_bytes_on_disk(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("segment_") && name.ends_with(".cdw")) total += entry.file_size();
  }
  return total;
}

TEST(EngineStatusTest, FreshEngine) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  ASSERT_TRUE(engine);
  EngineStatus want;
  want.segment_count = 1;
  want.slb_capacity = 4096;
  want.pipeline_stages = 2;
  want.arena_bytes = 8;  // the segment header
  EXPECT_EQ(engine->status(), want);
}

TEST(EngineStatusTest, PopulatedEngineAndAfterReopen) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  ASSERT_TRUE(engine);
  // Two packs of two layers (3 cells each), then a cell-level cell with a
  // parent (one trace edge).
  ASSERT_TRUE(engine->mem_write_pack(seeded_pack(1, 1, 10, 2)).has_value());
  ASSERT_TRUE(engine->mem_write_pack(seeded_pack(2, 2, 90, 2)).has_value());
  ASSERT_TRUE(engine->mem_write(3, 7, seeded_floats(3, 0, KEY_DIM), seeded_floats(3, 1, 8), 10, CellId{0}).has_value());

  EngineStatus s = engine->status();
  EXPECT_EQ(s.cell_count, 7u);
  EXPECT_EQ(s.pack_count, 2u);
  EXPECT_EQ(s.segment_count, 1u);
  EXPECT_EQ(s.slb_occupancy, 3u);  // two retrieval-key cells and the cell-level cell
  EXPECT_EQ(s.slb_capacity, 4096u);
  EXPECT_EQ(s.pipeline_stages, 2u);
  EXPECT_EQ(s.governance_entries, 3u);  // layer cells get theirs at the next refresh
  EXPECT_EQ(s.trace_edges, 1u);
  EXPECT_EQ(s.arena_bytes, segment_bytes_on_disk(dir.path()));
  EXPECT_EQ(s.arena_bytes_per_cell, s.arena_bytes / 7);
  EXPECT_FALSE(s.vamana_active);

  ASSERT_TRUE(engine->delete_pack(1).has_value());
  s = engine->status();
  EXPECT_EQ(s.pack_count, 1u);
  EXPECT_EQ(s.cell_count, 7u);
  EXPECT_EQ(s.slb_occupancy, 2u);
  EXPECT_EQ(s.governance_entries, 2u);

  engine.reset();
  engine = open_engine(dir.path());
  ASSERT_TRUE(engine);
  s = engine->status();
  EXPECT_EQ(s.cell_count, 7u);
  EXPECT_EQ(s.pack_count, 1u);
  // After a reopen every stored cell is governed, the deleted pack's too.
  EXPECT_EQ(s.governance_entries, s.cell_count);
  EXPECT_EQ(s.trace_edges, 1u);
  EXPECT_EQ(s.arena_bytes, segment_bytes_on_disk(dir.path()));
}

TEST(EngineStatusTest, GraphIndexCountsAsAThirdStage) {
  TempDir dir;
  auto engine = open_engine(dir.path(), std::nullopt, /*vamana_threshold=*/0);
  ASSERT_TRUE(engine);
  const EngineStatus s = engine->status();
  EXPECT_TRUE(s.vamana_active);
  EXPECT_EQ(s.pipeline_stages, 3u);
}

}  // namespace
}  // namespace cdw_engine
