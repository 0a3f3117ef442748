// The ids of deleted packs, in the append-only file "deletion_log.bin", so
// that a later open or refresh forgets packs whose cells are still stored.
//
// File layout: no header; one u64 little-endian pack id per 8 bytes, in the
// order of deletion; an id may repeat. A partial last word (a torn tail), or
// a word 0 (no pack has that id: a damaged tail) and everything after it,
// is ignored at load and cut off the file before the next append.
//
// No lock of its own: the engine changes it only while held exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "core/ids.h"
#include "storage/append_tail.h"

namespace cdw_storage {

using cdw_core::IoResult;
using cdw_core::PackId;

inline constexpr const char* DELETION_LOG_FILE = "deletion_log.bin";

// What a load of "deletion_log.bin" found.
struct LoadedDeletions {
  std::unordered_set<PackId> ids;
  uint64_t complete_len = 0;  // where the valid words end
  uint64_t file_len = 0;
};

class DeletionLog {
 public:
  // Opens the log of directory `dir` (which must exist). A missing file is an
  // empty log and is not created here; any other error reading it is returned.
  static IoResult<DeletionLog> open(const std::string& dir,
                                    cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system());

  // Appends the id with one 8-byte write and a data sync, then adds it to the
  // set. A failure leaves the set unchanged and no partial word in the file;
  // pack 0 is refused ("pack id 0 names no pack") before anything is written.
  IoResult<void> append(PackId pack_id);
  // Appends every id with one write and one data sync, then adds them to the
  // set. A failure leaves the set unchanged and none of them in front of later
  // appends; pack 0 is refused before anything is written. Nothing is written
  // for no ids.
  IoResult<void> append_all(std::span<const PackId> pack_ids);

  // Re-reads the file; a read error is returned and leaves the set unchanged.
  IoResult<void> reload();

  // Reads and parses a file (which must exist) up to its damaged tail, if
  // any, in memory that grows with the distinct ids only.
  static IoResult<LoadedDeletions> load(const std::string& path,
                                        cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system());

  bool contains(PackId pack_id) const { return ids_.contains(pack_id); }
  const std::unordered_set<PackId>& ids() const { return ids_; }
  const std::string& path() const { return path_; }

 private:
  DeletionLog(cdw_core::fs::FileSystem& fs, std::string dir, std::string path)
      : fs_(&fs), dir_(std::move(dir)), path_(std::move(path)) {}
  IoResult<LoadedDeletions> read_current() const;
  void adopt(LoadedDeletions loaded);

  cdw_core::fs::FileSystem* fs_;
  std::string dir_;
  std::string path_;
  std::unordered_set<PackId> ids_;
  // Where the next append goes: after the last whole word (a torn tail or
  // a failed append's remains are cut first).
  AppendTail tail_;
};

}  // namespace cdw_storage
