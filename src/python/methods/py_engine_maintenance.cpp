// The Engine methods that control background maintenance: start and stop the
// object's maintenance thread, ask whether it runs, and read its statistics.
//
// None takes the engine lock, so they keep working while a maintenance step
// holds the engine and after the lock is poisoned. Start and stop change the
// object's maintenance handle and take the object alone (its exclusive
// borrow); the two readers share the object like every other method, which is
// what keeps them from seeing a handle being replaced.
#include <cstdint>
#include <memory>
#include <utility>

#include "format/seconds_nanos.h"
#include "maintenance/maintenance.h"
#include "python/binding/conversions.h"
#include "python/binding/detached_scope.h"
#include "python/binding/exceptions.h"
#include "python/binding/number_checks.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

using cdw_maintenance::MaintenanceConfig;
using cdw_maintenance::MaintenanceHandle;
using cdw_maintenance::MaintenanceStats;

constexpr const char* kStartParams[] = {"sweep_interval_secs", "compaction_interval_secs", "eviction_threshold",
                                        "hours_per_tick"};
constexpr ArgSpec kStartMaintenance{"Engine", "start_maintenance", kStartParams, 0};

// An optional float parameter with its default.
template <typename T>
PyResult<T> float_or_default(const BoundArgs& args, std::size_t index, const char* parameter,
                             PyResult<T> (*convert)(PyObject*), T fallback) {
  if (!args[index]) return fallback;
  return convert_argument(args, index, parameter, convert);
}

bool is_running(const PyEngine& engine) { return engine.maintenance && engine.maintenance->is_running(); }

PyResult<PyRef> start_maintenance(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine_exclusive(self));
  CDW_PY_ASSIGN(const double sweep_secs, float_or_default(args, 0, "sweep_interval_secs", to_f64, 3600.0));
  CDW_PY_ASSIGN(const double compaction_secs, float_or_default(args, 1, "compaction_interval_secs", to_f64, 21600.0));
  CDW_PY_ASSIGN(const float eviction_threshold, float_or_default(args, 2, "eviction_threshold", to_f32, 15.0f));
  CDW_PY_ASSIGN(const float hours_per_tick, float_or_default(args, 3, "hours_per_tick", to_f32, 1.0f));
  // A negative tick moves governance time back each sweep and a NaN threshold
  // evicts nothing; an infinite tick would stay in every entry's days, and a
  // NaN tick would silently never advance them.
  CDW_PY_TRY(require_finite("hours_per_tick", hours_per_tick));
  PyEngine& engine = receiver.payload();
  if (is_running(engine)) return raise_runtime_error("maintenance already running");

  // Negative, NaN or too large intervals are the caller's values: refused
  // before anything changes.
  MaintenanceConfig config;
  CDW_PY_ASSIGN(config.sweep_interval, or_value_error(cdw_format::seconds_nanos_from_f64(sweep_secs)));
  CDW_PY_ASSIGN(config.compaction_interval, or_value_error(cdw_format::seconds_nanos_from_f64(compaction_secs)));
  config.eviction_threshold = eviction_threshold;
  config.hours_per_tick = hours_per_tick;
  config.enabled = true;

  // The new handle is started before it replaces the old one, so a thread
  // that cannot be created leaves the object with its previous handle. The
  // previous thread has ended or was joined: destroying its handle returns
  // at once. The statistics start again from zero.
  auto fresh = std::make_unique<MaintenanceHandle>(config);
  if (auto started = fresh->start(hold_engine(receiver)); !started) return raise_runtime_error(started.error());
  engine.maintenance = std::move(fresh);
  return none();
}

// The join waits for the step in progress and one nap of at most a second.
// The maintenance thread never calls into the interpreter, and nothing here
// touches a Python object, so the wait runs detached: other threads (and a
// collection they start) are not held up by it. The exclusive borrow keeps
// every other call on this object out meanwhile.
PyResult<PyRef> stop_maintenance(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine_exclusive(self));
  PyEngine& engine = receiver.payload();
  if (engine.maintenance) {
    DetachedScope detached;
    engine.maintenance->stop();
  }
  return none();
}

PyResult<PyRef> is_maintenance_running(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  return to_python(is_running(receiver.payload()));
}

PyResult<PyRef> maintenance_status(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  const PyEngine& engine = receiver.payload();
  const MaintenanceStats stats = engine.maintenance ? engine.maintenance->stats() : MaintenanceStats{};
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  CDW_PY_TRY(set_u64_item(d, "sweep_count", stats.sweep_count));
  CDW_PY_TRY(set_u64_item(d, "compaction_count", stats.compaction_count));
  CDW_PY_TRY(set_u64_item(d, "total_packs_evicted", stats.total_packs_evicted));
  CDW_PY_TRY(set_u64_item(d, "total_bytes_reclaimed", stats.total_bytes_reclaimed));
  CDW_PY_TRY(set_optional_u64_item(d, "last_sweep_epoch_secs", stats.last_sweep_epoch_secs));
  CDW_PY_TRY(set_optional_u64_item(d, "last_compaction_epoch_secs", stats.last_compaction_epoch_secs));
  return dict;
}

}  // namespace

std::span<const PyMethodDef> engine_maintenance_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kStartMaintenance, start_maintenance>(
          "start_maintenance($self, sweep_interval_secs=3600.0, compaction_interval_secs=21600.0, "
          "eviction_threshold=15.0, hours_per_tick=1.0)\n--\n\n"
          "Start background maintenance (governance sweep + auto-compaction).\n\n"
          "A thread named \"cdw-maintenance\" sweeps every ``sweep_interval_secs`` (advance\n"
          "governance by ``hours_per_tick``, evict Draft packs below ``eviction_threshold``,\n"
          "fire due scheduled actions) and compacts every ``compaction_interval_secs``.\n"
          "The statistics start again from zero. Raises RuntimeError while maintenance\n"
          "is already running."),
      noargs_method<stop_maintenance>("stop_maintenance",
                                      "stop_maintenance($self)\n--\n\n"
                                      "Stop background maintenance.\n\n"
                                      "Waits for the step in progress (and at most one second); the statistics stay\n"
                                      "readable. Does nothing when maintenance was never started."),
      noargs_method<is_maintenance_running>("is_maintenance_running",
                                            "is_maintenance_running($self)\n--\n\n"
                                            "Whether background maintenance is currently running."),
      noargs_method<maintenance_status>("maintenance_status",
                                        "maintenance_status($self)\n--\n\n"
                                        "Get maintenance statistics.\n\n"
                                        "A dict: sweep_count, compaction_count, total_packs_evicted,\n"
                                        "total_bytes_reclaimed, last_sweep_epoch_secs and last_compaction_epoch_secs\n"
                                        "(None until the first one)."),
  };
  return methods;
}

}  // namespace cdw_python
