// A trace log opened in a fresh directory, and small helpers, for the tests of
// the trace room and of the engine's uses of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/ids.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/access.h"
#include "trace/trace_graph.h"
#include "trace/trace_wal.h"

namespace cdw_trace::trace_test {

namespace cfs = cdw_core::fs;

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

}  // namespace cdw_trace::trace_test
