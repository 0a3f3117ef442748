#include "core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include <unistd.h>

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
  size_t workers = 0;        // workers in one of its chunks, guarded by the pool's mutex

  bool exhausted() const { return failed.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= n; }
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

namespace {

// The process pool and the process that started it.
struct ProcessPool {
  pid_t pid;
  ThreadPool pool;
};

}  // namespace

ThreadPool& process_thread_pool() {
  // A forked child inherits the pool's memory but none of its threads, and
  // perhaps its mutex held by a worker that is not there: the child starts a
  // pool of its own and leaves the parent's copy untouched (and unfreed).
  static std::atomic<ProcessPool*> current{nullptr};
  const pid_t self = getpid();
  ProcessPool* seen = current.load(std::memory_order_acquire);
  if (seen != nullptr && seen->pid == self) return seen->pool;
  auto* fresh = new ProcessPool{self, ThreadPool(ThreadPool::machine_threads())};
  if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return fresh->pool;
  // Another thread of this process started one first.
  delete fresh;
  return seen->pool;
}

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) { run(n, fn, /*only_if_idle=*/false); }

void ThreadPool::parallel_for_if_idle(size_t n, const std::function<void(size_t)>& fn) {
  run(n, fn, /*only_if_idle=*/true);
}

void ThreadPool::run(size_t n, const std::function<void(size_t)>& fn, bool only_if_idle) {
  if (n == 0) return;
  Loop loop;
  loop.fn = &fn;
  loop.n = n;
  loop.chunk = std::max<size_t>(1, n / (threads() * CHUNKS_PER_THREAD));
  // One chunk, or no worker to share it with: no need to wake anyone. A loop
  // not shared runs its chunks on this thread, one after the other.
  const bool shared = !workers_.empty() && loop.chunk < n && share(loop, only_if_idle);
  while (run_chunk(loop)) {
  }
  if (shared) {
    // `loop` lives on this stack: every worker must be done with it.
    MutexLock lock(mutex_);
    retire(loop);
    while (loop.workers != 0) worker_left_.wait(lock);
  }
  if (loop.error) std::rethrow_exception(loop.error);
}

bool ThreadPool::share(Loop& loop, bool only_if_idle) {
  {
    MutexLock lock(mutex_);
    if (only_if_idle && !loops_.empty()) return false;
    loops_.push_back(&loop);
  }
  work_ready_.notify_all();
  return true;
}

void ThreadPool::retire(Loop& loop) {
  const auto it = std::find(loops_.begin(), loops_.end(), &loop);
  if (it == loops_.end()) return;
  const size_t index = static_cast<size_t>(it - loops_.begin());
  loops_.erase(it);
  if (turn_ > index) --turn_;
}

void ThreadPool::worker_main() noexcept {
  // The iterations' own exceptions are caught in run_chunk. Locking and
  // waiting fail only on misuse; should they ever throw, the worker ends here
  // instead of taking the process down.
  //
  // A thread's block of a loaded library's thread-local data is allocated on
  // its first touch, and the C library aborts the process when that
  // allocation fails. The runtime's exception state is such data, used when
  // an iteration fails (often for want of memory): touched here, before any
  // loop is taken, it never has to be allocated under pressure.
  // (The library declares the query pure: its result must be used, or the
  // call is dropped.)
  [[maybe_unused]] volatile int exception_state_touched = std::uncaught_exceptions();
  try {
    Loop* loop = nullptr;  // the loop whose chunk this worker just ran
    bool ran = false;
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (loop != nullptr) {
          --loop->workers;
          if (!ran || loop->exhausted()) retire(*loop);
          if (loop->workers == 0) worker_left_.notify_all();
          loop = nullptr;
        }
        while (!stopping_ && loops_.empty()) work_ready_.wait(lock);
        if (stopping_) return;
        // One chunk of each running loop in turn: a loop that arrives while
        // another is long under way gets its share at once.
        if (turn_ >= loops_.size()) turn_ = 0;
        loop = loops_[turn_++];
        ++loop->workers;
      }
      ran = run_chunk(*loop);
    }
  } catch (...) {
  }
}

bool ThreadPool::run_chunk(Loop& loop) noexcept {
  if (loop.failed.load(std::memory_order_relaxed)) return false;
  const size_t begin = loop.next.fetch_add(loop.chunk, std::memory_order_relaxed);
  if (begin >= loop.n) return false;
  const size_t end = begin + std::min(loop.chunk, loop.n - begin);
  try {
    for (size_t i = begin; i < end; ++i) (*loop.fn)(i);
  } catch (...) {
    // Only the first failure is kept; the caller reads it after every
    // thread has left the loop.
    if (!loop.failed.exchange(true)) loop.error = std::current_exception();
    return false;
  }
  return true;
}

}  // namespace cdw_core
