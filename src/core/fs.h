// The one file-system layer every store goes through. Nothing else in the
// system calls POSIX file functions directly, which also makes this the seam
// where tests inject a failure on the Nth call of a given kind.
//
// Files are created with mode 0666 and directories with 0777, both before the
// process umask. Reads and writes retry on EINTR and loop over short counts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace cdw_core::fs {

// An owned file descriptor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open_read(const std::string& path);
  // Opens for reading and writing, creating the file when absent.
  static IoResult<File> open_read_write(const std::string& path);
  // Opens an existing file for reading and writing; a missing file is ENOENT.
  static IoResult<File> open_existing_read_write(const std::string& path);
  // Opens for reading and writing; fails with EEXIST when the file exists.
  static IoResult<File> create_exclusive(const std::string& path);
  // Creates or empties the file (for temporaries that are renamed into place).
  static IoResult<File> create_truncate(const std::string& path);
  // Opens the directory itself (read-only), as a handle to lock it by.
  static IoResult<File> open_directory(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads exactly buf.size() bytes at offset; meeting the end first is
  // "failed to fill whole buffer".
  IoResult<void> read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
  // Reads up to buf.size() bytes at offset; returns how many (less only at EOF).
  IoResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;
  IoResult<void> write_all_at(std::span<const uint8_t> data, uint64_t offset);
  IoResult<void> datasync();
  IoResult<void> sync();
  IoResult<uint64_t> size() const;
  IoResult<void> truncate(uint64_t length);
  // Takes an exclusive advisory lock (flock) on the file without waiting:
  // false when another open description of it holds one. The lock belongs to
  // this descriptor's open description and goes when the descriptor closes.
  IoResult<bool> try_lock_exclusive();
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  static IoResult<File> open_with(const std::string& path, int flags);
  int fd_ = -1;
};

// Appends through an 8 KiB buffer at a known file offset; finish() writes the
// rest and fdatasyncs. Used by the segment files, the adapter file and the
// trace log.
class BufferedAppender {
 public:
  static constexpr size_t kBufferSize = 8192;
  BufferedAppender(File& file, uint64_t offset) : file_(file), offset_(offset) {}
  IoResult<void> append(std::span<const uint8_t> data);
  IoResult<void> finish();  // write out the buffer, then fdatasync
  uint64_t offset() const { return offset_ + buffer_.size(); }

 private:
  IoResult<void> drain();
  File& file_;
  uint64_t offset_;  // file offset of buffer_[0]
  std::vector<uint8_t> buffer_;
};

// What stat reports about a path, following symbolic links.
enum class FileKind { Regular, Directory, Fifo, CharDevice, BlockDevice, Socket, Unknown };
struct FileStat {
  FileKind kind = FileKind::Unknown;
  uint32_t mode = 0;  // permission bits (st_mode & 07777)
  uint64_t size = 0;
  uint64_t device = 0;  // with inode: the file's identity
  uint64_t inode = 0;
  uint64_t rdev = 0;  // device number of a device file
};
// Metadata of path with symbolic links followed; nullopt when nothing exists
// there (or a link dangles). Any other failure is an error.
IoResult<std::optional<FileStat>> stat(const std::string& path);

// Whole-file helpers.
IoResult<std::vector<uint8_t>> read_file(const std::string& path);
// The file's size, or nullopt when it does not exist. Any error other than
// "not found" is an error: a disk hiccup must not look like an empty store.
IoResult<std::optional<uint64_t>> file_size(const std::string& path);
IoResult<bool> is_directory(const std::string& path);
// Whether path itself is a symbolic link (it is not followed); false when
// nothing is there.
IoResult<bool> is_symlink(const std::string& path);
IoResult<void> rename(const std::string& from, const std::string& to);
// Moves `from` to `to` only when nothing exists at `to` (EEXIST otherwise),
// in one step: of two processes publishing under one name, one wins and the
// other is told, nobody's file is replaced. Where the file system cannot do
// that in one call, a hard link to `to` followed by the unlink of `from`
// gives the same guarantee for files.
IoResult<void> rename_no_replace(const std::string& from, const std::string& to);
IoResult<void> unlink(const std::string& path);
IoResult<void> remove_dir(const std::string& path);
IoResult<void> create_dir_all(const std::string& path);
// Creates exactly one directory; EEXIST when anything exists at path.
IoResult<void> create_dir(const std::string& path);
IoResult<void> sync_dir(const std::string& path);
// Entry names (without "." and ".."), in the order the listing returns them.
IoResult<std::vector<std::string>> list_dir(const std::string& path);
IoResult<std::string> canonical_path(const std::string& path);
std::string join(const std::string& dir, const std::string& name);

// Fault injection for tests: the nth (1-based) call of `op` after arming fails
// with `os_error` instead of reaching the system. Process-wide by nature; only
// tests touch it.
namespace testing {
enum class Op { Open, Read, Write, Sync, Truncate, Rename, Unlink, Mkdir, ReadDir, Stat, Lock };
void fail_nth(Op op, uint64_t nth, int os_error);
void clear_failures();
}  // namespace testing

}  // namespace cdw_core::fs
