// The schedule file "scheduled_actions.json" from untrusted bytes.
//
// Input: the file's text.
//
// Properties:
//  - a document that reads renders to a text that reads back as the same
//    document (thresholds without a JSON form aside: they render as null);
//  - a schedule the engine loads saves, and loads back with the same entries
//    and next id: a loaded schedule never makes its directory unopenable.
#include <cmath>
#include <cstdint>
#include <string>

#include "format/json.h"
#include "fuzz_support.h"
#include "schedule/json_schedule_file.h"
#include "schedule/schedule.h"

namespace {

bool all_thresholds_finite(const cdw_schedule::ScheduleFile& file) {
  for (const auto& entry : file.entries) {
    if (!std::isfinite(std::get<cdw_schedule::EvictDraft>(entry.action).threshold)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto file = cdw_schedule::deserialize_schedule_file(cdw_format::json::document_text(bytes));
      file && all_thresholds_finite(*file)) {
    const std::string text = cdw_schedule::render_schedule_file(*file);
    auto again = cdw_schedule::deserialize_schedule_file(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);
    FUZZ_CHECK(cdw_schedule::render_schedule_file(*again) == text);
  }

  const std::string dir = cdw_fuzz::Scratch::get().fresh("schedule");
  cdw_fuzz::write_file(dir + "/" + std::string(cdw_schedule::SCHEDULE_FILE_NAME), bytes);
  auto loaded = cdw_schedule::Schedule::load(dir, cdw_core::fs::real_file_system());
  if (!loaded) return 0;
  FUZZ_CHECK(loaded->save().has_value());
  auto reloaded = cdw_schedule::Schedule::load(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(reloaded->entries() == loaded->entries());
  FUZZ_CHECK(reloaded->next_id() == loaded->next_id());
  return 0;
}
