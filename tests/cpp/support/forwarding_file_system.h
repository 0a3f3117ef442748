// A file system that passes every call to another one, for test wrappers to
// derive from and override only the calls they watch. Files opened through
// it call back into it, so a wrapper sees the reads, writes and syncs of the
// files it opened too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fs.h"

namespace cdw_test {

// Derived wrappers override only some of these calls. Every override here passes its arguments to
// inner_ unchanged and returns inner_'s result unchanged, so a wrapper that leaves a call alone
// behaves exactly as the wrapped system does.
class ForwardingFileSystem : public cdw_core::fs::FileSystem {
 public:
  using File = cdw_core::fs::File;
  using OpenMode = cdw_core::fs::OpenMode;
  template <typename T>
  using IoResult = cdw_core::IoResult<T>;

  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  // Only a successful open is handed to adopt before it is returned. An error from the wrapped
  // system comes back as it was.
  IoResult<File> open(const std::string& path, OpenMode mode) override {
    auto file = inner_.open(path, mode);
    if (file) adopt(*file);
    return file;
  }
  // close returns nothing and has no error path, so nothing can be checked or changed here.
  void close(File& file) override { inner_.close(file); }
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override {
    return inner_.read_at(file, buf, offset);
  }
  IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override {
    return inner_.write_at(file, data, offset);
  }
  IoResult<void> datasync(File& file) override { return inner_.datasync(file); }
  void start_writeback(File& file, uint64_t offset, uint64_t length) override {
    inner_.start_writeback(file, offset, length);
  }
  IoResult<void> sync(File& file) override { return inner_.sync(file); }
  IoResult<uint64_t> size(const File& file) override { return inner_.size(file); }
  IoResult<void> truncate(File& file, uint64_t length) override { return inner_.truncate(file, length); }
  IoResult<bool> try_lock_exclusive(File& file) override { return inner_.try_lock_exclusive(file); }
  IoResult<void> unlock(File& file) override { return inner_.unlock(file); }
  IoResult<cdw_core::fs::FileStat> stat_open(const File& file) override { return inner_.stat_open(file); }
  IoResult<std::optional<cdw_core::fs::FileStat>> stat(const std::string& path) override { return inner_.stat(path); }
  IoResult<bool> is_symlink(const std::string& path) override { return inner_.is_symlink(path); }
  IoResult<void> rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return inner_.rename_no_replace(from, to);
  }
  IoResult<void> unlink(const std::string& path) override { return inner_.unlink(path); }
  IoResult<void> remove_dir(const std::string& path) override { return inner_.remove_dir(path); }
  IoResult<void> create_dir(const std::string& path) override { return inner_.create_dir(path); }
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override { return inner_.list_dir(path); }
  IoResult<std::string> canonical_path(const std::string& path) override { return inner_.canonical_path(path); }

 protected:
  // Lets a derived wrapper call the wrapped system directly, past its own overrides.
  // PowerLossFileSystem::open does this and then calls adopt itself.
  FileSystem& inner() { return inner_; }

 private:
  // This is a reference and does not own the wrapped system, so that system must outlive this one.
  FileSystem& inner_;
};

}  // namespace cdw_test
