#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_admin.h"
#include "engine/engine_lock.h"
#include "engine_admin_support.h"
#include "maintenance/maintenance.h"
#include "wait_support.h"

namespace cdw_maintenance {
namespace {

using namespace cdw_engine::test_support;
using cdw_core::PackId;
using cdw_engine::Engine;
using cdw_engine::EngineLock;
using cdw_format::SecondsNanos;
using cdw_test::wait_until;

constexpr SecondsNanos NOW{0, 0};                    // an interval of zero: every pass
constexpr SecondsNanos NEVER{1'000'000'000'000, 0};  // far longer than any test

MaintenanceConfig config_of(SecondsNanos sweep, SecondsNanos compaction, float threshold = 15.0f,
                            float hours_per_tick = 1.0f) {
  return MaintenanceConfig{sweep, compaction, threshold, hours_per_tick, true};
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

size_t maintenance_threads() {
  size_t n = 0;
  for (const auto& name : thread_names()) n += name == MAINTENANCE_THREAD_NAME;
  return n;
}

// Stops `handle` on a thread of its own and waits for that under the
// deadline, so that a stop that never returns fails the test instead of
// hanging it (the stopping thread keeps its share of the handle).
bool stops_before_the_deadline(const std::shared_ptr<MaintenanceHandle>& handle) {
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([handle, stopped] {
    handle->stop();
    stopped->set_value();
  }).detach();
  return done.wait_for(cdw_test::WAIT_DEADLINE) == std::future_status::ready;
}

void poison(EngineLock& lock) {
  auto guard = lock.lock_exclusive();
  ASSERT_TRUE(guard.has_value());
  guard->poison();
}

class MaintenanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<EngineLock> open_locked(std::optional<uint64_t> segment_size = std::nullopt) {
    auto engine = open_engine(dir_.path(), segment_size);
    if (!engine) return nullptr;
    return std::make_shared<EngineLock>(std::move(engine));
  }

  TempDir dir_;
};

TEST_F(MaintenanceTest, ADisabledHandleStartsNothingAndLetsGoOfTheEngine) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  MaintenanceConfig config = config_of(NOW, NOW);
  config.enabled = false;
  MaintenanceHandle handle(config);
  handle.start(lock);
  EXPECT_FALSE(handle.is_running());
  EXPECT_EQ(lock.use_count(), 1);
  handle.stop();  // nothing to join
  EXPECT_EQ(handle.stats(), MaintenanceStats{});
}

TEST_F(MaintenanceTest, NothingRunsBeforeTheFirstIntervalAndAStopDuringANapReturns) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  auto handle = std::make_shared<MaintenanceHandle>(config_of({3600, 0}, {21600, 0}));
  handle->start(lock);
  EXPECT_TRUE(handle->is_running());
  EXPECT_TRUE(wait_until([] { return maintenance_threads() == 1; }));

  // The thread naps at most a second at a time: the stop does not wait for
  // the hour-long interval.
  ASSERT_TRUE(stops_before_the_deadline(handle));
  EXPECT_FALSE(handle->is_running());
  // Joined, the thread may still show in the task list for a moment.
  EXPECT_TRUE(wait_until([] { return maintenance_threads() == 0; }));
  EXPECT_EQ(lock.use_count(), 1);
  // Nothing ran in the whole life of the thread, which is over now.
  EXPECT_EQ(handle->stats(), MaintenanceStats{});
  // Stopping again, with no thread left, returns at once.
  handle->stop();
}

TEST_F(MaintenanceTest, SweepsDecayEvictAndFireDueActions) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  PackId core_pack = 0;
  {
    auto engine = lock->lock_exclusive();
    ASSERT_TRUE(engine.has_value());
    // Draft packs at importance 10 (below the threshold) and 40 (above), a
    // Core pack at 95, and a Draft pack of owner 9 that only the scheduled
    // action (threshold 50) removes.
    for (uint64_t seed = 0; seed < 3; ++seed) ASSERT_TRUE((*engine)->mem_write_pack(seeded_pack(seed, 1, 5.0f)));
    ASSERT_TRUE((*engine)->mem_write_pack(seeded_pack(3, 1, 35.0f)));
    core_pack = (*engine)->mem_write_pack(seeded_pack(4, 1, 90.0f)).value_or(0);
    ASSERT_TRUE((*engine)->mem_write_pack(seeded_pack(5, 9, 20.0f)));
    ASSERT_TRUE((*engine)->schedule_evict_draft(9, 50.0f, {0, 0}));
  }

  // One whole governance day per sweep, a sweep every 5 ms.
  MaintenanceHandle handle(config_of({0, 5'000'000}, NEVER, 15.0f, 24.0f));
  handle.start(lock);
  ASSERT_TRUE(wait_until([&] { return handle.stats().sweep_count >= 3; }));
  handle.stop();
  const MaintenanceStats stats = handle.stats();
  EXPECT_EQ(stats.total_packs_evicted, 3u);  // the scheduled eviction is not the sweep's own
  EXPECT_EQ(stats.compaction_count, 0u);
  EXPECT_FALSE(stats.last_compaction_epoch_secs.has_value());
  ASSERT_TRUE(stats.last_sweep_epoch_secs.has_value());
  EXPECT_NEAR(static_cast<double>(*stats.last_sweep_epoch_secs), static_cast<double>(cdw_core::wall_clock_now().secs),
              60.0);

  auto engine = lock->lock_shared();
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ((*engine)->list_packs(1).size(), 2u);
  EXPECT_TRUE((*engine)->list_packs(9).empty());
  EXPECT_TRUE((*engine)->schedule().entries().empty());
  // Decay of exactly one day per counted sweep (the count cannot move once
  // the thread is joined).
  EXPECT_FLOAT_EQ((*engine)->pack_importance(core_pack).value_or(-1.0f),
                  95.0f * cdw_governance::decay_factor(stats.sweep_count));
  EXPECT_EQ(handle.stats(), stats);
}

TEST_F(MaintenanceTest, CompactionsRunOnTheirOwnIntervalAndCountTheBytesReclaimed) {
  auto lock = open_locked(2048);
  ASSERT_TRUE(lock);
  {
    auto engine = lock->lock_exclusive();
    ASSERT_TRUE(engine.has_value());
    std::vector<PackId> packs;
    for (uint64_t seed = 0; seed < 24; ++seed) {
      packs.push_back((*engine)->mem_write_pack(seeded_pack(seed, 1, 50.0f)).value_or(0));
    }
    for (size_t i = 0; i + 1 < packs.size(); ++i) ASSERT_TRUE((*engine)->delete_pack(packs[i]));
  }
  MaintenanceHandle handle(config_of(NEVER, NOW));
  handle.start(lock);
  ASSERT_TRUE(wait_until([&] { return handle.stats().compaction_count >= 2; }));
  handle.stop();
  const MaintenanceStats stats = handle.stats();
  EXPECT_EQ(stats.sweep_count, 0u);
  EXPECT_GT(stats.total_bytes_reclaimed, 0u);
  EXPECT_TRUE(stats.last_compaction_epoch_secs.has_value());

  auto engine = lock->lock_shared();
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ((*engine)->list_packs(std::nullopt).size(), 1u);
}

TEST_F(MaintenanceTest, APoisonedEngineLockSkipsEveryStepAndEndsTheThread) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  poison(*lock);
  MaintenanceHandle handle(config_of(NOW, NOW));
  handle.start(lock);
  // No busy loop on steps that can never run: the thread ends by itself and
  // lets go of the engine.
  ASSERT_TRUE(wait_until([&] { return !handle.is_running(); }));
  EXPECT_EQ(handle.stats(), MaintenanceStats{});
  EXPECT_EQ(lock.use_count(), 1);
  handle.stop();
}

TEST_F(MaintenanceTest, ALockPoisonedWhileRunningFreezesTheStatistics) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  MaintenanceHandle handle(config_of({0, 1'000'000}, NEVER));
  handle.start(lock);
  ASSERT_TRUE(wait_until([&] { return handle.stats().sweep_count >= 1; }));
  poison(*lock);
  // Holding the lock to poison it, this thread shut every step out: at most
  // the sweep it waited for was still to be counted.
  const uint64_t at_poison = handle.stats().sweep_count;
  ASSERT_TRUE(wait_until([&] { return !handle.is_running(); }));
  const MaintenanceStats frozen = handle.stats();
  EXPECT_LE(frozen.sweep_count, at_poison + 1);
  handle.stop();  // joined: nothing can count any more
  EXPECT_EQ(handle.stats(), frozen);
}

TEST_F(MaintenanceTest, TheThreadKeepsTheEngineAliveUntilItEnds) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  const std::weak_ptr<EngineLock> watch = lock;
  auto handle = std::make_unique<MaintenanceHandle>(config_of(NOW, NEVER));
  handle->start(std::move(lock));
  ASSERT_TRUE(wait_until([&] { return handle->stats().sweep_count >= 1; }));
  EXPECT_FALSE(watch.expired());  // only the thread holds it now
  // Destroying the handle stops and joins; the engine closed on the thread.
  handle.reset();
  EXPECT_TRUE(watch.expired());
  // Joined, the thread may still show in the task list for a moment.
  EXPECT_TRUE(wait_until([] { return maintenance_threads() == 0; }));
}

TEST_F(MaintenanceTest, AHandleRestartsAfterAStop) {
  auto lock = open_locked();
  ASSERT_TRUE(lock);
  MaintenanceHandle handle(config_of(NOW, NEVER));
  handle.start(lock);
  handle.start(lock);  // already started: nothing more
  ASSERT_TRUE(wait_until([&] { return handle.stats().sweep_count >= 1; }));
  // A thread of an earlier test may still show in the task list for a moment.
  EXPECT_TRUE(wait_until([] { return maintenance_threads() == 1; }));
  handle.stop();
  const uint64_t before = handle.stats().sweep_count;
  handle.start(lock);
  EXPECT_TRUE(handle.is_running());
  ASSERT_TRUE(wait_until([&] { return handle.stats().sweep_count > before; }));
  handle.stop();
  EXPECT_FALSE(handle.is_running());
}

TEST(JoinUnlessCurrentTest, AThreadThatStopsItselfDetachesInsteadOfDeadlocking) {
  // The promises are shared: the detached thread may still be leaving
  // set_value when the test ends.
  auto handed = std::make_shared<std::promise<std::thread*>>();
  auto joined = std::make_shared<std::promise<bool>>();
  auto result = joined->get_future();
  std::thread thread([handed, joined] {
    std::thread* self = handed->get_future().get();
    joined->set_value(join_unless_current(*self));
  });
  handed->set_value(&thread);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(thread.joinable());

  std::thread other([] {});
  EXPECT_TRUE(join_unless_current(other));
  EXPECT_FALSE(other.joinable());
}

}  // namespace
}  // namespace cdw_maintenance
