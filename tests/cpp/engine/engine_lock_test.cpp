#include "engine/engine_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "wait_support.h"

namespace cdw_engine {
namespace {

using namespace std::chrono_literals;
using cdw_test::wait_until;
using IntLock = GuardedByEngineLock<int>;

TEST(EngineLockTest, ExclusiveGuardGivesMutableAccessAndSharedGuardsCoexist) {
  IntLock lock(std::make_unique<int>(1));
  {
    auto w = lock.lock_exclusive();
    ASSERT_TRUE(w.has_value());
    **w = 5;
    auto other = lock.try_lock_shared();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value()) << "a reader must not enter beside a writer";
  }
  auto a = lock.lock_shared();
  auto b = lock.try_lock_shared();
  ASSERT_TRUE(a.has_value() && b.has_value() && b->has_value());
  EXPECT_EQ(**a, 5);
  auto w = lock.try_lock_exclusive();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->has_value()) << "a writer must not enter beside readers";
}

TEST(EngineLockTest, ExceptionUnderExclusiveLockPoisonsForGood) {
  IntLock lock(std::make_unique<int>(0));
  try {
    auto w = lock.lock_exclusive();
    ASSERT_TRUE(w.has_value());
    throw std::runtime_error("invariant broken");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto s = lock.lock_shared();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "engine lock poisoned");
  EXPECT_FALSE(lock.lock_exclusive().has_value());
  EXPECT_FALSE(lock.try_lock_shared().has_value());
  EXPECT_FALSE(lock.try_lock_exclusive().has_value());
  // The failed acquisitions released what they took: a raw writer still gets in.
  std::thread t([&] { EXPECT_FALSE(lock.lock_exclusive().has_value()); });
  t.join();
}

TEST(EngineLockTest, ExceptionUnderSharedLockDoesNotPoison) {
  IntLock lock(std::make_unique<int>(0));
  try {
    auto r = lock.lock_shared();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(lock.lock_exclusive().has_value());
}

TEST(EngineLockTest, ExclusiveGuardTakenDuringUnwindingPoisonsOnlyForItsOwnException) {
  IntLock lock(std::make_unique<int>(0));
  struct TakesLockInDestructor {
    IntLock* lock;
    ~TakesLockInDestructor() {
      // Taken and released while an unrelated exception unwinds: not a
      // failure under this guard.
      auto w = lock->lock_exclusive();
      EXPECT_TRUE(w.has_value());
    }
  };
  try {
    TakesLockInDestructor t{&lock};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(EngineLockTest, ExplicitPoisonFromCaughtAbnormalTermination) {
  IntLock lock(std::make_unique<int>(0));
  {
    auto w = lock.lock_exclusive();
    w->poison();
  }
  EXPECT_FALSE(lock.lock_shared().has_value());
}

TEST(EngineLockTest, WaitingWriterGoesBeforeLaterReaders) {
  IntLock lock(std::make_unique<int>(0));
  auto first_reader = lock.lock_shared();
  ASSERT_TRUE(first_reader.has_value());

  std::atomic<int> order{0};
  std::atomic<int> writer_pos{-1}, reader_pos{-1};
  std::thread writer([&] {
    auto w = lock.lock_exclusive();
    ASSERT_TRUE(w.has_value());
    writer_pos = order++;
    **w = 42;
  });
  // Once the writer waits, a new reader cannot slip in ahead of it.
  EXPECT_TRUE(wait_until([&] {
    auto probe = lock.try_lock_shared();
    return probe.has_value() && !probe->has_value();
  }));
  std::atomic<pid_t> reader_id{0};
  std::thread reader([&] {
    reader_id = cdw_test::current_thread_id();
    auto r = lock.lock_shared();
    ASSERT_TRUE(r.has_value());
    reader_pos = order++;
    EXPECT_EQ(**r, 42);
  });
  // The reader asks while the writer waits: it is asleep in lock_shared (or,
  // were it let in ahead, has already taken its turn).
  EXPECT_TRUE(wait_until([&] { return order.load() > 0 || (reader_id != 0 && cdw_test::is_asleep(reader_id)); }));
  EXPECT_EQ(order.load(), 0) << "both must wait for the first reader";
  first_reader->release();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_pos.load(), 0);
  EXPECT_EQ(reader_pos.load(), 1);
}

TEST(EngineLockTest, SteadyReadersDoNotStarveAWriter) {
  IntLock lock(std::make_unique<int>(0));
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};  // readers that have held the lock at least once
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        auto r = lock.lock_shared();
        if (!std::exchange(counted, true)) ++reading;
        std::this_thread::sleep_for(100us);
      }
    });
  }
  EXPECT_TRUE(wait_until([&] { return reading.load() == 4; }));
  // Without writer preference the writes would wait for a moment no reader
  // holds the lock, which the readers never leave: the deadline turns that
  // hang into a failure (stopping the readers lets the writes finish).
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      auto w = lock.lock_exclusive();
      ASSERT_TRUE(w.has_value());
      ++**w;
    }
  });
  EXPECT_EQ(writes.wait_for(cdw_test::WAIT_DEADLINE), std::future_status::ready) << "the writer starved";
  stop = true;
  writes.get();
  for (auto& t : readers) t.join();
  EXPECT_EQ(*lock.lock_shared().value(), 20);
}

TEST(EngineLockTest, AWriterTakingTheLockAgainLetsEveryoneWaitingGoFirst) {
  // The maintenance thread on a zero interval: it lets go and asks again at
  // once. The reader and the writer that waited meanwhile get their turns
  // before it gets back in.
  IntLock lock(std::make_unique<int>(0));
  auto hold = lock.lock_exclusive();
  ASSERT_TRUE(hold.has_value());

  std::atomic<int> order{0};
  std::atomic<int> reader_pos{-1}, writer_pos{-1};
  std::atomic<pid_t> reader_id{0}, writer_id{0};
  std::thread reader([&] {
    reader_id = cdw_test::current_thread_id();
    auto r = lock.lock_shared();
    ASSERT_TRUE(r.has_value());
    reader_pos = order++;
  });
  std::thread writer([&] {
    writer_id = cdw_test::current_thread_id();
    auto w = lock.lock_exclusive();
    ASSERT_TRUE(w.has_value());
    writer_pos = order++;
  });
  EXPECT_TRUE(wait_until([&] {
    return reader_id != 0 && writer_id != 0 && cdw_test::is_asleep(reader_id) && cdw_test::is_asleep(writer_id);
  }));
  hold->release();
  {
    auto again = lock.try_lock_exclusive();
    ASSERT_TRUE(again.has_value());
    // Free at once only if both have had their turns already.
    if (again->has_value()) {
      EXPECT_EQ(order.load(), 2) << "got in ahead of those waiting";
    }
  }
  auto back = lock.lock_exclusive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(reader_pos.load(), 0);
  EXPECT_EQ(writer_pos.load(), 1);
  back->release();
  reader.join();
  writer.join();
}

TEST(EngineLockTest, ManyThreadsMixedModesKeepExclusion) {
  IntLock lock(std::make_unique<int>(0));
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 4 == 0) {
          auto w = lock.lock_exclusive();
          if (readers_inside.load() != 0) overlap = true;
          ++**w;
        } else {
          auto r = lock.lock_shared();
          ++readers_inside;
          (void)**r;
          --readers_inside;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(*lock.lock_shared().value(), 8 * 125);
}

}  // namespace
}  // namespace cdw_engine
