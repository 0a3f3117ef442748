// The Engine methods of the persisted schedule: add and cancel an eviction at
// a wall-clock time, list the pending ones, and fire those that are due.
//
// None detaches from the interpreter. A fire time is turned into seconds and
// nanoseconds before the engine lock is taken, so an impossible one changes
// nothing; the engine's schedule is changed and saved under the exclusive
// lock, and listed under the shared one.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "format/seconds_nanos.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"
#include "schedule/schedule.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;
using cdw_format::SecondsNanos;
using cdw_schedule::ScheduledEntry;

constexpr const char* kScheduleParams[] = {"fires_at_unix_secs", "owner", "threshold"};
constexpr ArgSpec kScheduleEvictDraft{"Engine", "schedule_evict_draft", kScheduleParams, 3};

PyResult<PyRef> schedule_evict_draft(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const double fires_at_secs, convert_argument(args, 0, "fires_at_unix_secs", to_f64));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 1, "owner", to_u64));
  CDW_PY_ASSIGN(const float threshold, convert_argument(args, 2, "threshold", to_f32));
  // A negative, NaN or too large time is the caller's value, refused before
  // the schedule is touched.
  CDW_PY_ASSIGN(const SecondsNanos fires_at, or_value_error(cdw_format::seconds_nanos_from_f64(fires_at_secs)));
  CDW_PY_ASSIGN(const uint64_t id, engine_result(run_attached<LockMode::Exclusive>(receiver, [&](Engine& e) {
                  return e.schedule_evict_draft(owner, threshold, fires_at);
                })));
  return to_python(id);
}

constexpr const char* kCancelParams[] = {"id"};
constexpr ArgSpec kCancelScheduled{"Engine", "cancel_scheduled", kCancelParams, 1};

PyResult<PyRef> cancel_scheduled(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t id, convert_argument(args, 0, "id", to_u64));
  CDW_PY_ASSIGN(const bool removed, engine_result(run_attached<LockMode::Exclusive>(
                                        receiver, [&](Engine& e) { return e.cancel_scheduled(id); })));
  return to_python(removed);
}

// One entry of list_scheduled, keys in order: id, fires_at_unix_secs, action
// (type, owner, threshold).
PyResult<PyRef> scheduled_action_to_dict(const ScheduledEntry& entry) {
  CDW_PY_ASSIGN(PyRef action, new_dict());
  CDW_PY_TRY(set_str_item(action.get(), "type", "evict_draft"));
  CDW_PY_TRY(set_u64_item(action.get(), "owner", entry.owner));
  CDW_PY_TRY(set_value_item(action.get(), "threshold", entry.threshold));
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_u64_item(dict.get(), "id", entry.id));
  CDW_PY_TRY(set_value_item(dict.get(), "fires_at_unix_secs", cdw_format::to_f64_seconds(entry.fires_at)));
  CDW_PY_TRY(set_item(dict.get(), "action", std::move(action)));
  return dict;
}

PyResult<PyRef> list_scheduled(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::vector<ScheduledEntry> entries,
                run_attached<LockMode::Shared>(receiver, [](const Engine& e) { return e.schedule().list_sorted(); }));
  return to_python_list(entries, scheduled_action_to_dict);
}

PyResult<PyRef> fire_due_scheduled(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t fired, engine_result(run_attached<LockMode::Exclusive>(receiver, [](Engine& e) {
                  // Read once the lock is held: what became due while waiting fires too.
                  return e.fire_due_scheduled(cdw_core::wall_clock_now());
                })));
  return to_python(fired);
}

}  // namespace

std::span<const PyMethodDef> engine_schedule_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kScheduleEvictDraft, schedule_evict_draft>(
          "schedule_evict_draft($self, fires_at_unix_secs, owner, threshold)\n--\n\n"
          "Schedule an ``evict_draft`` action to fire at\n"
          "``fires_at_unix_secs`` (seconds since the Unix epoch): it evicts the owner's\n"
          "Draft packs below ``threshold``. Returns the new schedule id. The schedule is\n"
          "saved in the engine directory and survives a reopen; a time in the past fires\n"
          "at the next ``fire_due_scheduled`` or maintenance sweep."),
      fastcall_method<kCancelScheduled, cancel_scheduled>(
          "cancel_scheduled($self, id)\n--\n\n"
          "Cancel a previously-scheduled action. Returns ``True`` if\n"
          "an entry was removed, ``False`` for an id that is not scheduled."),
      noargs_method<list_scheduled>(
          "list_scheduled",
          "list_scheduled($self)\n--\n\n"
          "List pending scheduled entries as dicts:\n"
          "{\"id\", \"fires_at_unix_secs\", \"action\": {\"type\": \"evict_draft\", \"owner\",\n"
          "\"threshold\"}}, ordered by fire time."),
      noargs_method<fire_due_scheduled>(
          "fire_due_scheduled",
          "fire_due_scheduled($self)\n--\n\n"
          "Fire any actions whose `fires_at <= now`. Returns the\n"
          "number of actions fired. An action leaves the schedule only after it ran; on a\n"
          "failure every due action stays scheduled."),
  };
  return methods;
}

}  // namespace cdw_python
