// The locked middle of every engine method: take the engine lock in the
// method's mode, run one engine operation into plain C++ values, release the
// lock. Python objects are built only afterwards, by the caller.
//
// Two rules keep this free of deadlocks with the interpreter (its lock, its
// garbage collector's stop-the-world phases, finalisers that drop an Engine):
//  - never block while attached: an attached caller tries the lock first and,
//    if it is held, detaches, blocks, and re-attaches;
//  - nothing Python is touched while the engine lock is held.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/unchanged_failure.h"
#include "engine/engine_lock.h"
#include "python/binding/detached_scope.h"
#include "python/binding/py_result.h"

namespace cdw_python {

enum class LockMode { Shared, Exclusive };

// Attached: the method stays attached to the interpreter (except while it
// waits for a held lock). Detached: the method is one of the long operations
// that run detached from the lock wait to the release.
enum class Attachment { Attached, Detached };

namespace locked_call_detail {

template <LockMode Mode, typename T>
auto acquire_blocking(cdw_engine::GuardedByEngineLock<T>& lock) {
  if constexpr (Mode == LockMode::Shared) {
    return lock.lock_shared();
  } else {
    return lock.lock_exclusive();
  }
}

template <LockMode Mode, typename T>
auto try_acquire(cdw_engine::GuardedByEngineLock<T>& lock) {
  if constexpr (Mode == LockMode::Shared) {
    return lock.try_lock_shared();
  } else {
    return lock.try_lock_exclusive();
  }
}

template <LockMode Mode, typename T>
using Guard =
    typename decltype(acquire_blocking<Mode>(std::declval<cdw_engine::GuardedByEngineLock<T>&>()))::value_type;

template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace locked_call_detail

// Runs `op` (called with `const T&` in shared mode, `T&` in exclusive mode) and
// returns what it returned, or RuntimeError "engine lock poisoned". An
// exception out of `op` under the exclusive lock poisons the lock and
// propagates to the call boundary, except an allocation failure that came
// before `op` changed anything (cdw_core::UnchangedAllocationFailure).
template <LockMode Mode, Attachment State, typename T, typename Op>
auto run_locked(cdw_engine::GuardedByEngineLock<T>& lock, Op&& op) {
  using namespace locked_call_detail;
  using GuardT = Guard<Mode, T>;
  using R = decltype(std::invoke(op, *std::declval<GuardT&>()));
  using Out = Stored<R>;

  std::optional<Out> result;
  bool poisoned = false;
  auto run = [&](GuardT& guard) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(op, *guard);
        result.emplace();
      } else {
        result.emplace(std::invoke(op, *guard));
      }
    } catch (const cdw_core::UnchangedAllocationFailure&) {
      guard.release();  // nothing changed: the lock is let go unpoisoned
      throw;
    }
    guard.release();
  };

  if constexpr (State == Attachment::Detached) {
    DetachedScope detached;
    auto guard = acquire_blocking<Mode>(lock);
    if (guard) {
      run(*guard);
    } else {
      poisoned = true;
    }
  } else {
    auto attempt = try_acquire<Mode>(lock);
    if (!attempt) {
      poisoned = true;
    } else if (*attempt) {
      run(**attempt);
    } else {
      std::optional<GuardT> guard;
      {
        DetachedScope detached;
        auto blocking = acquire_blocking<Mode>(lock);
        if (blocking) {
          guard.emplace(std::move(*blocking));
        } else {
          poisoned = true;
        }
      }
      if (guard) run(*guard);
    }
  }
  if (poisoned) return PyResult<Out>(raise_runtime_error(cdw_engine::EngineLockPoisoned::MESSAGE));
  return PyResult<Out>(std::move(*result));
}

}  // namespace cdw_python
