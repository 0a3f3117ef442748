// The word after each object's payload that lets many calls use the object at
// once (shared borrows) or one call use it alone (the exclusive borrow of the
// maintenance controls). Never waited on: a conflict fails the call at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/binding/py_result.h"

namespace cdw_python {

class BorrowFlag {
 public:
  static constexpr intptr_t EXCLUSIVE = -1;

  // Adds one holder unless the object is held exclusively.
  bool try_borrow_shared() {
    intptr_t current = word_.load(std::memory_order_relaxed);
    while (current != EXCLUSIVE) {
      if (word_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { word_.fetch_sub(1, std::memory_order_release); }

  bool try_borrow_exclusive() {
    intptr_t expected = 0;
    return word_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire);
  }
  void release_exclusive() { word_.store(0, std::memory_order_release); }

  intptr_t value() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<intptr_t> word_{0};
};

// A held shared borrow, released on every path out of the call.
class SharedBorrow {
 public:
  // RuntimeError "Already mutably borrowed" while the object is held exclusively.
  static PyResult<SharedBorrow> take(BorrowFlag& flag) {
    if (!flag.try_borrow_shared()) return raise_runtime_error("Already mutably borrowed");
    return SharedBorrow(&flag);
  }
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }

 private:
  explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  // RuntimeError "Already borrowed" while any other call holds the object.
  static PyResult<ExclusiveBorrow> take(BorrowFlag& flag) {
    if (!flag.try_borrow_exclusive()) return raise_runtime_error("Already borrowed");
    return ExclusiveBorrow(&flag);
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

}  // namespace cdw_python
