#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/pack_directory.h"
#include "engine/trace_links.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "power_loss_file_system.h"
#include "snapshot/snapshot_manifest.h"
#include "trace/trace_graph.h"
#include "trace/trace_wal.h"
#include "trace_support.h"

using namespace cdw_engine;
using namespace cdw_trace;
using namespace cdw_trace::trace_test;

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
  EXPECT_EQ(replayed(),
            (std::vector<TraceEdge>{edge(0, 3, EdgeType::Supports, 777), edge(3, 0, EdgeType::Supports, 777)}));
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
  graph_.add_edge(0, 50, EdgeType::CausedBy, 1);       // 50 belongs to no pack
  graph_.add_edge(4, 5, EdgeType::Follows, 1);         // a layer cell of pack 2: not seen
  graph_.add_edge(5, 0, EdgeType::Contradicts, 1);     // pack 3 -> pack 1, seen from both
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
