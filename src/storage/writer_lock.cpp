/*
 * Takes the writer lock in one try, without waiting, on a descriptor of the directory.
 */
#include "storage/writer_lock.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

cdw_core::IoResult<WriterLock> WriterLock::try_take(const std::string& dir, fs::FileSystem& fs) {
  auto handle = fs.open_directory(dir);
  if (!handle) return fail_io(handle.error());
  auto taken = handle->try_lock_exclusive();
  if (!taken) return fail_io(taken.error());
  // Held elsewhere gives an unheld lock, not an error.
  if (!*taken) return WriterLock();
  return WriterLock(std::move(*handle));
}

}  // namespace cdw_storage
