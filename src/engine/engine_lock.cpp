#include "engine/engine_lock.h"

namespace cdw_engine {

void WriterPreferringRwLock::lock_shared() {
  cdw_core::MutexLock guard(mutex_);
  if (writer_active_ || waiting_writers_ > 0) {
    // Wait for the next writer to let go: it lets this reader through before
    // any writer gets in again.
    const uint64_t releases_seen = writer_releases_;
    ++waiting_readers_;
    while (writer_releases_ == releases_seen) readers_cv_.wait(guard);
    --waiting_readers_;
    --readers_let_through_;
  }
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
  if (active_readers_ == 0 && readers_let_through_ == 0 && waiting_writers_ > 0) writers_cv_.notify_all();
}

void WriterPreferringRwLock::lock() {
  cdw_core::MutexLock guard(mutex_);
  const uint64_t ticket = next_writer_ticket_++;
  ++waiting_writers_;
  while (ticket != writer_ticket_served_ || writer_active_ || active_readers_ > 0 || readers_let_through_ > 0) {
    writers_cv_.wait(guard);
  }
  --waiting_writers_;
  writer_active_ = true;
}

bool WriterPreferringRwLock::try_lock() {
  cdw_core::MutexLock guard(mutex_);
  if (writer_active_ || active_readers_ > 0 || readers_let_through_ > 0) return false;
  if (next_writer_ticket_ != writer_ticket_served_) return false;  // a writer waits for its turn
  ++next_writer_ticket_;
  writer_active_ = true;
  return true;
}

void WriterPreferringRwLock::unlock() {
  cdw_core::MutexLock guard(mutex_);
  writer_active_ = false;
  ++writer_ticket_served_;
  ++writer_releases_;
  // The readers that waited go first, then the writer whose ticket is next
  // (all writers wake, as only one of them holds that ticket).
  if (waiting_readers_ > 0) {
    readers_let_through_ = waiting_readers_;
    readers_cv_.notify_all();
  } else if (waiting_writers_ > 0) {
    writers_cv_.notify_all();
  }
}

}  // namespace cdw_engine
