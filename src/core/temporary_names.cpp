#include "core/temporary_names.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace cdw_core::fs {

namespace {

// FNV-1a: stable across builds and processes, which a stem must be so that
// a later process finds what an earlier one left.
uint64_t stable_hash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The digits at `at` in `text` and where they end; npos when there are none.
size_t digits_end(const std::string& text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end == at ? std::string::npos : end;
}

}  // namespace

std::string fitted_stem(const std::string& name) {
  if (name.size() + MAX_NAME_SUFFIX_BYTES <= MAX_NAME_BYTES) return name;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail = "~";
  const uint64_t hash = stable_hash(name);
  for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 0xF];
  size_t keep = MAX_NAME_BYTES - MAX_NAME_SUFFIX_BYTES - tail.size();
  // Never end inside a multi-byte character: the cut name stays valid UTF-8
  // when the name was.
  while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail;
}

bool process_gone(long pid) {
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool left_by_gone_process(const std::string& name, const std::string& stem, const std::string& ending) {
  if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') return false;
  const size_t pid_end = digits_end(name, stem.size() + 1);
  if (pid_end == std::string::npos || pid_end - stem.size() - 1 > 10 || pid_end == name.size() ||
      name[pid_end] != '.') {
    return false;
  }
  const size_t counter_end = digits_end(name, pid_end + 1);
  if (counter_end == std::string::npos || name.compare(counter_end, ending.size(), ending) != 0) return false;
  const size_t end = counter_end + ending.size();
  if (end != name.size() && (ending.empty() || name[end] != '.')) return false;
  return process_gone(std::strtol(name.substr(stem.size() + 1, pid_end - stem.size() - 1).c_str(), nullptr, 10));
}

void remove_stale_temporaries(FileSystem& fs, const std::string& dir, const std::string& stem) {
  auto names = fs.list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (left_by_gone_process(name, stem, ".tmp")) (void)fs.unlink(join(dir, name));
  }
}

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

}  // namespace cdw_core::fs
