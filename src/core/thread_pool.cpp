#include "core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace cdw_core {

// Chunks per thread a loop is cut into: enough that a thread slowed down by
// other work on the machine is made up for by the others, few enough that
// taking a chunk stays cheap next to running it.
constexpr size_t CHUNKS_PER_THREAD = 4;

struct ThreadPool::Loop {
  const std::function<void(size_t)>* fn;
  size_t n;
  size_t chunk;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first failure, set by whoever set `failed`
};

ThreadPool::ThreadPool(size_t threads) {
  const size_t workers = std::max<size_t>(threads, 1) - 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { worker_main(); });
    } catch (const std::system_error&) {
      break;  // run with the workers already started
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) {
    try {
      worker.join();
    } catch (const std::system_error&) {
      worker.detach();  // cannot be waited for; it is ending anyway
    }
  }
}

size_t ThreadPool::machine_threads() { return std::max<unsigned>(std::thread::hardware_concurrency(), 1); }

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  MutexLock call(call_mutex_);
  Loop loop;
  loop.fn = &fn;
  loop.n = n;
  loop.chunk = std::max<size_t>(1, n / (threads() * CHUNKS_PER_THREAD));
  // One chunk, or no worker to share it with: no need to wake anyone.
  const bool shared = !workers_.empty() && loop.chunk < n;
  if (shared) {
    {
      MutexLock lock(mutex_);
      loop_ = &loop;
      ++generation_;
      busy_workers_ = workers_.size();
    }
    work_ready_.notify_all();
  }
  run_chunks(loop);
  if (shared) {
    // `loop` lives on this stack: every worker must be done with it.
    MutexLock lock(mutex_);
    while (busy_workers_ != 0) workers_done_.wait(lock);
    loop_ = nullptr;
  }
  if (loop.error) std::rethrow_exception(loop.error);
}

void ThreadPool::worker_main() noexcept {
  // The iterations' own exceptions are caught in run_chunks. Locking and
  // waiting fail only on misuse; should they ever throw, the worker ends here
  // instead of taking the process down.
  //
  // A thread's block of a loaded library's thread-local data is allocated on
  // its first touch, and the C library aborts the process when that
  // allocation fails. The runtime's exception state is such data, used when
  // an iteration fails (often for want of memory): touched here, before any
  // loop is taken, it never has to be allocated under pressure.
  static_cast<void>(std::uncaught_exceptions());
  try {
    uint64_t seen = 0;
    for (;;) {
      Loop* loop = nullptr;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && generation_ == seen) work_ready_.wait(lock);
        if (stopping_) return;
        seen = generation_;
        loop = loop_;
      }
      run_chunks(*loop);
      bool last = false;
      {
        MutexLock lock(mutex_);
        last = --busy_workers_ == 0;
      }
      if (last) workers_done_.notify_one();
    }
  } catch (...) {
  }
}

void ThreadPool::run_chunks(Loop& loop) noexcept {
  while (!loop.failed.load(std::memory_order_relaxed)) {
    const size_t begin = loop.next.fetch_add(loop.chunk, std::memory_order_relaxed);
    if (begin >= loop.n) return;
    const size_t end = begin + std::min(loop.chunk, loop.n - begin);
    try {
      for (size_t i = begin; i < end; ++i) (*loop.fn)(i);
    } catch (...) {
      // Only the first failure is kept; the caller reads it after every
      // thread has left the loop.
      if (!loop.failed.exchange(true)) loop.error = std::current_exception();
      return;
    }
  }
}

}  // namespace cdw_core
