// One writer per engine directory.
//
// The writer holds an exclusive advisory lock (flock) on a descriptor of the
// directory itself, so no lock file appears among the engine's files. A flock
// lock belongs to an open file description: two handles of one process
// exclude each other exactly as two processes do. Every other handle is a
// reader until it takes the lock. The lock is advisory: a program that never
// asks for it is not stopped.
//
// The lock is released by the process that took it only, never by a forked
// child (held_flock.h). The descriptor is not inherited across exec.
#pragma once

#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "storage/held_flock.h"

namespace cdw_storage {

class WriterLock {
 public:
  // Not held.
  WriterLock() = default;

  // Tries once, without waiting, to take the lock of the existing directory
  // `dir`. Held when no other handle holds it; a failure other than "held
  // elsewhere" is an error.
  static cdw_core::IoResult<WriterLock> try_take(const std::string& dir, cdw_core::fs::FileSystem& fs);

  bool held() const { return dir_.held(); }

  // Lets the lock go (in the process that took it; see above) and closes the
  // descriptor. Nothing when not held.
  void release() { dir_.release(); }

 private:
  explicit WriterLock(cdw_core::fs::File dir) : dir_(std::move(dir)) {}
  HeldFlock dir_;  // a descriptor of the directory, open exactly while the lock is held
};

}  // namespace cdw_storage
