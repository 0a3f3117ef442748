// A fixed set of worker threads that run the iterations of a loop side by
// side: parallel_for(n, fn) calls fn(i) for every i in [0, n) and returns
// once all of them have returned.
//
// The calling thread takes part in the loop, so a pool of `threads` starts
// threads - 1 workers, and a pool of 1 starts none and runs every loop inline.
// Workers are started by the constructor and live until the destructor; they
// sleep between loops. The pool is owned by whoever needs it and handed to
// the code that loops: nothing here is shared by the process.
//
// Iterations are handed out in chunks of consecutive indices from a shared
// counter, so threads that finish early take more chunks. An exception thrown
// by fn (an AbnormalTermination or any other) never escapes a worker: the
// first one is kept, no further chunk is started, and parallel_for rethrows it
// on the calling thread once every thread has left the loop. Iterations of
// chunks already running still finish; the others are skipped.
//
// parallel_for may be called from several threads: the loops run one after
// the other. fn must not call parallel_for on the same pool.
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

  // Threads running a loop: the workers plus the caller.
  size_t threads() const { return workers_.size() + 1; }

  void parallel_for(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct Loop;

  void worker_main() noexcept;
  // Takes chunks of `loop` until none is left or an iteration has failed.
  static void run_chunks(Loop& loop) noexcept;

  Mutex call_mutex_ CDW_ACQUIRED_BEFORE(mutex_);  // one loop at a time

  Mutex mutex_;
  CondVar work_ready_;
  CondVar workers_done_;
  Loop* loop_ CDW_GUARDED_BY(mutex_) = nullptr;
  uint64_t generation_ CDW_GUARDED_BY(mutex_) = 0;  // counts loops, so a worker runs each one once
  size_t busy_workers_ CDW_GUARDED_BY(mutex_) = 0;
  bool stopping_ CDW_GUARDED_BY(mutex_) = false;

  std::vector<std::thread> workers_;
};

}  // namespace cdw_core
