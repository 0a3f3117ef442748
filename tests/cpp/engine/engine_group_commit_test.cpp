#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/engine_lock.h"
#include "engine/write/pack_commit_queue.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_test::Op;

constexpr size_t kWriters = 6;

bool segment_path(const std::string& path) { return path.find("segment_") != std::string::npos; }

PreparedPack prepared(OwnerId owner, size_t hot) {
  auto pack = PreparedPack::prepare(pack_of(owner, key_of(16, hot), 2));
  if (!pack) throw std::runtime_error(pack.error().message());
  return std::move(*pack);
}

// Writers that queue while the engine lock is held elsewhere are committed as
// one group once it is let go: the test holds the lock until all of them wait.
class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = std::make_unique<EngineLock>(open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_));
    // The first pack fixes the key dimension and creates the segment.
    ASSERT_TRUE(queue_.write(*lock_, prepared(1, 0)).value().has_value());
  }

  // Runs kWriters writers as one group; their outcomes in writer order.
  std::vector<PackCommitQueue::Outcome> write_one_group(std::vector<PreparedPack> packs) {
    std::vector<std::optional<PackCommitQueue::Outcome>> outcomes(packs.size());
    std::vector<std::thread> writers;
    {
      auto held = lock_->lock_exclusive();
      EXPECT_TRUE(held.has_value());
      for (size_t i = 0; i < packs.size(); ++i) {
        writers.emplace_back([&, i] { outcomes[i].emplace(queue_.write(*lock_, std::move(packs[i]))); });
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (queue_.queued() < packs.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      EXPECT_EQ(queue_.queued(), packs.size());
    }
    for (auto& writer : writers) writer.join();
    std::vector<PackCommitQueue::Outcome> out;
    for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
    return out;
  }

  size_t pack_count() { return (*lock_->lock_shared())->pack_directory().pack_count(); }

  TempDir dir_;
  cdw_test::FaultInjectingFileSystem disk_;
  std::unique_ptr<EngineLock> lock_;
  PackCommitQueue queue_;
};

TEST_F(GroupCommitTest, AGroupSharesOneSyncAndTakesIdsInCommitOrder) {
  // A second data sync of the segment in this group would fail.
  auto armed = disk_.inject({.op = Op::Sync, .nth = 2, .path_matches = segment_path});
  std::vector<PreparedPack> packs;
  for (size_t i = 0; i < kWriters; ++i) packs.push_back(prepared(10 + i, i + 1));
  // One pack of another key dimension is refused alone.
  auto odd = PreparedPack::prepare(pack_of(99, key_of(8, 1), 2));
  ASSERT_TRUE(odd.has_value());
  packs.push_back(std::move(*odd));

  const auto outcomes = write_one_group(std::move(packs));
  EXPECT_EQ(disk_.injected_count(), 0u);
  std::vector<PackId> ids;
  for (size_t i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_TRUE(outcomes[i]->has_value()) << outcomes[i]->error().message();
    ids.push_back(**outcomes[i]);
  }
  ASSERT_TRUE(outcomes.back().has_value());
  EXPECT_EQ(outcomes.back()->error().kind(), cdw_core::ErrorKind::DimensionMismatch);
  // Ids follow the queue's order, which is the commit order: consecutive.
  std::vector<PackId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.front(), 2u);
  EXPECT_EQ(sorted.back(), 1u + kWriters);
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(pack_count(), 1 + kWriters);
  for (size_t i = 0; i < kWriters; ++i) {
    EXPECT_EQ((*lock_->lock_shared())->pack_directory().owner(ids[i]).value_or(0), 10 + i);
  }
}

TEST_F(GroupCommitTest, AFailedSyncFailsEveryWriteOfItsGroupAndAcknowledgesNone) {
  std::vector<PreparedPack> packs;
  for (size_t i = 0; i < kWriters; ++i) packs.push_back(prepared(10 + i, i + 1));
  {
    auto armed = disk_.inject({.op = Op::Sync, .path_matches = segment_path});
    const auto outcomes = write_one_group(std::move(packs));
    EXPECT_EQ(disk_.injected_count(), 1u);
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_FALSE(outcome->has_value());
    }
  }
  EXPECT_EQ(pack_count(), 1u);

  // The engine goes on, and a reopen finds none of the failed group's packs.
  auto later = queue_.write(*lock_, prepared(50, 9));
  ASSERT_TRUE(later.has_value() && later->has_value());
  lock_.reset();
  auto reopened = open_or_die(dir_.path());
  EXPECT_EQ(reopened->pack_directory().pack_count(), 2u);
  EXPECT_EQ(reopened->pack_directory().owner(**later).value_or(0), 50u);
}

}  // namespace
}  // namespace cdw_engine
