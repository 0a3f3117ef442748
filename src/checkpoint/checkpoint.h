// The checkpoint repository: snapshots of engines kept under string labels,
// numbered per label, as plain files <root>/<label>/<seq>.tar (the sequence
// zero-padded to at least CHECKPOINT_SEQ_WIDTH digits, from 1). There is no
// index file and no state besides the root path; nothing is created until
// the first save into a label. No operation takes a lock of its own: a save
// runs while its caller holds the engine exclusively, and saves of one label
// from other engines or processes are told apart by the file system (see
// save).
//
// Errors of the repository itself use the snapshot-integrity kind; a
// directory that cannot be created or listed is an Io error; snapshot,
// manifest and restore errors come through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_engine {
class Engine;
}  // namespace cdw_engine

namespace cdw_checkpoint {

inline constexpr size_t CHECKPOINT_SEQ_WIDTH = 4;

struct CheckpointEntry {
  std::string label;
  uint32_t seq = 0;
  std::string path;  // root joined with the label and the file name
  cdw_snapshot::SnapshotManifest manifest;
  bool operator==(const CheckpointEntry&) const = default;
};

// "0001.tar", "0042.tar", "10000.tar".
std::string checkpoint_file_name(uint32_t seq);
// The sequence a name in a label directory stands for: the part after the
// last "." is exactly "tar" and the part before it an unsigned 32-bit decimal
// (leading zeros and one leading "+" allowed); nullopt for anything else.
std::optional<uint32_t> checkpoint_seq_of(std::string_view name);

class CheckpointRepository {
 public:
  // Every file goes through `fs` (which must outlive the repository); the
  // engine a save snapshots writes its archive through its own.
  explicit CheckpointRepository(std::string root, cdw_core::fs::FileSystem& fs) : root_(std::move(root)), fs_(&fs) {}
  const std::string& root() const { return root_; }

  // Snapshots the engine into <root>/<label>/<highest sequence + 1>.tar,
  // creating the directories first. The archive is written under a
  // temporary name (ending in ".tmp", which the listing ignores) and moved
  // to its numbered name only while that name is free; when another save
  // took it meanwhile, the save numbers again after the highest sequence
  // now present. So every successful save returns a path that holds its own
  // archive, and no archive is ever replaced.
  // A label must name one directory right below the root: an empty label,
  // ".", "..", a label with "/" or a NUL byte, or one that is not UTF-8 is
  // refused (it would be written where the listing never looks). A label
  // whose sequence has reached 4294967295 takes no more checkpoints rather
  // than overwriting one.
  cdw_core::Result<CheckpointEntry> save(cdw_engine::Engine& engine, const std::string& label) const;

  // Every checkpoint (of one label when given) with its manifest, by label
  // (as bytes), then sequence. A missing root is an empty list; an unreadable
  // archive or a label directory whose name is not UTF-8 fails the listing.
  cdw_core::Result<std::vector<CheckpointEntry>> list(const std::optional<std::string>& label) const;

  // The label's last listed checkpoint (highest sequence), or nullopt.
  cdw_core::Result<std::optional<CheckpointEntry>> latest(const std::string& label) const;

  // Restores the label's latest checkpoint into target_dir (absent or empty)
  // and opens an engine there.
  cdw_core::Result<std::unique_ptr<cdw_engine::Engine>> restore_latest(const std::string& label,
                                                                       const std::string& target_dir) const;

  // The (sequence, path) of every name in the label directory that counts as
  // a checkpoint, by sequence (stable: equal sequences in listing order).
  static cdw_core::Result<std::vector<std::pair<uint32_t, std::string>>> scan_label(const std::string& dir,
                                                                                    cdw_core::fs::FileSystem& fs);

 private:
  std::string root_;
  cdw_core::fs::FileSystem* fs_;
};

}  // namespace cdw_checkpoint
