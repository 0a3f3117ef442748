// The end of an append-only file of records, where the next record goes.
//
// A record file may end in bytes that are not a whole record: a torn tail
// found by a load, or what a failed append left because not even the cut
// back succeeded. Left in place, such bytes would stand in front of every
// later record, so the next append cuts them off before it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_storage {

using cdw_core::IoResult;

class AppendTail {
 public:
  // What a load or scan found: whole records end at `complete_len` of a file
  // of `file_len` bytes. Anything after them is cut before the next append.
  void adopt(uint64_t complete_len, uint64_t file_len);

  // Where the file's acknowledged records end: what the last load found,
  // moved on by every append that succeeded since (appended()).
  uint64_t end() const { return end_; }
  void appended(uint64_t end) { end_ = end; }

  // Where the next record goes in `file`: its end, once a pending cut has
  // been made. A failed cut stays pending.
  IoResult<uint64_t> start(cdw_core::fs::File& file);

  // After an append that began at `offset` failed: cuts the file back to
  // `offset`, so no partial (or unsynced) record stays in front of later
  // ones; if even the cut fails, the next start() makes it first.
  void cut_back(cdw_core::fs::File& file, uint64_t offset);

  // Whether an append created the file without getting as far as syncing
  // its directory: the name is not durable yet, so the next append syncs
  // the directory as if it created the file.
  bool directory_sync_pending() const { return directory_sync_pending_; }
  void set_directory_sync_pending(bool pending) { directory_sync_pending_ = pending; }

 private:
  // Where the file must be cut before the next append.
  std::optional<uint64_t> cut_before_append_;
  uint64_t end_ = 0;
  bool directory_sync_pending_ = false;
};

// Appends `bytes` to the record file at `path` in directory `dir` with one
// write at `tail`, then data-syncs the file, and the directory too when the file
// had to be created, by this call or by an earlier one that failed before
// the directory was synced (its directory entry must be durable as well). A
// failure leaves none of `bytes` in front of later appends.
IoResult<void> append_synced(cdw_core::fs::FileSystem& fs, const std::string& dir, const std::string& path,
                             AppendTail& tail, std::span<const uint8_t> bytes);

}  // namespace cdw_storage
