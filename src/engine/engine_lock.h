// The reader-writer lock around one Engine, with a poisoned flag.
//
// The lock lives outside the Engine: Engine methods assume their caller holds
// the right mode, and composite operations (auto-link, owner deletes,
// evictions, maintenance steps, snapshots) call the Engine's own unlocked
// functions, so nothing ever locks twice on one thread.
//
// Writer-preferring: once a writer waits, new readers queue behind it, so a
// steady stream of reads cannot starve writes and maintenance. The price is
// that a thread must never take the lock shared while it already holds it
// (that would deadlock behind a waiting writer); the rule above rules it out.
//
// Fair turns: when a writer lets go, every reader that was waiting then goes
// before any writer gets in again, and writers get in in the order they
// asked. A writer that takes the lock again at once (the maintenance thread
// on a zero interval) therefore lets everyone who waited through first: a
// reader waits for at most the hold in progress and one writer turn per
// writer that asked before it.
//
// Poisoning: an exclusive holder that leaves by an exception (an abnormal
// termination) poisons the lock for good; from then on every acquisition
// fails with "engine lock poisoned". An exception under the shared lock does
// not poison it: readers change nothing that a later holder relies on.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace cdw_engine {

class Engine;

// The error of an acquisition on a poisoned lock.
struct EngineLockPoisoned {
  static constexpr const char* MESSAGE = "engine lock poisoned";
  std::string message() const { return MESSAGE; }
};

// The raw lock: writer-preferring shared/exclusive locking plus the poisoned
// flag. Callers normally use it through GuardedByEngineLock below.
class CDW_CAPABILITY("engine lock") WriterPreferringRwLock {
 public:
  void lock_shared() CDW_ACQUIRE_SHARED();
  bool try_lock_shared() CDW_TRY_ACQUIRE_SHARED(true);  // fails while a writer holds or waits
  void unlock_shared() CDW_RELEASE_SHARED();
  void lock() CDW_ACQUIRE();
  bool try_lock() CDW_TRY_ACQUIRE(true);  // fails while anyone holds it or has a turn due
  void unlock() CDW_RELEASE();

  void poison() { poisoned_.store(true); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  cdw_core::Mutex mutex_;
  cdw_core::CondVar readers_cv_;
  cdw_core::CondVar writers_cv_;
  uint64_t active_readers_ CDW_GUARDED_BY(mutex_) = 0;
  uint64_t waiting_readers_ CDW_GUARDED_BY(mutex_) = 0;
  // Readers that were waiting when the last writer let go and have not come
  // in yet: no writer gets in before they have.
  uint64_t readers_let_through_ CDW_GUARDED_BY(mutex_) = 0;
  uint64_t writer_releases_ CDW_GUARDED_BY(mutex_) = 0;
  uint64_t waiting_writers_ CDW_GUARDED_BY(mutex_) = 0;
  // Writers' turns: each takes the next ticket and gets in when it is served.
  uint64_t next_writer_ticket_ CDW_GUARDED_BY(mutex_) = 0;
  uint64_t writer_ticket_served_ CDW_GUARDED_BY(mutex_) = 0;
  bool writer_active_ CDW_GUARDED_BY(mutex_) = false;
  std::atomic<bool> poisoned_{false};
};

// A value of type T reachable only through the guards of one
// WriterPreferringRwLock. The shared guard hands out a const reference: a read
// may change only state that carries its own synchronisation.
//
// The Engine's side of the contract is checked by constness rather than by
// the thread-safety analysis: const Engine functions run under the shared
// guard, the others under the exclusive one, and a const Engine hands out
// nothing mutable. The analysis cannot do it: the lock is handed to the
// caller inside a guard returned by value, which it does not follow. For the
// same reason it is switched off (CDW_NO_THREAD_SAFETY_ANALYSIS) exactly where
// a guard takes over or gives back the lock and where it reaches the value.
template <typename T>
class GuardedByEngineLock {
 public:
  explicit GuardedByEngineLock(std::unique_ptr<T> value) : value_(std::move(value)) {}
  GuardedByEngineLock(const GuardedByEngineLock&) = delete;
  GuardedByEngineLock& operator=(const GuardedByEngineLock&) = delete;

  class SharedGuard {
   public:
    SharedGuard(SharedGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard() { release(); }
    const T& operator*() const CDW_NO_THREAD_SAFETY_ANALYSIS { return *owner_->value_; }
    const T* operator->() const CDW_NO_THREAD_SAFETY_ANALYSIS { return owner_->value_.get(); }
    void release() CDW_NO_THREAD_SAFETY_ANALYSIS {
      if (owner_) std::exchange(owner_, nullptr)->lock_.unlock_shared();
    }

   private:
    friend class GuardedByEngineLock;
    explicit SharedGuard(GuardedByEngineLock* owner) : owner_(owner) {}
    GuardedByEngineLock* owner_;
  };

  class ExclusiveGuard {
   public:
    ExclusiveGuard(ExclusiveGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
    // Leaving by an exception that began while the lock was held poisons it.
    ~ExclusiveGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->lock_.poison();
      release();
    }
    T& operator*() const CDW_NO_THREAD_SAFETY_ANALYSIS { return *owner_->value_; }
    T* operator->() const CDW_NO_THREAD_SAFETY_ANALYSIS { return owner_->value_.get(); }
    // For a caller that catches an abnormal termination while still holding
    // the guard: the state it guarded may be half-changed.
    void poison() {
      if (owner_) owner_->lock_.poison();
    }
    void release() CDW_NO_THREAD_SAFETY_ANALYSIS {
      if (owner_) std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class GuardedByEngineLock;
    explicit ExclusiveGuard(GuardedByEngineLock* owner)
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    GuardedByEngineLock* owner_;
    int exceptions_at_entry_;
  };

  // Block until the mode is granted; fail (holding nothing) when poisoned.
  std::expected<SharedGuard, EngineLockPoisoned> lock_shared() CDW_NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock_shared();
    SharedGuard guard(this);
    if (lock_.is_poisoned()) return std::unexpected(EngineLockPoisoned{});
    return guard;
  }
  std::expected<ExclusiveGuard, EngineLockPoisoned> lock_exclusive() CDW_NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock();
    if (lock_.is_poisoned()) {
      lock_.unlock();
      return std::unexpected(EngineLockPoisoned{});
    }
    return ExclusiveGuard(this);
  }
  // Without blocking: an empty optional when the mode cannot be granted now.
  std::expected<std::optional<SharedGuard>, EngineLockPoisoned> try_lock_shared() CDW_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_.is_poisoned()) return std::unexpected(EngineLockPoisoned{});
    if (!lock_.try_lock_shared()) return std::optional<SharedGuard>{};
    SharedGuard guard(this);
    if (lock_.is_poisoned()) return std::unexpected(EngineLockPoisoned{});
    return std::optional<SharedGuard>(std::move(guard));
  }
  std::expected<std::optional<ExclusiveGuard>, EngineLockPoisoned> try_lock_exclusive() CDW_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_.is_poisoned()) return std::unexpected(EngineLockPoisoned{});
    if (!lock_.try_lock()) return std::optional<ExclusiveGuard>{};
    if (lock_.is_poisoned()) {
      lock_.unlock();
      return std::unexpected(EngineLockPoisoned{});
    }
    return std::optional<ExclusiveGuard>(ExclusiveGuard(this));
  }

  bool is_poisoned() const { return lock_.is_poisoned(); }

 private:
  WriterPreferringRwLock lock_;
  std::unique_ptr<T> value_ CDW_GUARDED_BY(lock_);
};

// The lock the Python Engine object and its maintenance thread share (through
// a shared pointer) around one Engine.
using EngineLock = GuardedByEngineLock<Engine>;

}  // namespace cdw_engine
