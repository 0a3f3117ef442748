// Changing the schedule, and firing the scheduled actions that are due.
#include <vector>

#include "engine/engine.h"

namespace cdw_engine {

Result<uint64_t> Engine::schedule_evict_draft(OwnerId owner, float threshold, cdw_format::SecondsNanos fires_at) {
  CDW_TRY(require_writer());
  return stores_.schedule.add(owner, threshold, fires_at);
}

Result<bool> Engine::cancel_scheduled(uint64_t id) {
  CDW_TRY(require_writer());
  return stores_.schedule.cancel(id);
}

Result<uint64_t> Engine::fire_due_scheduled(cdw_core::WallTime now) {
  CDW_TRY(require_writer());
  const std::vector<cdw_schedule::ScheduledEntry> due = stores_.schedule.collect_due(now);
  // Every action runs before any leaves the list: a failure part-way keeps
  // them all scheduled, so each runs again on the next call (at least once).
  for (const cdw_schedule::ScheduledEntry& entry : due) CDW_TRY(evict_draft_packs(entry.owner, entry.threshold));

  std::vector<uint64_t> ids;
  ids.reserve(due.size());
  for (const cdw_schedule::ScheduledEntry& entry : due) ids.push_back(entry.id);
  CDW_TRY(stores_.schedule.remove_ids(ids));
  return static_cast<uint64_t>(due.size());
}

}  // namespace cdw_engine
