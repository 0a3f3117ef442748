#include "schedule/schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/fs.h"
#include "format/json.h"
#include "schedule/json_schedule_file.h"

namespace cdw_schedule {

namespace fs = cdw_core::fs;
using cdw_core::EngineError;
using cdw_core::fail;
using cdw_core::IoResult;
using cdw_core::Result;

namespace {

ScheduledEntry entry_from_disk(const DiskEntry& disk) {
  const auto& action = std::get<EvictDraft>(disk.action);
  return ScheduledEntry{action.owner, action.threshold, disk.id, cdw_format::from_nanos(disk.fires_at_unix_nanos)};
}

DiskEntry entry_to_disk(const ScheduledEntry& entry) {
  return DiskEntry{entry.id, cdw_format::to_nanos(entry.fires_at), EvictDraft{entry.owner, entry.threshold}};
}

}  // namespace

Schedule::Schedule(const std::string& dir, fs::FileSystem& fs)
    : fs_(&fs), dir_(dir), path_(fs::join(dir, std::string(SCHEDULE_FILE_NAME))) {}

Result<Schedule> Schedule::load(const std::string& dir, fs::FileSystem& fs) {
  Schedule schedule(dir, fs);
  // Only a file that is not there means "no schedule yet": any other failure
  // to read it must not pass for an empty list, which the next save would
  // write over the real one.
  auto opened = fs.open_read(schedule.path_);
  if (!opened) {
    if (opened.error().is_not_found()) return schedule;
    return fail(EngineError::io(opened.error()));
  }
  CDW_ASSIGN_OR_RETURN(const uint64_t size, opened->size());
  // The file is parsed whole, so its size is what a load allocates: a file
  // no save could have written (a hole, say) is refused before that.
  if (size > SCHEDULE_FILE_MAX_BYTES) {
    return fail(
        EngineError::io(cdw_core::IoError::custom(std::to_string(size) + " bytes, more than any schedule file holds (" +
                                                  std::to_string(SCHEDULE_FILE_MAX_BYTES) + ")")
                            .at_path(schedule.path_)));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  CDW_ASSIGN_OR_RETURN(const size_t got, opened->read_at(bytes, 0));
  bytes.resize(got);
  auto file = deserialize_schedule_file(cdw_format::json::document_text(bytes));
  if (!file) return fail(EngineError::snapshot_integrity("scheduled_actions.json parse error: " + file.error().text()));

  schedule.entries_.reserve(file->entries.size());
  for (const DiskEntry& disk : file->entries) schedule.entries_.push_back(entry_from_disk(disk));
  schedule.next_id_ = file->next_id == 0 ? 1 : file->next_id;
  return schedule;
}

Result<void> Schedule::save() const {
  ScheduleFile file{next_id_, {}};
  file.entries.reserve(entries_.size());
  for (const ScheduledEntry& entry : entries_) file.entries.push_back(entry_to_disk(entry));
  const std::string text = render_schedule_file(file);

  // Written through a temporary beside path_, then renamed over it.
  return cdw_core::lift_io(fs_->replace_file(path_, [&](fs::File& temporary) {
    return temporary.write_all_at({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0);
  }));
}

Result<uint64_t> Schedule::add(OwnerId owner, float threshold, cdw_format::SecondsNanos fires_at) {
  // An added action takes a finite threshold (NaN has no form in the file
  // at all).
  if (!std::isfinite(threshold)) {
    return fail(EngineError::invalid_argument("scheduled eviction threshold must be a finite number"));
  }
  // Ids are never handed out twice, so the last one cannot be used.
  if (next_id_ == std::numeric_limits<uint64_t>::max()) {
    return fail(EngineError::capacity_exceeded("scheduled action ids exhausted"));
  }
  const uint64_t id = next_id_++;
  entries_.push_back(ScheduledEntry{owner, threshold, id, fires_at});
  CDW_TRY(save());
  return id;
}

Result<bool> Schedule::cancel(uint64_t id) {
  const auto removed = std::erase_if(entries_, [&](const ScheduledEntry& entry) { return entry.id == id; });
  if (removed == 0) return false;
  CDW_TRY(save());
  return true;
}

std::vector<ScheduledEntry> Schedule::list_sorted() const {
  std::vector<ScheduledEntry> sorted = entries_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ScheduledEntry& a, const ScheduledEntry& b) { return a.fires_at < b.fires_at; });
  return sorted;
}

std::vector<ScheduledEntry> Schedule::collect_due(cdw_core::WallTime now) const {
  std::vector<ScheduledEntry> due;
  for (const ScheduledEntry& entry : entries_) {
    if (cdw_format::has_come(entry.fires_at, now)) due.push_back(entry);
  }
  return due;
}

Result<void> Schedule::remove_ids(std::span<const uint64_t> ids) {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  const auto removed = std::erase_if(entries_, [&](const ScheduledEntry& entry) {
    return std::binary_search(sorted.begin(), sorted.end(), entry.id);
  });
  if (removed == 0) return {};
  return save();
}

}  // namespace cdw_schedule
