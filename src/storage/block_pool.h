// The block pool: the engine's store of cell records over the segment files of
// one directory, with an in-memory index from cell id to record location.
//
// Readers take no lock: the segment list and the index live in one immutable
// snapshot that writers replace by an atomic pointer swap. Writers (append,
// reload, compact) serialise on the pool's write lock, build the next snapshot
// sharing every index node they did not change, and publish it only after the
// data sync that covers it. A failed call publishes nothing and leaves every
// segment file ending right after its last published record, durably: the
// cut is synced before the failure is reported, or, when it cannot be, a cut
// note beside the segment (cut_note.h) keeps it, which every open and reload
// honours and the next append or compaction makes. When even the note cannot
// be written, the pool takes no more writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cell_record.h"
#include "core/error.h"
#include "core/mutex.h"
#include "storage/access.h"
#include "storage/cell_codec.h"
#include "storage/cell_index.h"
#include "storage/quantization.h"
#include "storage/reader_boundary.h"
#include "storage/segment.h"

namespace cdw_storage {

using cdw_core::EngineError;
using cdw_core::Result;

inline constexpr uint64_t DEFAULT_SEGMENT_SIZE = 268435456;  // 256 MiB
// A non-active segment is compacted when fewer than this share of its records are live.
inline constexpr double COMPACTION_LIVE_RATIO = 0.5;
// Segment files a read-only pool keeps open (the lowest ids), so that a
// reader serves the state it indexed until its next reload even after the
// writer compacts those files away. Beyond them reads open the file by name,
// and a compacted file reads as missing until the reload.
inline constexpr size_t MAX_HELD_SEGMENT_FILES = 256;

struct CompactionStats {
  uint64_t segments_compacted = 0;
  uint64_t cells_moved = 0;
  uint64_t bytes_reclaimed = 0;  // sizes of the removed files, gross

  bool operator==(const CompactionStats&) const = default;
};

// Ascending by id; the last one is the active segment.
using SegmentList = std::vector<std::shared_ptr<const Segment>>;

// Sees the cells that open and reload read while they build the index, so a
// caller that needs every stored cell gets them from that one sequential pass
// instead of walking the store again.
//
// Cells come in the order the scan meets them: segments ascending by id,
// records in file order, each decoded with `parts` (a record that does not
// decode comes as its error). An id stored more than once comes once per
// copy, and the last copy to come is the one the index keeps. Records the
// pool does not index (a torn tail, bytes of its own failed calls) never
// come. The visitor runs before anything is published, under the write lock
// during a reload, so it must not call back into the pool; if the call then
// fails, what it saw is not the pool's state.
struct ScanVisitor {
  CellParts parts = CellParts::all();
  std::function<void(CellId id, Result<CellRecord>&& cell)> visit;  // empty: nothing to see
};

class BlockPool {
 public:
  // Creates `dir` (and parents) when missing and segment 0 when the directory
  // holds none; otherwise indexes every segment, a later copy of a cell id
  // winning over an earlier one. A read-only pool creates nothing (its
  // directory must exist) and so may hold no segment at all; its owner never
  // appends to it or compacts it.
  // Every file goes through `fs`, which must outlive the pool.
  // A read-only pool reads no further than `bound` when given; a segment
  // file that goes between the listing and its reading (compacted away by
  // the writer) is left out.
  static Result<std::unique_ptr<BlockPool>> open(const std::string& dir, cdw_core::fs::FileSystem& fs,
                                                 uint64_t segment_size = DEFAULT_SEGMENT_SIZE,
                                                 const ScanVisitor& visitor = {}, Access access = Access::ReadWrite,
                                                 std::optional<SegmentBound> bound = std::nullopt);

  // Turns a read-only pool into one that may be written, once its handle has
  // become the directory's writer: segment 0 is created when the directory
  // holds no segment, as a writable open would.
  Result<void> become_writable();

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // Appends with one data sync for the whole call; a batch is never split
  // across segments. Returns the records' cell ids in input order. The caller
  // assigns cell ids; the pool stores what the records carry.
  Result<CellId> append(const CellRecord& record);
  // `before_publish` as for append_encoded_batch below.
  Result<std::vector<CellId>> append_batch(std::span<const CellRecord> records,
                                           const std::function<Result<void>()>& before_publish = {});
  // The same for records already in their version-2 bytes (length field
  // included, as encode_cell_record_parts makes them, or in the pieces of
  // encode_cell_record_head, which must stay unchanged until the call
  // returns: they are written from where they are), so that the encoding
  // can happen before the caller takes its own locks. `before_publish`, when
  // given, runs once the records are synced and before they are published;
  // its failure cuts them off the segment again, as a failed append's.
  Result<std::vector<CellId>> append_encoded_batch(std::span<const RecordPieces> records,
                                                   const std::function<Result<void>()>& before_publish = {});

  // Lock-free read. CellNotFound when the id is not indexed.
  Result<CellRecord> get(CellId id, CellParts parts = CellParts::all()) const;
  // The same read keeping the value in its 4-bit form (cell_codec.h).
  Result<CellWithQuantizedValue> get_with_quantized_value(CellId id) const;

  // Visits every indexed cell of one snapshot in ascending id order, reading
  // sequentially through one descriptor per segment. The visitor gets each
  // read's result (errors included, so the caller decides whether to skip or
  // stop) and returns false to stop.
  using CellVisitor = std::function<bool(CellId id, Result<CellRecord>&& record)>;
  void for_each_cell(CellParts parts, const CellVisitor& visit) const;

  std::vector<CellId> cell_ids() const;  // ascending
  uint64_t len() const;
  std::shared_ptr<const SegmentList> segments() const;
  const std::string& dir() const { return dir_; }
  uint64_t segment_size() const { return segment_size_; }

  // Picks up what another handle or process wrote: new segment files and
  // records are indexed, every id points at its newest copy, and segments
  // whose files vanished (compacted elsewhere) are dropped with their entries.
  // A read-only pool keeps its segment files open from one reload to the
  // next (up to MAX_HELD_SEGMENT_FILES).
  // Like open, only a writable pool creates segment 0.
  // `bound` as for open.
  Result<void> reload(const ScanVisitor& visitor = {}, std::optional<SegmentBound> bound = std::nullopt);

  // What a read-only pool's reload of the appended records found.
  struct AppendedReload {
    // False when the files changed in a way only a whole reload follows (the
    // newest segment read is shorter than what was read of it, a segment
    // appeared below it): nothing was published.
    bool followed = true;
    // Cells whose indexed copy lay in a segment whose file went (compacted
    // away by the writer) and that no new record brought back.
    std::vector<CellId> vanished;
  };
  // A read-only pool's reload that reads only what the writer appended since
  // this pool's last open or reload: the rest of the newest segment it read
  // and the segments after it, as far as `bound`. Segments read before stay
  // as they are (below the writer's active one, they were read whole), but
  // those whose files went are dropped with the entries still pointing into
  // them. `visitor` sees only the new records; a copy of an id it already
  // holds (a record moved by compaction) replaces the old location.
  Result<AppendedReload> reload_appended(const ScanVisitor& visitor, std::optional<SegmentBound> bound);

  // Moves the current copies of live cells out of every non-active segment
  // where fewer than half of the records are live, then removes those
  // segments. The new state is published before any file is removed.
  using LivePredicate = std::function<bool(CellId)>;
  // `before_remove`, when given, runs once the moved records are published
  // and before any segment file is removed.
  Result<CompactionStats> compact(const LivePredicate& is_live, const std::function<void()>& before_remove = {});
  Result<CompactionStats> compact(const std::unordered_set<CellId>& live);

  // Whether a failed call could be undone neither by a durable cut nor by a
  // note: a reopen may find its records, so the pool takes no more writes.
  bool undo_lost() const { return undo_lost_.load(); }

 private:
  struct State {
    std::shared_ptr<const SegmentList> segments;
    CellIndex index;
  };
  class WriteGuard;
  struct Touched;

  BlockPool(cdw_core::fs::FileSystem& fs, std::string dir, uint64_t segment_size, std::shared_ptr<const State> state,
            Access access);

  // The segment list and index of `files` as they are now, for open and
  // reload. Bytes at or past a failed end are left out; with no file at all,
  // segment 0 is created when `access` allows.
  static Result<std::shared_ptr<const State>> index_files(cdw_core::fs::FileSystem& fs, const std::string& dir,
                                                          const std::vector<SegmentFile>& files,
                                                          const std::map<uint32_t, uint64_t>& failed_ends,
                                                          const ScanVisitor& visitor, Access access,
                                                          std::optional<SegmentBound> bound);

  std::shared_ptr<const State> load() const { return state_.load(std::memory_order_acquire); }
  void publish(std::shared_ptr<const State> next) { state_.store(std::move(next), std::memory_order_release); }
  Result<void> roll_over_if_needed(SegmentList& segments) const;
  Result<SegmentWriter> begin_write(const Segment& segment, Touched& touched) CDW_REQUIRES(write_lock_);
  // One append call: `put_all` puts the records into the active segment's
  // writer; then one data sync, `before_publish` (when given), and the index
  // is published.
  Result<void> append_with(const std::function<Result<void>(SegmentWriter&)>& put_all,
                           const std::function<Result<void>()>& before_publish = {});
  // A call failed: cut what it wrote, durably or noted.
  void undo(const Touched& touched) CDW_REQUIRES(write_lock_);
  // A writer takes over the cut notes an open or reload found.
  void adopt_notes(const std::map<uint32_t, uint64_t>& notes) CDW_REQUIRES(write_lock_);
  // Before any write: the noted cuts are made durable and their notes
  // removed, so that no note stands in front of a record written next.
  Result<void> make_noted_cuts() CDW_REQUIRES(write_lock_);
  // A call succeeded: its segments end cleanly.
  void settled(const Touched& touched) CDW_REQUIRES(write_lock_);

  cdw_core::fs::FileSystem& fs_;
  const std::string dir_;
  const uint64_t segment_size_;
  std::atomic<std::shared_ptr<const State>> state_;

  // Writer-side state.
  cdw_core::Mutex write_lock_;
  bool poisoned_ CDW_GUARDED_BY(write_lock_) = false;
  Access access_ CDW_GUARDED_BY(write_lock_);
  PayloadCompressor compressor_ CDW_GUARDED_BY(write_lock_);
  // Segments whose files may still hold bytes of a failed call beyond this
  // length (the undo could not cut them); the next append cuts them first.
  std::map<uint32_t, uint64_t> failed_ends_ CDW_GUARDED_BY(write_lock_);
  // The segments among them whose cut a note beside the file records.
  std::map<uint32_t, uint64_t> noted_ends_ CDW_GUARDED_BY(write_lock_);
  std::atomic<bool> undo_lost_{false};
};

}  // namespace cdw_storage
