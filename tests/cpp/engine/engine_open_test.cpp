/*
 * Tests how the engine opens and refreshes a store directory and what state it rebuilds from disk.
 * The first group checks how two environment variables are parsed into the per-token layout and
 * when they are read. The open tests seed stores through the engine, or directly through the block
 * pool, deletion log and trace log, and check the counters, pack directory, governance, trace
 * graph and lookaside cache after a reopen or a refresh. Segment helpers store cells out of id
 * order and more than once, and can corrupt one copy's tier byte, to check which copy wins. The
 * graph-index tests use inode and byte comparisons of `vamana.idx` to tell a loaded graph from a
 * rebuilt one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/bytes.h"
#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine_write_support.h"
#include "index/per_token/per_token.h"
#include "index/per_token/per_token_environment.h"
#include "index/refinement.h"
#include "index/vamana/vamana_index.h"
#include "power_loss_file_system.h"
#include "storage/block_pool.h"
#include "storage/deletion_log.h"
#include "storage/segment.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_core::ErrorKind;
using cdw_core::Tier;

// ---- Environment -------------------------------------------------------------

struct EnvCase {
  const char* capacity;  // nullptr = unset
  const char* eager;
  // Every rejected capacity in the table expects 32768. So do both accepted eager values ("1" and
  // "true"), even with "100" given for the capacity.
  uint64_t want_capacity;
  bool want_eager;
};

// The table fixes the accepted forms. A capacity must be plain decimal digits, with at most one
// leading '+', nonzero and within uint64, so "007" gives 7 and 2^64 falls back. Eager is
// case-sensitive: "TRUE" and "yes" count as unset.
TEST(EngineEnvironmentTest, ParsesTheTwoVariables) {
  const EnvCase cases[] = {
      {nullptr, nullptr, 32768, false},
      {"100", nullptr, 100, false},
      {"+100", nullptr, 100, false},
      {"0", nullptr, 32768, false},
      {"-5", nullptr, 32768, false},
      {"1e3", nullptr, 32768, false},
      {"", nullptr, 32768, false},
      {"+", nullptr, 32768, false},
      {"++7", nullptr, 32768, false},
      {" 7", nullptr, 32768, false},
      {"18446744073709551615", nullptr, 18446744073709551615ull, false},
      {"18446744073709551616", nullptr, 32768, false},  // 2^64
      {"007", nullptr, 7, false},
      {"100", "1", 32768, true},
      {"100", "true", 32768, true},
      {"100", "TRUE", 100, false},
      {"100", "yes", 100, false},
      {"100", "", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity=" << (c.capacity ? c.capacity : "<unset>")
                                    << " eager=" << (c.eager ? c.eager : "<unset>"));
    // Maps nullptr to nullopt so an unset variable stays distinct from an empty string, which the
    // "" cases need.
    auto as_view = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
    // The parser takes both values as arguments, so the table runs without touching the real
    // environment.
    const auto layout = cdw_index::per_token_layout_from(as_view(c.capacity), as_view(c.eager));
    EXPECT_EQ(layout.int8_tier_capacity, c.want_capacity);
    EXPECT_EQ(layout.eager, c.want_eager);
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Overwrites any existing value. Only the pointer is kept, so the name must outlive the guard;
  // the callers pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  // Unsets the variable on exit rather than restoring an earlier value.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EngineEnvironmentTest, IndexListReadsTheVariablesAtEveryBuild) {
  TempDir dir;
  auto engine = open_or_die(dir.path());
  // Fetched again on every call because a refresh rebuilds the index list, so a pointer taken
  // before the refresh would refer to the old member.
  auto per_token = [&] { return engine->indexes().members.front()->as_per_token(); };
  ASSERT_NE(per_token(), nullptr);
  EXPECT_FALSE(per_token()->eager());
  {
    ScopedEnv eager("CDW_PER_TOKEN_EAGER", "1");
    ASSERT_TRUE(engine->refresh().has_value());
    EXPECT_TRUE(per_token()->eager()) << "a refresh builds the list anew and reads the variable again";
  }
  // The guard has unset the variable by now, so this refresh builds a non-eager list again.
  ASSERT_TRUE(engine->refresh().has_value());
  EXPECT_FALSE(per_token()->eager());
}

TEST(EngineEnvironmentTest, LayoutGivenInTheOptionsReplacesTheEnvironment) {
  TempDir dir;
  ScopedEnv eager("CDW_PER_TOKEN_EAGER", "1");
  // A layout callable in the options is used instead of the environment: the default-built layout
  // is not eager even though the variable says "1".
  auto opened = Engine::open(dir.path(), {.per_token_layout = [] { return cdw_index::PerTokenLayout{}; }});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto* per_token = (*opened)->indexes().members.front()->as_per_token();
  ASSERT_NE(per_token, nullptr);
  EXPECT_FALSE(per_token->eager());
}

// ---- Open ----------------------------------------------------------------------

TEST(EngineOpenTest, NewDirectoryOpensEmpty) {
  TempDir parent;
  // The parent directories do not exist yet; the open is expected to create them.
  const std::string path = parent.file("nested/engine");
  auto engine = open_or_die(path);
  EXPECT_EQ(engine->dir(), path);
  EXPECT_TRUE(std::filesystem::exists(path + "/segment_000000.cdw"));
  EXPECT_TRUE(std::filesystem::exists(path + "/trace.wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "/synaptic.cdw"));
  EXPECT_EQ(engine->block_pool().len(), 0u);
  EXPECT_EQ(engine->pack_directory().pack_count(), 0u);
  EXPECT_EQ(engine->next_cell_id(), 0u);
  // Pack ids start at 1, while cell ids start at 0.
  EXPECT_EQ(engine->next_pack_id(), 1u);
  // No key width is fixed until a key is stored, yet the lookaside cache already has width 128 and
  // 4096 slots.
  EXPECT_FALSE(engine->key_dim().has_value());
  EXPECT_EQ(engine->slb().dim(), 128u);
  EXPECT_EQ(engine->slb().capacity(), 4096u);
  // Two members while no graph index is active; the graph tests expect a third once one is built.
  EXPECT_EQ(engine->indexes().members.size(), 2u);
  EXPECT_FALSE(engine->vamana_active());
  EXPECT_EQ(engine->durability()->issued(), 0u);
  EXPECT_EQ(engine->durability()->durable(), 0u);
  EXPECT_EQ(engine->refinement().name(), "none");

  // The metrics recorder installed for tests must have counted at least one open duration.
  const std::string metrics = cdw_metrics::installed_metrics_recorder_for_test()->render_prometheus_text();
  EXPECT_NE(metrics.find("cdw_engine_open_seconds_count"), std::string::npos) << metrics;
}

TEST(EngineOpenTest, OpenFailureIsReportedAsTheFailingStoreSays) {
  TempDir dir;
  const std::string blocked = dir.file("a_file");
  // A regular file where the directory should be makes the store fail with an I/O error.
  std::ofstream(blocked) << "not a directory";
  auto engine = Engine::open(blocked);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), ErrorKind::Io);
  // rfind with position 0 only matches at the start, so this checks the message prefix.
  EXPECT_EQ(engine.error().message().rfind("storage I/O error: ", 0), 0u) << engine.error().message();
}

TEST(EngineOpenTest, ReopenRestoresCountersDirectoryAndGovernance) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path());
    // The third argument adds that many cells beyond the retrieval cell, so this pack holds cells
    // 0..2 and the next one holds cells 3..6.
    ASSERT_TRUE(engine->mem_write_pack(pack_of(7, key_of(16, 1), 2, 60.0f, "first")).has_value());  // 65 Validated
    ASSERT_TRUE(engine->mem_write_pack(pack_of(8, key_of(16, 2), 3, 80.0f)).has_value());           // 85 Core
    ASSERT_TRUE(
        engine->mem_write(9, 3, key_of(16, 3), std::vector<float>{1.0f}, -3.0f, std::nullopt).has_value());  // 5 Draft
    // Before a reopen only the written entries exist: one per pack, one per cell-level cell.
    EXPECT_EQ(engine->governance().size(), 3u);
  }
  auto engine = open_or_die(dir.path());
  // Three cells for the first pack, four for the second, one for the cell-level write.
  EXPECT_EQ(engine->block_pool().len(), 3u + 4u + 1u);
  // One above the highest stored id, 7.
  EXPECT_EQ(engine->next_cell_id(), 8u);
  EXPECT_EQ(engine->next_pack_id(), 3u);
  EXPECT_EQ(engine->key_dim(), 16u);
  EXPECT_EQ(engine->slb().dim(), 16u);
  EXPECT_EQ(engine->slb().occupancy(), 3u) << "two retrieval-key cells and one cell-level cell";

  // One governance entry per stored cell, from the stored importance and tier.
  EXPECT_EQ(engine->governance().size(), engine->block_pool().len());
  struct Want {
    CellId cell;
    float importance;
    Tier tier;
  };
  // Cells 0 and 2 come from pack 1, cells 3 and 6 from pack 2, and cell 7 is the cell-level write.
  for (const Want& w : {Want{0, 65.0f, Tier::Validated}, Want{2, 65.0f, Tier::Validated}, Want{3, 85.0f, Tier::Core},
                        Want{6, 85.0f, Tier::Core}, Want{7, 5.0f, Tier::Draft}}) {
    const auto state = engine->governance().state(w.cell);
    ASSERT_TRUE(state.has_value()) << w.cell;
    EXPECT_EQ(state->importance, w.importance) << w.cell;
    EXPECT_EQ(state->tier, w.tier) << w.cell;
  }

  const auto& directory = engine->pack_directory();
  EXPECT_EQ(directory.pack_count(), 2u);
  ASSERT_TRUE(directory.cells(1).has_value());
  EXPECT_EQ(std::vector<CellId>(directory.cells(1)->begin(), directory.cells(1)->end()),
            (std::vector<CellId>{0, 1, 2}));
  // Pack 2 was written with owner 8.
  EXPECT_EQ(directory.owner(2), 8u);
  EXPECT_FALSE(directory.pack_of(7).has_value()) << "a cell-level cell belongs to no pack";
  EXPECT_EQ(engine->text_store()->get(1), "first");

  // New writes continue above everything stored.
  auto next = engine->mem_write_pack(pack_of(7, key_of(16, 4)));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 3u);
  EXPECT_EQ(engine->pack_directory().retrieval_cell(3), 8u);
}

// A cell-level cell carries no pack, so even at the retrieval-key layer it must not be registered
// as pack 0 or move the pack counter.
TEST(EngineOpenTest, CellLevelCellAtTheRetrievalKeyLayerMakesNoPackZero) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path());
    ASSERT_TRUE(
        engine->mem_write(1, cdw_core::RETRIEVAL_KEY_LAYER, key_of(8, 0), std::vector<float>{}, 50.0f, std::nullopt)
            .has_value());
  }
  auto engine = open_or_die(dir.path());
  EXPECT_EQ(engine->pack_directory().pack_count(), 0u);
  EXPECT_FALSE(engine->pack_directory().contains(0));
  EXPECT_EQ(engine->next_pack_id(), 1u);
}

TEST(EngineOpenTest, DeletedPacksStayDeletedAndTheirIdsAreNeverReused) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path());
    ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 0), 1, 10.0f, "kept")).has_value());     // pack 1
    ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 1), 1, 10.0f, "deleted")).has_value());  // pack 2
  }
  {
    // The deletion log is written directly while no engine is open, as another process would.
    auto log = cdw_storage::DeletionLog::open(dir.path(), cdw_core::fs::real_file_system());
    ASSERT_TRUE(log.has_value());
    // Deletes pack 2, whose cells stay in the block pool.
    ASSERT_TRUE(log->append(2).has_value());
    // An id whose cells compaction has already removed: nothing stored names it.
    ASSERT_TRUE(log->append(40).has_value());
  }
  auto engine = open_or_die(dir.path());
  EXPECT_TRUE(engine->pack_directory().contains(1));
  EXPECT_FALSE(engine->pack_directory().contains(2));
  EXPECT_FALSE(engine->text_store()->get(2).has_value());
  EXPECT_EQ(engine->text_store()->get(1), "kept");
  // The deleted pack's cells are still stored, registered and governed.
  EXPECT_EQ(engine->governance().size(), 4u);
  // The pack counter is raised past every logged id, so 40 cannot be handed out again.
  EXPECT_GT(engine->next_pack_id(), 40u);
}

TEST(EngineOpenTest, TraceEdgesAreReplayedOnceAndOnlyOfKnownTypes) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path());
    ASSERT_TRUE(engine->mem_write(1, 0, key_of(8, 0), std::vector<float>{}, 10.0f, std::nullopt).has_value());
    // The last argument names cell 0 as the parent, which records the single edge whose ancestor
    // is 0.
    ASSERT_TRUE(engine->mem_write(1, 0, key_of(8, 1), std::vector<float>{}, 10.0f, CellId{0}).has_value());
  }
  {
    auto wal = cdw_trace::TraceWal::open(dir.path(), cdw_core::fs::real_file_system());
    ASSERT_TRUE(wal.has_value());
    // An edge type outside the known ones, appended straight to the trace log; replay must skip
    // it.
    cdw_trace::TraceEdge unknown{5, 6, 0, static_cast<cdw_core::EdgeType>(7)};
    ASSERT_TRUE(wal->append(unknown).has_value());
  }
  auto engine = open_or_die(dir.path());
  EXPECT_EQ(engine->trace_graph().edge_count(), 1u);
  EXPECT_EQ(engine->trace_graph().ancestors(1, cdw_core::EDGE_TYPE_ANY), std::vector<CellId>{0});
  ASSERT_TRUE(engine->refresh().has_value());
  EXPECT_EQ(engine->trace_graph().edge_count(), 1u) << "a refresh does not double replayed edges";
}

// Each handle keeps its own view and counters, which only a refresh updates from the store.
TEST(EngineOpenTest, RefreshSeesAnotherHandlesWritesAndNeverLowersCounters) {
  TempDir dir;
  auto a = open_or_die(dir.path());
  auto b = open_or_die(dir.path());
  // Through a: cells 0..2 and pack 1.
  ASSERT_TRUE(a->mem_write_pack(pack_of(1, key_of(8, 0))).has_value());  // cells 0..2, pack 1
  EXPECT_EQ(b->pack_directory().pack_count(), 0u) << "another handle sees nothing before a refresh";
  ASSERT_TRUE(b->refresh().has_value());
  EXPECT_TRUE(b->pack_directory().contains(1));
  EXPECT_EQ(b->next_cell_id(), 3u);
  EXPECT_EQ(b->next_pack_id(), 2u);

  // a's own counters are ahead of what the store shows after b's refresh.
  ASSERT_TRUE(a->mem_write_pack(pack_of(1, key_of(8, 1))).has_value());  // pack 2, cells 3..5
  ASSERT_TRUE(a->refresh().has_value());
  EXPECT_EQ(a->next_pack_id(), 3u);
  EXPECT_EQ(a->next_cell_id(), 6u);
  EXPECT_EQ(a->governance().size(), 6u);
}

// Appends a cell-level cell whose key has `dim` floats straight to the block
// pool. The writes refuse a key of another width than the engine's, but a
// store written before they did may hold one.
void plant_cell_level_key(const std::string& dir, CellId id, size_t dim) {
  auto pool = cdw_storage::BlockPool::open(dir, cdw_core::fs::real_file_system());
  ASSERT_TRUE(pool.has_value());
  CellRecord cell;
  cell.cell_id = id;
  cell.owner = 1;
  cell.importance = 10.0f;
  // Derives the tier from the importance so the record is consistent for the open's governance
  // rebuild.
  cell.tier = cdw_core::tier_from_importance(cell.importance);
  cell.key = key_of(dim, 0);
  ASSERT_TRUE((*pool)->append(cell).has_value());
}

TEST(EngineOpenTest, KeyDimensionNeverChangesOnceSet) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  ASSERT_TRUE(writer->mem_write(1, 0, key_of(4, 0), std::vector<float>{}, 10.0f, std::nullopt).has_value());
  auto a = open_or_die(dir.path());
  EXPECT_EQ(a->key_dim(), 4u);
  // A cell-level cell of another dimension appears in the store.
  writer.reset();
  plant_cell_level_key(dir.path(), 1, 8);
  // This cell of width 8 appears in the store after the key width was set to 4.
  ASSERT_TRUE(a->refresh().has_value());
  EXPECT_EQ(a->key_dim(), 4u);
  EXPECT_EQ(a->slb().dim(), 4u);
  EXPECT_EQ(a->slb().occupancy(), 2u) << "the cache was not re-created: both cells are in it";

  // A fresh open reads the stored cells in order; the width-4 key comes first, so it still
  // decides.
  auto reopened = open_or_die(dir.path());
  EXPECT_EQ(reopened->key_dim(), 4u) << "the first stored retrieval key decides";
}

TEST(EngineOpenTest, LookasideCacheHoldsTheLastKeysOfTheStoreAfterReopen) {
  TempDir dir;
  // 150 more cells than the default cache holds, so the oldest 150 must have been evicted.
  constexpr size_t kCells = 4096 + 150;
  std::vector<CellWriteRequest> requests;
  for (size_t i = 0; i < kCells; ++i)
    requests.push_back({i % 3, 0, key_of(8, i, 0.01f * static_cast<float>(i % 7)), {}, 1.0f, std::nullopt});
  {
    auto engine = open_or_die(dir.path());
    ASSERT_TRUE(engine->mem_write_batch(requests).has_value());
  }
  // What inserting every stored key in order leaves in a cache of the same size.
  cdw_index::SLB expected(cdw_index::DEFAULT_SLB_CAPACITY, 8);
  for (size_t i = 0; i < kCells; ++i) expected.insert(i, i % 3, requests[i].key);

  auto engine = open_or_die(dir.path());
  EXPECT_EQ(engine->slb().occupancy(), expected.occupancy());
  auto ids_of = [](const cdw_index::SLB& slb) {
    // A limit far above the capacity returns every held entry; sorting makes the comparison
    // independent of rank.
    auto hits = slb.search(key_of(8, 0), 100000);
    EXPECT_TRUE(hits.has_value());
    std::vector<std::pair<CellId, OwnerId>> ids;
    for (const auto& hit : *hits) ids.emplace_back(hit.cell_id, hit.owner);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(ids_of(engine->slb()), ids_of(expected));
  // The same order too: the next key evicts the same (oldest) one.
  ASSERT_TRUE(engine->mem_write(1, 0, key_of(8, 5), std::vector<float>{}, 1.0f, std::nullopt).has_value());
  expected.insert(kCells, 1, key_of(8, 5));
  EXPECT_EQ(ids_of(engine->slb()), ids_of(expected));
}

// ---- Cells stored out of id order or more than once ----------------------------------

CellRecord stored_cell(CellId id, PackId pack, uint16_t layer, OwnerId owner, float importance, size_t key_dim) {
  // Builds one stored record. The key depends on the id modulo its width, and the tier follows
  // from the importance, as the engine derives it.
  CellRecord cell;
  cell.cell_id = id;
  cell.pack_id = pack;
  cell.layer = layer;
  cell.owner = owner;
  cell.importance = importance;
  cell.tier = cdw_core::tier_from_importance(importance);
  cell.key = key_of(key_dim, id % key_dim);
  cell.value = {1.0f, 2.0f};
  return cell;
}

// Segment 1: pack 1 (cells 5, 6, 7; cell 5's key of dimension 4). Segment 2,
// appended later: pack 2's cell 2 (key of dimension 8), then newer copies of 7
// and 5, the copy of 5 with another owner and importance 70.
void append_segment_one(const std::string& dir) {
  auto pool = cdw_storage::BlockPool::open(dir, cdw_core::fs::real_file_system(), 0);  // one segment per call
  ASSERT_TRUE(pool.has_value());
  // Pack 1 is stored in id order: cell 5 at the retrieval-key layer with a width-4 key, then cells
  // 6 and 7.
  const CellRecord cells[] = {stored_cell(5, 1, cdw_core::RETRIEVAL_KEY_LAYER, 1, 10.0f, 4),
                              stored_cell(6, 1, 0, 1, 10.0f, 4), stored_cell(7, 1, 1, 1, 10.0f, 4)};
  ASSERT_TRUE((*pool)->append_batch(cells).has_value());
}
void append_segment_two(const std::string& dir) {
  auto pool = cdw_storage::BlockPool::open(dir, cdw_core::fs::real_file_system(), 0);
  ASSERT_TRUE(pool.has_value());
  // Cell 2 has the lowest id of all, though it is written last. The later copy of 5 changes its
  // owner to 3 and its importance to 70.
  const CellRecord cells[] = {stored_cell(2, 2, cdw_core::RETRIEVAL_KEY_LAYER, 2, 40.0f, 8),
                              stored_cell(7, 1, 1, 1, 10.0f, 4),
                              stored_cell(5, 1, cdw_core::RETRIEVAL_KEY_LAYER, 3, 70.0f, 4)};
  ASSERT_TRUE((*pool)->append_batch(cells).has_value());
}

// Gives the copy of `cell` in the segment file an impossible tier byte.
void spoil_copy(const std::string& segment_path, CellId cell) {
  // Records follow the segment header. Each record starts with a 4-byte little-endian length,
  // followed by that many bytes; the cell id comes right after the length.
  auto bytes = cdw_test::read_bytes(segment_path);
  // Stops once fewer than 12 bytes remain, since the length and the id are read from there.
  for (size_t at = cdw_storage::SEGMENT_HEADER_SIZE; at + 12 <= bytes.size();) {
    const uint32_t len = cdw_core::load_le<uint32_t>(bytes.data() + at);
    // Every record of the given cell in this segment is spoiled, not only the first.
    if (cdw_core::load_le<CellId>(bytes.data() + at + 4) == cell) bytes[at + 74] = 9;
    at += 4 + len;
  }
  cdw_test::write_bytes(segment_path, bytes);
}

// Counts the entries of the second index member, which the tests below expect to hold one entry
// per retrieval cell.
size_t flat_entries(const Engine& engine) { return engine.indexes().members[1]->len(); }

TEST(EngineOpenTest, OpenTakesTheNewestCopyOfEachCellInIdOrder) {
  TempDir dir;
  append_segment_one(dir.path());
  append_segment_two(dir.path());
  // A spoiled older copy is never read as the cell: the newer one stands.
  spoil_copy(dir.file("segment_000001.cdw"), 7);

  auto engine = open_or_die(dir.path());
  EXPECT_EQ(engine->governance().size(), 4u);
  EXPECT_EQ(engine->governance().importance(5), 70.0f) << "the newest copy's importance";
  EXPECT_EQ(engine->governance().tier(5), Tier::Validated);
  EXPECT_EQ(engine->governance().importance(2), 40.0f);
  // Above the highest id 7 and the highest pack 2, whatever order the cells were stored in.
  EXPECT_EQ(engine->next_cell_id(), 8u);
  EXPECT_EQ(engine->next_pack_id(), 3u);
  // In id order cell 2 is the first retrieval cell, and pack 1's last cell is 7.
  EXPECT_EQ(engine->key_dim(), 8u);
  // Pack 1 keeps owner 1, from its last cell in id order (7), although the newest copy of cell 5
  // says owner 3.
  EXPECT_EQ(engine->pack_directory().owner(1), 1u);
  EXPECT_EQ(engine->pack_directory().owner(2), 2u);
  ASSERT_TRUE(engine->pack_directory().cells(1).has_value());
  EXPECT_EQ(std::vector<CellId>(engine->pack_directory().cells(1)->begin(), engine->pack_directory().cells(1)->end()),
            (std::vector<CellId>{5, 6, 7}));
  EXPECT_EQ(flat_entries(*engine), 2u) << "one entry per retrieval cell, not per copy";

  // The copy the index holds decides: a spoiled newest copy fails the open.
  spoil_copy(dir.file("segment_000002.cdw"), 7);
  auto spoiled = Engine::open(dir.path());
  ASSERT_FALSE(spoiled.has_value());
  EXPECT_EQ(spoiled.error().kind(), ErrorKind::Io);
  EXPECT_NE(spoiled.error().message().find("invalid tier byte 9 in cell 7"), std::string::npos)
      << spoiled.error().message();
}

// Same store as the open test, but segment two arrives after the open, so the refresh starts from
// state the open already built.
TEST(EngineOpenTest, RefreshTakesTheNewestCopyOfEachCellInIdOrder) {
  TempDir dir;
  append_segment_one(dir.path());
  auto engine = open_or_die(dir.path());
  EXPECT_EQ(engine->key_dim(), 4u);
  append_segment_two(dir.path());

  ASSERT_TRUE(engine->refresh().has_value());
  EXPECT_EQ(engine->governance().size(), 4u);
  EXPECT_EQ(engine->governance().importance(5), 10.0f) << "a known cell keeps its entry";
  EXPECT_EQ(engine->governance().importance(2), 40.0f);
  EXPECT_EQ(engine->next_cell_id(), 8u);
  EXPECT_EQ(engine->next_pack_id(), 3u);
  // The width stays 4 although, in id order, cell 2 with its width-8 key now comes first.
  EXPECT_EQ(engine->key_dim(), 4u) << "set once, never changed";
  EXPECT_EQ(engine->pack_directory().owner(1), 1u);
  EXPECT_TRUE(engine->pack_directory().contains(2));
  EXPECT_EQ(flat_entries(*engine), 2u);

  // A known cell whose newest copy cannot be read is skipped; a new one ends the refresh.
  spoil_copy(dir.file("segment_000002.cdw"), 5);
  ASSERT_TRUE(engine->refresh().has_value());
  EXPECT_EQ(flat_entries(*engine), 1u);
  {
    auto pool = cdw_storage::BlockPool::open(dir.path(), cdw_core::fs::real_file_system(), 0);
    ASSERT_TRUE(pool.has_value());
    // Cell 9 of a new pack 3 goes into a new segment, segment 3.
    const CellRecord cells[] = {stored_cell(9, 3, cdw_core::RETRIEVAL_KEY_LAYER, 4, 10.0f, 4)};
    ASSERT_TRUE((*pool)->append_batch(cells).has_value());  // segment 3
  }
  spoil_copy(dir.file("segment_000003.cdw"), 9);
  // Cell 9 is new to this handle, so a bad copy of it fails the whole refresh.
  auto failed = engine->refresh();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("invalid tier byte 9 in cell 9"), std::string::npos)
      << failed.error().message();
}

// ---- Graph index -----------------------------------------------------------------

const cdw_index::VamanaIndex* graph_of(const Engine& engine) {
  // The graph is expected as the last index member only while it is active; the dynamic_cast gives
  // null if the last member is another kind.
  if (!engine.vamana_active()) return nullptr;
  return dynamic_cast<const cdw_index::VamanaIndex*>(engine.indexes().members.back().get());
}

TEST(EngineVamanaTest, ThresholdZeroBuildsAnEmptyGraphAtTheFirstOpen) {
  TempDir dir;
  // The second argument is the graph threshold; 0 is reached by an empty store.
  auto engine = open_or_die(dir.path(), 0);
  EXPECT_TRUE(engine->vamana_active());
  EXPECT_EQ(engine->indexes().members.size(), 3u);
  ASSERT_NE(graph_of(*engine), nullptr);
  EXPECT_EQ(graph_of(*engine)->len(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("vamana.idx")));
}

TEST(EngineVamanaTest, BuiltAtTheThresholdByAWriteAndLoadedNotRebuiltAtReopen) {
  TempDir dir;
  uint64_t built_inode = 0;
  {
    // Each pack here has four cells, so two packs make 8 cells and a third makes 12, reaching 9.
    auto engine = open_or_die(dir.path(), 9);
    for (size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(engine->mem_write_batch_packs({pack_of(1, key_of(16, i), 3)}).has_value());
    EXPECT_FALSE(engine->vamana_active()) << "8 cells, below the threshold";
    ASSERT_TRUE(engine->mem_write_batch_packs({pack_of(2, key_of(16, 5), 3)}).has_value());
    EXPECT_TRUE(engine->vamana_active());
    ASSERT_NE(graph_of(*engine), nullptr);
    EXPECT_EQ(graph_of(*engine)->len(), 3u) << "the retrieval-key cells only";
    // The inode tells a file that was written again from one that was only read.
    built_inode = inode_of(dir.file("vamana.idx"));
    ASSERT_NE(built_inode, 0u);
  }
  auto engine = open_or_die(dir.path(), 9);
  EXPECT_TRUE(engine->vamana_active());
  EXPECT_EQ(inode_of(dir.file("vamana.idx")), built_inode) << "the saved graph was loaded, not rebuilt";
  ASSERT_NE(graph_of(*engine), nullptr);
  EXPECT_EQ(graph_of(*engine)->len(), 3u);
  // Cell 8 is the third pack's retrieval cell (its cells are 8..11), written with owner 2.
  EXPECT_EQ(graph_of(*engine)->owner(*graph_of(*engine)->position_of(8)), 2u);
}

TEST(EngineVamanaTest, GraphOverOtherCellsIsRebuiltEvenWhenItsCountMatches) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path(), 1000);
    // Three packs of two cells each, cells 0..5, and a threshold that is not reached, so no graph
    // file exists yet.
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(16, i), 1)).has_value());
  }
  // A stale file with three nodes, none of them a stored cell.
  cdw_index::VamanaIndex stale(16, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA);
  for (CellId id : {100, 101, 102}) ASSERT_TRUE(stale.insert_vector(id, 0, key_of(16, id)));
  stale.build_graph();
  ASSERT_TRUE(stale.save(dir.path(), cdw_core::fs::real_file_system()).has_value());
  const uint64_t stale_inode = inode_of(dir.file("vamana.idx"));

  // Six stored cells reach the threshold 6. The open compares node ids, not only the count, so it
  // rebuilds over cells 0, 2 and 4.
  auto engine = open_or_die(dir.path(), 6);
  ASSERT_NE(graph_of(*engine), nullptr);
  EXPECT_NE(inode_of(dir.file("vamana.idx")), stale_inode);
  for (CellId id : {0, 2, 4}) EXPECT_TRUE(graph_of(*engine)->position_of(id).has_value()) << id;
}

TEST(EngineVamanaTest, AnOffDimensionCellDoesNotForceARebuildAtEveryOpen) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path(), 5);
    // Six cells reach the threshold 5, so the first open builds and saves a graph over three
    // retrieval cells.
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(16, i), 1)).has_value());
  }
  // A cell-level cell of another dimension: a retrieval cell the graph cannot hold.
  plant_cell_level_key(dir.path(), 6, 4);
  uint64_t first_inode = 0;
  {
    auto engine = open_or_die(dir.path(), 5);
    ASSERT_NE(graph_of(*engine), nullptr);
    // The width-4 key stays out of the 16-wide graph.
    EXPECT_EQ(graph_of(*engine)->len(), 3u);
    first_inode = inode_of(dir.file("vamana.idx"));
  }
  auto engine = open_or_die(dir.path(), 5);
  ASSERT_NE(graph_of(*engine), nullptr);
  // The same inode shows the third open loaded the file; the cell that cannot be held does not
  // count as missing.
  EXPECT_EQ(inode_of(dir.file("vamana.idx")), first_inode);
}

// A delete does not cost the next open a rebuild: the saved graph is loaded
// with the deleted packs' nodes, as the deleting handle's graph holds them,
// and no read returns those.
TEST(EngineVamanaTest, AGraphSavedBeforeADeleteIsLoadedAndItsDeletedNodesAreNeverRead) {
  TempDir dir;
  uint64_t built_inode = 0;
  {
    // Default packs here have three cells each. Packs 0 and 1 belong to owner 1, packs 2 and 3 to
    // owner 2.
    auto engine = open_or_die(dir.path(), 12);  // reached by the fourth pack's three cells
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(engine->mem_write_pack(pack_of(i < 2 ? 1 : 2, key_of(16, i))).has_value());
    }
    ASSERT_TRUE(engine->vamana_active());
    built_inode = inode_of(dir.file("vamana.idx"));
    // Deleting owner 2 is expected to report two deleted packs.
    ASSERT_EQ(engine->delete_owner(2).value_or(0), 2u);
  }
  auto engine = open_or_die(dir.path(), 12);
  EXPECT_EQ(inode_of(dir.file("vamana.idx")), built_inode) << "the saved graph was loaded, not rebuilt";
  ASSERT_NE(graph_of(*engine), nullptr);
  // The loaded graph still holds all four retrieval cells, including those of the deleted packs.
  EXPECT_EQ(graph_of(*engine)->len(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // More cells than the flat index holds: the graph is searched too.
    auto cells = engine->mem_read(key_of(16, i), 10, std::nullopt);
    ASSERT_TRUE(cells.has_value());
    EXPECT_EQ(cells->size(), 2u) << i;
    // Owner 2's cells never come back from a read, though their nodes are in the graph.
    for (const auto& cell : *cells) EXPECT_EQ(cell.record.owner, 1u) << i;
    auto packs = engine->mem_read_pack(key_of(16, i), 4, std::nullopt);
    ASSERT_TRUE(packs.has_value());
    EXPECT_EQ(packs->size(), 2u) << i;
  }
}

// Packs written and deleted while the saved graph stayed as it was: by a
// handle below the threshold, or by one holding the graph when the power
// goes between the store's append and the graph's save. The next open brings the graph
// forward, and saves what a build from nothing saves, byte for byte.
struct ForwardHistory {
  const char* name;
  // The second and third counts are in packs.
  size_t added;                 // packs written after the save
  std::vector<PackId> deleted;  // packs of the saved graph deleted after it
  bool delete_first_added = false;
  bool repeat_old_keys = false;  // the added packs' keys are old ones: ties only position breaks
  bool crash = false;            // written by a handle holding the graph, then the power goes
};

TEST(EngineVamanaTest, GraphBroughtForwardAfterWritesAndDeletesIsTheFullBuild) {
  // A threshold no store here reaches, so these handles never build or save a graph.
  constexpr uint64_t NO_GRAPH = uint64_t{1} << 40;
  constexpr size_t FIRST = 300;
  const std::vector<ForwardHistory> histories = {
      {"appended", 20, {}},
      {"deleted only", 0, {3, 40, 299}},
      {"appended and deleted", 20, {40}, true},
      {"appended keys repeating old ones", 25, {7}, false, true},
      {"crash between the append and the graph's save", 20, {40}, true, false, true},
  };
  for (const ForwardHistory& history : histories) {
    SCOPED_TRACE(history.name);
    TempDir dir;
    // A fresh generator with a fixed seed per history makes the keys, and so the saved bytes,
    // repeat between runs.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> keys;
    auto packs = [&](size_t count, bool repeat) {
      std::vector<PackWriteRequest> requests;
      for (size_t i = 0; i < count; ++i) {
        std::vector<float> key(16);
        for (float& x : key) x = normal(rng);
        // Takes an earlier key, stepping by 7 through those generated so far; the key just drawn
        // is discarded.
        if (repeat) key = keys[(i * 7) % keys.size()];
        keys.push_back(key);
        // One cell beyond the retrieval cell per pack, owners cycling 1..3.
        requests.push_back(pack_of(1 + i % 3, std::move(key), 1));
      }
      return requests;
    };
    {
      auto engine = open_or_die(dir.path(), NO_GRAPH);
      ASSERT_TRUE(engine->mem_write_batch_packs(packs(FIRST, false)).has_value());
    }
    std::vector<uint8_t> saved;
    {
      // Threshold 1 builds the graph over the 300 stored packs; its file is the saved graph the
      // histories start from.
      auto engine = open_or_die(dir.path(), 1);
      ASSERT_NE(graph_of(*engine), nullptr);
      saved = cdw_test::read_bytes(dir.file("vamana.idx"));
    }
    auto write_history = [&](Engine& engine) {
      bool ok = true;
      std::vector<PackId> written;
      if (history.added > 0) {
        auto batch = engine.mem_write_batch_packs(packs(history.added, history.repeat_old_keys));
        ok = batch.has_value();
        if (ok) written = *batch;
      }
      // Once a step fails, the remaining deletes are skipped and the history reports failure.
      for (PackId pack : history.deleted) ok = ok && engine.delete_pack(pack).has_value();
      if (history.delete_first_added && !written.empty()) ok = ok && engine.delete_pack(written.front()).has_value();
      return ok;
    };
    if (history.crash) {
      // The handle holds the graph, appends, and the power goes: the disk
      // keeps what was synced, the store's appends and the old graph file.
      cdw_test::PowerLossFileSystem disk(dir.path());
      {
        auto opened = Engine::open(dir.path(), {.file_system = disk, .vamana_threshold = 1});
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        ASSERT_TRUE((*opened)->vamana_active());
        ASSERT_TRUE(write_history(**opened));
        disk.cut_after(1);
      }
      // Whatever the crashed handle did not keep is dropped from the directory here.
      disk.apply_power_cut();
    } else {
      auto engine = open_or_die(dir.path(), NO_GRAPH);
      ASSERT_TRUE(write_history(*engine));
    }
    // Every history must leave the graph file exactly as saved, or the next open would not be
    // bringing it forward.
    ASSERT_EQ(cdw_test::read_bytes(dir.file("vamana.idx")), saved);
    const uint64_t saved_inode = inode_of(dir.file("vamana.idx"));
    std::vector<uint8_t> brought_forward;
    {
      auto engine = open_or_die(dir.path(), 1);
      ASSERT_NE(graph_of(*engine), nullptr);
      // Only deletes: the saved graph is taken as it is, deleted nodes and all.
      const bool only_deleted = history.added == 0;
      // For example, "appended and deleted" gives 300 + 20 - 1 - 1 = 318 nodes, and "deleted only"
      // keeps all 300.
      EXPECT_EQ(graph_of(*engine)->len(),
                only_deleted ? FIRST : FIRST + history.added - history.deleted.size() - history.delete_first_added);
      // The file is rewritten only when packs were added.
      EXPECT_EQ(inode_of(dir.file("vamana.idx")) == saved_inode, only_deleted);
      brought_forward = cdw_test::read_bytes(dir.file("vamana.idx"));
    }
    if (history.added == 0) continue;
    // Removing the file forces a build from nothing over the same store, whose bytes must match
    // the brought-forward file.
    std::filesystem::remove(dir.file("vamana.idx"));
    {
      auto engine = open_or_die(dir.path(), 1);
      ASSERT_NE(graph_of(*engine), nullptr);
    }
    EXPECT_EQ(cdw_test::read_bytes(dir.file("vamana.idx")), brought_forward);
  }
}

TEST(EngineVamanaTest, DamagedGraphFileFailsTheOpenUntilRemoved) {
  TempDir dir;
  {
    auto engine = open_or_die(dir.path(), 1);
    ASSERT_TRUE(engine->mem_write_batch_packs({pack_of(1, key_of(16, 0), 1)}).has_value());
    ASSERT_TRUE(engine->vamana_active());
  }
  // Overwrites the file so it no longer starts with the graph's magic.
  std::ofstream(dir.file("vamana.idx"), std::ios::binary | std::ios::trunc)
      << "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
  auto failed = Engine::open(dir.path(), {.vamana_threshold = 1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_NE(failed.error().message().find("bad vamana magic"), std::string::npos) << failed.error().message();

  // Without the file, the open builds and saves a new graph instead of failing.
  std::filesystem::remove(dir.file("vamana.idx"));
  auto engine = open_or_die(dir.path(), 1);
  EXPECT_TRUE(engine->vamana_active());
  EXPECT_TRUE(std::filesystem::exists(dir.file("vamana.idx")));
}

}  // namespace
}  // namespace cdw_engine
