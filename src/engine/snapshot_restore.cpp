// Reading snapshot archives: the manifest, the checks, and the restore into a
// fresh directory through a staging directory beside it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "core/fs.h"
#include "engine/snapshot.h"
#include "engine/snapshot_files.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::IoError;
using cdw_core::IoResult;
using cdw_core::Result;
using cdw_core::fail;
using cdw_core::fail_io;
namespace fs = cdw_core::fs;

namespace {

// An "engine_state" regular file of the archive, by its path below it.
struct KeptEntry {
  // Path below "engine_state". It is used both to order the digest and as the restored file's path
  // below the target; the tar entry is kept so its data can be streamed again from the same
  // reader.
  std::string relative;
  tar::Entry entry;
};

// With no slash, find gives npos and substr returns the whole path: "engine_state/a/b" gives
// "engine_state", while "manifest.json" stays "manifest.json".
std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

// The path below "engine_state" ("" for the component alone).
std::string strip_engine_state_prefix(const std::string& path) {
  // Drops the prefix and the slash after it, so "engine_state/seg/x" becomes "seg/x".
  const size_t prefix = std::string_view(SNAPSHOT_STATE_DIR).size();
  return path.size() > prefix ? path.substr(prefix + 1) : std::string();
}

// Hands the entry's data to sink in pieces sized by SNAPSHOT_READ_CHUNK, each read at its offset
// within the entry; a failed read or a failing sink ends the stream with that error.
IoResult<void> stream_entry(const tar::TarReader& reader, const tar::Entry& entry, const SnapshotChunkSink& sink) {
  return stream_in_chunks(
      entry.size, SNAPSHOT_READ_CHUNK,
      [&](std::span<uint8_t> piece, uint64_t offset) { return reader.read_data(entry, offset, piece); }, sink);
}

EngineError entry_too_large(uint64_t cap) {
  return EngineError::snapshot_integrity("entry exceeds maximum allowed size of " + std::to_string(cap) + " bytes");
}

// A parse failure becomes not_a_snapshot with the parser's text; a manifest that parses but has
// the wrong magic or version fails through check_manifest_header.
Result<SnapshotManifest> parse_manifest(const std::vector<uint8_t>& bytes) {
  auto manifest = deserialize_snapshot_manifest(bytes);
  if (!manifest) return fail(EngineError::not_a_snapshot("manifest parse: " + manifest.error().text()));
  CDW_TRY(check_manifest_header(*manifest));
  return std::move(*manifest);
}

// Both codecs must equal this build's. Quantization is checked first, so a manifest wrong in both
// reports quantization.
Result<void> check_codecs(const SnapshotManifest& manifest) {
  if (manifest.codecs.quantization != SNAPSHOT_QUANTIZATION_CODEC) {
    return fail(EngineError::snapshot_codec_mismatch("quantization", manifest.codecs.quantization,
                                                     std::string(SNAPSHOT_QUANTIZATION_CODEC)));
  }
  if (manifest.codecs.key != SNAPSHOT_KEY_CODEC) {
    return fail(EngineError::snapshot_codec_mismatch("key", manifest.codecs.key, std::string(SNAPSHOT_KEY_CODEC)));
  }
  return {};
}

EngineError digest_mismatch(const std::string& expected, const std::string& computed) {
  return EngineError::snapshot_integrity("sha256 mismatch: manifest=" + expected + ", computed=" + computed);
}

// Feeds each kept entry in the given order, with begin_file taking its relative path and size
// before its bytes. The caller sorts first, and write_restored_tree hashes in the same order, so
// the two digests are comparable.
IoResult<std::string> digest_entries(const tar::TarReader& reader, const std::vector<KeptEntry>& kept) {
  SnapshotDigest digest;
  for (const auto& k : kept) {
    digest.begin_file(k.relative, k.entry.size);
    auto fed = stream_entry(reader, k.entry, [&](std::span<const uint8_t> piece) -> IoResult<void> {
      digest.update(piece);
      return {};
    });
    if (!fed) return fail_io(fed.error());
  }
  return digest.finish_hex();
}

// A restore never mixes its files with others: the target must not exist
// yet, or be an empty directory.
Result<void> check_target_is_fresh(const std::string& target_dir) {
  // The outer result carries a stat error; an empty inner value means nothing exists there, which
  // counts as fresh. An existing non-directory falls through to the refusal.
  auto stat = fs::stat(target_dir);
  if (!stat) return fail(EngineError::io(stat.error()));
  if (!*stat) return {};
  if ((*stat)->kind == fs::FileKind::Directory) {
    auto names = fs::list_dir(target_dir);
    if (!names) return fail(EngineError::io(names.error()));
    if (names->empty()) return {};
  }
  return fail(EngineError::invalid_argument("target_dir (" + target_dir +
                                            ") is not empty; restore into a new or empty directory"));
}

// The staging directory of one restore: what it created, so that a failed
// restore removes exactly that and nothing else.
class Staging {
 public:
  // The staging name is "." + name + ".restore." + pid + "." + counter, so target "/d/eng" stages
  // in "/d/.eng.restore.4242.1". The counter is shared by the whole process, so two restores in
  // one process get different names.
  Staging(std::string parent, const std::string& name) : parent_(std::move(parent)) {
    static std::atomic<uint64_t> counter{0};
    const std::string staging_name =
        "." + name + ".restore." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
    root_ = parent_.empty() ? staging_name : fs::join(parent_, staging_name);
  }
  // Unless published, it unlinks files and then removes directories, both in reverse creation
  // order, so each directory is emptied before its own removal. Errors are ignored.
  ~Staging() {
    if (published_) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) (void)fs::unlink(*it);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) (void)fs::remove_dir(*it);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Goes through make_dir, so the root is the first directory recorded and the last one the
  // destructor removes.
  IoResult<void> create() { return make_dir(root_); }

  // Creates the file's missing parent directories below the staging root and
  // the file itself, empty.
  IoResult<fs::File> create_file(const std::vector<std::string>& components) {
    std::string path = root_;
    // Every component but the last is a directory. made_ keeps files that share a parent from
    // creating that directory twice.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      path = fs::join(path, components[i]);
      if (made_.count(path) == 0) {
        if (auto r = make_dir(path); !r) return fail_io(r.error());
      }
    }
    path = fs::join(path, components.back());
    // Recorded before the create, so a failed restore also unlinks a file whose create then
    // failed.
    files_.push_back(path);
    return fs::File::create_truncate(path);
  }

  // Syncs every directory made, then renames the staging root to target.
  IoResult<void> publish(const std::string& target) {
    // Directories are synced in creation order before the rename, so their entries are durable
    // before the tree appears under the target's name.
    for (const auto& dir : dirs_) {
      if (auto r = fs::sync_dir(dir); !r) return r;
    }
    if (auto r = fs::rename(root_, target); !r) return r;
    // Set only after the rename succeeds: a failed rename leaves the staging tree for the
    // destructor to remove, and a successful one must never be removed. A failed parent sync after
    // that still leaves the tree in place.
    published_ = true;
    return fs::sync_dir(parent_.empty() ? "." : parent_);
  }

 private:
  IoResult<void> make_dir(const std::string& path) {
    if (auto r = fs::create_dir(path); !r) return r;
    dirs_.push_back(path);
    made_.insert(path);
    return {};
  }

  std::string parent_;
  std::string root_;
  std::vector<std::string> dirs_;   // in creation order
  std::vector<std::string> files_;  // in creation order
  std::set<std::string> made_;
  bool published_ = false;
};

// Writes the kept entries below a staging directory beside target_dir,
// hashing them again on the way (the archive may have changed since the
// check), and renames it into place.
Result<void> write_restored_tree(const tar::TarReader& reader, const std::vector<KeptEntry>& kept,
                                 const std::string& target_dir, const std::string& expected_digest) {
  std::string target = target_dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const size_t slash = target.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (!parent.empty()) {
    if (auto r = fs::create_dir_all(parent); !r) return fail(EngineError::io(r.error()));
  }
  Staging staging(parent, name);
  if (auto r = staging.create(); !r) return fail(EngineError::io(r.error()));
  // Hashes the bytes again while copying them, and compares the result with the manifest only
  // after every file is written and synced. On a mismatch the staging tree is never published, and
  // the destructor removes it.
  SnapshotDigest digest;
  for (const auto& k : kept) {
    const auto components = safe_relative_components(k.relative);  // checked before: never empty here
    auto file = staging.create_file(*components);
    if (!file) return fail(EngineError::io(file.error()));
    digest.begin_file(k.relative, k.entry.size);
    // Pieces arrive in order, so the running offset is each piece's position in the file.
    uint64_t offset = 0;
    auto copied = stream_entry(reader, k.entry, [&](std::span<const uint8_t> piece) -> IoResult<void> {
      digest.update(piece);
      if (auto r = file->write_all_at(piece, offset); !r) return r;
      offset += piece.size();
      return {};
    });
    if (!copied) return fail(EngineError::io(copied.error()));
    // Each file is datasynced before the next is created, so the published tree's contents are on
    // disk.
    if (auto r = file->datasync(); !r) return fail(EngineError::io(r.error()));
  }
  const std::string computed = digest.finish_hex();
  if (computed != expected_digest) return fail(digest_mismatch(expected_digest, computed));
  if (auto r = staging.publish(target); !r) return fail(EngineError::io(r.error()));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_entry_bounded(const tar::TarReader& reader, const tar::Entry& entry, uint64_t cap) {
  // The size is checked before reserve, so an oversized entry is refused before anything is
  // allocated for it.
  if (entry.size > cap) return fail(entry_too_large(cap));
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(entry.size));  // bounded by the cap and by the archive's size
  auto read = stream_entry(reader, entry, [&](std::span<const uint8_t> piece) -> IoResult<void> {
    data.insert(data.end(), piece.begin(), piece.end());
    return {};
  });
  if (!read) return fail(EngineError::io(read.error()));
  return data;
}

Result<void> check_manifest_header(const SnapshotManifest& manifest) {
  // Magic is checked before version, so a file of another kind never reports a version error.
  if (manifest.magic != SNAPSHOT_MAGIC) {
    return fail(EngineError::not_a_snapshot("unexpected magic: " + json::quote(manifest.magic)));
  }
  if (manifest.format_version != SNAPSHOT_FORMAT_VERSION) {
    return fail(EngineError::unsupported_snapshot_version(manifest.format_version, SNAPSHOT_FORMAT_VERSION));
  }
  return {};
}

// Takes the first manifest entry in archive order and parses it. Codecs and the digest are not
// checked here. Reaching the archive's end without one is not_a_snapshot.
Result<SnapshotManifest> snapshot_read_manifest(const std::string& path) {
  auto reader = tar::TarReader::open(path);
  if (!reader) return fail(EngineError::io(reader.error()));
  for (;;) {
    auto next = reader->next();
    if (!next) return fail(EngineError::io(next.error()));
    if (!*next) break;
    if ((*next)->path != SNAPSHOT_MANIFEST_ENTRY) continue;
    CDW_ASSIGN_OR_RETURN(auto bytes, read_entry_bounded(*reader, **next, MANIFEST_MAX_BYTES));
    return parse_manifest(bytes);
  }
  return fail(EngineError::not_a_snapshot("manifest.json missing"));
}

Result<SnapshotManifest> snapshot_restore(const std::string& in_path, const std::string& target_dir) {
  auto reader = tar::TarReader::open(in_path);
  if (!reader) return fail(EngineError::io(reader.error()));
  // The manifest may appear anywhere in the archive. A later manifest entry overwrites the bytes
  // of an earlier one.
  std::optional<std::vector<uint8_t>> manifest_bytes;
  std::vector<KeptEntry> kept;
  for (;;) {
    auto next = reader->next();
    if (!next) return fail(EngineError::io(next.error()));
    if (!*next) break;
    const tar::Entry& entry = **next;
    if (entry.path == SNAPSHOT_MANIFEST_ENTRY) {
      CDW_ASSIGN_OR_RETURN(manifest_bytes, read_entry_bounded(*reader, entry, MANIFEST_MAX_BYTES));
      continue;
    }
    // Only regular files under engine_state are kept. Directories, links and other top-level paths
    // are skipped without error and are not part of the digest.
    if (!entry.is_regular_file() || first_component(entry.path) != SNAPSHOT_STATE_DIR) continue;
    // The size cap is applied during the scan, before any entry's data is read.
    if (entry.size > SNAPSHOT_ENTRY_MAX_BYTES) return fail(entry_too_large(SNAPSHOT_ENTRY_MAX_BYTES));
    kept.push_back({strip_engine_state_prefix(entry.path), entry});
  }
  if (!manifest_bytes) return fail(EngineError::not_a_snapshot("manifest.json missing"));
  CDW_ASSIGN_OR_RETURN(auto manifest, parse_manifest(*manifest_bytes));
  CDW_TRY(check_codecs(manifest));
  // Every path is checked before any data is hashed or written, so an unsafe path fails the
  // restore without touching the target.
  for (const auto& k : kept) {
    if (!safe_relative_components(k.relative)) {
      return fail(EngineError::snapshot_integrity("unsafe entry path in archive: " + json::quote(k.entry.path)));
    }
  }
  // Sorting by snapshot_path_less makes the digest independent of archive order. Because the sort
  // is stable, duplicate paths keep their archive order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const KeptEntry& a, const KeptEntry& b) { return snapshot_path_less(a.relative, b.relative); });
  auto computed = digest_entries(*reader, kept);
  if (!computed) return fail(EngineError::io(computed.error()));
  // The digest is checked before the target, so a corrupt archive is reported as such even when
  // the target is occupied. write_restored_tree hashes the data again as it copies it.
  if (*computed != manifest.sha256) return fail(digest_mismatch(manifest.sha256, *computed));

  CDW_TRY(check_target_is_fresh(target_dir));
  CDW_TRY(write_restored_tree(*reader, kept, target_dir, manifest.sha256));
  return manifest;
}

}  // namespace cdw_engine
