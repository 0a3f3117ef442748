// Issued and durable offsets, and waits for the durable one to catch up.
//
// Every accepted write takes the next offset from `issue`; once its bytes are
// synced the engine calls `mark_durable`. A confirmed read records `issued`
// first and later waits until `durable` has reached it. Never persisted: a
// new tracker starts at zero.
//
// Any number of threads may issue, mark and wait at once; no engine lock is
// needed. No wake-up is lost: a waiter reads `durable` under notify_lock
// before it sleeps, and mark_durable raises `durable` before it takes
// notify_lock to signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/mutex.h"

namespace cdw_storage {

// How long wait_durable may wait: whole seconds plus nanoseconds. A timeout
// beyond what the clock can count saturates to "wait as long as it takes";
// it never wraps into an instant timeout.
struct WaitTimeout {
  uint64_t seconds = 0;
  uint32_t nanos = 0;

  static WaitTimeout from_millis(uint64_t millis) {
    return WaitTimeout{millis / 1000, static_cast<uint32_t>((millis % 1000) * 1'000'000)};
  }
  // The timeout in nanoseconds, saturated at the largest count the clock holds.
  std::chrono::nanoseconds saturated() const;
};

// The interface the engine and the Python layer hold (by shared pointer).
class Durability {
 public:
  virtual ~Durability() = default;
  // A structured description naming the type and its fields in order.
  virtual std::string fmt() const = 0;
  virtual uint64_t durable() const = 0;
  virtual uint64_t issued() const = 0;
  // Hands out the next offset; the first call on a fresh tracker returns 1.
  virtual uint64_t issue() = 0;
  // Raises `durable` to min(offset, issued), never lowers it, and wakes every
  // waiter when it rose.
  virtual void mark_durable(uint64_t offset) = 0;
  // Empty when `durable` reached target; otherwise the time waited before
  // giving up (just past the timeout). Const: a waiter changes nothing, so a
  // read-only holder of the tracker may wait.
  virtual std::optional<std::chrono::nanoseconds> wait_durable(uint64_t target, WaitTimeout timeout) const = 0;
};

class DurabilityTracker final : public Durability {
 public:
  std::string fmt() const override;
  uint64_t durable() const override { return durable_.load(); }
  uint64_t issued() const override { return issued_.load(); }
  uint64_t issue() override { return issued_.fetch_add(1) + 1; }
  void mark_durable(uint64_t offset) override;
  std::optional<std::chrono::nanoseconds> wait_durable(uint64_t target, WaitTimeout timeout) const override;

 private:
  std::atomic<uint64_t> issued_{0};
  std::atomic<uint64_t> durable_{0};     // never above the issued value seen when raised
  mutable cdw_core::Mutex notify_lock_;  // guards waiting; holds no data
  mutable cdw_core::CondVar notify_;     // signalled under notify_lock_ whenever durable_ rises
};

}  // namespace cdw_storage
