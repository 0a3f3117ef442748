// How far the files of a directory hold complete, synced writes: the boundary
// the writer publishes for readers in other handles and processes, in the
// file "reader_boundary.bin".
//
// The stores are append-only files that the writer extends while it writes:
// a reader that read them to their end would meet records of a write still in
// flight (a pack with some of its layers), or of one that then fails and is
// cut back. So after every write whose sync completed, the writer rewrites
// this small file in place with the length of each append-only file up to
// its last acknowledged record, and readers read no further.
//
// File layout (80 bytes, little-endian):
//   "CDWB" | u32 version (1) | u64 session | u64 generation
//   u32 active segment id | u32 zero | u64 active segment length
//   u64 text store length | u64 deletion log length | u64 trace log length
//   u64 adapter file length | u64 FNV-1a of the 72 bytes before it
// Segments below the active one are read whole, those above it not at all.
//
// The writer rewrites it without a sync: after a crash the next writer
// recovers the stores and starts a new file. Each writer session creates a
// new file (a temporary renamed into place) and holds an exclusive flock on
// it for as long as it lives; a reader trusts the file only while that lock
// is held, so a file a writer left behind (the process died, or a build that
// does not write this file took over the directory) is ignored, and the
// reader reads to the end of every file as earlier builds did.
//
// The session ends by unlocking explicitly, in the process that created the
// file only (held_flock.h): a lock that outlived its session in a forked
// child would have readers trust a boundary nobody updates.
//
// A write is torn from a concurrent read at worst; the checksum shows it and
// the read is repeated. The session (random per writer) and the generation
// (raised whenever the writer removes or replaces a file, as compaction
// does) let a reader tell that the files it read may have been replaced in
// between: it reads the boundary before and after, and reads again when
// either changed.
//
// A writer that is about to remove or rename a file first publishes through
// publish_replacing(), which raises the generation, with lengths that hold
// for both the old and the new files (a file whose records it is replacing
// may be given as UNBOUNDED_LENGTH, read to its end: no append happens
// during the rewrite).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "storage/held_flock.h"

namespace cdw_storage {

using cdw_core::IoResult;

inline constexpr const char* READER_BOUNDARY_FILE = "reader_boundary.bin";
inline constexpr uint64_t UNBOUNDED_LENGTH = UINT64_MAX;

// Where a reader stops in each append-only file.
struct ReadLimits {
  uint32_t active_segment = 0;
  uint64_t active_segment_length = 0;
  uint64_t text_store_length = 0;
  uint64_t deletion_log_length = 0;
  uint64_t trace_log_length = 0;
  uint64_t adapter_file_length = 0;

  bool operator==(const ReadLimits&) const = default;
};

// How far a reader reads the segments: those below `active` whole, `active`
// up to `length`, none above it.
struct SegmentBound {
  uint32_t active = 0;
  uint64_t length = 0;
};

struct PublishedBoundary {
  uint64_t session = 0;
  uint64_t generation = 0;
  ReadLimits limits;

  bool operator==(const PublishedBoundary&) const = default;

  // Whether files read under `this` and then found under `later` may have
  // been replaced in between.
  bool same_files_as(const PublishedBoundary& later) const {
    return session == later.session && generation == later.generation;
  }
};

// Whether a read between boundary `before` and boundary `after` (each none
// when no writer published one) read one consistent view. With none before,
// every file was read to its end, which holds only if no writer began
// publishing meanwhile (it may have been in the middle of a write). With one
// before, the view holds only if the same writer session still holds it
// with the same files: a writer that left may have compacted away what the
// read had not reached.
inline bool same_view(const std::optional<PublishedBoundary>& before, const std::optional<PublishedBoundary>& after) {
  if (!before) return !after;
  return after && before->same_files_as(*after);
}

// The writer's side: one per writer session, which holds the file's lock.
class BoundaryPublisher {
 public:
  // Creates the session's file beside the stores of `dir`, locked, holding
  // `limits`, and moves it into place. Fails when the file cannot be made.
  static IoResult<BoundaryPublisher> start(const std::string& dir, cdw_core::fs::FileSystem& fs,
                                           const ReadLimits& limits);

  // Rewrites the file when `limits` differ from what it holds (or when the
  // last rewrite failed). Best effort: the writes it describes are already
  // acknowledged, and a failed rewrite only keeps readers behind until the
  // next one succeeds.
  void publish(const ReadLimits& limits);
  // The same, first raising the generation: files are about to be removed
  // or replaced.
  void publish_replacing(const ReadLimits& limits);

 private:
  BoundaryPublisher(cdw_core::fs::File file, uint64_t session, const ReadLimits& limits);
  IoResult<void> write();

  HeldFlock file_;  // open, and locked, for the session
  uint64_t session_;
  uint64_t generation_ = 0;
  ReadLimits limits_;
  bool stale_ = false;  // the file does not hold limits_
};

// The reader's side: the boundary of the live writer of `dir`, or nullopt
// when no writer of this build holds one (the reader then reads every file
// to its end). A file of an unknown version is an error.
IoResult<std::optional<PublishedBoundary>> read_published_boundary(const std::string& dir,
                                                                   cdw_core::fs::FileSystem& fs);

}  // namespace cdw_storage
