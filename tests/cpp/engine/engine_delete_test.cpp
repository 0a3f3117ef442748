#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "core/fs.h"
#include "engine/engine_admin.h"
#include "engine/read/read_results.h"
#include "engine_admin_support.h"
#include "engine_read_support.h"
#include "fault_injecting_file_system.h"
#include "storage/deletion_log.h"

namespace cdw_engine {
namespace {

using cdw_core::ErrorKind;
using cdw_core::Tier;
using cdw_test::Op;
using namespace test_support;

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

// A delete of many packs forgets them in one call: the directory must end as
// removals one by one leave it (the cells handed back in the order they
// were listed), through a compaction of the runs left behind.
TEST(PackDirectoryViews, RemovingManyPacksAtOnceLeavesTheDirectoryAsOneByOne) {
  constexpr PackId PACKS = 3000;
  PackDirectory one_by_one;
  PackDirectory batched;
  for (PackId pack = 1; pack <= PACKS; ++pack) {
    const CellId cells[] = {10 * pack + 2, 10 * pack + 1};
    for (PackDirectory* dir : {&one_by_one, &batched}) dir->insert(pack, cells, pack % 7);
  }
  batched.add_view_cell(4, 45);
  one_by_one.add_view_cell(4, 45);
  // Most packs go (enough dead cells to compact), one of them twice, with an
  // unknown id among them.
  std::vector<PackId> removed;
  for (PackId pack = PACKS; pack >= 1; --pack) {
    if (pack % 6 != 0) removed.push_back(pack);
  }
  removed.insert(removed.begin() + 5, 4);
  removed.push_back(PACKS + 50);

  std::vector<CellId> expected_cells;
  for (PackId pack : removed) {
    if (const auto cells = one_by_one.cells(pack))
      expected_cells.insert(expected_cells.end(), cells->begin(), cells->end());
    one_by_one.remove(pack);
  }
  std::vector<CellId> cells = {7};  // appended to, not replaced
  batched.remove_many(removed, cells);
  expected_cells.insert(expected_cells.begin(), 7);
  EXPECT_EQ(cells, expected_cells);

  EXPECT_EQ(batched.pack_ids(), one_by_one.pack_ids());
  EXPECT_EQ(batched.mapped_cell_count(), one_by_one.mapped_cell_count());
  for (PackId pack = 1; pack <= PACKS + 1; ++pack) {
    const auto want = one_by_one.cells(pack);
    const auto got = batched.cells(pack);
    ASSERT_EQ(got.has_value(), want.has_value()) << pack;
    if (want) {
      EXPECT_EQ(std::vector<CellId>(got->begin(), got->end()), std::vector<CellId>(want->begin(), want->end())) << pack;
    }
    EXPECT_EQ(batched.owner(pack), one_by_one.owner(pack)) << pack;
    EXPECT_EQ(batched.view_count(pack), one_by_one.view_count(pack)) << pack;
    EXPECT_EQ(batched.pack_of(10 * pack + 1), one_by_one.pack_of(10 * pack + 1)) << pack;
  }
  EXPECT_FALSE(batched.pack_of(45).has_value());
}

// What a listing starts from: packs with an owner and a cell, ascending by
// id (an outlier id, kept apart by the directory's tables, included), each
// with its lowest cell.
TEST(PackDirectoryViews, PackHeadsListOwnedPacksWithCellsAscending) {
  PackDirectory dir;
  const PackId outlier = PackId{1} << 50;
  const CellId outlier_cells[] = {7001, 7000};
  dir.insert(outlier, outlier_cells, 1);
  const CellId nine[] = {91, 90};
  dir.insert(9, nine, 2);
  const CellId three[] = {31, 30};
  dir.insert(3, three, 1);
  dir.insert(5, {}, 1);  // no cells: not listed
  using Head = std::tuple<PackId, OwnerId, CellId>;
  auto heads = [&](std::optional<OwnerId> owner) {
    std::vector<Head> out;
    for (const auto& head : dir.pack_heads(owner)) out.emplace_back(head.pack, head.owner, head.retrieval_cell);
    return out;
  };
  EXPECT_EQ(heads(std::nullopt), (std::vector<Head>{{3, 1, 30}, {9, 2, 90}, {outlier, 1, 7000}}));
  EXPECT_EQ(heads(1), (std::vector<Head>{{3, 1, 30}, {outlier, 1, 7000}}));
  EXPECT_TRUE(heads(4).empty());
}

// The ids of the deletion log, in the order the deletes happened (the heads
// of groups, which a deletion of many packs writes, left out).
std::vector<PackId> deletion_order(const std::string& dir) {
  auto bytes = cdw_core::fs::real_file_system().read_file(cdw_core::fs::join(dir, "deletion_log.bin"));
  std::vector<PackId> ids;
  if (!bytes) return ids;
  uint64_t group_left = 0;
  for (size_t at = 0; at + 8 <= bytes->size(); at += 8) {
    PackId id = 0;
    for (int b = 7; b >= 0; --b) id = (id << 8) | (*bytes)[at + static_cast<size_t>(b)];
    if (group_left == 0 && cdw_storage::is_deletion_group_head(id)) {
      group_left = id & cdw_storage::DELETION_GROUP_MAX;
      continue;
    }
    if (group_left > 0) --group_left;
    ids.push_back(id);
  }
  return ids;
}

std::vector<PackId> ids_of(const std::vector<PackListing>& rows) {
  std::vector<PackId> ids;
  for (const auto& row : rows) ids.push_back(row.pack_id);
  return ids;
}

class EngineDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = open_here(); }

  PackId write(uint64_t seed, OwnerId owner, float salience, std::optional<std::string> text = std::nullopt) {
    auto id = engine_->mem_write_pack(seeded_pack(seed, owner, salience, 2, 40, std::move(text)));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  void reopen() {
    engine_.reset();
    engine_ = open_here();
  }
  std::unique_ptr<Engine> open_here() {
    return open_engine(dir_.path(), std::nullopt, DEFAULT_VAMANA_THRESHOLD, disk_);
  }

  TempDir dir_;
  // Every store of the engine goes through it, so a test can fail one call.
  cdw_test::FaultInjectingFileSystem disk_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineDeleteTest, DeleteRemovesThePackFromEveryInMemoryStructureButNotFromTheSegments) {
  const PackId keep = write(1, 5, 10, "kept");
  const PackId gone = write(2, 5, 20, "gone");
  const CellId gone_key_cell = *engine_->pack_directory().retrieval_cell(gone);
  const EngineStatus before = engine_->status();

  ASSERT_TRUE(engine_->delete_pack(gone).has_value());

  EXPECT_FALSE(engine_->pack_directory().contains(gone));
  EXPECT_FALSE(engine_->pack_directory().pack_of(gone_key_cell).has_value());
  EXPECT_FALSE(engine_->governance().contains(gone_key_cell));
  EXPECT_FALSE(engine_->text_store()->get(gone).has_value());
  EXPECT_EQ(ids_of(engine_->list_packs(std::nullopt)), std::vector<PackId>{keep});
  const EngineStatus after = engine_->status();
  EXPECT_EQ(after.pack_count, before.pack_count - 1);
  EXPECT_EQ(after.cell_count, before.cell_count);  // cells stay until compaction
  EXPECT_EQ(after.slb_occupancy, before.slb_occupancy - 1);
  EXPECT_EQ(after.governance_entries, before.governance_entries - 1);
  EXPECT_EQ(engine_->text_store()->get(keep), "kept");

  // A second delete of the same pack, and a delete of a pack that never was.
  for (PackId unknown : {gone, PackId{999}}) {
    auto again = engine_->delete_pack(unknown);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::CellNotFound);
    EXPECT_EQ(again.error().message(), "cell not found: " + std::to_string(unknown));
  }
}

TEST_F(EngineDeleteTest, DeletedPackStaysDeletedAcrossReopenAndItsIdIsNeverHandedOutAgain) {
  write(1, 5, 10);
  const PackId top = write(2, 5, 10, "text of the top pack");
  ASSERT_TRUE(engine_->delete_pack(top).has_value());

  // Within the session the counter only grows.
  const PackId next_in_session = write(3, 5, 10);
  EXPECT_GT(next_in_session, top);
  ASSERT_TRUE(engine_->delete_pack(next_in_session).has_value());

  reopen();
  EXPECT_FALSE(engine_->pack_directory().contains(top));
  EXPECT_FALSE(engine_->pack_directory().contains(next_in_session));
  EXPECT_FALSE(engine_->text_store()->get(top).has_value());
  // The largest id ever handed out was deleted: a new pack still goes above it.
  EXPECT_GT(write(4, 5, 10), next_in_session);
}

// A reader refreshed after the delete and a handle opened after it hold what
// the deleting handle holds: no index, cache or read brings the deleted
// packs' cells back, though they stay stored (and governed) until compaction.
TEST_F(EngineDeleteTest, HandlesRefreshedOrOpenedAfterADeleteHoldWhatTheDeletingHandleHolds) {
  std::vector<PackId> doomed;
  for (uint64_t seed = 0; seed < 6; ++seed) write(seed, 1, 80);
  for (uint64_t seed = 100; seed < 106; ++seed) doomed.push_back(write(seed, 2, 10));
  auto reader = open_here();
  ASSERT_TRUE(reader && !reader->is_writer());
  ASSERT_TRUE(engine_->delete_owner(2).has_value());
  ASSERT_TRUE(reader->refresh().has_value());
  const EngineStatus deleting = engine_->status();
  const uint64_t reopened_governance = deleting.cell_count;  // every stored cell gets an entry at open

  auto holds_only_live_packs = [&](Engine& handle, const char* which) {
    SCOPED_TRACE(which);
    EngineStatus status = handle.status();
    EXPECT_EQ(status.governance_entries, reopened_governance);
    status.governance_entries = deleting.governance_entries;
    EXPECT_EQ(status, deleting);
    for (uint64_t seed = 100; seed < 106; ++seed) {
      const std::vector<float> query = seeded_floats(seed, 0, KEY_DIM);
      auto cells = handle.mem_read(query, 12, std::nullopt);
      ASSERT_TRUE(cells.has_value());
      EXPECT_EQ(cells->size(), 6u);
      for (const auto& cell : *cells) EXPECT_EQ(cell.record.owner, 1u);
      EXPECT_TRUE(handle.mem_read(query, 12, OwnerId{2})->empty());
      auto packs = handle.mem_read_pack(query, 3, std::nullopt);
      ASSERT_TRUE(packs.has_value());
      EXPECT_EQ(packs->size(), 3u);
      for (const auto& pack : *packs) EXPECT_EQ(pack.owner, 1u);
    }
  };
  holds_only_live_packs(*reader, "reader after refresh");
  reader.reset();
  reopen();
  holds_only_live_packs(*engine_, "reopened");
}

// Handles opened after a delete keep governance entries for the deleted
// packs' cells (they are stored until compaction), yet no handle reports a
// tier or an importance for them, before or after a compaction drops them;
// live pack cells and cell-level cells keep theirs.
TEST(DeletedPackGovernance, NoHandleGovernsACellOfADeletedPackBeforeOrAfterCompaction) {
  constexpr uint64_t SMALL_SEGMENT = 2048;
  TempDir dir;
  auto engine = open_engine(dir.path(), SMALL_SEGMENT);
  ASSERT_TRUE(engine);
  std::vector<CellId> doomed_cells;
  std::vector<CellId> live_cells;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    const OwnerId owner = seed % 4 == 0 ? 1 : 2;
    auto pack = engine->mem_write_pack(seeded_pack(seed, owner, 10.0f));
    ASSERT_TRUE(pack.has_value()) << pack.error().message();
    const auto cells = *engine->pack_directory().cells(*pack);
    (owner == 2 ? doomed_cells : live_cells)
        .insert((owner == 2 ? doomed_cells : live_cells).end(), cells.begin(), cells.end());
  }
  auto cell_level = engine->mem_write(1, 3, seeded_floats(40, 0, KEY_DIM), seeded_floats(41, 0, 8), 20, std::nullopt);
  ASSERT_TRUE(cell_level.has_value());
  live_cells.push_back(*cell_level);
  ASSERT_EQ(engine->delete_owner(2).value_or(0), 12u);

  auto expect_governs_only_live_cells = [&](const Engine& handle, const char* which) {
    SCOPED_TRACE(which);
    for (CellId cell : doomed_cells) {
      EXPECT_FALSE(handle.cell_tier(cell).has_value()) << cell;
      EXPECT_FALSE(handle.cell_importance(cell).has_value()) << cell;
    }
    for (CellId cell : live_cells) {
      EXPECT_EQ(handle.cell_tier(cell), Tier::Draft) << cell;
      EXPECT_GT(handle.cell_importance(cell).value_or(0.0f), 0.0f) << cell;
    }
  };
  engine.reset();
  engine = open_engine(dir.path(), SMALL_SEGMENT);
  ASSERT_TRUE(engine);
  for (CellId cell : doomed_cells) ASSERT_TRUE(engine->governance().contains(cell));  // the entries stay
  expect_governs_only_live_cells(*engine, "reopened");

  auto stats = engine->compact();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  ASSERT_GT(stats->segments_compacted, 0u);
  ASSERT_LT(engine->status().cell_count, doomed_cells.size() + live_cells.size());
  expect_governs_only_live_cells(*engine, "compacted");
}

// Past the graph threshold every index holds a pack's key, the graph too. A
// delete lets go of the key in all of them: after deleting nearly every pack,
// the shared arena holds about the live keys alone, as on the directory
// reopened, and reads there and on the deleting handle find the same packs.
TEST_F(EngineDeleteTest, HeavyDeletesPastTheGraphThresholdLeaveOnlyTheLiveKeysInMemory) {
  engine_.reset();
  constexpr uint64_t threshold = 300;
  engine_ = open_engine(dir_.path(), std::nullopt, threshold, disk_);
  std::vector<PackId> kept;
  for (uint64_t seed = 0; seed < 400; ++seed) {
    const PackId id = write(seed, seed % 100 == 7 ? 1 : 2, 10);
    if (seed % 100 == 7) kept.push_back(id);
  }
  ASSERT_TRUE(engine_->vamana_active());
  ASSERT_TRUE(engine_->delete_owner(2).has_value());

  auto holds_live_keys_only = [&](Engine& handle, const char* which) {
    SCOPED_TRACE(which);
    const auto* shard = handle.indexes().dense_keys->shard(KEY_DIM);
    ASSERT_NE(shard, nullptr);
    // Each slot is a live pack's key (a key the graph read back from the
    // store may sit beside the one the write gave).
    std::set<CellId> live;
    for (const PackId pack : kept) live.insert(*handle.pack_directory().retrieval_cell(pack));
    for (size_t slot = 0; slot < shard->size(); ++slot) EXPECT_TRUE(live.contains(shard->cell_id(slot))) << slot;
    EXPECT_LE(shard->size(), 2 * kept.size());
    for (uint64_t seed = 0; seed < 400; seed += 37) {
      const std::vector<float> query = seeded_floats(seed, 0, KEY_DIM);
      for (const std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
        auto packs = handle.mem_read_pack(query, 10, owner);
        ASSERT_TRUE(packs.has_value());
        std::vector<PackId> ids = read_test::ids_of(*packs);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, kept);
      }
      EXPECT_TRUE(handle.mem_read_pack(query, 10, OwnerId{2})->empty());
    }
  };
  holds_live_keys_only(*engine_, "deleting handle");
  engine_.reset();
  engine_ = open_engine(dir_.path(), std::nullopt, threshold, disk_);
  ASSERT_TRUE(engine_->vamana_active());
  holds_live_keys_only(*engine_, "reopened");
}

// A delete first writes the packs queued before it: their ids are final.
TEST_F(EngineDeleteTest, DeletesReachPacksQueuedInTheWriteBuffer) {
  engine_.reset();
  auto buffered = Engine::open(dir_.path(), {.file_system = disk_, .write_buffer = WriteBufferSettings{100, 0}});
  ASSERT_TRUE(buffered.has_value());
  engine_ = std::move(*buffered);
  const PackId first = write(1, 3, 80);
  write(2, 3, 80);
  const PackId draft = write(3, 4, 10);
  EXPECT_EQ(engine_->delete_owner(3).value_or(0), 2u);
  const PackId queued = write(4, 4, 80);
  EXPECT_TRUE(engine_->delete_pack(queued).has_value());
  EXPECT_EQ(engine_->evict_draft_packs(std::nullopt, 50.0f).value_or(0), 1u);
  ASSERT_TRUE(engine_->flush_write_buffer().has_value());
  reopen();
  for (PackId pack : {first, draft, queued}) EXPECT_FALSE(engine_->pack_directory().contains(pack));
  EXPECT_EQ(engine_->status().pack_count, 0u);
}

TEST_F(EngineDeleteTest, FailedDeletionLogAppendChangesNothing) {
  const PackId pack = write(1, 5, 10, "still here");
  const auto listing = engine_->list_packs(std::nullopt);
  const EngineStatus status = engine_->status();

  auto deleted = [&] {
    auto armed = disk_.inject({.op = Op::Sync});
    return engine_->delete_pack(pack);
  }();

  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), ErrorKind::Io);
  EXPECT_EQ(engine_->list_packs(std::nullopt), listing);
  EXPECT_EQ(engine_->status(), status);
  EXPECT_EQ(engine_->text_store()->get(pack), "still here");
  // Nothing durable either: the pack is still there after a reopen, and can
  // be deleted now.
  reopen();
  EXPECT_TRUE(engine_->pack_directory().contains(pack));
  EXPECT_TRUE(engine_->delete_pack(pack).has_value());
}

TEST_F(EngineDeleteTest, ListPacksFiltersByOwnerAndOrdersByImportanceThenId) {
  // Importance is salience + 5.
  const PackId a = write(1, 7, 30);
  const PackId b = write(2, 8, 90);  // another owner
  const PackId c = write(3, 7, 60);  // Validated
  const PackId d = write(4, 7, 30);  // ties with a
  const PackId e = write(5, 7, 90);  // Core

  const auto rows = engine_->list_packs(7);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (PackListing{e, 7, Tier::Core, 95.0f}));
  EXPECT_EQ(rows[1], (PackListing{c, 7, Tier::Validated, 65.0f}));
  EXPECT_EQ(rows[2], (PackListing{a, 7, Tier::Draft, 35.0f}));
  EXPECT_EQ(rows[3], (PackListing{d, 7, Tier::Draft, 35.0f}));
  EXPECT_EQ(ids_of(engine_->list_packs(std::nullopt)), (std::vector<PackId>{b, e, c, a, d}));
  EXPECT_TRUE(engine_->list_packs(12345).empty());

  // Importance read from governance: reads raise it.
  engine_->governance().touch(*engine_->pack_directory().retrieval_cell(d));
  EXPECT_EQ(ids_of(engine_->list_packs(7)), (std::vector<PackId>{e, c, d, a}));
}

TEST_F(EngineDeleteTest, DeleteOwnerDeletesItsPacksHighestImportanceFirst) {
  const PackId low = write(1, 3, 10);
  const PackId other = write(2, 4, 50);
  const PackId high = write(3, 3, 80);
  const PackId mid = write(4, 3, 40);

  auto deleted = engine_->delete_owner(3);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 3u);
  EXPECT_EQ(deletion_order(dir_.path()), (std::vector<PackId>{high, mid, low}));
  EXPECT_EQ(ids_of(engine_->list_packs(std::nullopt)), std::vector<PackId>{other});

  auto none = engine_->delete_owner(3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(engine_->delete_owner(777).value_or(99), 0u);
}

TEST_F(EngineDeleteTest, DeleteOwnerIsOneAppendAndOneSync) {
  const PackId first = write(1, 3, 80);
  const PackId second = write(2, 3, 10);
  // The log exists from here on, so each append costs exactly one sync.
  ASSERT_TRUE(engine_->delete_pack(write(3, 4, 10)).has_value());
  const auto logged = deletion_order(dir_.path());

  auto failed = [&] {
    auto armed = disk_.inject({.op = Op::Sync});
    return engine_->delete_owner(3);
  }();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(engine_->pack_directory().contains(first));
  EXPECT_TRUE(engine_->pack_directory().contains(second));
  EXPECT_EQ(deletion_order(dir_.path()), logged);

  auto deleted = [&] {
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});  // would fail a second sync
    return engine_->delete_owner(3);
  }();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_FALSE(engine_->pack_directory().contains(first));
  EXPECT_FALSE(engine_->pack_directory().contains(second));
}

TEST_F(EngineDeleteTest, EvictionDeletesDraftPacksStrictlyBelowTheThresholdInListingOrder) {
  // Importances: Draft 10, Draft 20, Validated 65, Draft exactly 15; one
  // other owner's Draft pack at 10.
  const PackId draft10 = write(1, 7, 5);
  const PackId draft20 = write(2, 7, 15);
  const PackId validated = write(3, 7, 60);
  const PackId draft15 = write(4, 7, 10);
  const PackId foreign = write(5, 8, 5);

  auto evicted = engine_->evict_draft_packs(7, 15.0f);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, 1u);
  EXPECT_EQ(deletion_order(dir_.path()), std::vector<PackId>{draft10});

  // NaN and a threshold no importance is below evict nothing.
  EXPECT_EQ(engine_->evict_draft_packs(std::nullopt, std::numeric_limits<float>::quiet_NaN()).value_or(99), 0u);
  EXPECT_EQ(engine_->evict_draft_packs(std::nullopt, 0.0f).value_or(99), 0u);

  // Every owner, above every Draft: the Drafts go highest importance first,
  // the Validated pack stays.
  evicted = engine_->evict_draft_packs(std::nullopt, 66.0f);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, 3u);
  EXPECT_EQ(deletion_order(dir_.path()), (std::vector<PackId>{draft10, draft20, draft15, foreign}));
  EXPECT_EQ(ids_of(engine_->list_packs(std::nullopt)), std::vector<PackId>{validated});
}

TEST_F(EngineDeleteTest, ViewCountAndOwnersAnswerFromTheDirectory) {
  const PackId plain = write(1, 9, 10);
  const PackId viewed = write(2, 4, 10);
  write(3, 9, 10);
  const std::vector<std::vector<float>> views = {seeded_floats(20, 0, KEY_DIM), seeded_floats(21, 0, KEY_DIM)};
  ASSERT_EQ(engine_->add_view_keys(viewed, views).value_or(0), 2u);

  EXPECT_EQ(engine_->view_count(plain).value_or(99), 0u);
  EXPECT_EQ(engine_->view_count(viewed).value_or(99), 2u);
  EXPECT_EQ(engine_->owners(), (std::vector<OwnerId>{4, 9}));

  reopen();
  EXPECT_EQ(engine_->owners(), (std::vector<OwnerId>{4, 9}));

  ASSERT_TRUE(engine_->delete_pack(viewed).has_value());
  EXPECT_EQ(engine_->owners(), std::vector<OwnerId>{9});
  for (PackId unknown : {viewed, PackId{4242}}) {
    auto count = engine_->view_count(unknown);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().kind(), ErrorKind::PackNotFound);
    EXPECT_EQ(count.error().message(), "pack not found: " + std::to_string(unknown));
  }
  // Cell-level cells belong to no pack and so to no owner listing.
  ASSERT_TRUE(engine_->mem_write(55, 0, seeded_floats(30, 0, KEY_DIM), {}, 10, std::nullopt).has_value());
  EXPECT_EQ(engine_->owners(), std::vector<OwnerId>{9});
}

// The refresh must tell the directory which stored cells are view keys (they
// carry the view marker: PackDirectory::append_cell's `view_key`); until it
// does, a reopened engine counts none. Enable once the refresh passes it.
TEST_F(EngineDeleteTest, ViewCountSurvivesReopen) {
  const PackId plain = write(1, 9, 10);
  const PackId viewed = write(2, 4, 10);
  const std::vector<std::vector<float>> views = {seeded_floats(20, 0, KEY_DIM), seeded_floats(21, 0, KEY_DIM)};
  ASSERT_EQ(engine_->add_view_keys(viewed, views).value_or(0), 2u);
  reopen();
  EXPECT_EQ(engine_->view_count(plain).value_or(99), 0u);
  EXPECT_EQ(engine_->view_count(viewed).value_or(99), 2u);
}

}  // namespace
}  // namespace cdw_engine
