// The one file-system layer every store goes through. Nothing else in the
// system calls POSIX file functions directly.
//
// The layer is an object, `FileSystem`, that every store is handed
// explicitly: the real one (`real_file_system()`, the default only in the
// engine's options), a wrapper in tests that injects a fault into one file or
// one thread, or one that simulates a power cut. Nothing below the engine
// picks a file system of its own, so none can slip past a test's wrapper.
//
// Files are created with mode 0666 and directories with 0777, both before the
// process umask. Reads and writes retry on EINTR and loop over short counts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cdw_core::fs {

class FileSystem;

// How a file is opened. Every mode but Directory opens only a regular file,
// checked on the open descriptor, and never waits on a special one (a FIFO
// without a writer, a device): anything else fails with an error naming the
// path and what is there. Every mode but Directory and ReadFollowingLink
// refuses a symbolic link as the last component, so a link planted in a
// directory cannot redirect a write (or a truncation) to a file elsewhere;
// the directories on the way may be links.
enum class OpenMode {
  Read,               // read only
  ReadWrite,          // read and write, created when absent
  ExistingReadWrite,  // read and write; a missing file is ENOENT
  CreateExclusive,    // read and write; EEXIST when anything is at the path
  CreateTruncate,     // created or emptied (temporaries renamed into place)
  Directory,          // the directory itself, read only (to lock or sync it)
  ReadFollowingLink,  // read only, a final link followed: a path the caller chose
};

// What stat reports about a path, following symbolic links.
enum class FileKind { Regular, Directory, Fifo, CharDevice, BlockDevice, Socket, Unknown };
// "a directory", "a FIFO", ...: what an error says is at a path.
const char* describe_kind(FileKind kind);
struct FileStat {
  FileKind kind = FileKind::Unknown;
  uint32_t mode = 0;  // permission bits (st_mode & 07777)
  uint64_t size = 0;
  uint64_t device = 0;  // with inode: the file's identity
  uint64_t inode = 0;
  uint64_t rdev = 0;  // device number of a device file
};

// An owned open file of a FileSystem (which must outlive it). Every call goes
// through that file system.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the file was opened by.
  const std::string& path() const { return path_; }

  // Every error of these calls names the file's path.
  // Reads exactly buf.size() bytes at offset; meeting the end first is
  // "failed to fill whole buffer".
  IoResult<void> read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
  // Reads up to buf.size() bytes at offset; returns how many (less only at EOF).
  IoResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;
  IoResult<void> write_all_at(std::span<const uint8_t> data, uint64_t offset);
  // Writes the pieces back to back from offset, as one write where it can.
  IoResult<void> write_all_gathered_at(std::span<const std::span<const uint8_t>> pieces, uint64_t offset);
  IoResult<void> datasync();
  IoResult<void> sync();
  // Asks the system to start writing [offset, offset + length) to the device
  // now, without waiting: see FileSystem::start_writeback.
  void start_writeback(uint64_t offset, uint64_t length);
  IoResult<uint64_t> size() const;
  IoResult<void> truncate(uint64_t length);
  // Takes an exclusive advisory lock (flock) on the file without waiting:
  // false when another open description of it holds one. The lock belongs to
  // this descriptor's open description and goes when the descriptor closes,
  // or, as every copy of the descriptor shares it (a forked child's too), at
  // unlock() through any of them.
  IoResult<bool> try_lock_exclusive();
  // Lets go of this open description's lock, for every copy of the
  // descriptor at once.
  IoResult<void> unlock();
  // What the open file is now (its identity even after its name has gone).
  IoResult<FileStat> stat() const;
  void close();

 private:
  friend class FileSystem;
  File(FileSystem* fs, int fd, std::string path) : fs_(fs), fd_(fd), path_(std::move(path)) {}
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// The file system. The virtual calls are the primitives an implementation
// provides; the rest is built on them, so a wrapper sees every call.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // --- Primitives ---------------------------------------------------------
  // Opens path; an implementation makes the File with make_file().
  virtual IoResult<File> open(const std::string& path, OpenMode mode) = 0;
  virtual void close(File& file) = 0;
  virtual IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) = 0;
  virtual IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) = 0;
  // The pieces back to back from offset. This default writes them one by one
  // through write_at; the real file system gathers them into one call.
  virtual IoResult<void> write_gathered_at(File& file, std::span<const std::span<const uint8_t>> pieces,
                                           uint64_t offset);
  virtual IoResult<void> datasync(File& file) = 0;  // fdatasync
  virtual IoResult<void> sync(File& file) = 0;      // fsync (of a directory: its entries)
  // A hint, not a sync: starts the device write of a written range so that
  // the data sync which follows waits for less. It makes nothing durable and
  // reports nothing (the data sync reports any failure), so a file system
  // may ignore it, as this default does.
  virtual void start_writeback(File& file, uint64_t offset, uint64_t length);
  virtual IoResult<uint64_t> size(const File& file) = 0;
  virtual IoResult<void> truncate(File& file, uint64_t length) = 0;
  virtual IoResult<bool> try_lock_exclusive(File& file) = 0;
  virtual IoResult<void> unlock(File& file) = 0;
  // fstat: what the open file is, whatever its name now.
  virtual IoResult<FileStat> stat_open(const File& file) = 0;
  // Metadata of path with symbolic links followed; nullopt when nothing
  // exists there (or a link dangles). Any other failure is an error.
  virtual IoResult<std::optional<FileStat>> stat(const std::string& path) = 0;
  // Whether path itself is a symbolic link (not followed); false when absent.
  virtual IoResult<bool> is_symlink(const std::string& path) = 0;
  virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` only when nothing exists at `to` (EEXIST otherwise),
  // in one step: of two processes publishing under one name, one wins and
  // the other is told, nobody's file is replaced.
  virtual IoResult<void> rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual IoResult<void> unlink(const std::string& path) = 0;
  virtual IoResult<void> remove_dir(const std::string& path) = 0;
  // Creates exactly one directory; EEXIST when anything exists at path.
  virtual IoResult<void> create_dir(const std::string& path) = 0;
  // Entry names (without "." and ".."), in the order the listing returns them.
  virtual IoResult<std::vector<std::string>> list_dir(const std::string& path) = 0;
  virtual IoResult<std::string> canonical_path(const std::string& path) = 0;

  // --- Built on the primitives ---------------------------------------------
  // Each names the path in its error, whichever file system failed.
  IoResult<File> open_read(const std::string& path) { return open_naming(path, OpenMode::Read); }
  IoResult<File> open_read_write(const std::string& path) { return open_naming(path, OpenMode::ReadWrite); }
  IoResult<File> open_existing_read_write(const std::string& path) {
    return open_naming(path, OpenMode::ExistingReadWrite);
  }
  IoResult<File> create_exclusive(const std::string& path) { return open_naming(path, OpenMode::CreateExclusive); }
  IoResult<File> create_truncate(const std::string& path) { return open_naming(path, OpenMode::CreateTruncate); }
  IoResult<File> open_directory(const std::string& path) { return open_naming(path, OpenMode::Directory); }
  IoResult<File> open_read_following_link(const std::string& path) {
    return open_naming(path, OpenMode::ReadFollowingLink);
  }

  IoResult<std::vector<uint8_t>> read_file(const std::string& path);
  // The file's size, or nullopt when it does not exist. Any error other than
  // "not found" is an error: a disk hiccup must not look like an empty store.
  IoResult<std::optional<uint64_t>> file_size(const std::string& path);
  IoResult<bool> is_directory(const std::string& path);
  // Creates path and its missing parents, syncing the parent of each one it
  // creates so that the new directories survive a power cut.
  IoResult<void> create_dir_all(const std::string& path);
  // Makes the directory's entries (creations, renames, unlinks) durable.
  IoResult<void> sync_dir(const std::string& path);

  // Replaces the file at `path` so that a crash at any moment leaves either
  // the old file or the whole new one: `write` fills a temporary file
  // "<path>.<pid>.<n>.tmp" (path's last component shortened as fitted_stem
  // does, so that the name fits whatever path's length), created
  // exclusively, which is synced, closed, renamed over `path`, and then the
  // directory is synced. On failure the temporary file is removed and the
  // first error returned. Of two writers replacing `path` at once, the last
  // rename wins. A temporary a crash leaves is for the directory's owner to
  // remove (the engine's writer does when it opens): nothing here can tell
  // it from one still being written.
  IoResult<void> replace_file(const std::string& path, const std::function<IoResult<void>(File&)>& write);
  // An empty temporary file beside `path`, named and created as replace_file
  // names and creates its own, open for writing; for the directory's owner,
  // which removes what a crash leaves.
  struct Temporary {
    std::string path;
    File file;
  };
  IoResult<Temporary> create_temporary_beside(const std::string& path);
  // Moves a finished, synced temporary file to `path` (replacing what is
  // there, or with `replace` false only when the name is free, EEXIST
  // otherwise) and syncs the directory, so that the name is durable when
  // this returns.
  IoResult<void> publish_file(const std::string& temporary, const std::string& path, bool replace);

 protected:
  File make_file(int fd, std::string path) { return File(this, fd, std::move(path)); }
  // A wrapper opens through the file system it wraps, then makes the File
  // call back into itself.
  void adopt(File& file) { file.fs_ = this; }
  // The descriptor is the File's; an implementation that closes it marks it so.
  static void forget_fd(File& file) { file.fd_ = -1; }

 private:
  IoResult<File> open_naming(const std::string& path, OpenMode mode);
};

// Whether a directory entry's name is one that the temporaries of
// replace_file and claim_temporary_beside (core/temporaries.h) take: it ends
// in ".tmp".
bool is_temporary_name(std::string_view name);
// The name of the file a temporary of those two stands for ("a.json" for
// "a.json.123.4.tmp", and for "a.json.tmp", the name earlier versions
// replaced files through); nullopt for any other name.
std::optional<std::string_view> temporary_target(std::string_view name);
// The directory holding path ("." for a bare name).
std::string parent_dir_of(const std::string& path);

// The real file system: POSIX calls, nothing in between. Lives as long as the
// process.
FileSystem& real_file_system();

// Appends through an 8 KiB buffer at a known file offset; finish() writes the
// rest and fdatasyncs. Used by the segment files, the adapter file and the
// trace log. Bytes the caller keeps (append_held) are not copied but written
// from where they lie, gathered with the buffer and each other into few
// writes. Every kWritebackBytes written, it starts their writeback, so a
// large append reaches the device while the rest is still being written and
// the final data sync waits only for the tail.
class BufferedAppender {
 public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr uint64_t kWritebackBytes = uint64_t{1} << 20;
  BufferedAppender(File& file, uint64_t offset) : file_(file), offset_(offset), writeback_from_(offset) {}
  IoResult<void> append(std::span<const uint8_t> data);
  // Appends `data`, which must stay unchanged where it is until the next
  // flush() or finish().
  IoResult<void> append_held(std::span<const uint8_t> data);
  IoResult<void> flush();   // write out the buffer and the held pieces
  IoResult<void> finish();  // flush, then fdatasync
  uint64_t offset() const { return offset_ + buffer_.size() + held_bytes_; }

 private:
  static constexpr size_t kMaxHeld = 64;
  IoResult<void> write_at_offset(std::span<const std::span<const uint8_t>> pieces, uint64_t bytes);

  File& file_;
  uint64_t offset_;          // file offset of buffer_[0]
  uint64_t writeback_from_;  // the written bytes from here on have no writeback started
  std::vector<uint8_t> buffer_;
  // Pieces waiting to follow the buffer: the buffer's own slot first.
  std::array<std::span<const uint8_t>, kMaxHeld + 1> pieces_;
  size_t held_count_ = 0;
  uint64_t held_bytes_ = 0;
};

// `name` inside `dir`: one "/" between them unless `dir` is empty or ends
// in one.
std::string join(const std::string& dir, const std::string& name);

}  // namespace cdw_core::fs
