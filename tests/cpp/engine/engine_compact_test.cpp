/*
 * Checks compaction and flush on a real engine directory. Compaction must do nothing with fewer
 * than two segments. Across many small segments it must reclaim dead cells while every live pack,
 * its text and every cell-level cell read back unchanged, before and after a reopen, and new pack
 * ids must still exceed all earlier ones. The flush test runs the engine over a fault-injecting
 * file system with a write buffer, so it can fail one chosen sync and check what a flush still
 * writes.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "core/fs.h"
#include "engine/engine_admin.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"

namespace cdw_engine {
namespace {

using cdw_core::CellRecord;
using cdw_core::ErrorKind;
using cdw_storage::CompactionStats;
using namespace test_support;
using cdw_test::Op;

// Small segments, so that a few packs fill several of them.
constexpr uint64_t SMALL_SEGMENT = 2048;

// Snapshots every stored cell, then compares each with same_record, so cells that compaction moves
// can be checked against their state before it.
class EngineCompactTest : public ::testing::Test {
 protected:
  // Every stored cell, read in full.
  static std::map<CellId, CellRecord> stored_cells(const Engine& engine) {
    std::map<CellId, CellRecord> cells;
    for (CellId id : engine.block_pool().cell_ids()) {
      auto record = engine.block_pool().get(id);
      // EXPECT rather than ASSERT, so an unreadable cell is reported and the rest are still
      // collected.
      EXPECT_TRUE(record.has_value()) << "cell " << id;
      if (record) cells.emplace(id, std::move(*record));
    }
    return cells;
  }

  static void expect_cells_unchanged(const Engine& engine, const std::map<CellId, CellRecord>& want) {
    for (const auto& [id, record] : want) {
      auto now = engine.block_pool().get(id);
      // ASSERT returns from this helper only, skipping the remaining comparisons.
      ASSERT_TRUE(now.has_value()) << "cell " << id << ": " << now.error().message();
      EXPECT_TRUE(same_record(*now, record)) << "cell " << id;
    }
  }

  TempDir dir_;
};

TEST_F(EngineCompactTest, FewerThanTwoSegmentsCompactsNothing) {
  auto engine = open_engine(dir_.path());
  ASSERT_TRUE(engine);
  // The {9, 9, 9} fallback appears only on error, so an error cannot pass as the empty stats
  // expected here.
  EXPECT_EQ(engine->compact().value_or(CompactionStats{9, 9, 9}), CompactionStats{});
  // Four packs at the default segment size stay within one segment, so deleting one leaves nothing
  // to compact.
  for (uint64_t seed = 0; seed < 4; ++seed) ASSERT_TRUE(engine->mem_write_pack(seeded_pack(seed, 1, 10)));
  ASSERT_TRUE(engine->delete_pack(1).has_value());
  EXPECT_EQ(engine->compact().value_or(CompactionStats{9, 9, 9}), CompactionStats{});
  EXPECT_EQ(engine->status().segment_count, 1u);
}

TEST_F(EngineCompactTest, KeepsEveryLivePackAndCellLevelCellBitIdenticalAcrossReopen) {
  // With 2048-byte segments the packs below spread over several segments.
  auto engine = open_engine(dir_.path(), SMALL_SEGMENT);
  ASSERT_TRUE(engine);
  std::vector<PackId> packs;
  std::set<PackId> deleted;
  std::map<PackId, PackWriteRequest> requests;
  CellId parent = 0;
  for (uint64_t seed = 0; seed < 36; ++seed) {
    // Draft and Core packs (stored plain and zstd-compressed), some with text,
    // one batch of three, and cell-level cells in between.
    auto request =
        seeded_pack(seed, seed % 3, seed % 2 == 0 ? 10.0f : 90.0f, 1 + seed % 3, 40,
                    seed % 4 == 0 ? std::optional<std::string>("text " + std::to_string(seed)) : std::nullopt);
    auto id = engine->mem_write_pack(request);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    packs.push_back(*id);
    requests.emplace(*id, std::move(request));
    // Every fifth seed also writes a cell-level cell at layer 3; each one after the first names
    // the previous one as its parent.
    if (seed % 5 == 0) {
      auto cell = engine->mem_write(100 + seed, 3, seeded_floats(seed, 9, KEY_DIM), seeded_floats(seed, 10, 24), 20,
                                    seed == 0 ? std::nullopt : std::optional<CellId>(parent));
      ASSERT_TRUE(cell.has_value()) << cell.error().message();
      parent = *cell;
    }
  }
  const std::vector<PackWriteRequest> batch = {seeded_pack(50, 1, 70), seeded_pack(51, 2, 70), seeded_pack(52, 1, 70)};
  auto batch_ids = engine->mem_write_batch_packs(batch);
  ASSERT_TRUE(batch_ids.has_value());
  for (size_t i = 0; i < batch.size(); ++i) {
    packs.push_back((*batch_ids)[i]);
    requests.emplace((*batch_ids)[i], batch[i]);
  }
  const std::vector<std::vector<float>> views = {seeded_floats(60, 0, KEY_DIM), seeded_floats(61, 0, KEY_DIM)};
  // packs[7] gets two view keys and is then spared by the deletes.
  ASSERT_EQ(engine->add_view_keys(packs[7], views).value_or(0), 2u);

  // Most packs go, so the early segments are mostly dead.
  for (size_t i = 0; i < packs.size(); ++i) {
    // Packs with i % 4 == 3 survive, besides packs[7].
    if (i % 4 == 3) continue;
    if (i == 7) continue;  // the pack with view keys stays
    ASSERT_TRUE(engine->delete_pack(packs[i]).has_value());
    deleted.insert(packs[i]);
  }

  std::map<CellId, CellRecord> live;
  for (auto& [id, record] : stored_cells(*engine)) {
    // A pack_id of 0 counts as live, which keeps the cell-level cells written above.
    if (record.pack_id == 0 || !deleted.contains(record.pack_id)) live.emplace(id, std::move(record));
  }
  const auto listing = engine->list_packs(std::nullopt);
  const EngineStatus before = engine->status();
  // More than three segments, so several are mostly dead and worth compacting.
  ASSERT_GT(before.segment_count, 3u);

  auto stats = engine->compact();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_GT(stats->segments_compacted, 0u);
  EXPECT_GT(stats->cells_moved, 0u);
  EXPECT_GT(stats->bytes_reclaimed, 0u);
  const EngineStatus after = engine->status();
  EXPECT_LT(after.cell_count, before.cell_count);
  // Cells of deleted packs outside the compacted segments stay stored, so the count has only a
  // lower bound.
  EXPECT_GE(after.cell_count, live.size());
  // In memory nothing changed but the block pool.
  EXPECT_EQ(engine->list_packs(std::nullopt), listing);
  expect_cells_unchanged(*engine, live);

  // The highest id handed out so far, which may belong to a deleted pack.
  const PackId highest = engine->next_pack_id() - 1;
  engine.reset();
  engine = open_engine(dir_.path(), SMALL_SEGMENT);
  ASSERT_TRUE(engine);
  expect_cells_unchanged(*engine, live);
  for (const auto& [id, record] : stored_cells(*engine)) {
    // Any stored cell beyond the live ones must belong to a deleted pack that compaction left in
    // place.
    EXPECT_TRUE(live.contains(id) || deleted.contains(record.pack_id)) << "cell " << id;
  }
  EXPECT_EQ(engine->list_packs(std::nullopt).size(), listing.size());
  for (const auto& row : listing) {
    const PackWriteRequest& request = requests.at(row.pack_id);
    auto layers = stored_layers(*engine, row.pack_id);
    ASSERT_TRUE(layers.has_value()) << "pack " << row.pack_id;
    // Layers are checked against the original request, not just against the state before
    // compaction.
    EXPECT_TRUE(same_layers(*layers, expected_layers(request))) << "pack " << row.pack_id;
    EXPECT_EQ(engine->text_store()->get(row.pack_id), request.text) << "pack " << row.pack_id;
  }
  for (PackId gone : deleted) EXPECT_FALSE(engine->pack_directory().contains(gone)) << gone;
  // Ids stay above everything ever handed out, deleted packs included.
  auto next = engine->mem_write_pack(seeded_pack(99, 1, 10));
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, highest);
}

TEST_F(EngineCompactTest, FlushWritesTheBufferThenSyncsTheTraceLog) {
  {
    // A flush with nothing buffered succeeds.
    auto plain = open_engine(dir_.path());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->flush().has_value());
  }
  cdw_test::FaultInjectingFileSystem disk;
  // With a buffer of 10, the next two writes stay queued, so the status counts none of them until
  // the flush.
  auto opened = Engine::open(dir_.path(), {.file_system = disk, .write_buffer = WriteBufferSettings{10, 0}});
  ASSERT_TRUE(opened.has_value());
  auto& engine = *opened;
  auto first = engine->mem_write_pack(seeded_pack(1, 1, 10));
  auto second = engine->mem_write_pack(seeded_pack(2, 1, 10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(engine->status().pack_count, 0u);
  ASSERT_TRUE(engine->flush().has_value());
  EXPECT_EQ(engine->status().pack_count, 2u);

  // A failed link leaves the trace log owing a sync (the log's appends sync
  // themselves, so only then has flush anything to sync there).
  {
    // Scoped to this block, so only the edge write meets the failing sync.
    auto armed = disk.inject({.op = Op::Sync});
    ASSERT_FALSE(engine->add_pack_edge(*first, *second, EdgeType::Follows).has_value());
  }
  // The batch's data sync succeeds, the trace log's fails: the packs are
  // written all the same.
  ASSERT_TRUE(engine->mem_write_pack(seeded_pack(3, 1, 10)).has_value());
  auto flushed = [&] {
    // With nth 2 the first sync passes and the second one fails.
    auto armed = disk.inject({.op = Op::Sync, .nth = 2});
    return engine->flush();
  }();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), ErrorKind::Io);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(flushed.error().message().rfind("storage I/O error: ", 0), 0u) << flushed.error().message();
  // All three packs count as written, even though the flush returned an error.
  EXPECT_EQ(engine->status().pack_count, 3u);
}

}  // namespace
}  // namespace cdw_engine
