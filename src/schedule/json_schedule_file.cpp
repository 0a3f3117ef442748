/*
 * Converts the schedule file records to and from pretty JSON. The writer emits next_id, then each
 * entry with its action tagged by the variant name. The reader walks the same nesting through
 * read_record, where each shape lists the member names. The callback receives a member's index in
 * that list and reads the matching field. Entries and actions are built in locals and stored only
 * after they read in full.
 */
#include "schedule/json_schedule_file.h"

#include <array>
#include <utility>

namespace cdw_schedule {

using cdw_format::json::JsonReader;
using cdw_format::json::JsonResult;
using cdw_format::json::RecordShape;

std::string render_schedule_file(const ScheduleFile& file) {
  cdw_format::json::JsonPrettyWriter out;
  out.begin_object();
  out.key("next_id");
  out.value_u64(file.next_id);
  out.key("entries");
  out.begin_array();
  for (const DiskEntry& entry : file.entries) {
    out.begin_object();
    out.key("id");
    out.value_u64(entry.id);
    out.key("fires_at_unix_nanos");
    // The nanosecond time needs 128 bits; read_entry reads it back with read_plain_u128.
    out.value_u128(entry.fires_at_unix_nanos);
    out.key("action");
    out.begin_object();
    // The variant has only the EvictDraft alternative, so the action is written as the object
    // {"EvictDraft": {...}}.
    const auto& evict = std::get<EvictDraft>(entry.action);
    out.key("EvictDraft");
    out.begin_object();
    out.key("owner");
    out.value_u64(evict.owner);
    out.key("threshold");
    out.value_f32(evict.threshold);
    out.end_object();
    out.end_object();
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

namespace {

// Each array's order decides the field index that the read callbacks switch on. Index 0 of
// EVICT_FIELDS is owner, and any other index is threshold.
constexpr std::array<std::string_view, 2> FILE_FIELDS{"next_id", "entries"};
constexpr std::array<std::string_view, 3> ENTRY_FIELDS{"id", "fires_at_unix_nanos", "action"};
constexpr std::array<std::string_view, 2> EVICT_FIELDS{"owner", "threshold"};
constexpr std::array<std::string_view, 1> ACTION_VARIANTS{"EvictDraft"};

constexpr RecordShape FILE_SHAPE{"struct ScheduleFile", "struct ScheduleFile with 2 elements", FILE_FIELDS};
constexpr RecordShape ENTRY_SHAPE{"struct DiskEntry", "struct DiskEntry with 3 elements", ENTRY_FIELDS};
constexpr RecordShape EVICT_SHAPE{"struct variant ScheduledAction::EvictDraft",
                                  "struct variant ScheduledAction::EvictDraft with 2 elements", EVICT_FIELDS};

JsonResult<void> read_action(JsonReader& in, ScheduledAction& action) {
  // There is only one variant, so the callback ignores the variant index.
  return in.read_struct_variant_enum(ACTION_VARIANTS, [&](size_t) {
    EvictDraft evict;
    auto read = in.read_record(EVICT_SHAPE, [&](size_t field) -> JsonResult<void> {
      if (field == 0) return in.read_u64_into(evict.owner);
      auto threshold = in.read_f32();
      if (!threshold) return std::unexpected(std::move(threshold.error()));
      evict.threshold = *threshold;
      return {};
    });
    // The action is assigned only after both members read, so a failed read leaves the previous
    // action in place.
    if (read) action = evict;
    return read;
  });
}

JsonResult<void> read_entry(JsonReader& in, DiskEntry& entry) {
  return in.read_record(ENTRY_SHAPE, [&](size_t field) -> JsonResult<void> {
    switch (field) {
      case 0:
        return in.read_u64_into(entry.id);
      case 1: {
        auto nanos = in.read_plain_u128();
        if (!nanos) return std::unexpected(std::move(nanos.error()));
        entry.fires_at_unix_nanos = *nanos;
        return {};
      }
      default:
        return read_action(in, entry.action);
    }
  });
}

JsonResult<ScheduleFile> read_schedule_file(JsonReader& in) {
  ScheduleFile file;
  auto read = in.read_record(FILE_SHAPE, [&](size_t field) -> JsonResult<void> {
    if (field == 0) return in.read_u64_into(file.next_id);
    // The list is cleared before the array is read, so file.entries holds only elements read from
    // this array.
    file.entries.clear();
    return in.read_sequence(cdw_format::json::EXPECTED_SEQUENCE, [&]() -> JsonResult<void> {
      DiskEntry entry;
      // On an entry error, the reader returns at once and does not push the half-read entry.
      if (auto r = read_entry(in, entry); !r) return r;
      file.entries.push_back(std::move(entry));
      return {};
    });
  });
  // On failure, the partly filled file is dropped and only the reader's error is returned.
  if (!read) return std::unexpected(std::move(read.error()));
  return file;
}

}  // namespace

JsonResult<ScheduleFile> deserialize_schedule_file(std::string_view text) {
  return cdw_format::json::read_document<ScheduleFile>(text, read_schedule_file);
}

}  // namespace cdw_schedule
