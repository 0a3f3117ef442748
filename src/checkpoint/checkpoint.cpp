#include "checkpoint/checkpoint.h"

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/temporaries.h"
#include "core/utf8.h"
#include "engine/engine.h"
#include "format/json.h"
#include "snapshot/snapshot.h"

namespace cdw_checkpoint {

using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::Result;
namespace fs = cdw_core::fs;

namespace {

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len <= text.size() && cdw_core::is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<void> check_label(const std::string& label) {
  const bool one_component = !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
                             label.find('\0') == std::string::npos;
  if (!one_component || !cdw_core::is_valid_utf8(label)) {
    return fail(EngineError::snapshot_integrity("invalid checkpoint label " +
                                                cdw_format::json::quote(lossy_utf8(label)) +
                                                ": a label names one directory right below the repository root"));
  }
  return {};
}

// The sequence after the highest one in the label directory.
Result<uint32_t> next_seq(fs::FileSystem& fs, const std::string& dir, const std::string& label) {
  CDW_ASSIGN_OR_RETURN(const auto existing, CheckpointRepository::scan_label(dir, fs));
  if (existing.empty()) return uint32_t{1};
  const uint32_t highest = existing.back().first;
  if (highest == UINT32_MAX) {
    return fail(
        EngineError::snapshot_integrity("checkpoint sequence exhausted for label " + cdw_format::json::quote(label)));
  }
  return highest + 1;
}

// A name in the label directory that this save alone owns until the archive
// is numbered: created exclusively, so that no other saver, in this process
// or another, writes to it, and claimed, so that no sweep removes it while
// the save runs. It ends in ".tmp" and never counts as a checkpoint.
Result<fs::OwnedEntry> claim_temporary(fs::FileSystem& fs, const std::string& dir) {
  return cdw_core::lift_io(fs::claim_temporary_beside(fs, fs::join(dir, ".checkpoint")));
}

}  // namespace

std::string checkpoint_file_name(uint32_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < CHECKPOINT_SEQ_WIDTH) digits.insert(0, CHECKPOINT_SEQ_WIDTH - digits.size(), '0');
  return digits + ".tar";
}

std::optional<uint32_t> checkpoint_seq_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "tar") return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<std::vector<std::pair<uint32_t, std::string>>> CheckpointRepository::scan_label(const std::string& dir,
                                                                                       fs::FileSystem& fs) {
  auto names = fs.list_dir(dir);
  CDW_TRY(names);
  std::vector<std::pair<uint32_t, std::string>> found;
  for (const auto& name : *names) {
    if (auto seq = checkpoint_seq_of(name)) found.emplace_back(*seq, fs::join(dir, name));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

// Saves of one label may run at once in several processes and all compute
// the same next sequence. The archive is therefore written under a name of
// its own first and then moved to its numbered name only if that name is
// still free; a save that finds it taken numbers again after whatever is
// there now. An existing archive is never replaced.
Result<CheckpointEntry> CheckpointRepository::save(cdw_engine::Engine& engine, const std::string& label) const {
  CDW_TRY(check_label(label));
  const std::string dir = fs::join(root_, label);
  CDW_TRY(fs_->create_dir_all(dir));
  CDW_ASSIGN_OR_RETURN(uint32_t seq, next_seq(*fs_, dir, label));
  // The snapshot would refuse its temporary by that name; name the archive
  // the save would have made instead.
  CDW_TRY(cdw_snapshot::check_out_path_outside(fs::join(dir, checkpoint_file_name(seq)), engine.dir(), *fs_));
  CDW_ASSIGN_OR_RETURN(fs::OwnedEntry claim, claim_temporary(*fs_, dir));
  const std::string& temporary = claim.path();
  auto published = [&]() -> Result<CheckpointEntry> {
    CDW_ASSIGN_OR_RETURN(auto manifest, engine.snapshot(temporary));
    for (;;) {
      const std::string path = fs::join(dir, checkpoint_file_name(seq));
      auto moved = fs_->publish_file(temporary, path, /*replace=*/false);
      if (moved) return CheckpointEntry{label, seq, path, std::move(manifest)};
      if (moved.error().os_code() != EEXIST) return fail(EngineError::io(moved.error()));
      CDW_ASSIGN_OR_RETURN(seq, next_seq(*fs_, dir, label));
    }
  }();
  if (!published) {
    // One that cannot be removed keeps its owner file, so that the next
    // save into the label (the sweep of its claim) removes it.
    if (auto removed = fs_->unlink(temporary); !removed && removed.error().os_code() != ENOENT) claim.abandon();
  }
  return published;
}

Result<std::vector<CheckpointEntry>> CheckpointRepository::list(const std::optional<std::string>& label) const {
  std::vector<CheckpointEntry> entries;
  auto root = fs_->stat(root_);
  if (!root || !*root) return entries;
  auto names = fs_->list_dir(root_);
  CDW_TRY(names);
  std::vector<std::string> dirs;
  for (const auto& name : *names) {
    if (label && (!cdw_core::is_valid_utf8(name) || name != *label)) continue;
    auto stat = fs_->stat(fs::join(root_, name));
    if (stat && *stat && (*stat)->kind == fs::FileKind::Directory) dirs.push_back(name);
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& name : dirs) {
    const std::string dir = fs::join(root_, name);
    if (!cdw_core::is_valid_utf8(name)) {
      return fail(EngineError::snapshot_integrity("non-UTF8 checkpoint label directory: " + lossy_utf8(dir)));
    }
    CDW_ASSIGN_OR_RETURN(const auto found, scan_label(dir, *fs_));
    for (const auto& [seq, path] : found) {
      CDW_ASSIGN_OR_RETURN(auto manifest, cdw_snapshot::snapshot_read_manifest(path, *fs_));
      entries.push_back({name, seq, path, std::move(manifest)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const CheckpointEntry& a, const CheckpointEntry& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.seq < b.seq;
  });
  return entries;
}

Result<std::optional<CheckpointEntry>> CheckpointRepository::latest(const std::string& label) const {
  CDW_ASSIGN_OR_RETURN(auto entries, list(label));
  if (entries.empty()) return std::optional<CheckpointEntry>{};
  return std::optional<CheckpointEntry>{std::move(entries.back())};
}

Result<std::unique_ptr<cdw_engine::Engine>> CheckpointRepository::restore_latest(const std::string& label,
                                                                                 const std::string& target_dir) const {
  CDW_ASSIGN_OR_RETURN(const auto entry, latest(label));
  if (!entry)
    return fail(EngineError::snapshot_integrity("no checkpoint found for label " + cdw_format::json::quote(label)));
  return cdw_engine::Engine::restore_from(entry->path, target_dir, cdw_engine::EngineOptions{.file_system = *fs_});
}

}  // namespace cdw_checkpoint
