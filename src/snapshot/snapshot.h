// Snapshot archives of an engine directory, and restoring them.
//
// An archive is a tar file: first "manifest.json" (the pretty JSON manifest,
// mode 0644, modification time 0, owner fields left empty), then the engine
// directory's tree under "engine_state" (its own directory entry first, then
// depth-first, each directory's entries in the reverse of their listing
// order; every header with modification time 1153704088, owner and group 0,
// mode 0755 for directories and owner-executable files, else 0644), then two
// zero blocks. The manifest carries a SHA-256 digest over the directory's
// regular files (snapshot_files.h); each file is archived exactly as far as
// the digest read it (the caller may bound that, file by file), though
// another handle may append to it meanwhile.
//
// Writing is crash-safe: the archive goes to a temporary file beside
// out_path, is synced, and is renamed over out_path only when complete, so
// out_path holds either its old content or the whole new archive. Restoring
// is too: the files are written and synced into a new directory beside
// target_dir, which is renamed into place only when every file is in and
// still holds what was written into it (another process's sweep or a user
// may have changed the staging meanwhile); a
// restore goes only into a target that is absent or empty, and takes only
// entry paths that stay inside it. An existing empty target is taken by its
// resolved path however it is named (a link to it, "dir/.", "."), so the
// rename replaces that directory. The one directory a rename cannot replace
// is the working directory (the process would be left in a directory without
// a name): it is filled in place from a staging directory inside it, one
// entry at a time, each entry put back if a later one cannot be moved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "format/tar.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_snapshot {

inline constexpr const char* SNAPSHOT_MANIFEST_ENTRY = "manifest.json";
inline constexpr const char* SNAPSHOT_STATE_DIR = "engine_state";
inline constexpr uint64_t SNAPSHOT_STATE_MTIME = 1153704088;
// Cap on the manifest entry when reading.
inline constexpr uint64_t MANIFEST_MAX_BYTES = 1048576;
// Cap on each "engine_state" entry when restoring.
inline constexpr uint64_t SNAPSHOT_ENTRY_MAX_BYTES = 17179869184ull;
inline constexpr size_t SNAPSHOT_READ_CHUNK = 65536;

// SnapshotIntegrity "out_path ({out_path}) is inside engine_dir ({dir}); ..."
// when an archive at out_path would land inside the engine directory `dir`.
// A caller that writes through a temporary checks the final name with it.
cdw_core::Result<void> check_out_path_outside(const std::string& out_path, const std::string& dir,
                                              cdw_core::fs::FileSystem& fs);

// How much of one regular file of the directory an archive takes. A reader
// of a directory that a live writer is extending archives only the writes
// that writer acknowledged (reader_boundary.h): each append-only file up to
// its published length, and no file the writer has begun since.
struct ArchivedExtent {
  bool included = true;
  uint64_t max_length = UINT64_MAX;  // the file's first bytes, at most this many
};
// The extent of a file by its path relative to the directory; none: every
// file whole.
using ArchivedExtentOf = std::function<ArchivedExtent(std::string_view relative_path)>;

// Run once the whole archive is written, before it is published: whether
// what was read still describes the directory (a reader's view may have been
// replaced by its writer meanwhile). An error keeps the archive unpublished.
using BeforePublish = std::function<cdw_core::Result<void>()>;

// Archives the engine directory `dir` at out_path, each regular file as far
// as `extent_of` allows; the manifest's digest covers exactly what is
// archived. Refused, before anything is written, when out_path resolves
// inside `dir` (SnapshotIntegrity). A directory that cannot be walked or
// read, a socket or a file of unknown type in it, or a failed write is an Io
// error, and an error of `before_publish` comes through unchanged; out_path
// is then left as it was.
cdw_core::Result<SnapshotManifest> snapshot_write_archive(const std::string& dir, const std::string& out_path,
                                                          uint64_t pack_count, uint64_t owner_count,
                                                          cdw_core::fs::FileSystem& fs,
                                                          const ArchivedExtentOf& extent_of = {},
                                                          const BeforePublish& before_publish = {});

// Checks the archive (manifest present and readable, magic, version, codecs,
// safe entry paths, digest) before writing anything, then writes its
// "engine_state" regular files into target_dir, which must be absent or an
// empty directory, however it is named (InvalidArgument otherwise, and for a
// symbolic link to nothing, which is not followed to create its target).
// Directories, links and special entries are not restored. The last
// "manifest.json" entry counts.
cdw_core::Result<SnapshotManifest> snapshot_restore(const std::string& in_path, const std::string& target_dir,
                                                    cdw_core::fs::FileSystem& fs);

// The first "manifest.json" of an archive, parsed, with its magic and
// version checked; nothing else of the archive is examined.
cdw_core::Result<SnapshotManifest> snapshot_read_manifest(const std::string& path, cdw_core::fs::FileSystem& fs);

// An entry's data, read in SNAPSHOT_READ_CHUNK pieces; SnapshotIntegrity
// "entry exceeds maximum allowed size of {cap} bytes" when it is larger than
// cap (exactly cap is accepted).
cdw_core::Result<std::vector<uint8_t>> read_entry_bounded(const cdw_format::tar::TarReader& reader,
                                                          const cdw_format::tar::Entry& entry, uint64_t cap);

// The manifest checks shared by restore and the checkpoint listing: magic
// (NotASnapshot) and format version (UnsupportedSnapshotVersion).
cdw_core::Result<void> check_manifest_header(const SnapshotManifest& manifest);

}  // namespace cdw_snapshot
