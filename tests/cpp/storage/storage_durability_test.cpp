#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "storage/durability.h"
#include "wait_support.h"

using namespace cdw_storage;
using namespace std::chrono_literals;
using cdw_test::wait_until;

namespace {

using Waited = std::optional<std::chrono::nanoseconds>;

// A wait_durable on a thread of its own whose kernel id is known once it has
// started, so the test can tell when it is asleep in the wait.
struct Waiter {
  std::shared_ptr<std::atomic<pid_t>> id = std::make_shared<std::atomic<pid_t>>(0);
  std::future<Waited> result;

  Waiter(DurabilityTracker& t, uint64_t target, WaitTimeout timeout) {
    result = std::async(std::launch::async, [&t, target, timeout, id = id] {
      *id = cdw_test::current_thread_id();
      return t.wait_durable(target, timeout);
    });
  }
  bool done() const { return result.wait_for(0s) == std::future_status::ready; }
  // Asleep in the wait, or already returned from it.
  bool waiting_or_done() const { return done() || (*id != 0 && cdw_test::is_asleep(*id)); }
};

}  // namespace

TEST(DurabilityTracker, IssueCountsFromOneAndMarkingStopsAtIssued) {
  DurabilityTracker t;
  EXPECT_EQ(t.issue(), 1u);
  EXPECT_EQ(t.issue(), 2u);
  EXPECT_EQ(t.issue(), 3u);
  EXPECT_EQ(t.durable(), 0u);

  t.mark_durable(10);  // never above what was issued
  EXPECT_EQ(t.durable(), 3u);
  t.mark_durable(2);  // never lowered
  EXPECT_EQ(t.durable(), 3u);
  EXPECT_EQ(t.issued(), 3u);
  EXPECT_EQ(t.fmt(), "DurabilityTracker { issued: 3, durable: 3, notify_lock: <mutex>, notify: <condition variable> }");
}

TEST(DurabilityTracker, WaitReturnsAtOnceWhenReachedOrTimeoutIsZero) {
  DurabilityTracker t;
  EXPECT_EQ(t.wait_durable(0, WaitTimeout{}), std::nullopt);

  // A zero timeout gives up at the first look; what it reports having waited
  // is measured within the call.
  EXPECT_EQ(WaitTimeout{}.saturated(), 0ns);
  const auto called = std::chrono::steady_clock::now();
  auto gave_up = t.wait_durable(1, WaitTimeout{});
  const auto took = std::chrono::steady_clock::now() - called;
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_LE(*gave_up, took);

  t.issue();
  t.mark_durable(1);
  EXPECT_EQ(t.wait_durable(1, WaitTimeout{}), std::nullopt);
}

TEST(DurabilityTracker, WaitTimesOutJustAfterItsTimeout) {
  DurabilityTracker t;
  t.issue();
  auto gave_up = t.wait_durable(1, WaitTimeout{0, 50'000'000});
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_GE(*gave_up, 50ms);
}

TEST(DurabilityTracker, MarkDurableWakesEveryWaiter) {
  DurabilityTracker t;
  for (int i = 0; i < 5; ++i) t.issue();
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (uint64_t target : {3u, 5u, 5u, 4u}) waiters.push_back(std::make_unique<Waiter>(t, target, WaitTimeout{60, 0}));
  // Every one asleep in its wait: the mark has to wake them all.
  for (const auto& w : waiters) EXPECT_TRUE(wait_until([&] { return w->waiting_or_done(); }));
  for (const auto& w : waiters) EXPECT_FALSE(w->done());
  t.mark_durable(7);  // capped at issued = 5, which reaches every target
  for (auto& w : waiters) {
    ASSERT_EQ(w->result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w->result.get(), std::nullopt);
  }
}

TEST(DurabilityTracker, WaiterBelowTargetKeepsWaitingAfterAPartialMark) {
  DurabilityTracker t;
  for (int i = 0; i < 5; ++i) t.issue();
  // Both asleep in their waits when the partial mark wakes them. The short
  // one can only give up at its timeout: its outcome tells, without timing,
  // that the partial mark let no waiter below its target go.
  Waiter waiter(t, 5, WaitTimeout{60, 0});
  Waiter short_waiter(t, 5, WaitTimeout{1, 0});
  EXPECT_TRUE(wait_until([&] { return waiter.waiting_or_done() && short_waiter.waiting_or_done(); }));
  t.mark_durable(4);
  const Waited gave_up = short_waiter.result.get();
  ASSERT_TRUE(gave_up.has_value()) << "a partial mark released a waiter below its target";
  EXPECT_GE(*gave_up, 1s);
  EXPECT_FALSE(waiter.done());
  t.mark_durable(5);
  ASSERT_EQ(waiter.result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.result.get(), std::nullopt);
}

// A timeout of u64::MAX seconds must mean "wait as long as it takes", not wrap
// into an instant timeout when it is added to the clock.
TEST(DurabilityTracker, HugeTimeoutSaturatesInsteadOfOverflowing) {
  const WaitTimeout huge{std::numeric_limits<uint64_t>::max(), 999'999'999};
  EXPECT_EQ(huge.saturated(), std::chrono::nanoseconds::max());
  EXPECT_EQ((WaitTimeout{std::numeric_limits<uint64_t>::max() / 1'000'000'000, 0}.saturated()),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(WaitTimeout::from_millis(1'500).saturated(), 1'500ms);

  DurabilityTracker t;
  t.issue();
  // Asleep in the wait, not given up at once as a wrapped timeout would.
  Waiter waiter(t, 1, huge);
  EXPECT_TRUE(wait_until([&] { return waiter.waiting_or_done(); }));
  EXPECT_FALSE(waiter.done());
  t.mark_durable(1);
  ASSERT_EQ(waiter.result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.result.get(), std::nullopt);
}

TEST(DurabilityTracker, ConcurrentIssuersAndMarkersNeverPassIssued) {
  DurabilityTracker t;
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> violated{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) {
        uint64_t offset = t.issue();
        t.mark_durable(offset);
        if (t.durable() > t.issued()) violated = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(violated);
  EXPECT_EQ(t.issued(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(t.durable(), t.issued());
}
