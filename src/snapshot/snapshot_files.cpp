/*
 * Walks the engine directory into a flat entry list, orders relative paths, feeds file prefixes
 * into the snapshot digest, checks where an archive path lands, and streams bytes in fixed-size
 * pieces. walk_engine_dir seeds an ancestor stack with the root's device and inode for walk_into,
 * so a link cycle is an error rather than an endless tree. collect_engine_files keeps the regular
 * files and sorts them by snapshot_path_less, the order the digest is taken in.
 */
#include "snapshot/snapshot_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "snapshot/snapshot.h"

namespace cdw_snapshot {

using cdw_core::fail_io;
using cdw_core::IoError;
using cdw_core::IoResult;
namespace fs = cdw_core::fs;

namespace {

// A directory's identity by device and inode, so two spellings of one directory (a link and its
// target) compare equal.
struct DirIdentity {
  uint64_t device;
  uint64_t inode;
  bool operator==(const DirIdentity&) const = default;
};

// Lists root/relative, appends each child and recurses into directories. `ancestors` holds the
// directories open on the current path, pushed before and popped after each recursion, so only a
// true ancestor counts as a cycle, not a sibling seen earlier.
IoResult<void> walk_into(fs::FileSystem& fs, const std::string& root, const std::string& relative,
                         std::vector<DirIdentity>& ancestors, std::vector<SnapshotWalkEntry>& out) {
  const std::string here = relative.empty() ? root : fs::join(root, relative);
  auto names = fs.list_dir(here);
  if (!names) return fail_io(names.error());
  for (auto name = names->rbegin(); name != names->rend(); ++name) {
    // A temporary beside one of the engine's files is a replacement half
    // made (or left by a crash), not part of the engine's state.
    if (relative.empty() && fs::is_temporary_name(*name)) continue;
    std::string child = relative.empty() ? *name : relative + "/" + *name;
    const std::string full = fs::join(root, child);
    auto stat = fs.stat(full);
    if (!stat) {
      // A link that leads round in circles has no target: dangling.
      if (stat.error().os_code() == ELOOP) continue;
      return fail_io(stat.error());
    }
    if (!*stat) continue;  // a dangling link, or gone since the listing
    out.push_back({child, **stat});
    if ((*stat)->kind != fs::FileKind::Directory) continue;
    const DirIdentity identity{(*stat)->device, (*stat)->inode};
    if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end()) {
      return fail_io(IoError::custom(full + ": symbolic link back to a directory that contains it"));
    }
    ancestors.push_back(identity);
    auto walked = walk_into(fs, root, child, ancestors, out);
    ancestors.pop_back();
    if (!walked) return walked;
  }
  return {};
}

// The parent part and the last component of a path without trailing
// slashes; the parent is empty for a bare name.
std::pair<std::string, std::string> split_last(const std::string& path) {
  // Example: "a/b/c" gives {"a/b", "c"}, and "/x" gives {"/", "x"}, so the parent of a top-level
  // name stays the root.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string> resolve_location(fs::FileSystem& fs, const std::string& out_path) {
  if (auto canonical = fs.canonical_path(out_path)) return *canonical;
  // A path that does not exist yet is its canonical parent joined with its last name:
  // "out/new.tar" from working directory /w, with out a plain directory, gives /w/out/new.tar.
  std::string trimmed = out_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return out_path;
  auto [parent, name] = split_last(trimmed);
  auto canonical_parent = fs.canonical_path(parent.empty() ? "." : parent);
  if (!canonical_parent) return std::nullopt;
  if (name == "." || name == "..") return *canonical_parent;
  return fs::join(*canonical_parent, name);
}

}  // namespace

IoResult<std::vector<SnapshotWalkEntry>> walk_engine_dir(const std::string& dir, fs::FileSystem& fs) {
  std::vector<SnapshotWalkEntry> out;
  std::vector<DirIdentity> ancestors;
  auto root = fs.stat(dir);
  if (!root) return fail_io(root.error());
  // The root counts as an ancestor, so a link inside it back to the root is refused.
  if (*root) ancestors.push_back({(*root)->device, (*root)->inode});
  if (auto walked = walk_into(fs, dir, "", ancestors, out); !walked) return fail_io(walked.error());
  return out;
}

std::vector<std::string> collect_engine_files(const std::vector<SnapshotWalkEntry>& walk) {
  std::vector<std::string> files;
  for (const auto& entry : walk) {
    if (entry.stat.kind == fs::FileKind::Regular) files.push_back(entry.relative_path);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return snapshot_path_less(a, b); });
  return files;
}

bool snapshot_path_less(std::string_view a, std::string_view b) {
  // The separator ranks below every other byte; with no empty components
  // that is exactly the component-by-component order.
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<uint8_t>(c)) + 1; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ra = rank(a[i]), rb = rank(b[i]);
    if (ra != rb) return ra < rb;
  }
  return a.size() < b.size();
}

void SnapshotDigest::begin_file(std::string_view relative_path, uint64_t length) {
  sha_.update(relative_path);
  // tail[0] stays 0 as the separator after the path, and bytes 1..8 hold the length little-endian,
  // so length 258 gives 00 02 01 00 00 00 00 00 00.
  std::array<uint8_t, 9> tail{};
  for (size_t i = 0; i < 8; ++i) tail[1 + i] = static_cast<uint8_t>(length >> (8 * i));
  sha_.update(tail);
}

bool out_path_inside_dir(const std::string& out_path, const std::string& dir, fs::FileSystem& fs) {
  const auto location = resolve_location(fs, out_path);
  auto engine_dir = fs.canonical_path(dir);
  if (!location || !engine_dir) return false;
  const std::string& e = *engine_dir;
  if (e == "/") return !location->empty() && location->front() == '/';
  // The '/' right after the prefix keeps a sibling such as /e2 from counting as inside /e.
  return *location == e ||
         (location->size() > e.size() && location->compare(0, e.size(), e) == 0 && (*location)[e.size()] == '/');
}

std::optional<std::vector<std::string>> safe_relative_components(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative_path.find('/', start);
    const std::string_view part =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, doubled or trailing '/' produces an empty part, so absolute paths and "a//b" are
    // refused here too.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    components.emplace_back(part);
    if (slash == std::string_view::npos) return components;
    start = slash + 1;
  }
}

IoResult<void> stream_in_chunks(uint64_t length, size_t chunk_size, const SnapshotChunkReader& read,
                                const SnapshotChunkSink& sink) {
  // One buffer, reused for every piece and no larger than length. For length 10 and chunk_size 4
  // the pieces are 4, 4 and 2 bytes; length 0 allocates nothing and calls neither callback.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(length, chunk_size)));
  for (uint64_t offset = 0; offset < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - offset, chunk.size()));
    const auto piece = std::span(chunk).first(n);
    if (auto r = read(piece, offset); !r) return r;
    if (auto r = sink(piece); !r) return r;
    offset += n;
  }
  return {};
}

IoResult<void> stream_file(const fs::File& file, uint64_t length, const SnapshotChunkSink& sink) {
  return stream_in_chunks(
      length, SNAPSHOT_READ_CHUNK,
      [&](std::span<uint8_t> piece, uint64_t offset) { return file.read_exact_at(piece, offset); }, sink);
}

}  // namespace cdw_snapshot
