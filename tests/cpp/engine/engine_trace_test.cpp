#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/pack_directory.h"
#include "engine_admin_support.h"
#include "trace/trace_graph.h"
#include "engine/trace_links.h"
#include "trace/trace_wal.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "power_loss_file_system.h"

using namespace cdw_engine;
namespace cfs = cdw_core::fs;

namespace {

constexpr uint8_t kCausedBy = static_cast<uint8_t>(EdgeType::CausedBy);
constexpr uint8_t kFollows = static_cast<uint8_t>(EdgeType::Follows);
constexpr uint8_t kContradicts = static_cast<uint8_t>(EdgeType::Contradicts);
constexpr uint8_t kSupports = static_cast<uint8_t>(EdgeType::Supports);

std::vector<CellId> sorted(std::vector<CellId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A fresh engine directory holding an opened trace log.
class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    dir_ = root_ + "/engine/nested";  // open creates missing parents
    auto wal = TraceWal::open(dir_, disk_, cdw_storage::Access::ReadWrite);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    wal_.emplace(std::move(*wal));
  }

  TraceWal& wal() { return *wal_; }
  const TraceWal& wal() const { return *wal_; }
  std::vector<uint8_t> file_bytes() const { return *cfs::real_file_system().read_file(wal().path()); }
  uint64_t file_size() const { return **cfs::real_file_system().file_size(wal().path()); }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(wal().path(), bytes); }
  std::vector<TraceEdge> replayed() const {
    auto r = wal().replay();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<TraceEdge>{};
  }

  cdw_test::TempDir scratch_{"trace"};
  std::string root_;
  std::string dir_;
  // The log's file system, so a test can fail one of its calls.
  cdw_test::FaultInjectingFileSystem disk_;
  std::optional<TraceWal> wal_;
};

TraceEdge edge(CellId src, CellId dst, EdgeType type, uint64_t ts) { return TraceEdge{src, dst, ts, type}; }

}  // namespace

TEST(TraceRecord, ExactBytes) {
  const TraceEdge e{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, EdgeType::Supports};
  const TraceRecordBytes want = {
      0x01,                                            // tag
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // src
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // dst
      0x03,                                            // type
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // timestamp
  };
  EXPECT_EQ(encode_trace_record(e), want);
  EXPECT_EQ(decode_trace_record(want), e);
  TraceRecordBytes bad = want;
  bad[0] = 0;
  EXPECT_FALSE(decode_trace_record(bad).has_value());
}

TEST_F(TraceLogTest, AppendThenReplayInFileOrder) {
  EXPECT_EQ(file_size(), 0u);
  EXPECT_TRUE(replayed().empty());
  const std::vector<TraceEdge> edges = {edge(1, 2, EdgeType::CausedBy, 10), edge(2, 3, EdgeType::Follows, 20),
                                        edge(3, 1, EdgeType::Contradicts, 30)};
  for (const auto& e : edges) ASSERT_TRUE(wal().append(e).has_value());
  EXPECT_EQ(file_size(), 3 * TRACE_RECORD_SIZE);
  EXPECT_EQ(replayed(), edges);
  EXPECT_TRUE(wal().sync().has_value());
  EXPECT_EQ(file_size(), 3 * TRACE_RECORD_SIZE);  // sync never shortens the log

  // Reopening an existing log keeps it.
  auto again = TraceWal::open(dir_, cdw_core::fs::real_file_system());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->replay().value(), edges);
}

// The log an open creates keeps its name through a power cut, and with it
// every edge appended (and so synced) after the open.
TEST(TraceLogPowerLoss, AppendedEdgesSurviveAPowerCutAfterTheOpenCreatedTheLog) {
  cdw_test::TempDir scratch("trace_power");
  const std::string dir = scratch.path() + "/engine";
  ASSERT_TRUE(cfs::real_file_system().create_dir(dir).has_value());
  const TraceEdge linked = edge(1, 2, EdgeType::Follows, 7);
  {
    cdw_test::PowerLossFileSystem disk(scratch.path());
    auto wal = TraceWal::open(dir, disk, cdw_storage::Access::ReadWrite);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE(wal->append(linked).has_value());
    disk.apply_power_cut();
  }
  auto reopened = TraceWal::open(dir, cdw_core::fs::real_file_system());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->replay().value(), std::vector<TraceEdge>{linked});
}

TEST_F(TraceLogTest, ReplayCrossesReadChunks) {
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < 9000; ++i) {
    auto r = encode_trace_record(edge(i, i + 1, EdgeType::Follows, i * 7));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  write_file(bytes);
  auto edges = replayed();
  ASSERT_EQ(edges.size(), 9000u);
  for (uint64_t i : {0ull, 4095ull, 4096ull, 8999ull}) EXPECT_EQ(edges[i], edge(i, i + 1, EdgeType::Follows, i * 7));
}

TEST_F(TraceLogTest, TornTailIsIgnoredThenCutBeforeTheNextAppend) {
  ASSERT_TRUE(wal().append(edge(1, 2, EdgeType::CausedBy, 1)).has_value());
  ASSERT_TRUE(wal().append(edge(2, 3, EdgeType::CausedBy, 2)).has_value());
  // A crash in the middle of a third record leaves 20 of its 26 bytes.
  auto bytes = file_bytes();
  auto partial = encode_trace_record(edge(9, 9, EdgeType::Supports, 9));
  bytes.insert(bytes.end(), partial.begin(), partial.begin() + 20);
  write_file(bytes);

  EXPECT_EQ(replayed().size(), 2u);
  ASSERT_TRUE(wal().append(edge(3, 4, EdgeType::Follows, 3)).has_value());
  EXPECT_EQ(file_size(), 3 * TRACE_RECORD_SIZE);
  const std::vector<TraceEdge> want = {edge(1, 2, EdgeType::CausedBy, 1), edge(2, 3, EdgeType::CausedBy, 2),
                                       edge(3, 4, EdgeType::Follows, 3)};
  EXPECT_EQ(replayed(), want);
}

TEST_F(TraceLogTest, BadTagStopsReplayButKeepsTheRecordsAfterIt) {
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(wal().append(edge(i, i + 1, EdgeType::Follows, i)).has_value());
  auto bytes = file_bytes();
  bytes[TRACE_RECORD_SIZE] = 0;  // the second record's tag
  write_file(bytes);

  EXPECT_EQ(replayed(), (std::vector<TraceEdge>{edge(0, 1, EdgeType::Follows, 0)}));
  ASSERT_TRUE(wal().append(edge(7, 8, EdgeType::Supports, 7)).has_value());
  EXPECT_EQ(file_size(), 4 * TRACE_RECORD_SIZE);

  // Nothing after the bad tag was lost: repairing the tag brings all back.
  bytes = file_bytes();
  bytes[TRACE_RECORD_SIZE] = TRACE_RECORD_TAG;
  write_file(bytes);
  EXPECT_EQ(replayed().size(), 4u);
}

// Replay stops at the first record that is not whole and valid, so the
// writer's open cuts everything from there on: its appends must land where
// replay reads. A reader leaves the file as it is.
TEST_F(TraceLogTest, OnlyTheWritersOpenCutsADamagedTail) {
  for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(wal().append(edge(i, i + 1, EdgeType::Follows, i)).has_value());
  auto bytes = file_bytes();
  bytes.resize(bytes.size() + 37, 0);  // zeros a failing disk left
  write_file(bytes);

  auto reader = TraceWal::open(dir_, disk_, cdw_storage::Access::ReadOnly);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->replay()->size(), 2u);
  EXPECT_EQ(file_bytes(), bytes);

  auto writer = TraceWal::open(dir_, disk_, cdw_storage::Access::ReadWrite);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(file_size(), 2 * TRACE_RECORD_SIZE);
  ASSERT_TRUE(writer->append(edge(5, 6, EdgeType::Supports, 9)).has_value());
  EXPECT_EQ(writer->replay()->back(), edge(5, 6, EdgeType::Supports, 9));
}

TEST_F(TraceLogTest, FailedAppendLeavesNoRecordAndTheGraphUnchanged) {
  TraceGraph graph;
  ASSERT_TRUE(log_trace_edge(wal(), graph, edge(1, 2, EdgeType::CausedBy, 5)).has_value());
  auto armed = disk_.inject({.op = cdw_test::Op::Sync});
  auto failed = log_trace_edge(wal(), graph, edge(2, 3, EdgeType::CausedBy, 6));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), cdw_core::ErrorKind::WalRecovery);
  EXPECT_EQ(failed.error().message().rfind("WAL recovery failed: ", 0), 0u) << failed.error().message();
  EXPECT_EQ(graph.edge_count(), 1u);
  EXPECT_EQ(file_size(), TRACE_RECORD_SIZE);
  EXPECT_EQ(replayed().size(), 1u);
}

TEST_F(TraceLogTest, MissingFileIsAnErrorForAppendSyncAndReplay) {
  ASSERT_TRUE(cfs::real_file_system().unlink(wal().path()).has_value());
  auto appended = wal().append(edge(1, 2, EdgeType::CausedBy, 1));
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().is_not_found());
  EXPECT_FALSE(wal().sync().has_value());
  EXPECT_FALSE(wal().replay().has_value());
  EXPECT_FALSE(cfs::real_file_system().file_size(wal().path()).value().has_value());  // nothing recreated it
}

TEST_F(TraceLogTest, ReplayDropsUnknownTypesAndNeverDoublesHeldEdges) {
  TraceGraph graph;
  ASSERT_TRUE(log_trace_edge(wal(), graph, edge(1, 2, EdgeType::Follows, 100)).has_value());
  ASSERT_TRUE(log_trace_edge(wal(), graph, edge(1, 2, EdgeType::Follows, 100)).has_value());  // a real duplicate
  ASSERT_TRUE(wal().append(edge(5, 6, static_cast<EdgeType>(7), 1)).has_value());
  ASSERT_TRUE(wal().append(edge(3, 4, EdgeType::Supports, 200)).has_value());  // another handle's edge

  // A refresh of this engine: only the edge it did not hold yet goes in.
  auto records = replay_trace_log(wal(), graph);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, 4u);  // the type-7 record counts as replayed
  EXPECT_EQ(graph.edge_count(), 3u);
  EXPECT_EQ(graph.outgoing(1, EDGE_TYPE_ANY).size(), 2u);
  EXPECT_EQ(graph.outgoing(3, kSupports).size(), 1u);
  EXPECT_TRUE(graph.outgoing(5, EDGE_TYPE_ANY).empty());
  ASSERT_TRUE(replay_trace_log(wal(), graph).has_value());
  EXPECT_EQ(graph.edge_count(), 3u);

  // A new engine (empty graph) takes every edge, duplicates included.
  TraceGraph fresh;
  ASSERT_TRUE(replay_trace_log(wal(), fresh).has_value());
  EXPECT_EQ(fresh.edge_count(), 3u);
  EXPECT_EQ(fresh.incoming(2, kFollows).size(), 2u);
}

TEST(TraceGraph, OutgoingAndIncomingFilterByTypeInInsertionOrder) {
  TraceGraph g;
  g.add_edge(1, 2, EdgeType::CausedBy, 1);
  g.add_edge(1, 3, EdgeType::Supports, 2);
  g.add_edge(1, 4, EdgeType::CausedBy, 3);
  g.add_edge(5, 4, EdgeType::Follows, 4);
  EXPECT_EQ(g.edge_count(), 4u);

  auto all = g.outgoing(1, EDGE_TYPE_ANY);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].dst_cell, 2u);
  EXPECT_EQ(all[1].dst_cell, 3u);
  EXPECT_EQ(all[2].dst_cell, 4u);
  auto caused = g.outgoing(1, kCausedBy);
  ASSERT_EQ(caused.size(), 2u);
  EXPECT_EQ(caused[1].timestamp_ns, 3u);
  auto into4 = g.incoming(4, EDGE_TYPE_ANY);
  ASSERT_EQ(into4.size(), 2u);
  EXPECT_EQ(into4[0].src_cell, 1u);
  EXPECT_EQ(into4[1].src_cell, 5u);
  EXPECT_TRUE(g.incoming(4, kContradicts).empty());
  EXPECT_TRUE(g.outgoing(99, EDGE_TYPE_ANY).empty());
}

TEST(TraceGraph, AncestorsFollowOneTypeThroughChainsAndCycles) {
  constexpr CellId A = 10, B = 11, C = 12, D = 13;
  TraceGraph chain;
  chain.add_edge(A, B, EdgeType::CausedBy, 0);
  chain.add_edge(B, C, EdgeType::CausedBy, 0);
  chain.add_edge(C, D, EdgeType::Follows, 0);  // another type: not followed
  EXPECT_EQ(sorted(chain.ancestors(A, kCausedBy)), (std::vector<CellId>{B, C}));
  EXPECT_TRUE(chain.ancestors(C, kCausedBy).empty());
  EXPECT_EQ(sorted(chain.ancestors(A, EDGE_TYPE_ANY)), (std::vector<CellId>{B, C, D}));

  TraceGraph cycle;
  cycle.add_edge(A, B, EdgeType::CausedBy, 0);
  cycle.add_edge(B, A, EdgeType::CausedBy, 0);
  cycle.add_edge(B, C, EdgeType::CausedBy, 0);
  cycle.add_edge(C, B, EdgeType::CausedBy, 0);
  EXPECT_EQ(sorted(cycle.ancestors(A, kCausedBy)), (std::vector<CellId>{A, B, C}));
  EXPECT_EQ(sorted(cycle.ancestors(C, kCausedBy)), (std::vector<CellId>{A, B, C}));
}

class PackEdgeTest : public TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    const CellId one[] = {0, 1, 2};
    const CellId two[] = {3, 4};
    const CellId three[] = {5};
    directory_.insert(1, one, 100);
    directory_.insert(2, two, 100);
    directory_.insert(3, three, 200);
  }
  std::vector<PackId> links(PackId pack, uint8_t type) const {
    auto v = pack_links(directory_, graph_, pack, type);
    std::sort(v.begin(), v.end());
    return v;
  }
  PackDirectory directory_;
  TraceGraph graph_;
};

TEST_F(PackEdgeTest, EdgeJoinsRetrievalCellsBothWays) {
  ASSERT_TRUE(add_pack_edge(directory_, wal(), graph_, 1, 2, EdgeType::Supports, 777).has_value());
  EXPECT_EQ(file_size(), 2 * TRACE_RECORD_SIZE);
  EXPECT_EQ(replayed(), (std::vector<TraceEdge>{edge(0, 3, EdgeType::Supports, 777),
                                                edge(3, 0, EdgeType::Supports, 777)}));
  EXPECT_EQ(links(1, kSupports), (std::vector<PackId>{2}));
  EXPECT_EQ(links(2, kSupports), (std::vector<PackId>{1}));
  EXPECT_TRUE(links(1, kContradicts).empty());
  EXPECT_TRUE(links(2, kContradicts).empty());

  // Linking again doubles the edges but not the links.
  ASSERT_TRUE(add_pack_edge(directory_, wal(), graph_, 1, 2, EdgeType::Supports, 778).has_value());
  EXPECT_EQ(graph_.edge_count(), 4u);
  EXPECT_EQ(links(1, EDGE_TYPE_ANY), (std::vector<PackId>{2}));
}

TEST_F(PackEdgeTest, UnknownPackFailsWithItsIdAndWritesNothing) {
  for (auto [a, b] : {std::pair<PackId, PackId>{9, 1}, {1, 9}}) {
    auto r = add_pack_edge(directory_, wal(), graph_, a, b, EdgeType::Follows, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), cdw_core::ErrorKind::CellNotFound);
    EXPECT_EQ(r.error().message(), "cell not found: 9");
  }
  EXPECT_EQ(file_size(), 0u);
  EXPECT_EQ(graph_.edge_count(), 0u);
  EXPECT_TRUE(links(9, EDGE_TYPE_ANY).empty());
}

TEST_F(PackEdgeTest, LinksSkipSelfCellLevelCellsAndNonRetrievalCells) {
  ASSERT_TRUE(add_pack_edge(directory_, wal(), graph_, 1, 1, EdgeType::Follows, 1).has_value());
  EXPECT_EQ(graph_.outgoing(0, kFollows).size(), 2u);  // two self edges
  graph_.add_edge(0, 50, EdgeType::CausedBy, 1);      // 50 belongs to no pack
  graph_.add_edge(4, 5, EdgeType::Follows, 1);        // a layer cell of pack 2: not seen
  graph_.add_edge(5, 0, EdgeType::Contradicts, 1);    // pack 3 -> pack 1, seen from both
  EXPECT_EQ(links(1, EDGE_TYPE_ANY), (std::vector<PackId>{3}));
  EXPECT_EQ(links(3, kContradicts), (std::vector<PackId>{1}));
  EXPECT_TRUE(links(2, EDGE_TYPE_ANY).empty());

  // A deleted pack is no longer a link target.
  directory_.remove(3);
  EXPECT_TRUE(links(1, EDGE_TYPE_ANY).empty());
}

// Both records of an edge go in one append: one open and one sync of the
// log, and a failed sync adds neither edge.
TEST_F(PackEdgeTest, AnEdgeIsOneAppendAndOneSyncWholeOrNotAtAll) {
  const auto log = cdw_test::path_ends_with(TRACE_WAL_FILE_NAME);
  {
    auto second_open = disk_.inject({.op = cdw_test::Op::Open, .nth = 2, .path_matches = log});
    auto second_sync = disk_.inject({.op = cdw_test::Op::Sync, .nth = 2, .path_matches = log});
    ASSERT_TRUE(add_pack_edge(directory_, wal(), graph_, 1, 2, EdgeType::Follows, 1).has_value());
  }
  EXPECT_EQ(disk_.injected_count(), 0u);
  EXPECT_EQ(replayed().size(), 2u);

  auto armed = disk_.inject({.op = cdw_test::Op::Sync});
  auto r = add_pack_edge(directory_, wal(), graph_, 1, 3, EdgeType::Supports, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), cdw_core::ErrorKind::WalRecovery);
  EXPECT_EQ(graph_.edge_count(), 2u);
  EXPECT_EQ(file_size(), 2 * TRACE_RECORD_SIZE);
  EXPECT_TRUE(links(3, EDGE_TYPE_ANY).empty());
}

// A crash in the middle of an edge's append can leave its first record whole
// and the second torn: the writer's open cuts the torn one, and the lone
// first edge still links the two packs, seen from either.
TEST_F(PackEdgeTest, ATornPairLeavesAtMostAOneWayEdgeThatLinksBothPacks) {
  ASSERT_TRUE(add_pack_edge(directory_, wal(), graph_, 1, 2, EdgeType::Follows, 1).has_value());
  auto bytes = file_bytes();
  bytes.resize(TRACE_RECORD_SIZE + 11);
  write_file(bytes);

  auto writer = TraceWal::open(dir_, disk_, cdw_storage::Access::ReadWrite);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(file_size(), TRACE_RECORD_SIZE);
  graph_ = TraceGraph();
  ASSERT_TRUE(replay_trace_log(*writer, graph_).has_value());
  EXPECT_EQ(graph_.edge_count(), 1u);
  EXPECT_EQ(links(1, kFollows), (std::vector<PackId>{2}));
  EXPECT_EQ(links(2, kFollows), (std::vector<PackId>{1}));
}

// The log is synced by its appends; flush, refresh, a reopen and a snapshot
// sync it again only when a failed append left something unsynced. The
// fault armed here fails any sync of the log, so an operation that still
// succeeds never synced it.
TEST(TraceLogSyncs, OnlyWhatNoSyncCoveredIsSyncedAgain) {
  cdw_test::TempDir scratch("trace_syncs");
  const std::string dir = scratch.path() + "/engine";
  cdw_test::FaultInjectingFileSystem disk;
  auto engine = test_support::open_engine(dir, std::nullopt, DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_NE(engine, nullptr);
  auto a = engine->mem_write_pack(test_support::seeded_pack(1, 7, 50));
  auto b = engine->mem_write_pack(test_support::seeded_pack(2, 7, 50));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(engine->add_pack_edge(*a, *b, EdgeType::Follows).has_value());
  const auto log = cdw_test::path_ends_with(TRACE_WAL_FILE_NAME);
  auto untouched = [&](auto&& operation) {
    auto no_sync = disk.inject({.op = cdw_test::Op::Sync, .path_matches = log});
    const uint64_t before = disk.injected_count();
    EXPECT_TRUE(operation());
    EXPECT_EQ(disk.injected_count(), before);
  };
  untouched([&] { return engine->flush().has_value(); });
  untouched([&] { return engine->refresh().has_value(); });
  untouched([&] { return engine->snapshot(scratch.path() + "/one.tar").has_value(); });
  untouched([&] {
    engine.reset();
    auto reopened = Engine::open(dir, {.file_system = disk});
    if (reopened) engine = std::move(*reopened);
    return engine != nullptr;
  });
  EXPECT_EQ(engine->pack_links(*a, EDGE_TYPE_ANY), std::vector<PackId>{*b});

  // A failed append owes the log a sync: the next flush makes it, once.
  {
    auto failing = disk.inject({.op = cdw_test::Op::Sync, .path_matches = log});
    ASSERT_FALSE(engine->add_pack_edge(*b, *a, EdgeType::Supports).has_value());
  }
  {
    auto failing = disk.inject({.op = cdw_test::Op::Sync, .path_matches = log});
    EXPECT_FALSE(engine->flush().has_value());
  }
  ASSERT_TRUE(engine->flush().has_value());
  untouched([&] { return engine->flush().has_value(); });
}

// The writer's open cuts a damaged tail and syncs the cut before any append.
TEST_F(TraceLogTest, TheWritersCutOfADamagedTailIsSynced) {
  ASSERT_TRUE(wal().append(edge(1, 2, EdgeType::Follows, 1)).has_value());
  auto bytes = file_bytes();
  bytes.resize(bytes.size() + 5, 0);
  write_file(bytes);
  auto failing = disk_.inject({.op = cdw_test::Op::Sync});
  EXPECT_FALSE(TraceWal::open(dir_, disk_, cdw_storage::Access::ReadWrite).has_value());
  EXPECT_EQ(disk_.injected_count(), 1u);
}
