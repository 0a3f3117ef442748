// The ids of deleted packs, in the append-only file "deletion_log.bin", so
// that a later open or refresh forgets packs whose cells are still stored.
//
// File layout: no header; u64 little-endian words, in the order of deletion.
// A word is either a plain record, the id of one deleted pack (what a single
// deletion writes), or the head of a group: DELETION_GROUP_TAG in its top 16
// bits and a count n >= 1 in its low 48 bits, followed by the n ids of one
// deletion of many packs. An id may repeat. A group counts only whole: a
// crash in the middle of its append leaves that deletion either complete or
// absent, never a part of it. A pack id that has the shape of a group head
// is always written inside a group (of one), so every id but 0 can be logged
// (the pack id counter, counting up from 1, does not reach that range).
//
// No write makes a word 0 (no pack has that id): a run of zeros (a file whose
// length outlived its bytes) logs nothing and is read past, as earlier builds
// did, and so is a group holding a word 0 (an append cut short), which logs
// none of its ids. Memory holds only the logged ids. A damaged tail is
// ignored at load and cut off the file before the next append: a partial
// last word (a torn tail), a group head of count 0 or of a group the file
// does not hold whole, each with everything after it, and zeros or broken
// groups that reach the end of the file. A load reads no further than a cut
// note beside the file allows (cut_note.h).
//
// No lock of its own: the engine changes it only while held exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/id_table.h"
#include "core/ids.h"
#include "storage/append_tail.h"

namespace cdw_storage {

using cdw_core::IoResult;
using cdw_core::PackId;

inline constexpr const char* DELETION_LOG_FILE = "deletion_log.bin";

// The top 16 bits of a group head ("DE1C"), and the most ids one group holds.
inline constexpr uint64_t DELETION_GROUP_TAG = uint64_t{0xDE1C} << 48;
inline constexpr uint64_t DELETION_GROUP_MAX = (uint64_t{1} << 48) - 1;

// Whether a word read where a record starts heads a group.
inline constexpr bool is_deletion_group_head(uint64_t word) {
  return (word & ~DELETION_GROUP_MAX) == DELETION_GROUP_TAG;
}
// The head of a group of `count` ids (1 to DELETION_GROUP_MAX).
inline constexpr uint64_t deletion_group_head(uint64_t count) { return DELETION_GROUP_TAG | count; }

// The logged pack ids. Pack ids are handed out ascending from 1, so they sit
// in a table indexed by id: a delete of many packs adds a bit each, not a
// hash-set node each.
struct LoggedDeletion {};
using DeletedPackIds = cdw_core::IdTable<LoggedDeletion>;

// What a load of "deletion_log.bin" found.
struct LoadedDeletions {
  DeletedPackIds ids;
  uint64_t complete_len = 0;  // where the whole records end
  uint64_t file_len = 0;
  std::optional<uint64_t> noted_cut;  // what a cut note beside the file said
};

class DeletionLog {
 public:
  // Opens the log of directory `dir` (which must exist). A missing file is an
  // empty log and is not created here; any other error reading it is returned.
  static IoResult<DeletionLog> open(const std::string& dir, cdw_core::fs::FileSystem& fs);

  // Appends the id with one write (a plain 8-byte record) and a data sync,
  // then adds it to the set. A failure leaves the set unchanged and no
  // partial record in the file; pack 0 is refused ("pack id 0 names no pack")
  // before anything is written.
  IoResult<void> append(PackId pack_id);
  // Appends every id as one deletion, with one write and one data sync, then
  // adds them to the set: more than one id goes as one group, so that after
  // a crash either every id or none is logged. A failure leaves the set
  // unchanged and none of them in front of later appends; pack 0 (and more
  // than DELETION_GROUP_MAX ids) is refused before anything is written.
  // Nothing is written for no ids.
  IoResult<void> append_all(std::span<const PackId> pack_ids);

  // Re-reads the file; a read error is returned and leaves the set unchanged.
  // A reader reads no further than `limit` bytes (reader_boundary.h); no
  // load reads past a cut note or a cut this handle owes.
  IoResult<void> reload(uint64_t limit = UINT64_MAX);
  // A reader's: reads only the records appended since its last open or
  // reload (to `limit`), adds them to the set and returns the ids that were
  // not in it. A read error is returned and leaves the set unchanged.
  IoResult<std::vector<PackId>> read_appended(uint64_t limit);

  // Reads and parses a file (which must exist) up to its damaged tail, if
  // any, and no further than `limit` bytes, in memory that grows with the
  // distinct ids (and the largest group). Parsing begins at `from`, a record
  // boundary (where an earlier load's whole records ended).
  static IoResult<LoadedDeletions> load(const std::string& path, cdw_core::fs::FileSystem& fs,
                                        uint64_t limit = UINT64_MAX, uint64_t from = 0);

  // Whether a failed append could not be undone durably (append_tail.h):
  // the engine then takes no more writes.
  bool undo_lost() const { return tail_.undo_lost(); }

  bool contains(PackId pack_id) const { return ids_.contains(pack_id); }
  // Every logged id once, ascending.
  std::vector<PackId> ids() const;
  // fn(pack_id) for every logged id once, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    ids_.for_each([&](PackId pack_id, LoggedDeletion) { fn(pack_id); });
  }
  const std::string& path() const { return path_; }
  // Where the acknowledged records end.
  uint64_t end() const { return tail_.end(); }

 private:
  DeletionLog(cdw_core::fs::FileSystem& fs, std::string dir, std::string path)
      : fs_(&fs), dir_(std::move(dir)), path_(std::move(path)) {}
  IoResult<LoadedDeletions> read_current(uint64_t limit = UINT64_MAX) const;
  void adopt(LoadedDeletions loaded);

  cdw_core::fs::FileSystem* fs_;
  std::string dir_;
  std::string path_;
  DeletedPackIds ids_;
  // Where the next append goes: after the last whole record (a damaged tail
  // or a failed append's remains are cut first).
  AppendTail tail_;
};

}  // namespace cdw_storage
