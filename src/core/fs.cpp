/*
 * Implements the FileSystem interface over POSIX calls, plus the helpers built on it.
 * RealFileSystem, whose one instance real_file_system returns, turns each primitive into a system
 * call with EINTR retried. It reports failures as IoError values naming the path. File owns a
 * descriptor and the FileSystem that opened it, forwards each operation to that FileSystem, and
 * tags any error with its own path through naming. BufferedAppender writes a stream at a running
 * offset, merging copied bytes and caller-held spans into gathered writes. The non-virtual helpers
 * for directories, temporaries, replace and publish use only virtual primitives, so every subclass
 * inherits them.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/temporary_names.h"

namespace cdw_core::fs {

namespace {
// The last system error, naming the path it concerns.
IoError last_error_at(const std::string& path) { return IoError::from_errno(errno).at_path(path); }

// Symbolic links are not mapped and fall to Unknown; open checks for them separately with lstat.
FileKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileKind::Regular;
    case S_IFDIR:
      return FileKind::Directory;
    case S_IFIFO:
      return FileKind::Fifo;
    case S_IFCHR:
      return FileKind::CharDevice;
    case S_IFBLK:
      return FileKind::BlockDevice;
    case S_IFSOCK:
      return FileKind::Socket;
    default:
      return FileKind::Unknown;
  }
}

FileStat file_stat_of(const struct ::stat& st) {
  FileStat out;
  out.kind = kind_of(st.st_mode);
  // Keeps permission, setuid, setgid and sticky bits only; the type bits go to kind instead.
  out.mode = static_cast<uint32_t>(st.st_mode & 07777);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.rdev = static_cast<uint64_t>(st.st_rdev);
  return out;
}

IoError not_a_regular_file(const std::string& path, const char* what) {
  // Gives e.g. "<path>: a FIFO, not a regular file" once message() adds the path.
  return IoError::custom(std::string(what) + ", not a regular file").at_path(path);
}

// The system stops reading a path at its first NUL, so a path with one inside
// would silently name another file. Refuse it instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
IoError nul_in_path() { return IoError::invalid_data("path contains a NUL byte"); }
}  // namespace

// Returns from the enclosing function, so it only fits functions returning an IoResult.
#define CDW_CHECK_PATH(path)                                        \
  do {                                                              \
    if (has_nul(path)) return fail_io(nul_in_path().at_path(path)); \
  } while (0)

namespace {

// The real file system: each primitive is one system call (retried on EINTR).
class RealFileSystem final : public FileSystem {
 public:
  IoResult<File> open(const std::string& path, OpenMode mode) override {
    CDW_CHECK_PATH(path);
    const int flags = open_flags(mode);
    int fd = -1;
    for (;;) {
      // 0666 applies only when the flags create the file. O_CLOEXEC keeps the descriptor out of
      // any program the process executes.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      // A final link refused (ELOOP), a socket (ENXIO), a directory opened
      // for writing (EISDIR): say what is there rather than the bare code.
      if (mode != OpenMode::Directory && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) {
        // Captured before lstat, which would overwrite errno. If lstat fails or finds a regular
        // file, this original error is what is returned.
        const IoError error = last_error_at(path);
        struct ::stat st;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          return fail_io(
              not_a_regular_file(path, S_ISLNK(st.st_mode) ? "a symbolic link" : describe_kind(kind_of(st.st_mode))));
        }
        return fail_io(error);
      }
      return fail_io(last_error_at(path));
    }
    File file = make_file(fd, path);
    // A directory handle skips the regular-file check below.
    if (mode == OpenMode::Directory) return file;
    // What was opened is what counts: the name may have changed since.
    struct ::stat st;
    if (::fstat(fd, &st) != 0) return fail_io(last_error_at(path));
    if (!S_ISREG(st.st_mode)) return fail_io(not_a_regular_file(path, describe_kind(kind_of(st.st_mode))));
    return file;
  }

  void close(File& file) override {
    if (file.fd() >= 0) ::close(file.fd());
    forget_fd(file);
  }

  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      // Each call asks for at most 1 GiB. A short read just loops to fetch the rest.
      size_t chunk = std::min<size_t>(buf.size() - done, size_t{1} << 30);
      ssize_t n = ::pread(file.fd(), buf.data() + done, chunk, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_io(last_error_at(file.path()));
      }
      // End of file stops the loop, so the count can be below buf.size(). Example: a 10-byte
      // buffer at offset 95 of a 100-byte file returns 5.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 30);
      ssize_t n = ::pwrite(file.fd(), data.data() + done, chunk, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_io(last_error_at(file.path()));
      }
      // A write of zero bytes would loop forever, so it is reported as a failure.
      if (n == 0) return fail_io(IoError::custom("failed to write whole buffer").at_path(file.path()));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  IoResult<void> write_gathered_at(File& file, std::span<const std::span<const uint8_t>> pieces,
                                   uint64_t offset) override {
    // pwritev takes up to IOV_MAX pieces and may write fewer bytes than
    // asked: the loop moves past what was written, part of a piece included.
    // An appender's few pieces are described on the stack: its write
    // allocates nothing.
    std::array<::iovec, 128> on_stack;
    std::vector<::iovec> on_heap;
    if (pieces.size() > on_stack.size()) on_heap.resize(pieces.size());
    const std::span<::iovec> slots = on_heap.empty() ? std::span<::iovec>(on_stack) : std::span<::iovec>(on_heap);
    size_t count_all = 0;
    for (std::span<const uint8_t> piece : pieces) {
      // Empty pieces are left out, so count_all entries of slots hold only pieces with bytes to
      // write.
      if (!piece.empty()) slots[count_all++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    }
    const std::span<::iovec> rest = slots.first(count_all);
    size_t next = 0;
    while (next < rest.size()) {
      const int count = static_cast<int>(std::min<size_t>(rest.size() - next, IOV_MAX));
      // offset moves with the bytes written, so each call continues where the last one stopped.
      ssize_t n = ::pwritev(file.fd(), rest.data() + next, count, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_io(last_error_at(file.path()));
      }
      if (n == 0) return fail_io(IoError::custom("failed to write whole buffer").at_path(file.path()));
      offset += static_cast<uint64_t>(n);
      // Trims the written bytes off the front of the entries. Example: pieces of 4 and 6 bytes
      // with n = 7 consume the first piece entirely (next becomes 1) and leave 3 bytes of the
      // second. The next pwritev resumes at offset + 7.
      for (size_t written = static_cast<size_t>(n); written > 0;) {
        ::iovec& piece = rest[next];
        const size_t step = std::min(written, piece.iov_len);
        piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + step;
        piece.iov_len -= step;
        written -= step;
        if (piece.iov_len == 0) ++next;
      }
    }
    return {};
  }

  IoResult<void> datasync(File& file) override {
    while (::fdatasync(file.fd()) != 0) {
      if (errno != EINTR) return fail_io(last_error_at(file.path()));
    }
    return {};
  }

  void start_writeback(File& file, uint64_t offset, uint64_t length) override {
    // Where the call is unsupported (or fails), the data sync that follows
    // does the whole work, and reports any write error.
    (void)::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

  IoResult<void> sync(File& file) override {
    while (::fsync(file.fd()) != 0) {
      if (errno != EINTR) return fail_io(last_error_at(file.path()));
    }
    return {};
  }

  IoResult<uint64_t> size(const File& file) override {
    struct ::stat st;
    if (::fstat(file.fd(), &st) != 0) return fail_io(last_error_at(file.path()));
    return static_cast<uint64_t>(st.st_size);
  }

  IoResult<void> truncate(File& file, uint64_t length) override {
    while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return fail_io(last_error_at(file.path()));
    }
    return {};
  }

  // flock is advisory and non-blocking here. EWOULDBLOCK means another holder has the lock and
  // yields false rather than an error.
  IoResult<bool> try_lock_exclusive(File& file) override {
    while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return fail_io(last_error_at(file.path()));
    }
    return true;
  }

  IoResult<void> unlock(File& file) override {
    while (::flock(file.fd(), LOCK_UN) != 0) {
      if (errno != EINTR) return fail_io(last_error_at(file.path()));
    }
    return {};
  }

  IoResult<FileStat> stat_open(const File& file) override {
    struct ::stat st;
    if (::fstat(file.fd(), &st) != 0) return fail_io(last_error_at(file.path()));
    return file_stat_of(st);
  }

  IoResult<std::optional<FileStat>> stat(const std::string& path) override {
    CDW_CHECK_PATH(path);
    struct ::stat st;
    // stat follows symbolic links. A missing path gives an empty optional rather than an error.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<FileStat>{};
      return fail_io(last_error_at(path));
    }
    return std::optional<FileStat>{file_stat_of(st)};
  }

  IoResult<bool> is_symlink(const std::string& path) override {
    CDW_CHECK_PATH(path);
    struct ::stat st;
    // lstat looks at the link itself. A missing path counts as not a link.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return fail_io(last_error_at(path));
    }
    return S_ISLNK(st.st_mode);
  }

  IoResult<void> rename(const std::string& from, const std::string& to) override {
    CDW_CHECK_PATH(from);
    CDW_CHECK_PATH(to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // A file renamed over a directory: the directory is what is wrong.
      if (errno == EISDIR) return fail_io(not_a_regular_file(to, describe_kind(FileKind::Directory)));
      // The error names both paths as "from -> to", since either could be at fault.
      return fail_io(last_error_at(from + " -> " + to));
    }
    return {};
  }

  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override {
    CDW_CHECK_PATH(from);
    CDW_CHECK_PATH(to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const std::string both = from + " -> " + to;
    // Only an unsupported flag falls back. EEXIST and other errors are returned as they are, so
    // publish_file can tell a taken name.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail_io(last_error_at(both));
    // A file system without the flag: link() refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return fail_io(last_error_at(both));
    // Between link and unlink both names refer to the file. A failed unlink leaves the target in
    // place and reports the source path.
    if (::unlink(from.c_str()) != 0) return fail_io(last_error_at(from));
    return {};
  }

  IoResult<void> unlink(const std::string& path) override {
    CDW_CHECK_PATH(path);
    if (::unlink(path.c_str()) != 0) return fail_io(last_error_at(path));
    return {};
  }

  IoResult<void> remove_dir(const std::string& path) override {
    CDW_CHECK_PATH(path);
    if (::rmdir(path.c_str()) != 0) return fail_io(last_error_at(path));
    return {};
  }

  IoResult<void> create_dir(const std::string& path) override {
    CDW_CHECK_PATH(path);
    if (::mkdir(path.c_str(), 0777) != 0) return fail_io(last_error_at(path));
    return {};
  }

  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    CDW_CHECK_PATH(path);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return fail_io(last_error_at(path));
    std::vector<std::string> names;
    for (;;) {
      // readdir signals both the end and an error with null; clearing errno first is how the two
      // are told apart.
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail_io(last_error_at(path));
        break;
      }
      std::string name = entry->d_name;
      // Names come back in directory order, without "." and "..".
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
  }

  IoResult<std::string> canonical_path(const std::string& path) override {
    CDW_CHECK_PATH(path);
    // With a null buffer realpath allocates the result, which is freed once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail_io(last_error_at(path));
    std::string out = resolved;
    std::free(resolved);
    return out;
  }

 private:
  static int open_flags(OpenMode mode) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once (and the
    // kind check then refuses it); it changes nothing for a regular file.
    constexpr int kFile = O_NOFOLLOW | O_NONBLOCK;
    switch (mode) {
      case OpenMode::Read:
        return O_RDONLY | kFile;
      case OpenMode::ReadWrite:
        return O_RDWR | O_CREAT | kFile;
      case OpenMode::ExistingReadWrite:
        return O_RDWR | kFile;
      case OpenMode::CreateExclusive:
        return O_RDWR | O_CREAT | O_EXCL | kFile;
      case OpenMode::CreateTruncate:
        return O_RDWR | O_CREAT | O_TRUNC | kFile;
      case OpenMode::Directory:
        return O_RDONLY | O_DIRECTORY;
      case OpenMode::ReadFollowingLink:
        return O_RDONLY | O_NONBLOCK;
    }
    // Reached only for an OpenMode value outside the enumerators.
    return O_RDONLY | kFile;
  }
};

}  // namespace

const char* describe_kind(FileKind kind) {
  // Each phrase carries its article so it reads in "<kind>, not a regular file".
  switch (kind) {
    case FileKind::Regular:
      return "a regular file";
    case FileKind::Directory:
      return "a directory";
    case FileKind::Fifo:
      return "a FIFO";
    case FileKind::CharDevice:
      return "a character device";
    case FileKind::BlockDevice:
      return "a block device";
    case FileKind::Socket:
      return "a socket";
    case FileKind::Unknown:
      break;
  }
  return "a file of unknown type";
}

FileSystem& real_file_system() {
  static RealFileSystem* const real = new RealFileSystem();  // never destroyed: Files may close at exit
  return *real;
}

// --- File -------------------------------------------------------------------

File::~File() { close(); }

// The source's descriptor becomes -1 so its destructor does not close the descriptor now owned
// here.
File::File(File&& other) noexcept : fs_(other.fs_), fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes any descriptor this File already holds before taking the other's.
    close();
    fs_ = other.fs_;
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  // Closing goes through the owning FileSystem so its own close runs. fd_ is reset even if no
  // close was needed.
  if (fd_ >= 0) fs_->close(*this);
  fd_ = -1;
}

namespace {
// The result with its error naming `path`, whichever file system made it.
template <typename T>
IoResult<T> naming(IoResult<T> result, const std::string& path) {
  // at_path keeps an inner path, so this only adds a path to errors that name none.
  if (!result) return fail_io(std::move(result.error()).at_path(path));
  return result;
}
}  // namespace

IoResult<size_t> File::read_at(std::span<uint8_t> buf, uint64_t offset) const {
  return naming(fs_->read_at(*this, buf, offset), path_);
}

IoResult<void> File::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
  auto n = read_at(buf, offset);
  if (!n) return fail_io(n.error());
  // A short count from read_at, meaning end of file, becomes unexpected_eof.
  if (*n != buf.size()) return fail_io(IoError::unexpected_eof().at_path(path_));
  return {};
}

IoResult<void> File::write_all_at(std::span<const uint8_t> data, uint64_t offset) {
  return naming(fs_->write_at(*this, data, offset), path_);
}
IoResult<void> File::write_all_gathered_at(std::span<const std::span<const uint8_t>> pieces, uint64_t offset) {
  return naming(fs_->write_gathered_at(*this, pieces, offset), path_);
}
IoResult<void> File::datasync() { return naming(fs_->datasync(*this), path_); }
// A hint only: no result, and the base FileSystem does nothing.
void File::start_writeback(uint64_t offset, uint64_t length) { fs_->start_writeback(*this, offset, length); }
IoResult<void> File::sync() { return naming(fs_->sync(*this), path_); }
IoResult<uint64_t> File::size() const { return naming(fs_->size(*this), path_); }
IoResult<void> File::truncate(uint64_t length) { return naming(fs_->truncate(*this, length), path_); }
IoResult<bool> File::try_lock_exclusive() { return naming(fs_->try_lock_exclusive(*this), path_); }
IoResult<void> File::unlock() { return naming(fs_->unlock(*this), path_); }
IoResult<FileStat> File::stat() const { return naming(fs_->stat_open(*this), path_); }

// --- BufferedAppender -------------------------------------------------------

IoResult<void> BufferedAppender::write_at_offset(std::span<const std::span<const uint8_t>> pieces, uint64_t bytes) {
  // One piece takes the plain write; several go out as one gathered write.
  if (auto r = pieces.size() == 1 ? file_.write_all_at(pieces.front(), offset_)
                                  : file_.write_all_gathered_at(pieces, offset_);
      !r) {
    return r;
  }
  // offset_ moves only after a successful write. On failure the caller's buffer and held pieces
  // stay as they were.
  offset_ += bytes;
  // Once kWritebackBytes have piled up since writeback_from_, writeback of that range starts
  // early, so a later datasync has less to push at once.
  if (offset_ - writeback_from_ >= kWritebackBytes) {
    file_.start_writeback(writeback_from_, offset_ - writeback_from_);
    writeback_from_ = offset_;
  }
  return {};
}

IoResult<void> BufferedAppender::flush() {
  if (buffer_.empty() && held_count_ == 0) return {};
  // The buffer's bytes come first: they were appended before any held piece.
  pieces_[0] = buffer_;
  const size_t first = buffer_.empty() ? 1 : 0;
  // An empty buffer starts the span at slot 1. Example: no buffered bytes and two held pieces give
  // slots 1 and 2; with buffered bytes, slots 0 to 2.
  const std::span<const std::span<const uint8_t>> pieces(pieces_.data() + first, held_count_ + 1 - first);
  if (auto r = write_at_offset(pieces, buffer_.size() + held_bytes_); !r) return r;
  // Cleared only after the write succeeds, so a failed flush keeps every byte for a retry.
  buffer_.clear();
  held_count_ = 0;
  held_bytes_ = 0;
  return {};
}

IoResult<void> BufferedAppender::append(std::span<const uint8_t> data) {
  // Copied bytes may not overtake held ones.
  if (held_count_ != 0 || buffer_.size() + data.size() > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  // Large pieces go straight to the file.
  if (data.size() >= kBufferSize) return write_at_offset(std::span(&data, 1), data.size());
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

IoResult<void> BufferedAppender::append_held(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  // The bytes are not copied. The caller must keep them alive and unchanged until a flush or
  // finish has written them.
  pieces_[1 + held_count_++] = data;
  held_bytes_ += data.size();
  // Flushes when every held slot is used or the pending bytes reach kWritebackBytes.
  if (held_count_ == kMaxHeld || buffer_.size() + held_bytes_ >= kWritebackBytes) return flush();
  return {};
}

IoResult<void> BufferedAppender::finish() {
  // Everything written must be flushed before the datasync can make it durable.
  if (auto r = flush(); !r) return r;
  return file_.datasync();
}

// --- Built on the primitives ------------------------------------------------

void FileSystem::start_writeback(File&, uint64_t, uint64_t) {}

// The fallback writes piece by piece at consecutive offsets, so a failure can leave earlier pieces
// written.
IoResult<void> FileSystem::write_gathered_at(File& file, std::span<const std::span<const uint8_t>> pieces,
                                             uint64_t offset) {
  for (std::span<const uint8_t> piece : pieces) {
    if (auto r = write_at(file, piece, offset); !r) return r;
    offset += piece.size();
  }
  return {};
}

IoResult<File> FileSystem::open_naming(const std::string& path, OpenMode mode) {
  return naming(open(path, mode), path);
}

IoResult<std::vector<uint8_t>> FileSystem::read_file(const std::string& path) {
  auto file = open_read(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  // Sized by the file's current length; the resize keeps only what was read if the file shrank
  // meanwhile.
  std::vector<uint8_t> data(*size);
  auto n = file->read_at(data, 0);
  if (!n) return fail_io(n.error());
  data.resize(*n);
  return data;
}

IoResult<std::optional<uint64_t>> FileSystem::file_size(const std::string& path) {
  auto st = stat(path);
  if (!st) return fail_io(st.error());
  // A missing path yields an empty optional, not an error.
  if (!st->has_value()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{(*st)->size};
}

IoResult<bool> FileSystem::is_directory(const std::string& path) {
  auto st = stat(path);
  if (!st) return fail_io(st.error());
  // A missing path is simply not a directory.
  return st->has_value() && (*st)->kind == FileKind::Directory;
}

IoResult<void> FileSystem::create_dir_all(const std::string& path) {
  CDW_CHECK_PATH(path);
  if (path.empty()) return {};
  // Each pass takes the prefix up to the next '/'. Example: "a/b/c" tries "a", "a/b", then
  // "a/b/c".
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    // Skips the root and the empty prefix a leading slash gives.
    if (partial.empty() || partial == "/") continue;
    auto made = create_dir(partial);
    // EEXIST is accepted at every level. A file in the way surfaces either as a failure of the
    // next level or through the check below.
    if (!made && made.error().os_code() != EEXIST) return made;
    // A directory made here is only a name in its parent until that is
    // synced: without it, a power cut could take the directory and every
    // file later synced inside it.
    if (made) {
      if (auto synced = sync_dir(parent_dir_of(partial)); !synced) return synced;
    }
  }
  auto dir = is_directory(path);
  if (!dir) return fail_io(dir.error());
  // The whole path exists but is not a directory, so it is reported as ENOTDIR on that path.
  if (!*dir) return fail_io(IoError::from_errno(ENOTDIR).at_path(path));
  return {};
}

IoResult<void> FileSystem::sync_dir(const std::string& path) {
  auto dir = open_directory(path);
  if (!dir) return fail_io(dir.error());
  return dir->sync();
}

IoResult<FileSystem::Temporary> FileSystem::create_temporary_beside(const std::string& path) {
  // Shared by every call in the process, so concurrent callers draw different numbers.
  static std::atomic<uint64_t> counter{0};
  const size_t slash = path.rfind('/');
  const std::string dir_prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string stem = temporary_stem(path);
  for (;;) {
    std::string temporary = dir_prefix + claimed_name(stem, counter.fetch_add(1) + 1, TEMPORARY_ENDING);
    auto created = create_exclusive(temporary);
    if (created) return Temporary{std::move(temporary), std::move(*created)};
    // A missing directory is what the caller must fix; the temporary's name
    // is ours and would only puzzle them.
    if (created.error().os_code() == ENOENT) return fail_io(IoError::from_errno(ENOENT).at_path(parent_dir_of(path)));
    // EEXIST loops to the next number; any other failure ends the search.
    if (created.error().os_code() != EEXIST) return fail_io(created.error());
  }
}

IoResult<void> FileSystem::replace_file(const std::string& path, const std::function<IoResult<void>(File&)>& write) {
  auto created = create_temporary_beside(path);
  if (!created) return fail_io(created.error());
  const std::string temporary = std::move(created->path);
  File file = std::move(created->file);
  auto written = [&]() -> IoResult<void> {
    if (auto r = write(file); !r) return r;
    // The content is made durable before the rename, so the published name never points at
    // unsynced data.
    return file.datasync();
  }();
  // Closed before either the unlink or the rename that publishes it.
  file.close();
  if (!written) {
    (void)unlink(temporary);  // best effort: the error that matters is the first
    return written;
  }
  return publish_file(temporary, path, true);
}

IoResult<void> FileSystem::publish_file(const std::string& temporary, const std::string& path, bool replace) {
  auto moved = replace ? rename(temporary, path) : rename_no_replace(temporary, path);
  if (!moved) {
    // A taken name is the caller's to handle (it may pick another); its
    // temporary file stays.
    if (replace || moved.error().os_code() != EEXIST) (void)unlink(temporary);
    return moved;
  }
  // The rename is durable only once the directory is.
  return sync_dir(parent_dir_of(path));
}

// More than four characters, so ".tmp" alone is not a temporary name.
bool is_temporary_name(std::string_view name) { return name.size() > 4 && name.ends_with(".tmp"); }

std::optional<std::string_view> temporary_target(std::string_view name) {
  if (!is_temporary_name(name)) return std::nullopt;
  name.remove_suffix(4);
  // "<target>.<pid>.<n>": both numbers all digits.
  auto strip_number = [](std::string_view& rest) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    for (const char c : rest.substr(dot + 1)) {
      if (c < '0' || c > '9') return false;
    }
    rest = rest.substr(0, dot);
    return true;
  };
  std::string_view claimed = name;
  // Needs two numeric suffixes and a nonempty rest. Example: "seg.log.123.7.tmp" gives "seg.log".
  // "a.12.tmp" strips "12" but finds no second number, so it gives "a.12".
  if (strip_number(claimed) && strip_number(claimed) && !claimed.empty()) return claimed;
  return name;
}

std::string parent_dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Examples: "f" gives ".", "/f" gives "/", "a/b/c" gives "a/b".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  // An empty dir leaves the name as it is, relative to the working directory; a trailing slash is
  // not doubled.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace cdw_core::fs
