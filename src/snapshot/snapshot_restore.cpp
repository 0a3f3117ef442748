// Reading snapshot archives: the manifest, the checks, and the restore into a
// fresh directory through a staging directory beside it.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/fs.h"
#include "core/temporaries.h"
#include "core/temporary_names.h"
#include "format/json.h"
#include "format/sha256.h"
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

// An "engine_state" regular file of the archive, by its path below it.
struct KeptEntry {
  std::string relative;
  cdw_format::tar::Entry entry;
};

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

// The path below "engine_state" ("" for the component alone).
std::string strip_engine_state_prefix(const std::string& path) {
  const size_t prefix = std::string_view(SNAPSHOT_STATE_DIR).size();
  return path.size() > prefix ? path.substr(prefix + 1) : std::string();
}

IoResult<void> stream_entry(const cdw_format::tar::TarReader& reader, const cdw_format::tar::Entry& entry,
                            const SnapshotChunkSink& sink) {
  return stream_in_chunks(
      entry.size, SNAPSHOT_READ_CHUNK,
      [&](std::span<uint8_t> piece, uint64_t offset) { return reader.read_data(entry, offset, piece); }, sink);
}

EngineError entry_too_large(uint64_t cap) {
  return EngineError::snapshot_integrity("entry exceeds maximum allowed size of " + std::to_string(cap) + " bytes");
}

Result<SnapshotManifest> parse_manifest(const std::vector<uint8_t>& bytes) {
  auto manifest = deserialize_snapshot_manifest(cdw_format::json::document_text(bytes));
  if (!manifest) return fail(EngineError::not_a_snapshot("manifest parse: " + manifest.error().text()));
  CDW_TRY(check_manifest_header(*manifest));
  return std::move(*manifest);
}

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

IoResult<std::string> digest_entries(const cdw_format::tar::TarReader& reader, const std::vector<KeptEntry>& kept) {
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

EngineError target_refused(const std::string& target_dir, std::string_view why) {
  return EngineError::invalid_argument("target_dir (" + target_dir + ") " + std::string(why) +
                                       "; restore into a new or empty directory");
}

// The path without trailing "/" and "/." components ("d/./" is "d"); "/"
// stays "/".
std::string without_trailing_dots(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path == ".") {
      return path;
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where a restore puts its tree, and how.
struct RestoreTarget {
  std::string path;
  // An existing directory that cannot be swapped for the staged one (the
  // process works in it) is filled entry by entry instead.
  bool fill_in_place = false;
};

// A restore never mixes its files with others: the target must not exist
// yet, or be an empty directory, however it is spelled ("dir", "dir/",
// "dir/.", a link to it, "."). An existing directory is taken by its
// resolved path, so the rename that publishes the tree lands on the
// directory itself, not on a link or on "."; a link that leads nowhere is
// refused rather than followed to create its target wherever it points.
Result<RestoreTarget> resolve_restore_target(fs::FileSystem& fs, const std::string& target_dir) {
  const std::string trimmed = without_trailing_dots(target_dir);
  auto stat = fs.stat(target_dir);
  CDW_TRY(stat);
  if (!*stat) {
    auto link = fs.is_symlink(trimmed);
    CDW_TRY(link);
    if (*link) return fail(target_refused(target_dir, "is a symbolic link to nothing"));
    const std::string_view name = last_component(trimmed);
    if (name == "." || name == ".." || name.empty()) return fail(target_refused(target_dir, "cannot be created"));
    return RestoreTarget{trimmed, false};
  }
  if ((*stat)->kind != fs::FileKind::Directory) return fail(target_refused(target_dir, "is not empty"));
  auto names = fs.list_dir(target_dir);
  CDW_TRY(names);
  if (!names->empty()) return fail(target_refused(target_dir, "is not empty"));

  auto resolved = fs.canonical_path(target_dir);
  CDW_TRY(resolved);
  // A rename would leave the process in a directory that no longer has a
  // name, and the target's name would lead somewhere else.
  auto working = fs.stat(".");
  CDW_TRY(working);
  const bool is_working_dir = *working && (*working)->device == (*stat)->device && (*working)->inode == (*stat)->inode;
  return RestoreTarget{*resolved, is_working_dir};
}

inline constexpr std::string_view kRestoreMarker = ".restore";

// Whether `name` is one a restore's staging directory takes:
// "[.<name>].restore.<pid>.<n>", hidden.
bool is_staging_name(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  // The marker's last occurrence: a target's own name may hold it too.
  const size_t marker = name.rfind(kRestoreMarker);
  if (marker == std::string_view::npos) return false;
  return fs::is_claimed_name(name, name.substr(0, marker + kRestoreMarker.size()), "");
}

// The staging directory of one restore: what it created, so that a failed
// restore removes exactly that and nothing else. The directory is claimed
// (core/temporaries.h) from its creation until it is published or removed,
// so no sweep by another restore, in this process or another, takes it.
class Staging {
 public:
  // A hidden staging root inside `parent` ("" for the working directory),
  // named after the target's `name` when the target is created beside it;
  // nothing is created yet.
  Staging(fs::FileSystem& fs, std::string parent, std::string name)
      : fs_(fs), parent_(std::move(parent)), name_(std::move(name)) {}
  ~Staging() {
    bool left_behind = false;
    if (!published_) {
      const auto removed = [&](const IoResult<void>& r) { left_behind |= !r && r.error().os_code() != ENOENT; };
      for (auto it = files_.rbegin(); it != files_.rend(); ++it) removed(fs_.unlink(*it));
      for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) removed(fs_.remove_dir(*it));
    }
    // What could not be removed keeps its owner file, so that the next
    // restore beside it (the sweep in create) finishes the removal.
    if (left_behind) {
      claim_.abandon();
    } else {
      claim_.release();
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Removes the stagings that killed restores left in the parent, then
  // creates and claims this one's root. Its name fits whatever the target's
  // length (a long one is shortened as fs::fitted_stem does).
  IoResult<void> create() {
    const std::string dir = parent_.empty() ? "." : parent_;
    fs::remove_abandoned_entries(fs_, dir, is_staging_name);
    const std::string stem = (name_.empty() ? "" : fs::fitted_stem("." + name_)) + std::string(kRestoreMarker);
    auto claim = fs::claim_owned_entry(
        fs_, dir, [&](uint64_t n) { return fs::claimed_name(stem, n, ""); },
        [&](const std::string& root) { return fs_.create_dir(root); });
    if (!claim) return fail_io(claim.error());
    claim_ = std::move(*claim);
    root_ = claim_.path();
    dirs_.push_back(root_);
    made_.insert(root_);
    return {};
  }

  const std::string& root() const { return root_; }

  // Creates the file's missing parent directories below the staging root and
  // the file itself, empty.
  IoResult<fs::File> create_file(const std::vector<std::string>& components) {
    if (std::find(top_level_.begin(), top_level_.end(), components.front()) == top_level_.end()) {
      top_level_.push_back(components.front());
    }
    std::string path = root_;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      path = fs::join(path, components[i]);
      if (made_.count(path) == 0) {
        if (auto r = make_dir(path); !r) return fail_io(r.error());
      }
    }
    path = fs::join(path, components.back());
    files_.push_back(path);
    return fs_.create_truncate(path);
  }

  // Syncs every directory made, then renames the staging root to target.
  IoResult<void> publish(const std::string& target) {
    if (auto r = sync_made_dirs(); !r) return r;
    if (auto r = fs_.rename(root_, target); !r) return r;
    published_ = true;
    claim_.release();  // before the sync, which makes the owner file's removal durable too
    return fs_.sync_dir(parent_.empty() ? "." : parent_);
  }

  // For a root staged inside the target directory itself (the parent):
  // syncs every directory made, then moves each entry of the root up into
  // the target, never over anything there, removes the emptied root and
  // syncs the target. When a move fails, the entries moved so far go back,
  // so the failed restore leaves the target as it was. A crash between the
  // moves leaves part of the tree and the staging root in the target, which
  // then counts as not empty.
  IoResult<void> publish_into_parent() {
    if (auto r = sync_made_dirs(); !r) return r;
    std::vector<std::string> moved;
    for (const auto& name : top_level_) {
      if (auto r = fs_.rename_no_replace(fs::join(root_, name), fs::join(parent_, name)); !r) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
          (void)fs_.rename(fs::join(parent_, *it), fs::join(root_, *it));
        }
        return r;
      }
      moved.push_back(name);
    }
    published_ = true;
    if (auto r = fs_.remove_dir(root_); !r) return r;
    claim_.release();  // before the sync: no owner file may stay in the restored tree
    return fs_.sync_dir(parent_);
  }

 private:
  IoResult<void> make_dir(const std::string& path) {
    if (auto r = fs_.create_dir(path); !r) return r;
    dirs_.push_back(path);
    made_.insert(path);
    return {};
  }

  IoResult<void> sync_made_dirs() {
    for (const auto& dir : dirs_) {
      if (auto r = fs_.sync_dir(dir); !r) return r;
    }
    return {};
  }

  fs::FileSystem& fs_;
  std::string parent_;
  std::string name_;
  fs::OwnedEntry claim_;
  std::string root_;
  std::vector<std::string> dirs_;       // in creation order
  std::vector<std::string> files_;      // in creation order
  std::vector<std::string> top_level_;  // names right below the root, in creation order
  std::set<std::string> made_;
  bool published_ = false;
};

// A file as this restore wrote it into the staging directory.
struct StagedFile {
  uint64_t length = 0;
  cdw_format::Sha256Digest digest{};
};

EngineError staged_file_changed(const std::string& path, const std::string& why) {
  return EngineError::snapshot_integrity("restored file " + path + " changed before the restore was published: " + why);
}

// The staged files as they are now, against what this restore wrote: a file
// removed, cut short or changed since (another process's sweep, a user)
// fails the restore before anything is published.
Result<void> check_staged_files(fs::FileSystem& fs, const std::map<std::string, StagedFile>& staged) {
  for (const auto& [path, written] : staged) {
    auto file = fs.open_read(path);
    if (!file) return fail(staged_file_changed(path, file.error().message()));
    auto size = file->size();
    CDW_TRY(size);
    if (*size != written.length) {
      return fail(staged_file_changed(path, "it holds " + std::to_string(*size) + " bytes, not the " +
                                                std::to_string(written.length) + " written"));
    }
    cdw_format::Sha256 sha;
    auto read = stream_file(*file, written.length, [&](std::span<const uint8_t> piece) -> IoResult<void> {
      sha.update(piece);
      return {};
    });
    CDW_TRY(read);
    if (sha.finish() != written.digest) return fail(staged_file_changed(path, "its bytes differ from those written"));
  }
  return {};
}

// Writes the kept entries below a staging directory (beside the target, or
// inside it when it is filled in place), hashing them again on the way (the
// archive may have changed since the check), checks that the staged files
// are still what was written, and publishes them.
Result<void> write_restored_tree(fs::FileSystem& fs, const cdw_format::tar::TarReader& reader,
                                 const std::vector<KeptEntry>& kept, const RestoreTarget& target,
                                 const std::string& expected_digest) {
  std::string parent = target.path;
  std::string name;
  if (!target.fill_in_place) {
    const size_t slash = target.path.rfind('/');
    parent = slash == std::string::npos ? "" : (slash == 0 ? "/" : target.path.substr(0, slash));
    name = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
    if (!parent.empty()) {
      CDW_TRY(fs.create_dir_all(parent));
    }
  }
  Staging staging(fs, parent, name);
  CDW_TRY(staging.create());
  SnapshotDigest digest;
  std::map<std::string, StagedFile> staged;  // by path: an entry that comes again replaces the file
  for (const auto& k : kept) {
    const auto components = safe_relative_components(k.relative);  // checked before: never empty here
    auto file = staging.create_file(*components);
    CDW_TRY(file);
    digest.begin_file(k.relative, k.entry.size);
    cdw_format::Sha256 written;
    uint64_t offset = 0;
    auto copied = stream_entry(reader, k.entry, [&](std::span<const uint8_t> piece) -> IoResult<void> {
      digest.update(piece);
      written.update(piece);
      if (auto r = file->write_all_at(piece, offset); !r) return r;
      offset += piece.size();
      return {};
    });
    CDW_TRY(copied);
    CDW_TRY(file->datasync());
    staged[file->path()] = StagedFile{offset, written.finish()};
  }
  const std::string computed = digest.finish_hex();
  if (computed != expected_digest) return fail(digest_mismatch(expected_digest, computed));
  CDW_TRY(check_staged_files(fs, staged));
  auto published = target.fill_in_place ? staging.publish_into_parent() : staging.publish(target.path);
  CDW_TRY(published);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_entry_bounded(const cdw_format::tar::TarReader& reader,
                                                const cdw_format::tar::Entry& entry, uint64_t cap) {
  if (entry.size > cap) return fail(entry_too_large(cap));
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(entry.size));  // bounded by the cap and by the archive's size
  auto read = stream_entry(reader, entry, [&](std::span<const uint8_t> piece) -> IoResult<void> {
    data.insert(data.end(), piece.begin(), piece.end());
    return {};
  });
  CDW_TRY(read);
  return data;
}

Result<void> check_manifest_header(const SnapshotManifest& manifest) {
  if (manifest.magic != SNAPSHOT_MAGIC) {
    return fail(EngineError::not_a_snapshot("unexpected magic: " + cdw_format::json::quote(manifest.magic)));
  }
  if (manifest.format_version != SNAPSHOT_FORMAT_VERSION) {
    return fail(EngineError::unsupported_snapshot_version(manifest.format_version, SNAPSHOT_FORMAT_VERSION));
  }
  return {};
}

Result<SnapshotManifest> snapshot_read_manifest(const std::string& path, fs::FileSystem& fs) {
  auto reader = cdw_format::tar::TarReader::open(path, fs);
  CDW_TRY(reader);
  for (;;) {
    auto next = reader->next();
    CDW_TRY(next);
    if (!*next) break;
    if ((*next)->path != SNAPSHOT_MANIFEST_ENTRY) continue;
    CDW_ASSIGN_OR_RETURN(auto bytes, read_entry_bounded(*reader, **next, MANIFEST_MAX_BYTES));
    return parse_manifest(bytes);
  }
  return fail(EngineError::not_a_snapshot("manifest.json missing"));
}

Result<SnapshotManifest> snapshot_restore(const std::string& in_path, const std::string& target_dir,
                                          fs::FileSystem& fs) {
  auto reader = cdw_format::tar::TarReader::open(in_path, fs);
  CDW_TRY(reader);
  std::optional<std::vector<uint8_t>> manifest_bytes;
  std::vector<KeptEntry> kept;
  for (;;) {
    auto next = reader->next();
    CDW_TRY(next);
    if (!*next) break;
    const cdw_format::tar::Entry& entry = **next;
    if (entry.path == SNAPSHOT_MANIFEST_ENTRY) {
      CDW_ASSIGN_OR_RETURN(manifest_bytes, read_entry_bounded(*reader, entry, MANIFEST_MAX_BYTES));
      continue;
    }
    if (!entry.is_regular_file() || first_component(entry.path) != SNAPSHOT_STATE_DIR) continue;
    if (entry.size > SNAPSHOT_ENTRY_MAX_BYTES) return fail(entry_too_large(SNAPSHOT_ENTRY_MAX_BYTES));
    kept.push_back({strip_engine_state_prefix(entry.path), entry});
  }
  if (!manifest_bytes) return fail(EngineError::not_a_snapshot("manifest.json missing"));
  CDW_ASSIGN_OR_RETURN(auto manifest, parse_manifest(*manifest_bytes));
  CDW_TRY(check_codecs(manifest));
  for (const auto& k : kept) {
    if (!safe_relative_components(k.relative)) {
      return fail(
          EngineError::snapshot_integrity("unsafe entry path in archive: " + cdw_format::json::quote(k.entry.path)));
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const KeptEntry& a, const KeptEntry& b) { return snapshot_path_less(a.relative, b.relative); });
  auto computed = digest_entries(*reader, kept);
  CDW_TRY(computed);
  if (*computed != manifest.sha256) return fail(digest_mismatch(manifest.sha256, *computed));

  CDW_ASSIGN_OR_RETURN(const auto target, resolve_restore_target(fs, target_dir));
  CDW_TRY(write_restored_tree(fs, *reader, kept, target, manifest.sha256));
  return manifest;
}

}  // namespace cdw_snapshot
