// The engine directory as a snapshot sees it: the walk over its tree, the
// order of relative paths, the content digest, and the location check of an
// archive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "format/sha256.h"

namespace cdw_snapshot {

// One entry of the directory walk: its path relative to the walked
// directory (components joined by "/") and what it is, symbolic links
// followed.
struct SnapshotWalkEntry {
  std::string relative_path;
  cdw_core::fs::FileStat stat;
};

// Every entry below `dir`, depth-first, each directory's entries in the
// reverse of the order its listing returns them, a directory before its
// contents, except the temporaries directly in `dir` (names ending in
// ".tmp", fs::is_temporary_name). Symbolic links are followed (a link to a directory is walked as
// one); dangling links are left out. A directory that cannot be listed or an
// entry that cannot be examined is an error, and so is a link back to a
// directory being walked (the tree would have no end).
cdw_core::IoResult<std::vector<SnapshotWalkEntry>> walk_engine_dir(const std::string& dir,
                                                                   cdw_core::fs::FileSystem& fs);

// The regular files of a walk (links to files included) by relative path, in
// snapshot path order.
std::vector<std::string> collect_engine_files(const std::vector<SnapshotWalkEntry>& walk);

// The order of relative paths: component by component, each component as a
// byte string, so "a/b" sorts before "a-b" and "a.txt".
bool snapshot_path_less(std::string_view a, std::string_view b);

// The content digest: one SHA-256 stream over the files in path order; per
// file its relative path, one 0x00 byte, its length as u64 little-endian,
// then its content.
class SnapshotDigest {
 public:
  // snapshot_hash_file's prefix: path, 0x00 and length. The content follows
  // through update().
  void begin_file(std::string_view relative_path, uint64_t length);
  void update(std::span<const uint8_t> content) { sha_.update(content); }
  // The 64 lowercase hexadecimal digits; the digest is spent afterwards.
  std::string finish_hex() { return cdw_format::digest_to_hex(sha_.finish()); }

 private:
  cdw_format::Sha256 sha_;
};

// What a snapshot pass does with each piece of a file or an entry it streams.
using SnapshotChunkSink = std::function<cdw_core::IoResult<void>(std::span<const uint8_t> piece)>;
// Fills `piece` with the source's bytes at `offset`.
using SnapshotChunkReader = std::function<cdw_core::IoResult<void>(std::span<uint8_t> piece, uint64_t offset)>;

// Feeds exactly `length` bytes of a source to `sink`, in order, in pieces of
// at most `chunk_size` (> 0) bytes, each filled by `read`. The first failure
// of either ends the stream and is returned.
cdw_core::IoResult<void> stream_in_chunks(uint64_t length, size_t chunk_size, const SnapshotChunkReader& read,
                                          const SnapshotChunkSink& sink);

// Feeds exactly `length` bytes of `file` to `sink`, SNAPSHOT_READ_CHUNK at a
// time, as stream_in_chunks does. A file that ends early is an error.
cdw_core::IoResult<void> stream_file(const cdw_core::fs::File& file, uint64_t length, const SnapshotChunkSink& sink);

// Whether an archive written at out_path would land inside the engine
// directory `dir`: both are resolved to canonical paths (a path that does not
// exist yet through its parent; a bare name against the working directory)
// and compared component by component. A location that cannot be resolved is
// not inside.
bool out_path_inside_dir(const std::string& out_path, const std::string& dir, cdw_core::fs::FileSystem& fs);

// The components of a relative path when it is safe to create below a
// directory: not empty, not absolute, no empty, "." or ".." component, no NUL
// byte. nullopt otherwise.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view relative_path);

}  // namespace cdw_snapshot
