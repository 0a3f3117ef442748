// One writer per engine directory.
//
// The writer holds an exclusive advisory lock (flock) on a descriptor of the
// directory itself, so no lock file appears among the engine's files. A flock
// lock belongs to an open file description: two handles of one process
// exclude each other exactly as two processes do. Every other handle is a
// reader until it takes the lock. The lock is advisory: a program that never
// asks for it is not stopped.
//
// A forked child inherits a copy of the descriptor, and with it the open file
// description the lock belongs to: closing the parent's copy alone would
// leave the lock held for as long as the child lives. Releasing therefore
// unlocks explicitly, which ends the lock for every copy. Only the process
// that took the lock ever does so: a child's copy is closed without
// unlocking, so the parent keeps its lock while it lives. The descriptor is
// not inherited across exec.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_storage {

class WriterLock {
 public:
  // Not held.
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(WriterLock&& other) noexcept = default;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Tries once, without waiting, to take the lock of the existing directory
  // `dir`. Held when no other handle holds it; a failure other than "held
  // elsewhere" is an error.
  static cdw_core::IoResult<WriterLock> try_take(const std::string& dir, cdw_core::fs::FileSystem& fs);

  bool held() const { return dir_.is_open(); }

  // Lets the lock go (in the process that took it; see above) and closes the
  // descriptor. Nothing when not held.
  void release();

 private:
  WriterLock(cdw_core::fs::File dir, pid_t taken_in) : dir_(std::move(dir)), taken_in_(taken_in) {}
  cdw_core::fs::File dir_;  // open exactly while the lock is held
  pid_t taken_in_ = 0;
};

}  // namespace cdw_storage
