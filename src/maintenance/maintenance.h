// Background maintenance: one thread, named "cdw-maintenance", that keeps an
// engine tidy without a caller. On its own interval each, it runs
//   - a governance sweep: advance decay by hours_per_tick / 24 days, evict
//     the Draft packs below the eviction threshold, fire the scheduled
//     actions that are due;
//   - a compaction of the segment files;
// each under the engine lock taken exclusively, and records statistics that
// can be read at any time. Even on a zero interval, when steps run back to
// back, every caller that waited for the lock during a step gets its turn
// before the next step takes it (the lock's fair turns).
//
// The thread naps by plain sleeps of at most one second and looks at its stop
// flag after every nap, so a stop waits at most for the step in progress plus
// one second. It holds its own pointer to the engine lock, so the engine
// lives until both the owner of the handle and the thread have let go; when
// the thread is the last holder, the engine is closed on it before it ends.
//
// Lock order: the thread never holds the engine lock and the statistics mutex
// together; the statistics are updated after the engine lock is released.
// Nothing leaves the thread: step errors are discarded, and an abnormal
// termination inside a step (which poisons the engine lock, as the step holds
// it exclusively) ends the thread quietly. A thread that finds the engine lock
// poisoned does no work and ends: a poisoned lock stays poisoned for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "engine/engine_lock.h"
#include "format/seconds_nanos.h"

namespace cdw_maintenance {

inline constexpr const char* MAINTENANCE_THREAD_NAME = "cdw-maintenance";

// The settings, copied into the thread at start.
struct MaintenanceConfig {
  cdw_format::SecondsNanos sweep_interval;       // time between two sweeps
  cdw_format::SecondsNanos compaction_interval;  // time between two compactions
  float eviction_threshold = 0.0f;               // a sweep evicts Draft packs below it
  float hours_per_tick = 0.0f;                   // governance time one sweep advances
  bool enabled = false;                          // whether start() creates a thread
};

struct MaintenanceStats {
  std::optional<uint64_t> last_sweep_epoch_secs;       // wall clock when the last sweep finished
  std::optional<uint64_t> last_compaction_epoch_secs;  // the same for the last successful compaction
  uint64_t sweep_count = 0;
  uint64_t compaction_count = 0;       // successful compactions only
  uint64_t total_packs_evicted = 0;    // by the sweeps' own evictions
  uint64_t total_bytes_reclaimed = 0;  // by the successful compactions
  bool operator==(const MaintenanceStats&) const = default;
};

// The statistics behind their own mutex, shared by the handle and its thread.
// Nothing that can throw runs while the mutex is held, so it can never be
// left half-updated.
struct SharedMaintenanceStats {
  mutable cdw_core::Mutex mutex;
  MaintenanceStats stats CDW_GUARDED_BY(mutex);
};

// What the owner of background maintenance keeps: the settings, the shared
// statistics and stop flag, and the thread once started. Not thread-safe
// itself: its owner serialises start and stop (the Python object takes its
// exclusive borrow for them, and its shared borrow for the readers); only
// stats() may run beside start and stop.
class MaintenanceHandle {
 public:
  // Zeroed statistics, stop flag clear, no thread.
  explicit MaintenanceHandle(MaintenanceConfig config);
  // Stops and joins the thread; a thread that cannot be joined (the handle is
  // destroyed on the maintenance thread itself, or the join fails) is
  // detached instead. Never throws.
  ~MaintenanceHandle();
  MaintenanceHandle(const MaintenanceHandle&) = delete;
  MaintenanceHandle& operator=(const MaintenanceHandle&) = delete;

  // When enabled and not started yet, starts the thread, which keeps
  // `engine`; otherwise only lets go of `engine`. A thread that cannot be
  // created is a shortage, not a broken invariant: the call fails with
  // "failed to spawn maintenance thread: {}" (the system's reason) and the
  // handle is unchanged.
  std::expected<void, std::string> start(std::shared_ptr<cdw_engine::EngineLock> engine);

  // Sets the stop flag, waits for the thread to end (when there is one), and
  // clears the flag again. The statistics stay readable. Called on the
  // maintenance thread itself it does not wait (that would never return): the
  // thread is detached and ends at its next look at the flag. A failing join
  // is AbnormalTermination "failed to join thread: {}".
  void stop();

  // A copy taken under the statistics mutex.
  MaintenanceStats stats() const;

  // Whether a thread was started, is still held and has not ended yet (it
  // ends on its own only after an abnormal termination or on a poisoned
  // engine lock).
  bool is_running() const;

  const MaintenanceConfig& config() const { return config_; }

 private:
  MaintenanceConfig config_;
  std::shared_ptr<SharedMaintenanceStats> stats_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // Set by the thread as the last thing it does.
  std::shared_ptr<std::atomic<bool>> finished_;
  std::optional<std::thread> thread_;
};

// What the thread runs on: its own copies and shared pointers.
struct MaintenanceThreadState {
  MaintenanceConfig config;
  std::shared_ptr<cdw_engine::EngineLock> engine;
  std::shared_ptr<SharedMaintenanceStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Waits for `thread` to end and returns true; called on that very thread
// (which could never join itself) it detaches it instead and returns false.
// A failing join is AbnormalTermination "failed to join thread: {}".
bool join_unless_current(std::thread& thread);

// The thread's body: runs until the stop flag is seen (or the engine lock is
// found poisoned), then lets go of everything it holds. Never throws.
void maintenance_loop(MaintenanceThreadState state) noexcept;

}  // namespace cdw_maintenance
