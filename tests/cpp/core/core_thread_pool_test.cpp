#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "core/thread_pool.h"

namespace cdw_core {
namespace {

// Every index once, whatever the split between the threads, over loops run
// one after another on the same pool.
TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  for (size_t threads : {0, 1, 2, 5, 8}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), std::max<size_t>(threads, 1));
    for (size_t n : {0, 1, 2, 7, 64, 1000, 100003}) {
      SCOPED_TRACE(n);
      auto runs = std::make_unique<std::atomic<int>[]>(n + 1);
      pool.parallel_for(n, [&](size_t i) { runs[i].fetch_add(1); });
      size_t wrong = 0;
      for (size_t i = 0; i < n; ++i) wrong += runs[i].load() != 1;
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Each iteration waits until all of them have started: this finishes only
// when they run on that many threads at once (a deadline turns a pool that
// runs them one by one into a failure instead of a hang).
TEST(ThreadPool, IterationsRunSideBySide) {
  constexpr size_t kThreads = 4;
  ThreadPool pool(kThreads);
  ASSERT_EQ(pool.threads(), kThreads);
  std::atomic<size_t> started{0};
  std::atomic<size_t> timed_out{0};
  pool.parallel_for(kThreads, [&](size_t) {
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < kThreads) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out.fetch_add(1);
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(timed_out.load(), 0u);
}

TEST(ThreadPool, AFailingIterationIsRethrownToTheCallerAndThePoolGoesOn) {
  ThreadPool pool(4);
  struct Case {
    const char* name;
    std::function<void(size_t)> fn;
  };
  const Case cases[] = {
      {"abnormal termination in one iteration",
       [](size_t i) {
         if (i == 777) throw AbnormalTermination("broken at 777");
       }},
      {"every iteration throws", [](size_t i) { throw AbnormalTermination("broken at " + std::to_string(i)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pool.parallel_for(1000, c.fn);
      ADD_FAILURE() << "no exception";
    } catch (const AbnormalTermination& e) {
      EXPECT_EQ(std::string(e.what()).rfind("broken at ", 0), 0u);
    }
    std::atomic<size_t> sum{0};
    pool.parallel_for(1000, [&](size_t i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
  }
  // Any exception type comes through as itself.
  EXPECT_THROW(pool.parallel_for(3, [](size_t) { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(ThreadPool, LoopsFromSeveralCallersEachRunWhole) {
  ThreadPool pool(3);
  constexpr size_t kCallers = 4, kLoops = 50, kN = 500;
  std::vector<std::atomic<size_t>> totals(kCallers);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t loop = 0; loop < kLoops; ++loop) {
        pool.parallel_for(kN, [&](size_t) { totals[c].fetch_add(1); });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) EXPECT_EQ(totals[c].load(), kLoops * kN);
}

// One caller's loop, however long, never holds up another's: the second runs
// on its own caller (and any worker the first leaves), even while every
// iteration of the first waits for the second to end.
TEST(ThreadPool, ALoopNeverWaitsForAnotherLoopsIterations) {
  ThreadPool pool(4);
  std::atomic<bool> second_done{false};
  std::atomic<size_t> waited_in_vain{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> first_started{false};
  std::thread first([&] {
    pool.parallel_for(64, [&](size_t) {
      first_started = true;
      while (!second_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (!second_done) waited_in_vain.fetch_add(1);
    });
  });
  while (!first_started) std::this_thread::yield();
  std::atomic<size_t> total{0};
  pool.parallel_for(1000, [&](size_t i) { total.fetch_add(i); });
  second_done = true;
  first.join();
  EXPECT_EQ(total.load(), 999u * 1000u / 2);
  EXPECT_EQ(waited_in_vain.load(), 0u);
}

// A loop asked for only when the pool is idle runs whole either way: on the
// pool when nothing else runs, and on its caller alone, in order, while
// another loop holds the workers (here one whose iterations wait for it).
TEST(ThreadPool, ALoopForAnIdlePoolRunsOnItsCallerWhileAnotherRuns) {
  ThreadPool pool(4);
  std::atomic<size_t> idle_total{0};
  pool.parallel_for_if_idle(1000, [&](size_t i) { idle_total.fetch_add(i); });
  EXPECT_EQ(idle_total.load(), 999u * 1000u / 2);

  std::atomic<bool> second_done{false};
  std::atomic<bool> first_started{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread first([&] {
    pool.parallel_for(64, [&](size_t) {
      first_started = true;
      while (!second_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
  });
  while (!first_started) std::this_thread::yield();
  std::vector<size_t> order;
  std::vector<std::thread::id> ran_on;
  pool.parallel_for_if_idle(100, [&](size_t i) {  // unsynchronised: one thread must run them all
    order.push_back(i);
    ran_on.push_back(std::this_thread::get_id());
  });
  second_done = true;
  first.join();
  ASSERT_EQ(order.size(), 100u);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(ran_on[i], std::this_thread::get_id());
  }
}

// A child forked while the process pool runs has none of its threads: its
// loops must still finish, on workers of a pool of its own.
TEST(ThreadPool, AForkedChildGetsAProcessPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their runtimes do not reliably start threads in the child of a process
  // that had several: the plain build is where this is checked.
  GTEST_SKIP() << "sanitizer runtimes do not reliably start threads after a multithreaded fork";
#else
  ThreadPool& parent_pool = process_thread_pool();
  if (ThreadPool::machine_threads() < 2) GTEST_SKIP() << "one processor: no worker to see";
  // A loop of the parent still running while it forks.
  std::atomic<bool> release{false};
  std::atomic<bool> parent_started{false};
  std::thread busy([&] {
    parent_pool.parallel_for(64, [&](size_t) {
      parent_started = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!parent_started) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // a hang ends the child, and the test fails on its status
    ThreadPool& pool = process_thread_pool();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_seen{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pool.parallel_for(1000, [&](size_t) {
      if (std::this_thread::get_id() != caller) worker_seen = true;
      while (!worker_seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    _exit(&pool != &parent_pool && worker_seen ? 0 : 1);
  }
  release = true;
  busy.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace cdw_core
