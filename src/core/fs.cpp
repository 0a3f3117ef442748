#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cdw_core::fs {

namespace testing {
namespace {
constexpr size_t kOps = 11;
struct Armed {
  std::atomic<uint64_t> remaining{0};  // 0 = disarmed
  std::atomic<int> error{0};
};
std::array<Armed, kOps>& armed() {
  static std::array<Armed, kOps> table;
  return table;
}
}  // namespace

void fail_nth(Op op, uint64_t nth, int os_error) {
  auto& slot = armed()[static_cast<size_t>(op)];
  slot.error.store(os_error);
  slot.remaining.store(nth);
}

void clear_failures() {
  for (auto& slot : armed()) slot.remaining.store(0);
}

// Returns the error to inject for this call of op, or 0.
static int injected(Op op) {
  auto& slot = armed()[static_cast<size_t>(op)];
  uint64_t left = slot.remaining.load(std::memory_order_relaxed);
  while (left != 0) {
    if (slot.remaining.compare_exchange_weak(left, left - 1)) {
      return left == 1 ? slot.error.load() : 0;
    }
  }
  return 0;
}
}  // namespace testing

using testing::Op;

namespace {
IoError last_error() { return IoError::from_errno(errno); }

// The system stops reading a path at its first NUL, so a path with one inside
// would silently name another file. Refuse it instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
IoError nul_in_path() { return IoError::invalid_data("path contains a NUL byte"); }
}  // namespace

#define CDW_CHECK_PATH(path)                                        \
  do {                                                             \
    if (has_nul(path)) return fail_io(nul_in_path());              \
  } while (0)

#define CDW_INJECT(op)                                         \
  do {                                                         \
    if (int e_ = testing::injected(op)) return fail_io(IoError::from_errno(e_)); \
  } while (0)

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

IoResult<File> File::open_with(const std::string& path, int flags) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Open);
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return fail_io(last_error());
  }
}

IoResult<File> File::open_read(const std::string& path) { return open_with(path, O_RDONLY); }
IoResult<File> File::open_read_write(const std::string& path) { return open_with(path, O_RDWR | O_CREAT); }
IoResult<File> File::open_existing_read_write(const std::string& path) { return open_with(path, O_RDWR); }
IoResult<File> File::create_exclusive(const std::string& path) {
  return open_with(path, O_RDWR | O_CREAT | O_EXCL);
}
IoResult<File> File::create_truncate(const std::string& path) {
  return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
}
IoResult<File> File::open_directory(const std::string& path) { return open_with(path, O_RDONLY | O_DIRECTORY); }

IoResult<size_t> File::read_at(std::span<uint8_t> buf, uint64_t offset) const {
  CDW_INJECT(Op::Read);
  size_t done = 0;
  while (done < buf.size()) {
    size_t chunk = std::min<size_t>(buf.size() - done, size_t{1} << 30);
    ssize_t n = ::pread(fd_, buf.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(last_error());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<void> File::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
  auto n = read_at(buf, offset);
  if (!n) return fail_io(n.error());
  if (*n != buf.size()) return fail_io(IoError::unexpected_eof());
  return {};
}

IoResult<void> File::write_all_at(std::span<const uint8_t> data, uint64_t offset) {
  CDW_INJECT(Op::Write);
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 30);
    ssize_t n = ::pwrite(fd_, data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(last_error());
    }
    if (n == 0) return fail_io(IoError::custom("failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> File::datasync() {
  CDW_INJECT(Op::Sync);
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail_io(last_error());
  }
  return {};
}

IoResult<void> File::sync() {
  CDW_INJECT(Op::Sync);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail_io(last_error());
  }
  return {};
}

IoResult<uint64_t> File::size() const {
  CDW_INJECT(Op::Stat);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail_io(last_error());
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> File::truncate(uint64_t length) {
  CDW_INJECT(Op::Truncate);
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail_io(last_error());
  }
  return {};
}

IoResult<bool> File::try_lock_exclusive() {
  CDW_INJECT(Op::Lock);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail_io(last_error());
  }
  return true;
}

IoResult<void> BufferedAppender::drain() {
  if (buffer_.empty()) return {};
  auto r = file_.write_all_at(buffer_, offset_);
  if (!r) return r;
  offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

IoResult<void> BufferedAppender::append(std::span<const uint8_t> data) {
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto r = drain(); !r) return r;
  }
  if (data.size() >= kBufferSize) {
    // Large pieces go straight to the file.
    auto r = file_.write_all_at(data, offset_);
    if (!r) return r;
    offset_ += data.size();
    return {};
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

IoResult<void> BufferedAppender::finish() {
  if (auto r = drain(); !r) return r;
  return file_.datasync();
}

IoResult<std::vector<uint8_t>> read_file(const std::string& path) {
  auto file = File::open_read(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  std::vector<uint8_t> data(*size);
  auto n = file->read_at(data, 0);
  if (!n) return fail_io(n.error());
  data.resize(*n);
  return data;
}

IoResult<std::optional<uint64_t>> file_size(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Stat);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>{};
    return fail_io(last_error());
  }
  return std::optional<uint64_t>{static_cast<uint64_t>(st.st_size)};
}

IoResult<std::optional<FileStat>> stat(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Stat);
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStat>{};
    return fail_io(last_error());
  }
  FileStat out;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: out.kind = FileKind::Regular; break;
    case S_IFDIR: out.kind = FileKind::Directory; break;
    case S_IFIFO: out.kind = FileKind::Fifo; break;
    case S_IFCHR: out.kind = FileKind::CharDevice; break;
    case S_IFBLK: out.kind = FileKind::BlockDevice; break;
    case S_IFSOCK: out.kind = FileKind::Socket; break;
    default: out.kind = FileKind::Unknown; break;
  }
  out.mode = static_cast<uint32_t>(st.st_mode & 07777);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.rdev = static_cast<uint64_t>(st.st_rdev);
  return std::optional<FileStat>{out};
}

IoResult<bool> is_directory(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Stat);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail_io(last_error());
  }
  return S_ISDIR(st.st_mode);
}

IoResult<bool> is_symlink(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Stat);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail_io(last_error());
  }
  return S_ISLNK(st.st_mode);
}

IoResult<void> rename(const std::string& from, const std::string& to) {
  CDW_CHECK_PATH(from);
  CDW_CHECK_PATH(to);
  CDW_INJECT(Op::Rename);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_io(last_error());
  return {};
}

IoResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  CDW_CHECK_PATH(from);
  CDW_CHECK_PATH(to);
  CDW_INJECT(Op::Rename);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail_io(last_error());
  // A file system without the flag: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return fail_io(last_error());
  if (::unlink(from.c_str()) != 0) return fail_io(last_error());
  return {};
}

IoResult<void> unlink(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Unlink);
  if (::unlink(path.c_str()) != 0) return fail_io(last_error());
  return {};
}

IoResult<void> remove_dir(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Unlink);
  if (::rmdir(path.c_str()) != 0) return fail_io(last_error());
  return {};
}

IoResult<void> create_dir_all(const std::string& path) {
  CDW_CHECK_PATH(path);
  if (path.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    CDW_INJECT(Op::Mkdir);
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return fail_io(last_error());
  }
  auto dir = is_directory(path);
  if (!dir) return fail_io(dir.error());
  if (!*dir) return fail_io(IoError::from_errno(ENOTDIR));
  return {};
}

IoResult<void> create_dir(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::Mkdir);
  if (::mkdir(path.c_str(), 0777) != 0) return fail_io(last_error());
  return {};
}

IoResult<void> sync_dir(const std::string& path) {
  auto dir = File::open_read(path);
  if (!dir) return fail_io(dir.error());
  return dir->sync();
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
  CDW_CHECK_PATH(path);
  CDW_INJECT(Op::ReadDir);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return fail_io(last_error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_io(last_error());
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

IoResult<std::string> canonical_path(const std::string& path) {
  CDW_CHECK_PATH(path);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail_io(last_error());
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace cdw_core::fs
