// Writing a snapshot archive: location check, digest pass, archive pass into
// a temporary file, then the rename into place.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "core/fs.h"
#include "core/temporaries.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"

namespace cdw_snapshot {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::fail_io;
using cdw_core::IoError;
using cdw_core::IoResult;
using cdw_core::Result;
namespace fs = cdw_core::fs;

namespace {

uint32_t archived_mode(const fs::FileStat& stat) {
  return stat.kind == fs::FileKind::Directory || (stat.mode & 0100) != 0 ? 0755 : 0644;
}

// The length of each regular file as the digest pass read it, by relative
// path. The archive pass takes exactly that many bytes of each file, so the
// digest describes the archive even while another handle appends to the
// files in between.
using DigestedLengths = std::unordered_map<std::string, uint64_t>;

IoResult<std::string> digest_files(fs::FileSystem& fs, const std::string& dir, const std::vector<std::string>& files,
                                   const ArchivedExtentOf& extent_of, DigestedLengths& lengths) {
  SnapshotDigest digest;
  for (const std::string& relative : files) {
    auto file = fs.open_read_following_link(fs::join(dir, relative));
    if (!file) return fail_io(file.error());
    auto length = file->size();
    if (!length) return fail_io(length.error());
    if (extent_of) *length = std::min(*length, extent_of(relative).max_length);
    lengths[relative] = *length;
    digest.begin_file(relative, *length);
    auto fed = stream_file(*file, *length, [&](std::span<const uint8_t> piece) -> IoResult<void> {
      digest.update(piece);
      return {};
    });
    if (!fed) return fail_io(fed.error());
  }
  return digest.finish_hex();
}

cdw_format::tar::HeaderFields state_header(const std::string& relative, const fs::FileStat& stat, char type) {
  cdw_format::tar::HeaderFields h;
  h.path = relative.empty() ? std::string(SNAPSHOT_STATE_DIR) : std::string(SNAPSHOT_STATE_DIR) + "/" + relative;
  h.mode = archived_mode(stat);
  h.uid = 0;
  h.gid = 0;
  h.mtime = SNAPSHOT_STATE_MTIME;
  h.type = type;
  return h;
}

IoResult<void> append_state_entry(fs::FileSystem& fs, cdw_format::tar::TarWriter& writer, const std::string& dir,
                                  const SnapshotWalkEntry& entry, const DigestedLengths& lengths) {
  const std::string full = fs::join(dir, entry.relative_path);
  const fs::FileStat& stat = entry.stat;
  switch (stat.kind) {
    case fs::FileKind::Directory:
      return writer.append_entry(state_header(entry.relative_path, stat, cdw_format::tar::TYPE_DIRECTORY), {});
    case fs::FileKind::Regular: {
      auto file = fs.open_read_following_link(full);
      if (!file) return fail_io(file.error());
      const auto digested = lengths.find(entry.relative_path);
      if (digested == lengths.end()) return fail_io(IoError::custom(full + " was not digested"));
      const uint64_t length = digested->second;
      auto header = state_header(entry.relative_path, stat, cdw_format::tar::TYPE_REGULAR);
      header.size = length;
      if (auto r = writer.begin_entry(header); !r) return r;
      auto streamed =
          stream_file(*file, length, [&](std::span<const uint8_t> piece) { return writer.write_data(piece); });
      if (!streamed) return streamed;
      return writer.end_entry();
    }
    case fs::FileKind::Fifo:
      return writer.append_entry(state_header(entry.relative_path, stat, cdw_format::tar::TYPE_FIFO), {});
    case fs::FileKind::CharDevice:
    case fs::FileKind::BlockDevice: {
      const bool is_char = stat.kind == fs::FileKind::CharDevice;
      auto header = state_header(entry.relative_path, stat,
                                 is_char ? cdw_format::tar::TYPE_CHAR_DEVICE : cdw_format::tar::TYPE_BLOCK_DEVICE);
      header.dev_major = gnu_dev_major(stat.rdev);
      header.dev_minor = gnu_dev_minor(stat.rdev);
      return writer.append_entry(header, {});
    }
    case fs::FileKind::Socket:
      return fail_io(IoError::custom(full + ": socket can not be archived"));
    case fs::FileKind::Unknown:
      break;
  }
  return fail_io(IoError::custom(full + " has unknown file type"));
}

// Fills the claimed temporary file at `path` and syncs it.
IoResult<void> write_archive_file(fs::FileSystem& fs, const std::string& path, const std::string& dir,
                                  const std::vector<SnapshotWalkEntry>& walk, const DigestedLengths& lengths,
                                  const std::string& manifest_text) {
  auto file = fs.open_existing_read_write(path);
  if (!file) return fail_io(file.error());
  cdw_format::tar::TarWriter writer(*file);
  cdw_format::tar::HeaderFields manifest;
  manifest.path = SNAPSHOT_MANIFEST_ENTRY;
  manifest.mode = 0644;
  manifest.mtime = 0;
  manifest.type = cdw_format::tar::TYPE_OLD_REGULAR;
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(manifest_text.data()), manifest_text.size());
  if (auto r = writer.append_entry(manifest, text); !r) return r;
  const fs::FileStat dir_stat{fs::FileKind::Directory};
  if (auto r = writer.append_entry(state_header("", dir_stat, cdw_format::tar::TYPE_DIRECTORY), {}); !r) return r;
  for (const auto& entry : walk) {
    if (auto r = append_state_entry(fs, writer, dir, entry, lengths); !r) return r;
  }
  return writer.finish();
}

}  // namespace

Result<void> check_out_path_outside(const std::string& out_path, const std::string& dir, fs::FileSystem& fs) {
  if (out_path_inside_dir(out_path, dir, fs)) {
    return fail(EngineError::snapshot_integrity("out_path (" + out_path + ") is inside engine_dir (" + dir +
                                                "); pick a path outside the engine directory"));
  }
  return {};
}

Result<SnapshotManifest> snapshot_write_archive(const std::string& dir, const std::string& out_path,
                                                uint64_t pack_count, uint64_t owner_count, fs::FileSystem& fs,
                                                const ArchivedExtentOf& extent_of,
                                                const BeforePublish& before_publish) {
  CDW_TRY(check_out_path_outside(out_path, dir, fs));
  auto walk = walk_engine_dir(dir, fs);
  CDW_TRY(walk);
  if (extent_of) {
    std::erase_if(*walk, [&](const SnapshotWalkEntry& entry) {
      return entry.stat.kind == fs::FileKind::Regular && !extent_of(entry.relative_path).included;
    });
  }
  DigestedLengths lengths;
  auto digest = digest_files(fs, dir, collect_engine_files(*walk), extent_of, lengths);
  CDW_TRY(digest);
  SnapshotManifest manifest = build_snapshot_manifest(pack_count, owner_count, std::move(*digest));
  const std::string text = render_snapshot_manifest(manifest);

  // A name of its own beside out_path (another process may snapshot to the
  // same place), which a checkpoint listing ignores: it does not end in
  // ".tar". Published, directory synced, before the archive is reported.
  // Claimed until published: no sweep by another process removes it meanwhile.
  auto temporary = fs::claim_temporary_beside(fs, out_path);
  CDW_TRY(temporary);
  // A temporary that cannot be removed keeps its owner file, so that the
  // next archive beside out_path (the sweep of the claim) removes it.
  const auto discard_temporary = [&] {
    if (auto removed = fs.unlink(temporary->path()); !removed && removed.error().os_code() != ENOENT) {
      temporary->abandon();
    }
  };
  if (auto written = write_archive_file(fs, temporary->path(), dir, *walk, lengths, text); !written) {
    discard_temporary();
    return fail(EngineError::io(written.error()));
  }
  if (before_publish) {
    if (auto current = before_publish(); !current) {
      discard_temporary();
      return fail(std::move(current.error()));
    }
  }
  if (auto published = fs.publish_file(temporary->path(), out_path, true); !published) {
    return fail(EngineError::io(published.error()));
  }
  return manifest;
}

}  // namespace cdw_snapshot
