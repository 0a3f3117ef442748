// A fixed set of worker threads that run the iterations of a loop side by
// side: parallel_for(n, fn) calls fn(i) for every i in [0, n) and returns
// once all of them have returned.
//
// The calling thread takes part in the loop, so a pool of `threads` starts
// threads - 1 workers, and a pool of 1 starts none and runs every loop inline.
// Workers are started by the constructor and live until the destructor; they
// sleep between loops.
//
// Iterations are handed out in chunks of consecutive indices from a counter
// of the loop, so threads that finish early take more chunks. An exception
// thrown by fn (an AbnormalTermination or any other) never escapes a worker:
// the first one is kept, no further chunk is started, and parallel_for
// rethrows it on the calling thread once every thread has left the loop.
// Iterations of chunks already running still finish; the others are skipped.
//
// parallel_for may be called from several threads at once, and their loops
// share the workers fairly: a worker takes one chunk of each running loop in
// turn. Each caller works on its own loop, so a loop never waits for another
// loop's iterations, only for the chunks of its own that workers are running.
// fn may itself call parallel_for on the same pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace cdw_core {

class ThreadPool {
 public:
  // threads = 0 counts as 1. When the system refuses to start a worker, the
  // pool keeps those it has (at worst none: every loop then runs inline).
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The processor count the system reports (std::thread::hardware_concurrency),
  // at least 1: the size of a pool that uses the whole machine.
  static size_t machine_threads();

  // Threads that may run a loop: the workers plus the caller.
  size_t threads() const { return workers_.size() + 1; }

  void parallel_for(size_t n, const std::function<void(size_t)>& fn);
  // parallel_for when no other loop is running, else every iteration on the
  // calling thread, in order. For the short loops of a caller that is one of
  // many at once, such as a read among concurrent reads: the workers are
  // busy then, and sharing them out loop by loop costs the readers more in
  // hand-overs than it gains.
  void parallel_for_if_idle(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct Loop;

  // parallel_for; with `only_if_idle`, a loop that finds another running is
  // not shared but run on the caller alone, in order.
  void run(size_t n, const std::function<void(size_t)>& fn, bool only_if_idle) CDW_EXCLUDES(mutex_);
  // Puts `loop` on the running list and wakes the workers, or returns false
  // (and shares nothing) when `only_if_idle` and another loop is running:
  // one critical section, so no loop can slip in between check and push.
  bool share(Loop& loop, bool only_if_idle) CDW_EXCLUDES(mutex_);
  void worker_main() noexcept;
  // Runs the next chunk of `loop`; false when none was left to run (or an
  // iteration has failed).
  static bool run_chunk(Loop& loop) noexcept;
  // Takes `loop` off the running list (if it is still there).
  void retire(Loop& loop) CDW_REQUIRES(mutex_);

  Mutex mutex_;
  CondVar work_ready_;
  CondVar worker_left_;
  std::vector<Loop*> loops_ CDW_GUARDED_BY(mutex_);  // loops with chunks left, in arrival order
  size_t turn_ CDW_GUARDED_BY(mutex_) = 0;           // the loop the next worker serves
  bool stopping_ CDW_GUARDED_BY(mutex_) = false;

  std::vector<std::thread> workers_;
};

// The pool every engine of the process shares for its encoding and graph
// builds, sized to the processors and started on first use: a process that
// serves many engines holds one set of threads, not one per engine. Never
// stopped: a thread still looping while the process exits must not find its
// pool gone. A forked child, which inherits none of the pool's threads, gets
// a pool of its own on its first call.
ThreadPool& process_thread_pool();

}  // namespace cdw_core
