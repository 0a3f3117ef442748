#include "engine/engine_lock.h"

namespace cdw_engine {

void WriterPreferringRwLock::lock_shared() {
  cdw_core::MutexLock guard(mutex_);
  while (writer_active_ || waiting_writers_ > 0) readers_cv_.wait(guard);
  ++active_readers_;
}

bool WriterPreferringRwLock::try_lock_shared() {
  cdw_core::MutexLock guard(mutex_);
  if (writer_active_ || waiting_writers_ > 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringRwLock::unlock_shared() {
  cdw_core::MutexLock guard(mutex_);
  --active_readers_;
  if (active_readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
}

void WriterPreferringRwLock::lock() {
  cdw_core::MutexLock guard(mutex_);
  ++waiting_writers_;
  while (writer_active_ || active_readers_ > 0) writers_cv_.wait(guard);
  --waiting_writers_;
  writer_active_ = true;
}

bool WriterPreferringRwLock::try_lock() {
  cdw_core::MutexLock guard(mutex_);
  if (writer_active_ || active_readers_ > 0) return false;
  writer_active_ = true;
  return true;
}

void WriterPreferringRwLock::unlock() {
  cdw_core::MutexLock guard(mutex_);
  writer_active_ = false;
  // Hand over to the next writer first; readers go when none waits.
  if (waiting_writers_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

}  // namespace cdw_engine
