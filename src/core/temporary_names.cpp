#include "core/temporary_names.h"

#include <unistd.h>

#include "core/stable_hash.h"

namespace cdw_core::fs {

namespace {

// Where the digits at `at` in `text` end; npos when there are none.
size_t digits_end(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end == at ? std::string_view::npos : end;
}

}  // namespace

std::string fitted_stem(const std::string& name) {
  if (name.size() + MAX_NAME_SUFFIX_BYTES <= MAX_NAME_BYTES) return name;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail = "~";
  // Stable across builds and processes, which a stem must be so that a
  // later process finds what an earlier one left.
  const uint64_t hash = stable_hash(name);
  for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 0xF];
  size_t keep = MAX_NAME_BYTES - MAX_NAME_SUFFIX_BYTES - tail.size();
  // Never end inside a multi-byte character: the cut name stays valid UTF-8
  // when the name was.
  while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail;
}

std::string temporary_stem(std::string_view path) {
  const size_t slash = path.rfind('/');
  return fitted_stem(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

std::string claimed_name(const std::string& stem, uint64_t n, std::string_view ending) {
  return stem + "." + std::to_string(::getpid()) + "." + std::to_string(n) + std::string(ending);
}

bool is_claimed_name(std::string_view name, std::string_view stem, std::string_view ending) {
  if (name.size() <= stem.size() || !name.starts_with(stem) || name[stem.size()] != '.') return false;
  const size_t pid_end = digits_end(name, stem.size() + 1);
  if (pid_end == std::string_view::npos || pid_end - stem.size() - 1 > 10 || pid_end == name.size() ||
      name[pid_end] != '.') {
    return false;
  }
  const size_t counter_end = digits_end(name, pid_end + 1);
  if (counter_end == std::string_view::npos || name.substr(counter_end).substr(0, ending.size()) != ending) {
    return false;
  }
  const size_t end = counter_end + ending.size();
  return end == name.size() || (!ending.empty() && name[end] == '.');
}

std::string owner_file_name(std::string_view name) { return std::string(name) + std::string(OWNER_FILE_SUFFIX); }

}  // namespace cdw_core::fs
