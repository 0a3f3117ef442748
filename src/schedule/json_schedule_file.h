// The document form of the schedule file "scheduled_actions.json": the
// records as they stand on disk, their pretty JSON text and their reader.
// What the engine keeps in memory (the schedule itself) is built from these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/json.h"

namespace cdw_schedule {

// Evict one owner's Draft packs whose importance is below the threshold.
struct EvictDraft {
  uint64_t owner = 0;
  float threshold = 0.0f;
  bool operator==(const EvictDraft&) const = default;
};

// Externally tagged in JSON: {"EvictDraft": {"owner": .., "threshold": ..}}.
using ScheduledAction = std::variant<EvictDraft>;

struct DiskEntry {
  uint64_t id = 0;
  cdw_format::json::U128 fires_at_unix_nanos = 0;
  ScheduledAction action;
  bool operator==(const DiskEntry&) const = default;
};

struct ScheduleFile {
  uint64_t next_id = 0;
  std::vector<DiskEntry> entries;
  bool operator==(const ScheduleFile&) const = default;
};

// The pretty JSON text: members in declaration order, "[]" for no entries,
// thresholds as the shortest text that reads back as the same float (an
// infinity, which a file may bring in through a number past the float
// range, as ±1e39, which reads back as that infinity), no final line feed.
std::string render_schedule_file(const ScheduleFile& file);

// Reads a schedule document (bytes from a file go through
// cdw_format::json::document_text); nothing is defaulted (a next_id of 0 is
// returned as 0).
cdw_format::json::JsonResult<ScheduleFile> deserialize_schedule_file(std::string_view text);

}  // namespace cdw_schedule
