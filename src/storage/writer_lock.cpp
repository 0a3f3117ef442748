#include "storage/writer_lock.h"

#include <unistd.h>

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

cdw_core::IoResult<WriterLock> WriterLock::try_take(const std::string& dir, fs::FileSystem& fs) {
  auto handle = fs.open_directory(dir);
  if (!handle) return fail_io(handle.error());
  auto taken = handle->try_lock_exclusive();
  if (!taken) return fail_io(taken.error());
  if (!*taken) return WriterLock();
  return WriterLock(std::move(*handle), ::getpid());
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    taken_in_ = other.taken_in_;
  }
  return *this;
}

void WriterLock::release() {
  if (!dir_.is_open()) return;
  // A failed unlock still ends with the close, which releases the lock once
  // no forked child holds a copy.
  if (taken_in_ == ::getpid()) (void)dir_.unlock();
  dir_.close();
}

}  // namespace cdw_storage
