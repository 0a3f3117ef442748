// The end of an append-only file of records, where the next record goes.
//
// A record file may end in bytes that are not a whole record: a torn tail
// found by a load, or what a failed append left. Left in place, such bytes
// would stand in front of every later record, so the next append cuts them
// off before it writes. A failed append's own bytes are cut off, and the cut
// synced, before its failure is reported; when that fails, a note beside the
// file (cut_note.h) keeps the cut durable, and this handle makes the cut (and
// removes the note) before its next append. When even the note cannot be
// written, the handle takes no more appends at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_storage {

using cdw_core::IoResult;

// How far a load of a record file may read, and the cut note it found.
struct ReadExtent {
  uint64_t limit;                 // the least of the caller's, the note's and an owed cut
  std::optional<uint64_t> noted;  // the length a cut note beside the file gave
};

class AppendTail {
 public:
  // What a load or scan found: whole records end at `complete_len` of a file
  // of `file_len` bytes; `noted` is the length a cut note beside the file
  // gave (the load read no further). A cut this handle owes for one of its
  // own failed appends is kept.
  void adopt(uint64_t complete_len, uint64_t file_len, std::optional<uint64_t> noted = std::nullopt);

  // Where the file's acknowledged records end: what the last load found,
  // moved on by every append that succeeded since (appended()), and moved
  // back to where a failed append began (cut_back()). Never past a cut that
  // is owed, so readers are never told of a failed record.
  uint64_t end() const { return end_; }
  void appended(uint64_t end) { end_ = end; }

  // Reads the cut note beside the file at `path` (also when the file itself
  // is missing) and returns where a load of this handle must stop: the least
  // of `limit` (a reader's boundary, or UINT64_MAX), the note's length and
  // the length of the file without what a failed append of this handle
  // left. A damaged note is an error.
  IoResult<ReadExtent> read_extent(cdw_core::fs::FileSystem& fs, const std::string& path, uint64_t limit) const;

  // Where the next record goes in `file` (at `path`): its end, once a
  // pending cut has been made (a noted one durably, its note removed). A
  // failed cut stays pending, and so does the note.
  IoResult<uint64_t> start(cdw_core::fs::FileSystem& fs, cdw_core::fs::File& file, const std::string& path);

  // After an append that began at `offset` failed: cuts the file back to
  // `offset` and syncs the cut, or else notes the cut durably (the next
  // start() makes it); when even that fails, every later start() fails.
  void cut_back(cdw_core::fs::FileSystem& fs, const std::string& path, uint64_t offset);

  // Whether a failed append could be undone neither by a durable cut nor by
  // a note: a reopen may find it, so the handle takes no more writes.
  bool undo_lost() const { return undo_lost_; }

  // Whether an append created the file without getting as far as syncing
  // its directory: the name is not durable yet, so the next append syncs
  // the directory as if it created the file.
  bool directory_sync_pending() const { return directory_sync_pending_; }
  void set_directory_sync_pending(bool pending) { directory_sync_pending_ = pending; }

 private:
  // Where a load found the whole records to end, when bytes follow them.
  std::optional<uint64_t> torn_cut_;
  // The length a cut note beside the file gives, as last seen.
  std::optional<uint64_t> noted_cut_;
  // Where a failed append of this handle began, until the cut is made.
  std::optional<uint64_t> own_cut_;
  bool undo_lost_ = false;
  uint64_t end_ = 0;
  bool directory_sync_pending_ = false;
};

// Appends `bytes` to the record file at `path` in directory `dir` with one
// write at `tail`, then data-syncs the file, and the directory too when the file
// had to be created, by this call or by an earlier one that failed before
// the directory was synced (its directory entry must be durable as well). A
// failure leaves none of `bytes` in front of later appends, durably.
IoResult<void> append_synced(cdw_core::fs::FileSystem& fs, const std::string& dir, const std::string& path,
                             AppendTail& tail, std::span<const uint8_t> bytes);

}  // namespace cdw_storage
