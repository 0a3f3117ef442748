/*
 * Tests DurabilityTracker, a pair of counters: issue() hands out offsets counting up from 1,
 * mark_durable() raises the durable offset, and wait_durable() blocks until a target offset is
 * durable or a WaitTimeout runs out. The tests check that marks are capped at issued and never
 * lower durable, that waiting returns nullopt once the target is reached and otherwise a duration
 * the tests bound, that one mark wakes every waiter whose target it reaches, and that an oversized
 * timeout saturates rather than wrapping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "storage/durability.h"

using namespace cdw_storage;
using namespace std::chrono_literals;

TEST(DurabilityTracker, IssueCountsFromOneAndMarkingStopsAtIssued) {
  DurabilityTracker t;
  EXPECT_EQ(t.issue(), 1u);
  EXPECT_EQ(t.issue(), 2u);
  EXPECT_EQ(t.issue(), 3u);
  EXPECT_EQ(t.durable(), 0u);

  // A mark of 10 with 3 issued leaves durable at 3, and a later mark of 2 leaves it there too.
  t.mark_durable(10);  // never above what was issued
  EXPECT_EQ(t.durable(), 3u);
  t.mark_durable(2);  // never lowered
  EXPECT_EQ(t.durable(), 3u);
  EXPECT_EQ(t.issued(), 3u);
  EXPECT_EQ(t.fmt(), "DurabilityTracker { issued: 3, durable: 3, notify_lock: <mutex>, notify: <condition variable> }");
}

TEST(DurabilityTracker, WaitReturnsAtOnceWhenReachedOrTimeoutIsZero) {
  DurabilityTracker t;
  // Durable starts at 0, so a target of 0 is already met even with a zero timeout, while a target
  // of 1 gives up at once.
  EXPECT_EQ(t.wait_durable(0, WaitTimeout{}), std::nullopt);

  auto gave_up = t.wait_durable(1, WaitTimeout{});
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_LT(*gave_up, 1s);

  t.issue();
  t.mark_durable(1);
  EXPECT_EQ(t.wait_durable(1, WaitTimeout{}), std::nullopt);
}

TEST(DurabilityTracker, WaitTimesOutJustAfterItsTimeout) {
  DurabilityTracker t;
  t.issue();
  // {0, 50'000'000} is 0 seconds plus 50,000,000 nanoseconds, so 50 ms, and the returned duration
  // may not come in below it.
  auto gave_up = t.wait_durable(1, WaitTimeout{0, 50'000'000});
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_GE(*gave_up, 50ms);
}

TEST(DurabilityTracker, MarkDurableWakesEveryWaiter) {
  DurabilityTracker t;
  for (int i = 0; i < 5; ++i) t.issue();
  std::vector<std::future<std::optional<std::chrono::nanoseconds>>> waiters;
  // Targets 3, 5, 5 and 4 include a duplicate, so two waiters block on the same offset and one
  // mark must release both.
  for (uint64_t target : {3u, 5u, 5u, 4u}) {
    waiters.push_back(std::async(std::launch::async, [&t, target] {
      return t.wait_durable(target, WaitTimeout{60, 0});
    }));
  }
  std::this_thread::sleep_for(20ms);  // let them block; correctness does not depend on it
  t.mark_durable(7);                  // capped at issued = 5, which reaches every target
  for (auto& w : waiters) {
    // The 60 s timeouts mean a nullopt can only come from the mark; the 30 s bound turns a missed
    // wake-up into a failure.
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w.get(), std::nullopt);
  }
}

TEST(DurabilityTracker, WaiterBelowTargetKeepsWaitingAfterAPartialMark) {
  DurabilityTracker t;
  for (int i = 0; i < 5; ++i) t.issue();
  auto waiter = std::async(std::launch::async, [&t] { return t.wait_durable(5, WaitTimeout{60, 0}); });
  t.mark_durable(4);
  // Durable 4 is still short of target 5, so the waiter must still be blocked 50 ms later.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  t.mark_durable(5);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
}

// A timeout of u64::MAX seconds must mean "wait as long as it takes", not wrap
// into an instant timeout when it is added to the clock.
TEST(DurabilityTracker, HugeTimeoutSaturatesInsteadOfOverflowing) {
  const WaitTimeout huge{std::numeric_limits<uint64_t>::max(), 999'999'999};
  EXPECT_EQ(huge.saturated(), std::chrono::nanoseconds::max());
  // About 1.8e10 seconds is beyond the roughly 9.2e9 seconds that nanoseconds::max holds, so this
  // saturates as well.
  EXPECT_EQ((WaitTimeout{std::numeric_limits<uint64_t>::max() / 1'000'000'000, 0}.saturated()),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(WaitTimeout::from_millis(1'500).saturated(), 1'500ms);

  DurabilityTracker t;
  t.issue();
  auto waiter = std::async(std::launch::async, [&t, huge] { return t.wait_durable(1, huge); });
  // If the deadline had wrapped, the wait would end at once; it has to be still blocked here.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  t.mark_durable(1);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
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
        // Each thread marks only its own offset, so marks arrive out of order, and a mark can name
        // an offset that another thread's earlier mark already covers.
        t.mark_durable(offset);
        if (t.durable() > t.issued()) violated = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(violated);
  EXPECT_EQ(t.issued(), uint64_t{kThreads * kPerThread});
  // Every offset 1..8000 was marked, so durable must end equal to issued.
  EXPECT_EQ(t.durable(), t.issued());
}
