/*
 * Implements the fault-injecting file system: each overridden call first asks injected() whether
 * an armed fault fires for it and, if so, returns an IoError built from that errno; otherwise it
 * forwards to the wrapped file system. inject() adds a fault under a fresh id and returns a guard
 * that removes it by that id. The fault list, the id counter and the injected count are all shared
 * under one mutex, so tests on several threads can arm faults and make calls at the same time.
 */
#include "fault_injecting_file_system.h"

#include <algorithm>

namespace cdw_test {

using cdw_core::fail_io;
using cdw_core::IoError;

std::function<bool(const std::string&)> path_ends_with(std::string suffix) {
  return [suffix = std::move(suffix)](const std::string& path) {
    // A path shorter than the suffix never matches; an empty suffix matches every path.
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
}

FaultInjectingFileSystem::Armed FaultInjectingFileSystem::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so disarming one guard's id never removes another guard's fault.
  const uint64_t id = next_id_++;
  faults_.push_back(ArmedFault{id, std::move(fault)});
  return Armed(this, id);
}

uint64_t FaultInjectingFileSystem::injected_count() const {
  std::lock_guard lock(mutex_);
  return injected_count_;
}

void FaultInjectingFileSystem::disarm(uint64_t id) {
  std::lock_guard lock(mutex_);
  // An id that is no longer in the list is removed by nothing, which leaves the list as it was.
  std::erase_if(faults_, [id](const ArmedFault& armed) { return armed.id == id; });
}

// Faults are tried in the order they were injected, and the first one to reach its nth counted
// call decides the result; faults after it are not counted for that call.
int FaultInjectingFileSystem::injected(Op op, const std::string& path, const std::string& other_path) {
  std::lock_guard lock(mutex_);
  for (ArmedFault& armed : faults_) {
    const Fault& fault = armed.fault;
    // A fault whose count has reached nth is spent: it stays in the list until disarmed but never
    // fires again.
    if (fault.op != op || armed.seen >= fault.nth) continue;
    if (fault.thread && *fault.thread != std::this_thread::get_id()) continue;
    // For single-path calls other_path is empty, so only the main path is tested; a rename counts
    // when either its source or its target matches.
    if (fault.path_matches && !fault.path_matches(path) && (other_path.empty() || !fault.path_matches(other_path))) {
      continue;
    }
    // With nth = 2, the first matching call brings seen to 1 and passes, the second brings it to 2
    // and fails, and later calls are skipped by the check above.
    if (++armed.seen == fault.nth) {
      ++injected_count_;
      return fault.os_error;
    }
  }
  return 0;
}

// A non-zero errno returns early from the enclosing method; do/while(0) keeps the macro a single
// statement, and the variadic part carries one path or, for renames, two.
#define CDW_FAULT(op, ...)                                                                   \
  do {                                                                                       \
    if (int error_ = injected(op, __VA_ARGS__)) return fail_io(IoError::from_errno(error_)); \
  } while (0)

cdw_core::IoResult<cdw_core::fs::File> FaultInjectingFileSystem::open(const std::string& path, OpenMode mode) {
  CDW_FAULT(Op::Open, path);
  return ForwardingFileSystem::open(path, mode);
}
cdw_core::IoResult<size_t> FaultInjectingFileSystem::read_at(const File& file, std::span<uint8_t> buf,
                                                             uint64_t offset) {
  CDW_FAULT(Op::Read, file.path());
  return ForwardingFileSystem::read_at(file, buf, offset);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::write_at(File& file, std::span<const uint8_t> data,
                                                            uint64_t offset) {
  CDW_FAULT(Op::Write, file.path());
  return ForwardingFileSystem::write_at(file, data, offset);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::datasync(File& file) {
  // datasync and sync both count as Op::Sync, so one Sync fault's nth counts calls of either.
  CDW_FAULT(Op::Sync, file.path());
  return ForwardingFileSystem::datasync(file);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::sync(File& file) {
  CDW_FAULT(Op::Sync, file.path());
  return ForwardingFileSystem::sync(file);
}
cdw_core::IoResult<uint64_t> FaultInjectingFileSystem::size(const File& file) {
  // size, stat_open, stat and is_symlink all count as Op::Stat.
  CDW_FAULT(Op::Stat, file.path());
  return ForwardingFileSystem::size(file);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::truncate(File& file, uint64_t length) {
  CDW_FAULT(Op::Truncate, file.path());
  return ForwardingFileSystem::truncate(file, length);
}
cdw_core::IoResult<bool> FaultInjectingFileSystem::try_lock_exclusive(File& file) {
  CDW_FAULT(Op::Lock, file.path());
  return ForwardingFileSystem::try_lock_exclusive(file);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::unlock(File& file) {
  // try_lock_exclusive and unlock both count as Op::Lock.
  CDW_FAULT(Op::Lock, file.path());
  return ForwardingFileSystem::unlock(file);
}
cdw_core::IoResult<cdw_core::fs::FileStat> FaultInjectingFileSystem::stat_open(const File& file) {
  CDW_FAULT(Op::Stat, file.path());
  return ForwardingFileSystem::stat_open(file);
}
cdw_core::IoResult<std::optional<cdw_core::fs::FileStat>> FaultInjectingFileSystem::stat(const std::string& path) {
  CDW_FAULT(Op::Stat, path);
  return ForwardingFileSystem::stat(path);
}
cdw_core::IoResult<bool> FaultInjectingFileSystem::is_symlink(const std::string& path) {
  CDW_FAULT(Op::Stat, path);
  return ForwardingFileSystem::is_symlink(path);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  CDW_FAULT(Op::Rename, from, to);
  return ForwardingFileSystem::rename(from, to);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  CDW_FAULT(Op::Rename, from, to);
  return ForwardingFileSystem::rename_no_replace(from, to);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::unlink(const std::string& path) {
  CDW_FAULT(Op::Unlink, path);
  return ForwardingFileSystem::unlink(path);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::remove_dir(const std::string& path) {
  // remove_dir counts as Op::Unlink, together with unlink.
  CDW_FAULT(Op::Unlink, path);
  return ForwardingFileSystem::remove_dir(path);
}
cdw_core::IoResult<void> FaultInjectingFileSystem::create_dir(const std::string& path) {
  CDW_FAULT(Op::Mkdir, path);
  return ForwardingFileSystem::create_dir(path);
}
cdw_core::IoResult<std::vector<std::string>> FaultInjectingFileSystem::list_dir(const std::string& path) {
  CDW_FAULT(Op::ReadDir, path);
  return ForwardingFileSystem::list_dir(path);
}

}  // namespace cdw_test
