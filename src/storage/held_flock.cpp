#include "storage/held_flock.h"

#include <unistd.h>

namespace cdw_storage {

HeldFlock::HeldFlock(cdw_core::fs::File file) : file_(std::move(file)), taken_in_(::getpid()) {}

HeldFlock& HeldFlock::operator=(HeldFlock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    taken_in_ = other.taken_in_;
  }
  return *this;
}

void HeldFlock::release() {
  if (!file_.is_open()) return;
  // A failed unlock still ends with the close, which releases the lock once
  // no forked child holds a copy.
  if (taken_in_ == ::getpid()) (void)file_.unlock();
  file_.close();
}

}  // namespace cdw_storage
