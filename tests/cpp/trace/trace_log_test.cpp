// The trace room: the record bytes, the log's append, replay and damaged
// tails, and the graph's queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "power_loss_file_system.h"
#include "trace/trace_graph.h"
#include "trace/trace_wal.h"
#include "trace_support.h"

using namespace cdw_trace;
using namespace cdw_trace::trace_test;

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

TEST_F(TraceLogTest, MissingFileIsAnErrorForAppendSyncAndReplay) {
  ASSERT_TRUE(cfs::real_file_system().unlink(wal().path()).has_value());
  auto appended = wal().append(edge(1, 2, EdgeType::CausedBy, 1));
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().is_not_found());
  EXPECT_FALSE(wal().sync().has_value());
  EXPECT_FALSE(wal().replay().has_value());
  EXPECT_FALSE(cfs::real_file_system().file_size(wal().path()).value().has_value());  // nothing recreated it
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
