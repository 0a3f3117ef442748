// A mutex, its scoped lock and a condition variable that the thread-safety
// analysis understands (libstdc++'s std::mutex carries no annotations).
//
// Thin wrappers: Mutex is a std::mutex, MutexLock a std::unique_lock on it,
// CondVar a std::condition_variable that waits on a MutexLock. A wait is
// written as a loop in the caller (`while (!ready_) cv_.wait(lock);`) rather
// than with a predicate lambda, so the analysis sees the guarded reads happen
// under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace cdw_core {

class CDW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CDW_ACQUIRE() { mutex_.lock(); }
  void unlock() CDW_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction (a CondVar wait lets go of
// it in between and takes it back before returning).
class CDW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CDW_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() CDW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
 public:
  // Sleeps until notified (or woken spuriously): callers re-check their
  // condition in a loop.
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // As wait, giving up after `timeout`; false when it timed out.
  template <typename Rep, typename Period>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace cdw_core
