// The trace log "trace.wal": one fixed-size record per trace edge, appended
// and synced before the edge enters the graph, replayed at open and refresh.
//
// Record (26 bytes, little-endian, no file header):
//   0  u8   tag, always 1
//   1  u64  src_cell
//   9  u64  dst_cell
//  17  u8   edge_type
//  18  u64  timestamp_ns
//
// No descriptor stays open between operations. No lock of its own: every
// append and sync happens under the exclusive engine lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "storage/access.h"
#include "storage/append_tail.h"
#include "trace/trace_graph.h"

namespace cdw_trace {

inline constexpr size_t TRACE_RECORD_SIZE = 26;
inline constexpr uint8_t TRACE_RECORD_TAG = 1;
inline constexpr const char* TRACE_WAL_FILE_NAME = "trace.wal";

using TraceRecordBytes = std::array<uint8_t, TRACE_RECORD_SIZE>;

TraceRecordBytes encode_trace_record(const TraceEdge& edge);
// nullopt when the tag is not TRACE_RECORD_TAG. The type byte is kept as read.
std::optional<TraceEdge> decode_trace_record(std::span<const uint8_t, TRACE_RECORD_SIZE> bytes);

class TraceWal {
 public:
  // Creates `dir` (and missing parents) and "trace.wal" in it when missing,
  // syncing the directory after creating the file. Whatever follows the last
  // whole valid record (a torn record, a bad tag and all after it) is cut
  // off and the cut synced, so the first append lands where replay reads.
  // A cut note beside the log (cut_note.h) is honoured first: the records
  // past it are cut too, and the note removed once the cut is durable.
  // A read-only log creates nothing, cuts nothing and its owner never
  // appends to it; a missing file replays as empty.
  static cdw_core::IoResult<TraceWal> open(const std::string& dir, cdw_core::fs::FileSystem& fs,
                                           cdw_storage::Access access = cdw_storage::Access::ReadWrite);

  // Appends the records of `edges`, in order, in one write, and fdatasyncs
  // once. The file must exist. A torn tail (a partial record left by a crash
  // or a failed append) is cut first, so the new records start on a record
  // boundary; a failed append takes all its records back out and syncs the
  // cut before it returns (append_tail.h: a cut that fails is noted, and
  // made before the next append; if even the note fails, no append is taken). A crash in the middle may leave a
  // prefix of them whole, as separate appends could.
  cdw_core::IoResult<void> append(std::span<const TraceEdge> edges);
  cdw_core::IoResult<void> append(const TraceEdge& edge) { return append(std::span<const TraceEdge>(&edge, 1)); }

  // Every record in file order, up to the first whose tag is not 1, the
  // torn tail or a cut note, whichever comes first; records of any type byte are returned.
  // Reads only: nothing is cut here (open cuts, for the writer).
  // Open, size and read errors of the operating system are returned.
  // A reader reads no further than `limit` bytes (reader_boundary.h).
  // Replay begins at `from`, a record boundary (where an earlier replay's
  // records ended: a reader's refresh reads only what was appended since).
  cdw_core::IoResult<std::vector<TraceEdge>> replay(uint64_t limit = UINT64_MAX, uint64_t from = 0) const;

  // fsyncs the log when this handle changed it since its last sync; the file
  // must exist. Never shortens it. Every append that succeeded was synced
  // before it returned and open syncs its own cut, so only a failed append
  // (its bytes or its cut of them may still be in flight) leaves anything
  // to sync; otherwise only the file's presence is checked. A read-only log
  // wrote nothing of its own to make durable: nothing is done.
  cdw_core::IoResult<void> sync();

  const std::string& path() const { return path_; }
  // Where the records of the writer's acknowledged appends end.
  uint64_t end() const { return tail_.end(); }
  // Whether a failed append could not be undone durably: the engine then
  // takes no more writes.
  bool undo_lost() const { return tail_.undo_lost(); }

 private:
  // Reads the records of `file` (of `size` bytes) from record `first`, appending
  // them to `edges` when given, up to the first that is not whole or whose
  // tag is wrong; returns where the valid records end.
  static cdw_core::IoResult<uint64_t> scan_records(const cdw_core::fs::File& file, uint64_t size,
                                                   std::vector<TraceEdge>* edges, uint64_t first = 0);

  TraceWal(cdw_core::fs::FileSystem& fs, std::string path, cdw_storage::Access access, uint64_t end = 0)
      : fs_(&fs), path_(std::move(path)), access_(access) {
    tail_.appended(end);
  }
  cdw_core::fs::FileSystem* fs_;
  std::string path_;
  cdw_storage::Access access_;
  // A failed append may have left written or cut bytes that no sync covers.
  bool unsynced_ = false;
  // A failed append's cut still owed (only the writer appends), and where
  // the acknowledged records end.
  cdw_storage::AppendTail tail_;
};

}  // namespace cdw_trace
