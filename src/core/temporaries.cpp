#include "core/temporaries.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/temporary_names.h"

namespace cdw_core::fs {

namespace {

bool same_file(const FileStat& a, const FileStat& b) { return a.device == b.device && a.inode == b.inode; }

// Whether the open `owner` is still the file at `path`: not removed, nor
// removed and made anew, since it was opened.
bool still_named(FileSystem& fs, const File& owner, const std::string& path) {
  auto opened = owner.stat();
  auto named = fs.stat(path);
  return opened && named && named->has_value() && same_file(*opened, **named);
}

// Whether a lock failed because the file system has none. No sweep can take
// a lock there either, so nothing there is ever removed, and a claim holds
// without one.
bool without_locks(const IoError& error) {
  const int code = error.os_code();
  return code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
}

bool holds_marker(const File& owner) {
  std::vector<uint8_t> content(OWNER_MARKER.size() + 1);
  auto n = owner.read_at(content, 0);
  return n && *n == OWNER_MARKER.size() &&
         std::string_view(reinterpret_cast<const char*>(content.data()), *n) == OWNER_MARKER;
}

// Removes `path` and, when it is a directory (not a link to one), everything
// below it.
IoResult<void> remove_tree(FileSystem& fs, const std::string& path) {
  auto link = fs.is_symlink(path);
  if (!link) return fail_io(link.error());
  if (!*link) {
    auto directory = fs.is_directory(path);
    if (!directory) return fail_io(directory.error());
    if (*directory) {
      auto names = fs.list_dir(path);
      if (!names) return fail_io(names.error());
      for (const std::string& name : *names) {
        if (auto removed = remove_tree(fs, join(path, name)); !removed) return removed;
      }
      return fs.remove_dir(path);
    }
  }
  return fs.unlink(path);
}

// Removes `name` in `dir` when its owner file shows its writer is gone.
void remove_if_abandoned(FileSystem& fs, const std::string& dir, std::string_view name) {
  const std::string owner_path = join(dir, owner_file_name(name));
  // A link, a directory or a special file at the owner's name is not ours:
  // the open refuses it.
  auto owner = fs.open_read(owner_path);
  if (!owner) return;
  auto locked = owner->try_lock_exclusive();
  if (!locked || !*locked) return;  // its writer lives
  // Locked now, it must still be the owner file by that name (not one a
  // finished writer removed, whose name a new writer may have taken since),
  // and one the engine wrote.
  if (!still_named(fs, *owner, owner_path) || !holds_marker(*owner)) return;
  auto removed = remove_tree(fs, join(dir, std::string(name)));
  if (!removed && removed.error().os_code() != ENOENT) return;  // the owner file stays: the next sweep goes on
  (void)fs.unlink(owner_path);
}

}  // namespace

OwnedEntry& OwnedEntry::operator=(OwnedEntry&& other) noexcept {
  if (this != &other) {
    release();
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    owner_ = std::move(other.owner_);
    claimed_in_ = other.claimed_in_;
  }
  return *this;
}

void OwnedEntry::release() {
  if (!owner_.is_open()) return;
  if (claimed_in_ != ::getpid()) {
    // A forked child's copy: the owner file and the lock, which the child
    // shares through the inherited descriptor, are the parent's. Closing the
    // copy releases nothing.
    owner_.close();
    return;
  }
  // The name goes while the lock is still held, so no sweep can take the
  // lock of a file that is still named.
  (void)fs_->unlink(owner_.path());
  owner_.close();
}

IoResult<OwnedEntry> claim_owned_entry(FileSystem& fs, const std::string& dir,
                                       const std::function<std::string(uint64_t n)>& name_for,
                                       const std::function<IoResult<void>(const std::string& path)>& create) {
  static std::atomic<uint64_t> counter{0};
  // A missing directory is what the caller must fix; the names of the entry
  // and its owner file are ours and would only puzzle them.
  const auto naming_missing_dir = [&](const IoError& error) {
    return error.os_code() == ENOENT ? IoError::from_errno(ENOENT).at_path(dir) : error;
  };
  for (;;) {
    const std::string name = name_for(counter.fetch_add(1) + 1);
    OwnedEntry entry;
    entry.fs_ = &fs;
    entry.path_ = join(dir, name);
    const std::string owner_path = join(dir, owner_file_name(name));
    auto owner = fs.create_exclusive(owner_path);
    if (!owner) {
      if (owner.error().os_code() == EEXIST) continue;
      return fail_io(naming_missing_dir(owner.error()));
    }
    entry.owner_ = std::move(*owner);
    entry.claimed_in_ = ::getpid();
    // Marked before it is locked: a sweep that takes the lock in between
    // sees a marked owner file of a writer that looks gone and removes it,
    // which the checks below notice. Marked after, a crash in between would
    // leave a file no sweep ever takes.
    const std::span<const uint8_t> marker(reinterpret_cast<const uint8_t*>(OWNER_MARKER.data()), OWNER_MARKER.size());
    if (auto written = entry.owner_.write_all_at(marker, 0); !written) return fail_io(written.error());
    auto locked = entry.owner_.try_lock_exclusive();
    if (!locked && !without_locks(locked.error())) return fail_io(locked.error());
    if ((locked && !*locked) || !still_named(fs, entry.owner_, owner_path)) {
      // A sweep holds it or has removed it: the name is the sweep's to clear.
      entry.owner_.close();
      continue;
    }
    if (auto made = create(entry.path_); !made) {
      // Whatever holds the name (a user's entry, or one an earlier build
      // left without an owner file) is not ours: the next name is tried.
      if (made.error().os_code() == EEXIST) continue;
      return fail_io(naming_missing_dir(made.error()));
    }
    return entry;
  }
}

IoResult<OwnedEntry> claim_temporary_beside(FileSystem& fs, const std::string& path) {
  const std::string dir = parent_dir_of(path);
  const std::string stem = temporary_stem(path);
  remove_abandoned_entries(fs, dir,
                           [&](std::string_view name) { return is_claimed_name(name, stem, TEMPORARY_ENDING); });
  return claim_owned_entry(
      fs, dir, [&](uint64_t n) { return claimed_name(stem, n, TEMPORARY_ENDING); },
      [&](const std::string& temporary) -> IoResult<void> {
        auto file = fs.create_exclusive(temporary);
        if (!file) return fail_io(file.error());
        return {};
      });
}

void remove_abandoned_entries(FileSystem& fs, const std::string& dir,
                              const std::function<bool(std::string_view name)>& named_ours) {
  auto names = fs.list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.ends_with(OWNER_FILE_SUFFIX)) continue;
    const std::string_view entry = std::string_view(name).substr(0, name.size() - OWNER_FILE_SUFFIX.size());
    if (!entry.empty() && named_ours(entry)) remove_if_abandoned(fs, dir, entry);
  }
}

IoResult<void> remove_writer_temporaries(FileSystem& fs, const std::string& dir,
                                         const std::function<bool(std::string_view name)>& named_ours) {
  auto names = fs.list_dir(dir);
  if (!names) return fail_io(names.error());
  for (const std::string& name : *names) {
    if (!named_ours(name)) continue;
    // unlink removes a link itself, never what it points at; a directory
    // of that name is not ours and stays (EISDIR).
    (void)fs.unlink(join(dir, name));
  }
  return {};
}

}  // namespace cdw_core::fs
