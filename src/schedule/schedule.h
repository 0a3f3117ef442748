// The engine's persisted list of actions to run at given wall-clock times.
// The only action evicts one owner's Draft packs below an importance
// threshold. Delivery is at least once: an action leaves the list only after
// it ran, so a crash or an error in between makes it run again.
//
// The list lives in "scheduled_actions.json" in the engine directory and is
// rewritten whole after every change: the text goes to a temporary file
// ("scheduled_actions.json.tmp"), which is synced and renamed over the file,
// and the directory is synced after the rename. A crash therefore leaves
// either the old or the new list, never a torn one.
//
// The schedule belongs to the engine and is guarded by the engine lock:
// add, cancel and remove_ids need the engine exclusively, the listings only
// read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/ids.h"
#include "format/seconds_nanos.h"

namespace cdw_schedule {

using cdw_core::OwnerId;

inline constexpr std::string_view SCHEDULE_FILE_NAME = "scheduled_actions.json";
// The largest schedule file a load reads: about 300,000 entries at some 200
// bytes each, far beyond any schedule of per-owner evictions.
inline constexpr uint64_t SCHEDULE_FILE_MAX_BYTES = uint64_t{64} << 20;

// One pending EvictDraft action: evict the owner's Draft packs whose
// importance is below `threshold`, once `fires_at` (wall-clock time since
// the Unix epoch) has come.
struct ScheduledEntry {
  OwnerId owner = 0;
  float threshold = 0.0f;
  uint64_t id = 0;
  cdw_format::SecondsNanos fires_at;
  bool operator==(const ScheduledEntry&) const = default;
};

class Schedule {
 public:
  // An empty schedule of the directory `dir` (next id 1); nothing is written.
  // Its file goes through `fs`, which must outlive it.
  explicit Schedule(const std::string& dir, cdw_core::fs::FileSystem& fs);

  // The schedule of the directory `dir`: empty when the file does not exist.
  // A file that cannot be read, or one larger than SCHEDULE_FILE_MAX_BYTES,
  // is an Io error naming it; one that is not a valid
  // schedule document SnapshotIntegrity "scheduled_actions.json parse error:
  // {}" with the reader's text. A stored next id of 0 is taken as 1. A
  // threshold past the float range reads as an infinity and is kept: save
  // writes it back as ±1e39, which reads as the same infinity, so a file
  // that opened once keeps opening.
  static cdw_core::Result<Schedule> load(const std::string& dir, cdw_core::fs::FileSystem& fs);

  // Replaces the file with the current list (see the top of this file).
  // Io error when the temporary file cannot be written, synced or renamed, or
  // the directory cannot be synced.
  cdw_core::Result<void> save() const;

  // Appends an entry with the next id and saves. The entry stays in memory
  // (and the id is used up) even when the save fails: the next successful
  // save writes it. A threshold that is NaN or infinite is refused with
  // InvalidArgument before anything changes, as is an add once every id has
  // been handed out.
  cdw_core::Result<uint64_t> add(OwnerId owner, float threshold, cdw_format::SecondsNanos fires_at);

  // Removes the entries with this id; false (nothing written) when there is
  // none, else saves (the removal stays in memory when the save fails).
  cdw_core::Result<bool> cancel(uint64_t id);

  // Copies of all entries by fire time, earliest first; equal times keep the
  // order they were added in.
  std::vector<ScheduledEntry> list_sorted() const;

  // Copies of the entries due at the wall-clock time `now` (fire time at or
  // before it), in the schedule's order.
  std::vector<ScheduledEntry> collect_due(cdw_core::WallTime now) const;

  // Removes every entry whose id is listed, keeping the order of the rest,
  // and saves when anything was removed.
  cdw_core::Result<void> remove_ids(std::span<const uint64_t> ids);

  const std::string& path() const { return path_; }
  const std::vector<ScheduledEntry>& entries() const { return entries_; }
  uint64_t next_id() const { return next_id_; }

 private:
  cdw_core::fs::FileSystem* fs_;
  std::string dir_;
  std::string path_;
  std::vector<ScheduledEntry> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace cdw_schedule
