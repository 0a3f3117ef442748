// An open file holding the exclusive flock its owner took on it, let go by
// the process that took it.
//
// A forked child inherits a copy of the descriptor, and with it the open file
// description the lock belongs to: closing the parent's copy alone would
// leave the lock held for as long as the child lives. Releasing therefore
// unlocks explicitly, which ends the lock for every copy. Only the process
// that took the lock ever does so: a child's copy is closed without
// unlocking, so the parent keeps its lock while it lives.
#pragma once

#include <sys/types.h>

#include "core/fs.h"

namespace cdw_storage {

class HeldFlock {
 public:
  // Not held.
  HeldFlock() = default;
  // Holds `file`, whose lock the calling process has just taken.
  explicit HeldFlock(cdw_core::fs::File file);
  ~HeldFlock() { release(); }
  HeldFlock(HeldFlock&& other) noexcept = default;
  // Releases the lock held here before it holds `other`'s.
  HeldFlock& operator=(HeldFlock&& other) noexcept;
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;

  bool held() const { return file_.is_open(); }
  cdw_core::fs::File& file() { return file_; }

  // Lets the lock go (in the process that took it; see above) and closes the
  // file. Nothing when not held.
  void release();

 private:
  cdw_core::fs::File file_;  // open exactly while the lock is held
  pid_t taken_in_ = 0;
};

}  // namespace cdw_storage
