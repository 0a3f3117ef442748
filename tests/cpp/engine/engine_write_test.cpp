/*
 * Exercises the engine's write paths against a file system that can fail one chosen sync, write or
 * read: direct pack writes, cell writes and batches, per-token keys, the write buffer and group
 * commit, view keys, pack texts and the graph index. The fixture opens a fresh engine in a
 * temporary directory through the fault-injecting disk. Its helpers read back a pack's cells, a
 * stored record or the flat index length, and reopen the engine to show what persisted. Most tests
 * arm a fault, make one write, and assert two things. A failed write leaves no ids, cells, edges,
 * texts or key width behind. A successful one is stored, indexed, governed and counted for
 * durability exactly once. Many then reopen and compare the live state with what a restart finds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "engine/read/read_results.h"
#include "engine/write/auto_link.h"
#include "engine/write/pack_commit_queue.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "keys/key_view.h"
#include "storage/block_pool.h"
#include "storage/reader_boundary.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_core::ErrorKind;
using cdw_core::RETRIEVAL_KEY_LAYER;
using cdw_core::Tier;
using cdw_test::Op;

// Shared fixture: one engine per test, opened over `disk_` so any store call can be failed, with
// helpers that read state back from the engine's own structures rather than from the write's
// return value.
class EngineWriteTest : public ::testing::Test {
 protected:
  // Opens with the default graph threshold; tests that need a write buffer, a small segment or
  // another threshold reset `engine_` and open their own handle on the same directory.
  void SetUp() override { engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_); }

  // Returns an empty vector when the directory has no entry for the pack, for example one that was
  // never stored or was deleted, so expectations can compare id lists without first checking for a
  // missing entry.
  std::vector<CellId> cells_of(PackId pack) const {
    auto cells = engine_->pack_directory().cells(pack);
    return cells ? std::vector<CellId>(cells->begin(), cells->end()) : std::vector<CellId>{};
  }
  // Throws with the pool's own message on a missing id, so a test fails loudly instead of
  // inspecting a default-built record.
  CellRecord stored(CellId id) const {
    auto cell = engine_->block_pool().get(id);
    if (!cell) throw std::runtime_error(cell.error().message());
    return *cell;
  }
  // Length of index member 1; the tests expect it to count only retrieval keys and cell-level
  // keys, never layer cells (member 0 is checked separately as the per-token store).
  size_t flat_len() const { return engine_->indexes().members[1]->len(); }
  // The old handle is released before the new open, so the new engine rebuilds only from disk and
  // any assertion after this shows what was durably stored.
  void reopen() {
    engine_.reset();
    engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
  }

  // Declared before `disk_` and `engine_`, so members are destroyed in reverse order: the engine
  // closes first, then the file system, then the directory.
  TempDir dir_;
  // Every store of the engine goes through it, so a test can fail one call.
  cdw_test::FaultInjectingFileSystem disk_;
  // Replaced by `reopen`, `open_buffered` and some tests directly; always opened through `disk_`.
  std::unique_ptr<Engine> engine_;
};

// Adds to `count` each call of kind `op` on a path containing `part`, for as
// long as the returned guard lives: a fault on a call that never comes.
cdw_test::FaultInjectingFileSystem::Armed count_calls(cdw_test::FaultInjectingFileSystem& disk, Op op, std::string part,
                                                      uint64_t& count) {
  // With `nth` at UINT64_MAX the fault never fires, and the predicate returns false for every
  // path, so no call matches; it runs only to count. `count` is captured by reference and must
  // outlive the guard.
  return disk.inject(
      {.op = op, .nth = UINT64_MAX, .path_matches = [&count, part = std::move(part)](const std::string& path) {
         count += path.find(part) != std::string::npos ? 1 : 0;
         return false;
       }});
}

// ---- Direct pack writes --------------------------------------------------------

TEST_F(EngineWriteTest, PackWriteStoresRegistersGovernsAndConfirms) {
  // Owner 7, a 16-wide key, two layer payloads, salience 60 and the text "hello". Pack ids start
  // at 1, while cell ids start at 0.
  auto first = engine_->mem_write_pack(pack_of(7, key_of(16, 1), 2, 60.0f, "hello"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 1u);

  // On disk: the retrieval-key cell first, then the layer cells in payload order.
  EXPECT_EQ(engine_->block_pool().len(), 3u);
  // Cell 0 is the retrieval-key cell. Its importance of 65 is salience 60 plus five, the rule the
  // next test's table pins down.
  const CellRecord key_cell = stored(0);
  EXPECT_EQ(key_cell.layer, RETRIEVAL_KEY_LAYER);
  EXPECT_EQ(key_cell.pack_id, 1u);
  EXPECT_EQ(key_cell.owner, 7u);
  EXPECT_TRUE(key_cell.value.empty());
  EXPECT_EQ(key_cell.importance, 65.0f);
  EXPECT_EQ(key_cell.tier, Tier::Validated);
  EXPECT_EQ(key_cell.view_marker, 0u);
  EXPECT_GT(key_cell.created_at_ns, 0u);
  // Cells 1 and 2 hold layers 0 and 1, so `id - 1` is the layer. Each payload is expected to be
  // eight copies of the cell id, and all cells of a pack share one creation time.
  for (CellId id : {1, 2}) {
    const CellRecord layer = stored(id);
    EXPECT_EQ(layer.layer, id - 1);
    EXPECT_EQ(layer.pack_id, 1u);
    EXPECT_EQ(layer.key.size(), 16u) << "each layer cell keeps a copy of the retrieval key";
    EXPECT_EQ(layer.value, std::vector<float>(8, static_cast<float>(id)));
    EXPECT_EQ(layer.created_at_ns, key_cell.created_at_ns);
    EXPECT_EQ(layer.tier, Tier::Validated);
  }
  // The pack's text is stored under its pack id, not under a cell id.
  EXPECT_EQ(engine_->text_store()->get(1), "hello");

  // In memory: the retrieval-key cell only is indexed, cached and governed.
  EXPECT_EQ(flat_len(), 1u);
  // The key cache holds one entry, the key cell, and its width of 16 matches the engine key width
  // this first write has just fixed.
  EXPECT_EQ(engine_->slb().occupancy(), 1u);
  EXPECT_EQ(engine_->slb().dim(), 16u);
  EXPECT_EQ(engine_->key_dim(), 16u);
  EXPECT_EQ(engine_->governance().size(), 1u);
  EXPECT_EQ(engine_->governance().importance(0), 65.0f);
  EXPECT_EQ(cells_of(1), (std::vector<CellId>{0, 1, 2}));
  EXPECT_EQ(engine_->pack_directory().owner(1), 7u);
  // Without a write buffer a pack write takes one offset and is confirmed before it returns, so
  // the issued and durable counts move together.
  EXPECT_EQ(engine_->durability()->issued(), 1u);
  EXPECT_EQ(engine_->durability()->durable(), 1u);

  // A one-layer pack takes two cells, which continue the cell sequence at 3 and 4; the pack id
  // continues at 2.
  auto second = engine_->mem_write_pack(pack_of(7, key_of(16, 2), 1));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(cells_of(2), (std::vector<CellId>{3, 4}));
}

TEST_F(EngineWriteTest, SalienceSetsInitialImportanceAndTier) {
  struct Case {
    float salience;
    float importance;
    Tier tier;
  };
  // The expected importance is salience plus five, held between 5 and 100: -3 gives 5, 97 gives
  // 100. The tiers show 55 is still Draft, 60 is Validated, and 80 and 97 are Core.
  const Case cases[] = {{60.0f, 65.0f, Tier::Validated},
                        {80.0f, 85.0f, Tier::Core},
                        {-3.0f, 5.0f, Tier::Draft},
                        {97.0f, 100.0f, Tier::Core},
                        {55.0f, 60.0f, Tier::Draft}};
  // Each case writes a new one-layer pack on the same engine, so the key cell is looked up through
  // the returned pack id rather than assumed.
  for (const Case& c : cases) {
    auto pack = engine_->mem_write_pack(pack_of(1, key_of(8, 0), 1, c.salience));
    ASSERT_TRUE(pack.has_value());
    const CellId key_cell = cells_of(*pack).front();
    EXPECT_EQ(stored(key_cell).importance, c.importance) << c.salience;
    EXPECT_EQ(engine_->governance().tier(key_cell), c.tier) << c.salience;
  }
}

// Pack 1 takes cells 0 to 2 and fixes the key width at 8 for the writes below.
TEST_F(EngineWriteTest, FailedAppendLeavesAGapAndNothingElse) {
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0), 2)).has_value());  // pack 1, cells 0..2
  // The guard stays armed to the end of the test, yet the later write succeeds, so the fault fires
  // on the next sync only.
  auto armed = disk_.inject({.op = Op::Sync});
  auto failed = engine_->mem_write_pack(pack_of(1, key_of(8, 1), 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // Neither the directory nor the flat index gained an entry for the failed pack.
  EXPECT_EQ(engine_->pack_directory().pack_count(), 1u);
  EXPECT_EQ(flat_len(), 1u);
  EXPECT_EQ(engine_->durability()->issued(), 1u) << "no offset for a write that failed before it was stored";

  auto next = engine_->mem_write_pack(pack_of(1, key_of(8, 2), 2));
  ASSERT_TRUE(next.has_value());
  // The failed write also used cells 3 to 5, so pack 3 continues at 6. Pack id 2 and its cell ids
  // are never reused.
  EXPECT_EQ(*next, 3u) << "pack id 2 was consumed by the failed write";
  EXPECT_EQ(cells_of(3), (std::vector<CellId>{6, 7, 8}));
  // After a reopen the gap persists: two packs are found, and the next pack id is 4, one past the
  // highest stored id rather than past the count.
  reopen();
  EXPECT_EQ(engine_->pack_directory().pack_count(), 2u);
  EXPECT_EQ(engine_->next_pack_id(), 4u);
}

// A write that reports failure leaves nothing a refresh or a reopen finds:
// the cells are cut off again when the text's append fails.
TEST_F(EngineWriteTest, FailedTextSyncLeavesNoPackBehind) {
  // This successful pack is stored before the fault, so later counts are measured against it: two
  // cells and one pack.
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0), 1, 10.0f, "kept")).has_value());
  {
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});  // the first sync is the cells', the second the text's
    auto failed = engine_->mem_write_pack(pack_of(1, key_of(8, 1), 1, 10.0f, "text"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  }
  // Only the first pack's key cell and layer cell remain; the failed write's cells were cut from
  // the pool, not merely hidden from the directory.
  EXPECT_EQ(engine_->block_pool().len(), 2u);
  EXPECT_EQ(engine_->pack_directory().pack_count(), 1u);
  // A refresh re-reads the stores, so this shows nothing of pack 2 is left on disk for a reader to
  // find, neither its cells nor its text.
  ASSERT_TRUE(engine_->refresh().has_value());
  EXPECT_EQ(engine_->pack_directory().pack_count(), 1u);
  EXPECT_FALSE(engine_->text_store()->get(2).has_value());
  // A write after the failure takes the next id and stores its text normally, both live and after
  // the reopen below.
  const auto next = engine_->mem_write_pack(pack_of(1, key_of(8, 2), 1, 10.0f, "next"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(engine_->text_store()->get(*next), std::optional<std::string>("next"));
  reopen();
  EXPECT_EQ(engine_->pack_directory().pack_count(), 2u);
  EXPECT_FALSE(engine_->pack_directory().contains(2));
  EXPECT_EQ(engine_->text_store()->get(*next), std::optional<std::string>("next"));
}

// The same for a cell and the edge to its parent: both or neither.
TEST_F(EngineWriteTest, FailedParentEdgeLeavesNoCellBehind) {
  // Cell 0 has no parent; it is the parent the next two writes name.
  ASSERT_TRUE(engine_->mem_write(1, 0, key_of(8, 0), std::vector<float>{1.0f}, 10.0f, std::nullopt).has_value());
  {
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});  // the cell's sync, then the edge's
    auto failed = engine_->mem_write(1, 0, key_of(8, 1), std::vector<float>{2.0f}, 10.0f, CellId{0});
    ASSERT_FALSE(failed.has_value());
    // A failed edge sync is reported as WalRecovery, not as Io as the pack and text failures above
    // are.
    EXPECT_EQ(failed.error().kind(), ErrorKind::WalRecovery);
  }
  // The cell whose edge failed is gone from the pool. The reopen confirms it was not left on disk
  // either.
  EXPECT_EQ(engine_->block_pool().len(), 1u);
  reopen();
  EXPECT_EQ(engine_->block_pool().len(), 1u);
  // The same parent is accepted again once the sync succeeds, and the reopen after it finds
  // exactly the two cells.
  auto next = engine_->mem_write(1, 0, key_of(8, 2), std::vector<float>{3.0f}, 10.0f, CellId{0});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  reopen();
  EXPECT_EQ(engine_->block_pool().len(), 2u);
}

// A cell batch and its parent edges are stored together or not at all,
// wherever the failure falls (the edges' append, or the cells' own sync): no
// edge of a failed batch stays in the graph or the log, where a later cell
// taking the same id after a reopen would inherit it.
TEST_F(EngineWriteTest, AFailedCellBatchLeavesNoParentEdge) {
  // Faults below are aimed at the trace log or at data segments by path, so one case can fail an
  // edge without touching the cells, or the reverse.
  const auto trace_wal = cdw_test::path_ends_with("trace.wal");
  const auto segments = [](const std::string& path) { return path.find("segment_") != std::string::npos; };
  struct Case {
    const char* name;
    cdw_test::Fault fault;
  };
  // Each case names one call. An `nth` of 2 targets the second edge's write or sync, which exists
  // only if the edges are written one after another.
  const Case cases[] = {
      {"cells' sync", {.op = Op::Sync, .path_matches = segments}},
      {"first edge sync", {.op = Op::Sync, .path_matches = trace_wal}},
      {"second edge sync", {.op = Op::Sync, .nth = 2, .path_matches = trace_wal}},
      {"first edge write", {.op = Op::Write, .path_matches = trace_wal}},
      {"second edge write", {.op = Op::Write, .nth = 2, .path_matches = trace_wal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own subdirectory so ids start from zero every time, while sharing `disk_`
    // for the fault.
    const std::string dir = dir_.path() + "/" + c.name;
    auto engine = open_or_die(dir, DEFAULT_VAMANA_THRESHOLD, disk_);
    // Cells 0 to 3 have no parents; the batch below will give cells 4 and 5 the parents 3 and 2.
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(engine->mem_write(1, 0, key_of(8, i), {}, 1.0f, {}).has_value());
    const std::vector<CellWriteRequest> batch = {{1, 0, key_of(8, 4), {}, 1.0f, CellId{3}},
                                                 {1, 0, key_of(8, 5), {}, 1.0f, CellId{2}}};
    bool written = false;
    {
      auto armed = disk_.inject(c.fault);
      written = engine->mem_write_batch(batch).has_value();
    }
    // A fault that never comes into play leaves the batch to succeed, for example a second edge
    // sync when the edges share one. Both edges must then be present; otherwise neither may be.
    if (written) {
      EXPECT_EQ(engine->trace_ancestors(4), std::vector<CellId>{3});
      EXPECT_EQ(engine->trace_ancestors(5), std::vector<CellId>{2});
      continue;
    }
    EXPECT_EQ(engine->block_pool().len(), 4u);
    EXPECT_TRUE(engine->trace_ancestors(4).empty());
    EXPECT_TRUE(engine->trace_ancestors(5).empty());
    engine.reset();
    engine = open_or_die(dir, DEFAULT_VAMANA_THRESHOLD, disk_);
    // After the reopen the next cell is again id 4, the id the failed batch used. It must come up
    // without the failed batch's parent edge.
    ASSERT_EQ(engine->mem_write(1, 0, key_of(8, 6), {}, 1.0f, {}).value(), 4u);
    EXPECT_TRUE(engine->trace_ancestors(4).empty()) << "the new cell 4 inherited a failed batch's parent";
  }
}

TEST_F(EngineWriteTest, RefusedRequestsConsumeNoIds) {
  struct Case {
    const char* name;
    PackWriteRequest request;
    ErrorKind kind;
  };
  // 70 floats with -1e9 first, the length and first value EncodeTokenMatrixTest expects of an
  // encoded key, so the case below is refused as an encoded key that does not decode.
  std::vector<float> rejected(70, 0.0f);
  rejected[0] = -1e9f;
  rejected[cdw_keys::ENCODING_DIM_IDX] = 4.0f;  // 6 floats of rows do not divide by 4
  // A valid pack plus one extra payload at the layer reserved for the retrieval-key cell.
  PackWriteRequest retrieval_layer = pack_of(1, key_of(8, 0), 1);
  retrieval_layer.layer_payloads.push_back({RETRIEVAL_KEY_LAYER, {1.0f}});

  // NaN salience is refused outright rather than tiered.
  std::vector<Case> cases;
  cases.push_back({"payload at the retrieval-key layer", retrieval_layer, ErrorKind::InvalidArgument});
  cases.push_back({"first key does not decode", pack_of(1, rejected), ErrorKind::InvalidArgument});
  cases.push_back({"first key is empty", pack_of(1, {}), ErrorKind::InvalidArgument});
  // Written with the initial-importance comparisons, NaN would be stored as Core.
  cases.push_back({"NaN salience", pack_of(1, key_of(8, 0), 1, std::nanf("")), ErrorKind::InvalidArgument});
  // Each refused request is tried alone and as the first of a batch whose second request is valid.
  // The whole batch fails with the same kind, and no pack id, cell id or key width is taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = engine_->mem_write_pack(c.request);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind(), c.kind) << direct.error().message();
    auto batch = engine_->mem_write_batch_packs({c.request, pack_of(1, key_of(8, 0))});
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind(), c.kind);
    EXPECT_EQ(engine_->next_pack_id(), 1u);
    EXPECT_EQ(engine_->next_cell_id(), 0u);
    EXPECT_FALSE(engine_->key_dim().has_value()) << "the key dimension is never fixed by a refused write";
  }
  // The cell path refuses the same undecodable key. NaN importance is refused on a single cell and
  // on the second cell of a batch, and the first, valid cell is not kept.
  auto cell = engine_->mem_write(1, 0, rejected, std::vector<float>{}, 1.0f, std::nullopt);
  ASSERT_FALSE(cell.has_value());
  auto nan_cell = engine_->mem_write(1, 0, key_of(8, 0), std::vector<float>{}, std::nanf(""), std::nullopt);
  ASSERT_FALSE(nan_cell.has_value());
  EXPECT_EQ(nan_cell.error().kind(), ErrorKind::InvalidArgument);
  const std::vector<CellWriteRequest> cells{{1, 0, key_of(8, 0), {}, 1.0f, std::nullopt},
                                            {1, 0, key_of(8, 1), {}, std::nanf(""), std::nullopt}};
  auto nan_batch = engine_->mem_write_batch(cells);
  ASSERT_FALSE(nan_batch.has_value());
  EXPECT_EQ(nan_batch.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(engine_->next_cell_id(), 0u);
  EXPECT_EQ(engine_->block_pool().len(), 0u);
}

TEST_F(EngineWriteTest, KeysOfAnotherDimensionAreRefusedEverywhere) {
  // The first stored pack fixes the engine's key width at 16; every later path is checked against
  // it.
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(16, 0))).has_value());
  const uint64_t cells_before = engine_->next_cell_id();

  auto direct = engine_->mem_write_pack(pack_of(1, key_of(8, 0)));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), ErrorKind::DimensionMismatch);
  // The message names the expected and received widths and the argument, here the retrieval key.
  EXPECT_EQ(direct.error().message(), "dimension mismatch: expected 16, got 8 for retrieval key");

  // The first pack of the batch is valid; the second's width refuses the whole batch.
  auto batch = engine_->mem_write_batch_packs({pack_of(1, key_of(16, 1)), pack_of(1, key_of(8, 1))});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind(), ErrorKind::DimensionMismatch);

  // A per-token key's dense view has its token dimension.
  std::vector<float> tokens(2 * 16, 0.5f);
  // A token pack's width is its per-token dimension (16 here), not the length of its encoded key,
  // so two rows of 16 match and two rows of 8 do not.
  EXPECT_TRUE(engine_->mem_write_pack_tokens(1, tokens, 2, 16, {}, 1.0f, std::nullopt).has_value());
  auto narrow = engine_->mem_write_pack_tokens(1, std::vector<float>(2 * 8, 0.5f), 2, 8, {}, 1.0f, std::nullopt);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().kind(), ErrorKind::DimensionMismatch);

  // View keys are checked one by one; the second is refused, and the first is not written either.
  auto view = engine_->add_view_keys(1, std::vector<std::vector<float>>{key_of(16, 3), key_of(8, 3)});
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message(), "dimension mismatch: expected 16, got 8 for view key");
  EXPECT_EQ(engine_->next_cell_id(), cells_before + 1) << "only the token pack's cell was written";
  // Two packs: the first 16-wide pack and the token pack.
  EXPECT_EQ(engine_->pack_directory().pack_count(), 2u);
}

// A cell's key is held to the engine's width like a pack's: a cell of another
// width could never be read, and once the packs before it were deleted and
// compacted away, a reopen would take its width for the engine's.
TEST_F(EngineWriteTest, CellKeysOfAnotherWidthAreRefusedAcrossCompactionAndReopen) {
  // A small segment makes six three-cell packs span several segments, so deleting them lets
  // compaction remove whole segments, as the assertion after `compact` requires.
  constexpr uint64_t SMALL_SEGMENT = 2048;
  engine_.reset();
  // Reopening through this lambda keeps the small segment size and the fault-injecting disk on
  // each open.
  auto small = [&] { return Engine::open(dir_.path(), {.file_system = disk_, .segment_size = SMALL_SEGMENT}); };
  engine_ = std::move(*small());
  std::vector<PackId> early;
  for (size_t i = 0; i < 6; ++i) early.push_back(*engine_->mem_write_pack(pack_of(1, key_of(16, i), 2)));

  const std::string message = "dimension mismatch: expected 16, got 8 for retrieval key";
  // The refused single write and the refused batch below must both leave the next cell id where it
  // was.
  const uint64_t cells = engine_->next_cell_id();
  auto single = engine_->mem_write(1, 0, key_of(8, 0), std::vector<float>{1.0f}, 1.0f, std::nullopt);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(single.error().message(), message);
  auto batch = engine_->mem_write_batch(std::vector<CellWriteRequest>{
      {1, 0, key_of(16, 1), {1.0f}, 1.0f, std::nullopt}, {1, 0, key_of(8, 1), {1.0f}, 1.0f, std::nullopt}});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), message) << "every request of a batch is checked, not only the first";
  EXPECT_EQ(engine_->next_cell_id(), cells);

  // After the packs are deleted and compacted, this cell is what remains. The reopen must still
  // report width 16, read the cell back, and keep refusing width 8.
  const auto cell = engine_->mem_write(1, 0, key_of(16, 7), std::vector<float>{1.0f}, 1.0f, std::nullopt);
  ASSERT_TRUE(cell.has_value());
  for (PackId pack : early) ASSERT_TRUE(engine_->delete_pack(pack).has_value());
  const auto compacted = engine_->compact();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().message();
  ASSERT_GT(compacted->segments_compacted, 0u);
  engine_.reset();
  engine_ = std::move(*small());
  EXPECT_EQ(engine_->key_dim(), 16u);
  auto read = engine_->mem_read(key_of(16, 7), 1, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].record.cell_id, *cell);
  EXPECT_EQ(engine_->mem_write(1, 0, key_of(8, 0), std::vector<float>{1.0f}, 1.0f, std::nullopt).error().message(),
            message);
}

// On an engine without a key width, a batch's first key sets it for the rest.
TEST_F(EngineWriteTest, FirstCellBatchIsHeldToItsFirstKeyWidth) {
  // The first request fixes width 16 for the batch's check only. When the second is refused, the
  // width is left unset as well.
  auto batch = engine_->mem_write_batch(std::vector<CellWriteRequest>{{1, 0, key_of(16, 1), {}, 1.0f, std::nullopt},
                                                                      {1, 0, key_of(8, 1), {}, 1.0f, std::nullopt}});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), "dimension mismatch: expected 16, got 8 for retrieval key");
  EXPECT_EQ(engine_->next_cell_id(), 0u);
  EXPECT_FALSE(engine_->key_dim().has_value());
}

// A first write that fails stores nothing and so fixes no key dimension: the
// same handle then takes a key of another width, as a reopened one would.
TEST_F(EngineWriteTest, AFailedFirstWriteFixesNoKeyDimension) {
  using Write = std::function<bool(Engine&, size_t dim)>;
  // Builds the one-element group `mem_write_pack_group` takes, so the group path can be tried at
  // either width like the others.
  auto prepared = [](size_t dim) {
    std::vector<PreparedPack> packs;
    packs.push_back(std::move(PreparedPack::prepare(pack_of(1, key_of(dim, 0))).value()));
    return packs;
  };
  struct Case {
    const char* name;
    Write write;
    std::optional<WriteBufferSettings> buffer;
  };
  // One case per write path. The last opens with a buffer of batch size 1, so the queued pack
  // fills the buffer and is flushed within the same call.
  const Case cases[] = {
      {"cell", [](Engine& e, size_t dim) { return e.mem_write(1, 0, key_of(dim, 0), {}, 1.0f, {}).has_value(); }},
      {"cell batch",
       [](Engine& e, size_t dim) {
         return e.mem_write_batch(std::vector<CellWriteRequest>{{1, 0, key_of(dim, 0), {}, 1.0f, std::nullopt}})
             .has_value();
       }},
      {"pack", [](Engine& e, size_t dim) { return e.mem_write_pack(pack_of(1, key_of(dim, 0))).has_value(); }},
      {"pack batch",
       [](Engine& e, size_t dim) { return e.mem_write_batch_packs({pack_of(1, key_of(dim, 0))}).has_value(); }},
      {"pack group", [&](Engine& e, size_t dim) { return e.mem_write_pack_group(prepared(dim)).front().has_value(); }},
      {"queued pack that fills the buffer",
       [](Engine& e, size_t dim) { return e.mem_write_pack(pack_of(1, key_of(dim, 0))).has_value(); },
       WriteBufferSettings{1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory per case gives each engine a store with no key width yet.
    const std::string dir = dir_.path() + "/" + c.name;
    auto engine = Engine::open(dir, {.file_system = disk_, .write_buffer = c.buffer});
    ASSERT_TRUE(engine.has_value());
    {
      // The first sync of the write fails, so nothing is stored.
      auto armed = disk_.inject({.op = Op::Sync});
      EXPECT_FALSE(c.write(**engine, 16));
    }
    // The failed 16-wide write left the width unset, so the next line's 8-wide write is accepted
    // and fixes width 8.
    EXPECT_FALSE((*engine)->key_dim().has_value());
    EXPECT_TRUE(c.write(**engine, 8));
    EXPECT_EQ((*engine)->key_dim(), 8u);
  }
}

// ---- Token matrices --------------------------------------------------------------

TEST_F(EngineWriteTest, MalformedTokenMatricesAreRefused) {
  struct Case {
    uint64_t n_tokens, dim;
    size_t len;
  };
  // 2×4 needs 8 floats but gets 7; the others have zero tokens, a zero dimension, or both lengths
  // zero. Each is refused with its numbers in the message.
  for (const Case& c : {Case{2, 4, 7}, Case{0, 4, 0}, Case{2, 0, 0}, Case{0, 8, 0}}) {
    auto written =
        engine_->mem_write_pack_tokens(1, std::vector<float>(c.len, 1.0f), c.n_tokens, c.dim, {}, 1.0f, std::nullopt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::MalformedTokenMatrix);
    EXPECT_EQ(written.error().message(), "empty or malformed token matrix: n_tokens=" + std::to_string(c.n_tokens) +
                                             ", dim=" + std::to_string(c.dim) +
                                             ", buffer_len=" + std::to_string(c.len));
  }
  // No refused matrix took a pack id.
  EXPECT_EQ(engine_->next_pack_id(), 1u);
}

TEST(EncodeTokenMatrixTest, MatchesThePerTokenEncoder) {
  const std::vector<float> matrix = {1, 2, 3, 4, 5, 6};
  // A width of 3 reads the six floats as two rows, {1,2,3} and {4,5,6}, the same rows handed to
  // the per-token encoder.
  const std::vector<float> key = encode_token_matrix(matrix, 3);
  EXPECT_EQ(key, cdw_keys::encode_per_token(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}}));
  // The test pins the encoded length and three positions of the result; it does not explain what
  // they hold.
  ASSERT_EQ(key.size(), 70u);
  EXPECT_EQ(key[0], -1e9f);
  EXPECT_EQ(key[32], 0.0f);
  EXPECT_EQ(key[33], 3.0f);
}

TEST_F(EngineWriteTest, TokenPackStoresItsEncodedKey) {
  const std::vector<float> matrix = {1, 2, 3, 4, 5, 6, 7, 8};
  // Owner 3, a 2×4 matrix, one payload at layer 0, salience 20 and a text.
  auto pack = engine_->mem_write_pack_tokens(3, matrix, 2, 4, {{0, {9.0f}}}, 20.0f, std::string("tok"));
  ASSERT_TRUE(pack.has_value());
  // The engine's key width is the token dimension 4. The stored key is longer, 64 plus 8 floats,
  // as the next line checks.
  EXPECT_EQ(engine_->key_dim(), 4u);
  EXPECT_EQ(stored(0).key.size(), 64u + 8u);
  // Index member 0 holds one entry per token row, two here, while the key cell is still a single
  // cell.
  EXPECT_EQ(engine_->indexes().members[0]->len(), 2u) << "the per-token store holds both token rows";
}

// ---- Cell-level writes -----------------------------------------------------------

TEST_F(EngineWriteTest, CellWriteWithParentLogsOneCausedByEdge) {
  // Cell 0 is the parent for the next write; cell-level writes take no pack.
  ASSERT_TRUE(engine_->mem_write(4, 1, key_of(8, 1), std::vector<float>{}, 1.0f, std::nullopt).has_value());
  // Salience 80 gives importance 85 and tier Core, as in the salience table.
  auto cell = engine_->mem_write(4, 2, key_of(8, 0), std::vector<float>{1.0f, 2.0f}, 80.0f, CellId{0});
  ASSERT_TRUE(cell.has_value()) << cell.error().message();
  EXPECT_EQ(*cell, 1u);
  const CellRecord record = stored(1);
  // A cell-level record carries pack id 0 and registers no pack in the directory, yet it is
  // indexed like a key cell.
  EXPECT_EQ(record.pack_id, 0u);
  EXPECT_EQ(record.layer, 2u);
  EXPECT_EQ(record.tier, Tier::Core);
  EXPECT_EQ(engine_->governance().importance(1), 85.0f);
  EXPECT_EQ(flat_len(), 2u);
  EXPECT_EQ(engine_->pack_directory().pack_count(), 0u);
  EXPECT_EQ(engine_->trace_graph().ancestors(1, cdw_core::EDGE_TYPE_ANY), std::vector<CellId>{0});
  // Exactly one edge record was appended to the trace log.
  EXPECT_EQ(file_size_or_zero(dir_.file("trace.wal")), 26u);
  EXPECT_EQ(engine_->durability()->issued(), 0u) << "a single cell write takes no offset";
}

// A cause is written before its effect: the parent must be a stored cell (of
// no deleted pack) or an earlier cell of the same batch.
TEST_F(EngineWriteTest, ParentsMustBeCellsWrittenBefore) {
  // Pack 1 holds cells 0 and 1. Pack 2 holds cells 2 and 3 and is deleted, so its cells still
  // count toward the next cell id but cannot be parents.
  const auto pack = engine_->mem_write_pack(pack_of(1, key_of(8, 0), 1));  // cells 0 and 1
  ASSERT_TRUE(pack.has_value());
  const auto gone = engine_->mem_write_pack(pack_of(1, key_of(8, 1), 1));  // cells 2 and 3
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(engine_->delete_pack(*gone).has_value());
  const CellId next = engine_->next_cell_id();
  ASSERT_EQ(next, 4u);

  struct Case {
    const char* name;
    CellId parent;
  };
  // Refused parents: the id the new cell would get, a later one, one never issued, the largest id,
  // and a cell of the deleted pack.
  const Case refused[] = {
      {"the new cell itself", next},  {"a later cell", next + 1},      {"never handed out", 1000},
      {"the largest id", UINT64_MAX}, {"a cell of a deleted pack", 3},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The message ends with the id the new cell would have had, appended below.
    const std::string message =
        "invalid argument: parent_cell_id " + std::to_string(c.parent) + " is not a cell written before the new cell ";
    auto single = engine_->mem_write(1, 0, key_of(8, 2), std::vector<float>{}, 1.0f, c.parent);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(single.error().message(), message + std::to_string(next));
    // In a batch the first request is fine; the second names the bad parent.
    auto batch = engine_->mem_write_batch(std::vector<CellWriteRequest>{
        {1, 0, key_of(8, 3), {}, 1.0f, CellId{0}}, {1, 0, key_of(8, 4), {}, 1.0f, c.parent + (c.parent == next)}});
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(engine_->next_cell_id(), next) << "a refused parent stores nothing";
    // The pool still holds only the four cells of the two packs.
    EXPECT_EQ(engine_->block_pool().len(), 4u);
  }
  // No refused attempt left an edge, even on the id the next stored cell will get.
  EXPECT_EQ(engine_->trace_graph().ancestors(next, cdw_core::EDGE_TYPE_ANY), std::vector<CellId>{});

  // A pack's payload cell, a cell-level cell and an earlier cell of the batch.
  auto accepted = engine_->mem_write_batch(
      std::vector<CellWriteRequest>{{1, 0, key_of(8, 3), {}, 1.0f, CellId{1}}, {1, 0, key_of(8, 4), {}, 1.0f, next}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // Cell 6's parent is 5, so its ancestors are 5, 4 and 1, three in all.
  EXPECT_TRUE(engine_->mem_write(1, 0, key_of(8, 5), std::vector<float>{}, 1.0f, next + 1).has_value());
  EXPECT_EQ(engine_->trace_graph().ancestors(next + 2, cdw_core::EDGE_TYPE_ANY).size(), 3u);
}

// NaN or infinity in a stored payload spoils its whole quantisation group,
// and in a key every score: every write path refuses them, naming the
// argument (and the layer), before it takes an id.
TEST_F(EngineWriteTest, NonFiniteValuesAreRefusedOnEveryWritePath) {
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0), 1)).has_value());
  // A second engine with a batch size of 4, in its own subdirectory, so every path is also tried
  // where a valid pack would only be queued.
  auto buffered = Engine::open(dir_.path() + "/buffered", {.write_buffer = WriteBufferSettings{4, 0}});
  ASSERT_TRUE(buffered.has_value());
  const uint64_t cells = engine_->next_cell_id();
  const uint64_t packs = engine_->next_pack_id();

  // Returns a copy of `values` with `bad` at index `at`.
  auto with = [](std::vector<float> values, size_t at, float bad) {
    values[at] = bad;
    return values;
  };
  struct Path {
    const char* name;
    // Writes with `bad` placed; the expected message up to the value.
    std::function<cdw_core::Result<void>(Engine&, float)> write;
    std::string message;
  };
  // Reduces each path's result to success or its error, so all paths share one signature.
  auto drop = [](auto result) -> cdw_core::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Path> paths = {
      {"pack key", [&](Engine& e, float bad) { return drop(e.mem_write_pack(pack_of(1, with(key_of(8, 1), 3, bad)))); },
       "retrieval_key holds a non-finite value ({} at index 3)"},
      {"pack payload",
       [&](Engine& e, float bad) {
         PackWriteRequest request = pack_of(1, key_of(8, 1), 2);
         request.layer_payloads[1].data[5] = bad;
         return drop(e.mem_write_pack(request));
       },
       "layer_payloads for layer 1 holds a non-finite value ({} at index 5)"},
      {"per-token key row",
       [&](Engine& e, float bad) {
         auto key = cdw_keys::encode_per_token(std::vector<std::vector<float>>{key_of(8, 1), key_of(8, 2)});
         // The bad value sits in the second key's part of the encoding, at index 64 + 8 + 6 = 78,
         // the index the message reports.
         key[64 + 8 + 6] = bad;
         return drop(e.mem_write_pack(pack_of(1, key)));
       },
       "retrieval_key holds a non-finite value ({} at index 78)"},
      {"second pack of a batch",
       [&](Engine& e, float bad) {
         PackWriteRequest second = pack_of(2, key_of(8, 2), 1);
         second.layer_payloads[0].data[0] = bad;
         return drop(e.mem_write_batch_packs({pack_of(1, key_of(8, 1)), second}));
       },
       "layer_payloads for layer 0 holds a non-finite value ({} at index 0)"},
      {"token matrix",
       [&](Engine& e, float bad) {
         // 16 floats read as 2 rows of 8, so index 10 is reported as row 1, column 2 (1 × 8 + 2).
         return drop(
             e.mem_write_pack_tokens(1, with(std::vector<float>(16, 0.5f), 10, bad), 2, 8, {}, 1.0f, std::nullopt));
       },
       "token_matrix holds a non-finite value ({} at row 1, column 2)"},
      {"token pack payload",
       [&](Engine& e, float bad) {
         return drop(e.mem_write_pack_tokens(1, std::vector<float>(16, 0.5f), 2, 8,
                                             {{4, with(std::vector<float>(40, 1.0f), 39, bad)}}, 1.0f, std::nullopt));
       },
       "layer_payloads for layer 4 holds a non-finite value ({} at index 39)"},
      {"cell key",
       [&](Engine& e, float bad) {
         return drop(e.mem_write(1, 7, with(key_of(8, 1), 1, bad), std::vector<float>{1.0f}, 1.0f, std::nullopt));
       },
       "key for layer 7 holds a non-finite value ({} at index 1)"},
      {"cell value",
       [&](Engine& e, float bad) {
         return drop(e.mem_write(1, 7, key_of(8, 1), with(std::vector<float>(3, 1.0f), 2, bad), 1.0f, std::nullopt));
       },
       "value for layer 7 holds a non-finite value ({} at index 2)"},
      {"second cell of a batch",
       [&](Engine& e, float bad) {
         return drop(e.mem_write_batch(std::vector<CellWriteRequest>{
             {1, 0, key_of(8, 1), {1.0f}, 1.0f, std::nullopt},
             {1, 9, key_of(8, 2), with(std::vector<float>(2, 1.0f), 1, bad), 1.0f, std::nullopt}}));
       },
       "value for layer 9 holds a non-finite value ({} at index 1)"},
      {"view key",
       [&](Engine& e, float bad) {
         return drop(e.add_view_keys(1, std::vector<std::vector<float>>{key_of(8, 1), with(key_of(8, 2), 7, bad)}));
       },
       "view_keys holds a non-finite value ({} at index 7)"},
  };
  // Each path is tried with NaN, +inf and -inf, each paired with the spelling the message must
  // use.
  const std::pair<float, const char*> values[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                                                  {std::numeric_limits<float>::infinity(), "inf"},
                                                  {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const Path& path : paths) {
    for (const auto& [bad, spelled] : values) {
      SCOPED_TRACE(std::string(path.name) + " with " + spelled);
      // The path's message has "{}" where the spelled value goes, and the fixed suffix is appended
      // after it.
      std::string expected = "invalid argument: " + path.message;
      expected.replace(expected.find("{}"), 2, spelled);
      expected += "; NaN and infinity cannot be stored";
      // Both the direct engine and the buffered one must refuse before queuing or storing
      // anything.
      for (Engine* engine : {engine_.get(), buffered->get()}) {
        auto written = path.write(*engine, bad);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(written.error().message(), expected);
      }
    }
  }
  // After all thirty refusals, no id was taken on either engine and nothing was queued.
  EXPECT_EQ(engine_->next_cell_id(), cells);
  EXPECT_EQ(engine_->next_pack_id(), packs);
  EXPECT_EQ(engine_->block_pool().len(), cells);
  EXPECT_EQ((*buffered)->write_buffer()->size(), 0u);
  EXPECT_EQ((*buffered)->next_pack_id(), 1u);

  // The encoded-key header is the encoding's own: a NaN sentinel with a valid
  // header still marks an encoded key.
  auto key = cdw_keys::encode_per_token(std::vector<std::vector<float>>{key_of(8, 1)});
  key[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(engine_->mem_write_pack(pack_of(1, key)).has_value());
}

TEST_F(EngineWriteTest, CellBatchWritesOnceAndConfirmsEveryCell) {
  std::vector<CellWriteRequest> requests;
  for (uint16_t i = 0; i < 3; ++i)
    requests.push_back({1, i, key_of(8, i), {static_cast<float>(i)}, 10.0f, std::nullopt});
  // If the batch made a second data sync, the armed fault would fail it. Success shows the three
  // cells were written with one sync.
  auto ids = [&] {
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});  // would fail a second data sync of the cells
    return engine_->mem_write_batch(requests);
  }();
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<CellId>{0, 1, 2}));
  // Unlike a single cell write, a batch takes one offset per cell, three here, and all are durable
  // on return.
  EXPECT_EQ(engine_->durability()->issued(), 3u);
  EXPECT_EQ(engine_->durability()->durable(), 3u);
  EXPECT_EQ(engine_->governance().size(), 3u);
  // Cells of one batch share a creation time.
  EXPECT_EQ(stored(1).created_at_ns, stored(2).created_at_ns);

  // A parent inside the same batch: cell 4 names cell 3, written just before it in the batch.
  auto with_parent = engine_->mem_write_batch(std::vector<CellWriteRequest>{
      {1, 0, key_of(8, 3), {}, 1.0f, std::nullopt}, {1, 0, key_of(8, 4), {}, 1.0f, CellId{3}}});
  ASSERT_TRUE(with_parent.has_value());
  EXPECT_EQ(engine_->trace_graph().ancestors(4, cdw_core::EDGE_TYPE_ANY), std::vector<CellId>{3});
  // An empty batch succeeds with no ids.
  EXPECT_EQ(*engine_->mem_write_batch({}), std::vector<CellId>{});
}

// ---- Batches and the write buffer -------------------------------------------------

TEST_F(EngineWriteTest, BatchOfPacksUsesOneDataSyncAndKeepsRequestOrder) {
  auto ids = [&] {
    // Success under this fault shows the three packs shared one data sync.
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});  // would fail a second data sync
    return engine_->mem_write_batch_packs(
        {pack_of(1, key_of(8, 0), 2), pack_of(2, key_of(8, 1), 1, 50.0f), pack_of(3, key_of(8, 2), 3)});
  }();
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // Ids follow request order, and cells are handed out in sequence: pack 1's key cell plus two
  // layers is cells 0 to 2, pack 2 is 3 and 4, and pack 3 with three layers is 5 to 8.
  EXPECT_EQ(*ids, (std::vector<PackId>{1, 2, 3}));
  EXPECT_EQ(cells_of(1), (std::vector<CellId>{0, 1, 2}));
  EXPECT_EQ(cells_of(2), (std::vector<CellId>{3, 4}));
  EXPECT_EQ(cells_of(3), (std::vector<CellId>{5, 6, 7, 8}));
  EXPECT_EQ(engine_->durability()->issued(), 3u);
  EXPECT_EQ(engine_->durability()->durable(), 3u);
  // Only the three key cells entered the flat index.
  EXPECT_EQ(flat_len(), 3u);
  EXPECT_EQ(*engine_->mem_write_batch_packs(std::vector<PackWriteRequest>{}), std::vector<PackId>{});

  // With texts: one data sync of the segment, then one of the text store
  // (whose creation here also syncs the directory), both before any pack of
  // the batch is visible.
  const auto segments = cdw_test::path_ends_with(".cdw");
  const auto texts = cdw_test::path_ends_with("text_store.bin");
  auto with_texts = [&] {
    // Each guard allows one sync of its file; a second sync of either would fail the batch.
    auto second_of_segment = disk_.inject({.op = Op::Sync, .nth = 2, .path_matches = segments});
    auto second_of_texts = disk_.inject({.op = Op::Sync, .nth = 2, .path_matches = texts});
    return engine_->mem_write_batch_packs(
        {pack_of(1, key_of(8, 3), 1, 1.0f, "x"), pack_of(1, key_of(8, 4), 1), pack_of(1, key_of(8, 5), 1, 1.0f, "z")});
  }();
  ASSERT_TRUE(with_texts.has_value()) << with_texts.error().message();
  // Neither guard fired, so the segment and the text store were each synced once.
  EXPECT_EQ(disk_.injected_count(), 0u);
  // These are packs 4 to 6 of the batch above; the middle one had no text.
  EXPECT_EQ(engine_->text_store()->get(4), "x");
  EXPECT_FALSE(engine_->text_store()->get(5).has_value());
  EXPECT_EQ(engine_->text_store()->get(6), "z");

  // A text sync that fails takes the whole batch back, cells included.
  {
    // Fails the text store's sync, which comes after the cells are written.
    auto armed = disk_.inject({.op = Op::Sync, .path_matches = texts});
    ASSERT_FALSE(engine_->mem_write_batch_packs({pack_of(1, key_of(8, 6), 1), pack_of(1, key_of(8, 7), 1, 1.0f, "w")})
                     .has_value());
  }
  // Three packs from each of the first two batches; the failed batch's packs 7 and 8 are absent
  // both now and after the reopen.
  EXPECT_EQ(engine_->pack_directory().pack_count(), 6u);
  reopen();
  EXPECT_EQ(engine_->pack_directory().pack_count(), 6u);
  EXPECT_FALSE(engine_->pack_directory().contains(7));
  EXPECT_FALSE(engine_->pack_directory().contains(8));
}

class EngineBufferTest : public EngineWriteTest {
 protected:
  // Reopens the fixture's directory with a write buffer of the given batch size and an idle limit
  // of 25 ms.
  void open_buffered(uint64_t max_batch_size) {
    engine_.reset();
    auto engine =
        Engine::open(dir_.path(), {.file_system = disk_, .write_buffer = WriteBufferSettings{max_batch_size, 25}});
    ASSERT_TRUE(engine.has_value());
    engine_ = std::move(*engine);
  }
};

TEST_F(EngineBufferTest, QueuedPacksAreWrittenWhenTheBufferFills) {
  open_buffered(3);
  EXPECT_EQ(engine_->write_buffer()->max_idle_ms(), 25u);
  // Queued packs get their ids and offsets when accepted, but nothing reaches the pool, the
  // directory or the text store until the buffer fills.
  EXPECT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, 0), 1, 10.0f, "q")), 1u);
  EXPECT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, 1))), 2u);
  EXPECT_EQ(engine_->pack_directory().pack_count(), 0u);
  EXPECT_EQ(engine_->block_pool().len(), 0u);
  EXPECT_FALSE(engine_->text_store()->get(1).has_value());
  EXPECT_EQ(engine_->durability()->issued(), 2u);
  EXPECT_EQ(engine_->durability()->durable(), 0u);

  // The third pack fills the buffer, so this call writes all three and makes offsets 1 to 3
  // durable.
  EXPECT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, 2))), 3u);
  EXPECT_EQ(engine_->pack_directory().pack_count(), 3u);
  EXPECT_EQ(engine_->durability()->durable(), 3u);
  EXPECT_EQ(engine_->text_store()->get(1), "q");
  EXPECT_TRUE(engine_->write_buffer()->empty());
}

TEST_F(EngineBufferTest, BatchSizeZeroWritesEveryPackAtOnce) {
  // A batch size of 0 writes each pack as soon as it is accepted.
  open_buffered(0);
  EXPECT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, 0))), 1u);
  EXPECT_EQ(engine_->pack_directory().pack_count(), 1u);
  EXPECT_EQ(engine_->durability()->durable(), 1u);
}

TEST_F(EngineBufferTest, EveryDrainWritesTheQueue) {
  open_buffered(100);
  // An explicit drain.
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0))).has_value());
  // An explicit flush writes the queued pack. A second flush on an empty buffer also succeeds.
  ASSERT_TRUE(engine_->flush_write_buffer().has_value());
  EXPECT_EQ(engine_->pack_directory().pack_count(), 1u);
  ASSERT_TRUE(engine_->flush_write_buffer().has_value()) << "an empty buffer is no error";

  // A batch of packs writes the queued ones first, in their own batch.
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 1), 1)).has_value());  // pack 2
  // Queued pack 2 is written first in its own batch, so its cells come before those of pack 3 from
  // this call.
  auto ids = engine_->mem_write_batch_packs({pack_of(2, key_of(8, 2), 1)});
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<PackId>{3});
  EXPECT_LT(cells_of(2).front(), cells_of(3).front());
  EXPECT_TRUE(engine_->write_buffer()->empty());

  // Releasing the engine discards what is still queued: only a flush that
  // returns promises a pack is stored.
  auto queued = engine_->mem_write_pack(pack_of(1, key_of(8, 3), 1, 10.0f, "late"));
  ASSERT_TRUE(queued.has_value());
  engine_.reset();
  // Reopened without a buffer: the discarded pack is not found and neither is its text, leaving
  // the three packs flushed earlier.
  engine_ = open_or_die(dir_.path());
  EXPECT_FALSE(engine_->pack_directory().contains(*queued));
  EXPECT_FALSE(engine_->text_store()->get(*queued).has_value());
  EXPECT_EQ(engine_->pack_directory().pack_count(), 3u);
}

TEST_F(EngineBufferTest, DurableOffsetNeverPassesAQueuedPack) {
  open_buffered(100);
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0))).has_value());  // offset 1, queued
  std::vector<CellWriteRequest> cells = {{1, 0, key_of(8, 1), {}, 1.0f, std::nullopt},
                                         {1, 0, key_of(8, 2), {}, 1.0f, std::nullopt}};
  // These cells are written and synced at once, yet queued offset 1 comes before them.
  ASSERT_TRUE(engine_->mem_write_batch(cells).has_value());  // offsets 2 and 3, synced
  EXPECT_EQ(engine_->durability()->issued(), 3u);
  // The durable mark cannot pass an offset that is only queued, so it stays at 0 even though
  // offsets 2 and 3 are stored.
  EXPECT_EQ(engine_->durability()->durable(), 0u) << "offset 1 is still only queued";
  // The installed metrics recorder reports the same two marks as gauges.
  const std::string gauges = cdw_metrics::installed_metrics_recorder_for_test()->render_prometheus_text();
  EXPECT_NE(gauges.find("\ncdw_issued_offset 3\n"), std::string::npos) << gauges;
  EXPECT_NE(gauges.find("\ncdw_durable_offset 0\n"), std::string::npos) << gauges;
  EXPECT_TRUE(engine_->durability()->wait_durable(1, cdw_storage::WaitTimeout{0, 0}).has_value())
      << "a confirmed read of the queued pack must not succeed";

  // Writing the queued pack lets the mark pass it and reach the batch's offset 3.
  ASSERT_TRUE(engine_->flush_write_buffer().has_value());
  EXPECT_EQ(engine_->durability()->durable(), 3u) << "once the queue is written the mark passes the batch too";
  const std::string after = cdw_metrics::installed_metrics_recorder_for_test()->render_prometheus_text();
  EXPECT_NE(after.find("\ncdw_durable_offset 3\n"), std::string::npos) << after;
}

// Pack ids still in the write buffer, in queue order.
std::vector<PackId> queued_ids(const Engine& engine) {
  std::vector<PackId> ids;
  for (const PendingPack& pending : engine.write_buffer()->queued()) ids.push_back(pending.pack_id);
  return ids;
}

// The write that fills the buffer fails in its flush: that call gets the
// error and its pack leaves the queue; the packs of the calls that got their
// ids stay queued, and every flush fails until they are stored.
TEST_F(EngineBufferTest, FailedFlushKeepsThePacksWhoseIdsWereHandedOut) {
  // Batch size 4: the first three packs queue, and the fourth fills the buffer and triggers the
  // flush that fails.
  open_buffered(4);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, i), 1, 10.0f, "t" + std::to_string(i))), i + 1);
  }
  {
    auto armed = disk_.inject({.op = Op::Sync});
    auto failed = engine_->mem_write_pack(pack_of(1, key_of(8, 3), 1, 10.0f, "fourth"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  }
  // Packs 1 to 3, whose ids were already handed out, stay queued. Pack 4 is dropped with its
  // failed call.
  EXPECT_EQ(queued_ids(*engine_), (std::vector<PackId>{1, 2, 3}));
  EXPECT_EQ(engine_->pack_directory().pack_count(), 0u);
  EXPECT_EQ(engine_->durability()->durable(), 0u) << "packs 1-3 are not stored";

  // A failure followed by another: flush and flush_buffer both report it.
  for (size_t nth : {1, 2}) {  // the cells' sync, then the texts'
    auto armed = disk_.inject({.op = Op::Sync, .nth = nth});
    EXPECT_FALSE(engine_->flush().has_value());
    EXPECT_EQ(queued_ids(*engine_), (std::vector<PackId>{1, 2, 3}));
    EXPECT_EQ(engine_->durability()->durable(), 0u);
  }

  ASSERT_TRUE(engine_->flush_write_buffer().has_value());
  EXPECT_TRUE(engine_->write_buffer()->empty());
  EXPECT_EQ(engine_->pack_directory().pack_count(), 3u);
  EXPECT_FALSE(engine_->pack_directory().contains(4));
  // The mark reaches 4 although pack 4 was never stored, so the failed call's offset does not hold
  // it back, and nothing stays outstanding.
  EXPECT_EQ(engine_->durability()->durable(), 4u);
  EXPECT_EQ(engine_->durability_offsets().outstanding(), 0u);
  // Pack id 4 is not reused: the next accepted pack is 5.
  EXPECT_EQ(*engine_->mem_write_pack(pack_of(1, key_of(8, 4))), 5u) << "pack id 4 went with the failed call";
  ASSERT_TRUE(engine_->flush_write_buffer().has_value());
  reopen();
  EXPECT_EQ(engine_->pack_directory().pack_count(), 4u);
  // After the reopen, packs 1 to 3 and 5 are stored with their texts, and pack 4 is absent.
  for (PackId pack : {1, 2, 3, 5}) EXPECT_TRUE(engine_->pack_directory().contains(pack)) << pack;
  EXPECT_FALSE(engine_->pack_directory().contains(4));
  EXPECT_EQ(engine_->text_store()->get(1), "t0");
  EXPECT_EQ(engine_->text_store()->get(3), "t2");
  EXPECT_FALSE(engine_->text_store()->get(4).has_value());
}

// The same across threads, through the group commit: while one thread holds
// ids of queued packs, another fills the buffer and its flush fails (the fault
// falls on its thread alone). It sees the failure; the first thread's own
// flush then stores its packs, live and after reopen. The latches order the
// steps; both threads live throughout.
TEST_F(EngineBufferTest, AFailedFlushOnAnotherThreadLosesNoAcknowledgedPack) {
  open_buffered(3);
  // The engine moves into an EngineLock; from here the test reaches it only through that lock or
  // through the commit queue.
  auto lock = std::make_unique<EngineLock>(std::move(engine_));
  PackCommitQueue queue;
  // Prepares a one-layer pack and sends it through the commit queue. The outer `value()` assumes
  // the queue call itself succeeded, and the inner result is the write's own.
  auto write = [&](size_t hot) {
    auto pack = PreparedPack::prepare(pack_of(1, key_of(8, hot), 1));
    if (!pack) throw std::runtime_error(pack.error().message());
    return queue.write(*lock, std::move(*pack)).value();
  };
  // `queued` opens once the holder has its two ids. `failed` opens once the filler's write has
  // failed.
  std::latch queued(1);
  std::latch failed(1);
  std::vector<PackId> acknowledged;
  std::optional<Result<void>> flushed;
  std::optional<Result<PackId>> filled;
  // With a batch size of 3, the holder's two packs are only queued and their ids acknowledged.
  // After the filler fails, the holder flushes under the exclusive lock.
  std::thread holder([&] {
    for (size_t hot : {0, 1}) acknowledged.push_back(write(hot).value());
    queued.count_down();
    failed.wait();
    flushed = (**lock->lock_exclusive()).flush_write_buffer();
  });
  // The fault is bound to this thread's id, so only the filler's flush can fail. Its third pack
  // fills the buffer and triggers that flush.
  std::thread filler([&] {
    queued.wait();
    {
      auto armed = disk_.inject({.op = Op::Sync, .thread = std::this_thread::get_id()});
      filled = write(2);
    }
    failed.count_down();
  });
  holder.join();
  filler.join();
  ASSERT_FALSE(filled->has_value()) << "the fault was injected into this thread's flush";
  ASSERT_TRUE(flushed->has_value()) << flushed->error().message();
  // Every acknowledged pack is stored, and only those, so the filler's failed pack never reached
  // the directory.
  auto stored = [&](const Engine& engine) {
    for (PackId pack : acknowledged) EXPECT_TRUE(engine.pack_directory().contains(pack)) << pack;
    EXPECT_EQ(engine.pack_directory().pack_count(), acknowledged.size());
  };
  stored(**lock->lock_shared());
  // Releasing the lock releases the engine, so `reopen` opens the directory afresh.
  lock.reset();
  reopen();
  stored(*engine_);
}

TEST_F(EngineBufferTest, QueuedPacksAreCheckedWhenAccepted) {
  open_buffered(10);
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0))).has_value());
  // The first accepted pack fixes the key width while it is still only queued.
  EXPECT_EQ(engine_->key_dim(), 8u) << "the first accepted pack fixes the key dimension";
  // A 4-wide key is refused at acceptance: it is not queued and takes no offset.
  auto other = engine_->mem_write_pack(pack_of(1, key_of(4, 0)));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(engine_->write_buffer()->size(), 1u);
  EXPECT_EQ(engine_->durability()->issued(), 1u);
}

// ---- View keys and texts ---------------------------------------------------------

TEST_F(EngineWriteTest, ViewKeysAreStoredRegisteredAndGoverned) {
  // An unknown pack is refused even with an empty key list.
  auto unknown = engine_->add_view_keys(9, std::vector<std::vector<float>>{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "pack not found: 9");

  ASSERT_TRUE(engine_->mem_write_pack(pack_of(5, key_of(8, 0), 1)).has_value());  // cells 0, 1
  // An empty list on a known pack succeeds and adds 0 keys.
  EXPECT_EQ(*engine_->add_view_keys(1, std::vector<std::vector<float>>{}), 0u);
  auto added = engine_->add_view_keys(1, std::vector<std::vector<float>>{key_of(8, 3), key_of(8, 4)});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 2u);
  // View-key cells join the pack's cells after its key cell and its layer cell.
  EXPECT_EQ(cells_of(1), (std::vector<CellId>{0, 1, 2, 3}));
  for (CellId id : {2, 3}) {
    const CellRecord view = stored(id);
    EXPECT_EQ(view.layer, RETRIEVAL_KEY_LAYER);
    EXPECT_EQ(view.view_marker, cdw_core::VIEW_MARKER);
    EXPECT_EQ(view.owner, 5u);
    // View keys start at importance 0 and tier Draft, whatever the pack's salience, and are
    // registered with governance when written.
    EXPECT_EQ(view.importance, 0.0f);
    EXPECT_EQ(view.tier, Tier::Draft);
    EXPECT_EQ(engine_->governance().tier(id), Tier::Draft) << "governed at once";
    EXPECT_EQ(engine_->pack_directory().pack_of(id), 1u);
  }
  // The flat index and the key cache now hold the pack's key plus both view keys.
  EXPECT_EQ(flat_len(), 3u);
  EXPECT_EQ(engine_->slb().occupancy(), 3u);
  // The issued count is still 1, from the pack write alone.
  EXPECT_EQ(engine_->durability()->issued(), 1u) << "view keys take no offset";
}

// Readers are told of an operation's writes once, after the last sync that
// covers them and before the call returns; view keys keep one sync each.
TEST_F(EngineWriteTest, EachWriteOperationPublishesToReadersOnce) {
  uint64_t publications = 0;
  uint64_t segment_syncs = 0;
  // Counts writes to the reader boundary file, read here as one publication each, and syncs of
  // segment files.
  auto published = count_calls(disk_, Op::Write, cdw_storage::READER_BOUNDARY_FILE, publications);
  auto synced = count_calls(disk_, Op::Sync, "segment_", segment_syncs);
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(5, key_of(8, 0), 1, 10.0f, "t")).has_value());
  EXPECT_EQ(publications, 1u);

  // Both counts are reset so they cover the view-key call alone.
  publications = segment_syncs = 0;
  auto added = engine_->add_view_keys(1, std::vector<std::vector<float>>{key_of(8, 1), key_of(8, 2), key_of(8, 3)});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  // One sync per view key, three in all, but readers are told only once, after the last sync.
  EXPECT_EQ(segment_syncs, 3u) << "one sync per view key";
  EXPECT_EQ(publications, 1u);

  publications = 0;
  // Writes a pack with the same key as pack 1, so the call links it to pack 1.
  auto linked = engine_->mem_write_pack_with_auto_link(pack_of(5, key_of(8, 0), 1), -1.0f);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  ASSERT_EQ(linked->linked, (std::vector<PackId>{1}));
  EXPECT_EQ(publications, 1u) << "the pack and its link at once";
  // A second handle on the directory opens as a reader while the writer lives. It sees both packs
  // and the same edge count, so the link was published with the pack.
  auto reader = open_or_die(dir_.path());
  ASSERT_FALSE(reader->is_writer());
  EXPECT_EQ(reader->pack_directory().pack_count(), 2u);
  EXPECT_GT(engine_->trace_graph().edge_count(), 0u);
  EXPECT_EQ(reader->trace_graph().edge_count(), engine_->trace_graph().edge_count())
      << "the link was published before the call returned";
}

TEST_F(EngineWriteTest, PackTextsNeedKnownPacksAndTheLaterEntryWins) {
  ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, 0))).has_value());
  std::vector<std::pair<PackId, std::string>> with_unknown = {{1, "one"}, {4, "four"}};
  // A list naming an unknown pack is refused whole: pack 1's entry is not applied either.
  auto refused = engine_->set_pack_texts(with_unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cell not found: 4");
  EXPECT_FALSE(engine_->text_store()->get(1).has_value());

  std::vector<std::pair<PackId, std::string>> twice = {{1, "old"}, {1, "new"}};
  // With two entries for one pack, the later one is what is stored.
  ASSERT_TRUE(engine_->set_pack_texts(twice).has_value());
  EXPECT_EQ(engine_->text_store()->get(1), "new");
}

// ---- Graph index -------------------------------------------------------------------

TEST(EngineWriteVamanaTest, DirectWritesAndViewKeysRunTheThresholdCheck) {
  TempDir dir;
  // Graph threshold 3. The first pack stores two cells, which keeps the graph off.
  auto engine = open_or_die(dir.path(), 3);
  ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 0), 1)).has_value());
  EXPECT_FALSE(engine->vamana_active());
  // The view key adds a third cell and turns the graph on. The graph holds only the two key cells,
  // not the layer cell.
  ASSERT_TRUE(engine->add_view_keys(1, std::vector<std::vector<float>>{key_of(8, 1)}).has_value());
  EXPECT_TRUE(engine->vamana_active());
  EXPECT_EQ(engine->indexes().members.back()->len(), 2u) << "the retrieval-key cell and the view-key cell";
  // A later pack's key cell is inserted into the active graph.
  ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 2), 1)).has_value());
  EXPECT_EQ(engine->indexes().members.back()->len(), 3u) << "later writes are inserted into the graph";
}

// A graph build that fails after a write stored its cells is not that
// write's failure: the write returns its id, the graph stays absent (the flat
// index serves every read), a later write does not scan the store again until
// it has grown by a quarter, and a reopen finds each write once.
TEST(EngineWriteVamanaTest, AFailedGraphBuildDoesNotFailTheWriteThatStored) {
  constexpr uint64_t kThreshold = 39;  // 19 packs of 2 cells lie just below it
  auto is_segment = [](const std::string& path) { return path.find("segment_") != std::string::npos; };
  // Fails the nth read of a segment file. Reads are where the graph build scans the store.
  auto segment_read = [&](uint64_t nth) {
    return cdw_test::Fault{.op = Op::Read, .nth = nth, .path_matches = is_segment};
  };
  struct Case {
    const char* name;
    bool buffered;
    uint64_t nth;  // the graph build's first segment read, after the write's own (0: after a read's)
    std::function<Result<uint64_t>(Engine&)> write;
    bool pack;  // the id names a pack (else a cell, or a count of view keys)
  };
  const Case cases[] = {
      {"cell", false, 1,
       [](Engine& e) -> Result<uint64_t> {
         return e.mem_write(1, 0, key_of(8, 5), std::vector<float>(8, 1.0f), 10.0f, std::nullopt);
       },
       false},
      {"cell batch", false, 1,
       [](Engine& e) -> Result<uint64_t> {
         std::vector<CellWriteRequest> batch(2, CellWriteRequest{1, 0, key_of(8, 5), std::vector<float>(8, 1.0f)});
         CDW_ASSIGN_OR_RETURN(auto ids, e.mem_write_batch(batch));
         return ids.front();
       },
       false},
      {"pack", false, 1, [](Engine& e) -> Result<uint64_t> { return e.mem_write_pack(pack_of(1, key_of(8, 5), 1)); },
       true},
      {"pack batch", false, 1,
       [](Engine& e) -> Result<uint64_t> {
         CDW_ASSIGN_OR_RETURN(auto ids,
                              e.mem_write_batch_packs({pack_of(1, key_of(8, 5), 1), pack_of(1, key_of(8, 6))}));
         return ids.front();
       },
       true},
      {"queued pack", true, 1,
       [](Engine& e) -> Result<uint64_t> { return e.mem_write_pack(pack_of(1, key_of(8, 5), 1)); }, true},
      {"view keys", false, 2,  // after the read of the pack's key cell
       [](Engine& e) -> Result<uint64_t> { return e.add_view_keys(1, std::vector<std::vector<float>>{key_of(8, 5)}); },
       false},
      {"auto-linked pack", false, 0,
       [](Engine& e) -> Result<uint64_t> {
         CDW_ASSIGN_OR_RETURN(auto linked, e.mem_write_pack_with_auto_link(pack_of(2, key_of(8, 5), 1), -1.0f));
         if (linked.linked.empty()) return cdw_core::fail(EngineError::invalid_argument("not linked"));
         return linked.pack_id;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a new disk per case, so each case's fault counts start from zero.
    TempDir dir;  // NOLINT
    cdw_test::FaultInjectingFileSystem disk;
    auto open = [&] {
      EngineOptions options{.file_system = disk, .vamana_threshold = kThreshold};
      // Batch size 1 makes the queued pack fill the buffer and be written within the write call.
      if (c.buffered) options.write_buffer = WriteBufferSettings{1, 25};
      auto engine = Engine::open(dir.path(), options);
      if (!engine) throw std::runtime_error(engine.error().message());
      return std::move(*engine);
    };
    auto engine = open();
    // 19 two-cell packs make 38 cells, one below the threshold of 39, so each case's write is the
    // one that crosses it.
    for (size_t i = 0; i < 19; ++i) ASSERT_TRUE(engine->mem_write_pack(pack_of(2, key_of(8, i), 1)).has_value());
    ASSERT_FALSE(engine->vamana_active());

    uint64_t nth = c.nth;
    // The auto-linked case reads before it writes. A matching read is made first and its segment
    // reads are counted, so the fault can be aimed at the first read after them.
    if (nth == 0) {
      // The auto-linked write reads first: its segment reads are counted on
      // the same read made just before.
      uint64_t reads = 0;
      auto counting = count_calls(disk, Op::Read, "segment_", reads);
      ASSERT_TRUE(engine->mem_read_pack(key_of(8, 5), 1, 2).has_value());
      nth = reads + 1;
    }
    {
      auto armed = disk.inject(segment_read(nth));
      // The write must succeed although the graph build's read fails; for pack ids, the pack is in
      // the directory.
      auto written = c.write(*engine);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      if (c.pack) {
        EXPECT_TRUE(engine->pack_directory().contains(*written));
      }
      EXPECT_EQ(disk.injected_count(), 1u) << "the graph build read the store and failed";
    }
    // The failed build leaves the graph off, and reads fall back to the flat index.
    EXPECT_FALSE(engine->vamana_active());
    {
      // Too little growth for another try: the next write reads no segment.
      auto armed = disk.inject(segment_read(1));
      ASSERT_TRUE(engine->mem_write_pack(pack_of(2, key_of(8, 30), 1)).has_value());
      EXPECT_EQ(disk.injected_count(), 1u);
      EXPECT_FALSE(engine->vamana_active());
    }
    // Up to eight more two-cell packs give enough growth for a retry; the loop stops as soon as
    // the graph is active.
    for (size_t i = 0; i < 8 && !engine->vamana_active(); ++i) {
      ASSERT_TRUE(engine->mem_write_pack(pack_of(2, key_of(8, 40 + i), 1)).has_value());
    }
    EXPECT_TRUE(engine->vamana_active()) << "a later write builds the graph";
    const uint64_t cells = engine->block_pool().len();
    const uint64_t packs = engine->pack_directory().pack_count();
    // Cell and pack counts match after the reopen, so the write whose graph build failed was
    // stored once and not repeated.
    engine.reset();
    engine = open();
    EXPECT_EQ(engine->block_pool().len(), cells) << "each write stored once";
    EXPECT_EQ(engine->pack_directory().pack_count(), packs);
  }
}

}  // namespace
}  // namespace cdw_engine
