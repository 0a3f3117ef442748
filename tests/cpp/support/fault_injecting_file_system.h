// A file system for tests that makes chosen calls of another one fail: the
// nth call of one kind, optionally counting only calls on paths a predicate
// accepts, or only calls from one thread. A fault lasts as long as the guard
// inject() returns, so a test never has to remember to disarm it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_file_system.h"

namespace cdw_test {

// The kinds of file-system call a fault can be injected into.
enum class Op { Open, Read, Write, Sync, Truncate, Rename, Unlink, Mkdir, ReadDir, Stat, Lock };

struct Fault {
  cdw_test::Op op;
  uint64_t nth = 1;  // the nth (1-based) call that counts fails
  int os_error = EIO;
  // Only calls on a path this accepts count (a rename: either path); empty
  // means every path.
  std::function<bool(const std::string&)> path_matches;
  // Only calls from this thread count; empty means every thread.
  std::optional<std::thread::id> thread;
};

// A predicate for Fault::path_matches.
std::function<bool(const std::string&)> path_ends_with(std::string suffix);

class FaultInjectingFileSystem : public ForwardingFileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner = cdw_core::fs::real_file_system())
      : ForwardingFileSystem(inner) {}

  // Disarms its fault when it goes.
  class [[nodiscard]] Armed {
   public:
    Armed(FaultInjectingFileSystem* owner, uint64_t id) : owner_(owner), id_(id) {}
    ~Armed() {
      if (owner_ != nullptr) owner_->disarm(id_);
    }
    Armed(Armed&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    Armed& operator=(Armed&&) = delete;

   private:
    FaultInjectingFileSystem* owner_;
    uint64_t id_;
  };

  Armed inject(Fault fault);
  // How many calls have failed by injection so far.
  uint64_t injected_count() const;

  IoResult<File> open(const std::string& path, OpenMode mode) override;
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override;
  IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override;
  IoResult<void> datasync(File& file) override;
  IoResult<void> sync(File& file) override;
  IoResult<uint64_t> size(const File& file) override;
  IoResult<void> truncate(File& file, uint64_t length) override;
  IoResult<bool> try_lock_exclusive(File& file) override;
  IoResult<void> unlock(File& file) override;
  IoResult<cdw_core::fs::FileStat> stat_open(const File& file) override;
  IoResult<std::optional<cdw_core::fs::FileStat>> stat(const std::string& path) override;
  IoResult<bool> is_symlink(const std::string& path) override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override;
  IoResult<void> unlink(const std::string& path) override;
  IoResult<void> remove_dir(const std::string& path) override;
  IoResult<void> create_dir(const std::string& path) override;
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override;

 private:
  struct ArmedFault {
    uint64_t id;
    Fault fault;
    uint64_t seen = 0;
  };
  void disarm(uint64_t id);
  // The error to fail this call with, or 0 to let it through.
  int injected(cdw_test::Op op, const std::string& path, const std::string& other_path = {});

  mutable std::mutex mutex_;
  std::vector<ArmedFault> faults_;
  uint64_t next_id_ = 1;
  uint64_t injected_count_ = 0;
};

}  // namespace cdw_test
