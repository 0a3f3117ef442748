#include "maintenance/maintenance.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/wall_clock.h"
#include "engine/engine.h"
#include "storage/block_pool.h"

namespace cdw_maintenance {

using cdw_core::AbnormalTermination;
using std::chrono::steady_clock;

namespace {

constexpr steady_clock::duration MAX_NAP = std::chrono::seconds(1);

// Whether a step ran, or found the engine lock poisoned.
enum class StepOutcome { Ran, Poisoned };

// Steps 5a-5h of a pass: advance decay, evict, fire due actions, all under
// the exclusive engine lock; the statistics after releasing it.
StepOutcome run_sweep(const MaintenanceThreadState& state, double days_per_tick) {
  uint64_t evicted = 0;
  {
    auto engine = state.engine->lock_exclusive();
    if (!engine) return StepOutcome::Poisoned;
    (*engine)->advance_days(days_per_tick);
    // A failed eviction or action is dropped: what completed before it stays
    // done, and the sweep still counts.
    evicted = (*engine)->evict_draft_packs(std::nullopt, state.config.eviction_threshold).value_or(0);
    (void)(*engine)->fire_due_scheduled(cdw_core::wall_clock_now());
  }
  cdw_core::MutexLock guard(state.stats->mutex);
  MaintenanceStats& stats = state.stats->stats;
  ++stats.sweep_count;
  stats.total_packs_evicted += evicted;
  stats.last_sweep_epoch_secs = cdw_core::epoch_secs(cdw_core::wall_clock_now());
  return StepOutcome::Ran;
}

// Steps 6a-6d: a compaction under the exclusive engine lock; only a
// successful one counts.
StepOutcome run_compaction(const MaintenanceThreadState& state) {
  std::optional<uint64_t> reclaimed;
  {
    auto engine = state.engine->lock_exclusive();
    if (!engine) return StepOutcome::Poisoned;
    auto compacted = (*engine)->compact();
    if (compacted) reclaimed = compacted->bytes_reclaimed;
  }
  if (reclaimed) {
    cdw_core::MutexLock guard(state.stats->mutex);
    MaintenanceStats& stats = state.stats->stats;
    ++stats.compaction_count;
    stats.total_bytes_reclaimed += *reclaimed;
    stats.last_compaction_epoch_secs = cdw_core::epoch_secs(cdw_core::wall_clock_now());
  }
  return StepOutcome::Ran;
}

void run_passes(const MaintenanceThreadState& state) {
  const MaintenanceConfig& config = state.config;
  const double days_per_tick = static_cast<double>(config.hours_per_tick) / 24.0;
  auto last_sweep = steady_clock::now();
  auto last_compaction = last_sweep;
  while (true) {
    const auto now = steady_clock::now();
    const auto nap = std::min(cdw_format::remaining(config.sweep_interval, now - last_sweep, MAX_NAP),
                              cdw_format::remaining(config.compaction_interval, now - last_compaction, MAX_NAP));
    // sleep_for resumes after a signal for the rest of the time.
    if (nap > steady_clock::duration::zero()) std::this_thread::sleep_for(nap);
    if (state.stop->load()) return;

    // A poisoned engine lock never recovers: rather than spin on steps that
    // are due and always skipped, the thread ends.
    if (cdw_format::has_reached(steady_clock::now() - last_sweep, config.sweep_interval)) {
      if (run_sweep(state, days_per_tick) == StepOutcome::Poisoned) return;
      last_sweep = steady_clock::now();
    }
    if (cdw_format::has_reached(steady_clock::now() - last_compaction, config.compaction_interval)) {
      if (run_compaction(state) == StepOutcome::Poisoned) return;
      last_compaction = steady_clock::now();
    }
  }
}

}  // namespace

void maintenance_loop(MaintenanceThreadState state) noexcept {
  try {
    run_passes(state);
  } catch (...) {
    // An abnormal termination inside a step already poisoned the engine lock
    // on its way out (the step held it exclusively); the thread just ends.
  }
  try {
    // When the thread is the engine's last holder, the engine closes here.
    state.engine.reset();
  } catch (...) {
  }
}

bool join_unless_current(std::thread& thread) {
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return false;
  }
  try {
    thread.join();
  } catch (const std::system_error& error) {
    throw AbnormalTermination(std::string("failed to join thread: ") + error.what());
  }
  return true;
}

// ---- MaintenanceHandle -------------------------------------------------------

MaintenanceHandle::MaintenanceHandle(MaintenanceConfig config)
    : config_(config),
      stats_(std::make_shared<SharedMaintenanceStats>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      finished_(std::make_shared<std::atomic<bool>>(false)) {}

MaintenanceHandle::~MaintenanceHandle() {
  try {
    stop();
  } catch (...) {
    // A join that failed: the thread cannot be waited for, so it is let go.
  }
  if (thread_ && thread_->joinable()) thread_->detach();
}

std::expected<void, std::string> MaintenanceHandle::start(std::shared_ptr<cdw_engine::EngineLock> engine) {
  if (!config_.enabled || thread_) return {};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  MaintenanceThreadState state{config_, std::move(engine), stats_, stop_};
  try {
    thread_.emplace([state = std::move(state), finished]() mutable {
      // The runtime's per-thread exception state is allocated on its first
      // touch, and the C library aborts the process when that fails: touched
      // now, a step that fails for want of memory later never needs it.
      [[maybe_unused]] volatile int exception_state_touched = std::uncaught_exceptions();
      pthread_setname_np(pthread_self(), MAINTENANCE_THREAD_NAME);
      maintenance_loop(std::move(state));
      finished->store(true);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to spawn maintenance thread: ") + error.code().message());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("failed to spawn maintenance thread: out of memory"));
  }
  finished_ = std::move(finished);
  return {};
}

void MaintenanceHandle::stop() {
  stop_->store(true);
  if (thread_) {
    const bool joined = join_unless_current(*thread_);
    thread_.reset();
    if (!joined) {
      // The detached thread still has to see its flag set once its current
      // step is over; a later start gets a flag of its own.
      stop_ = std::make_shared<std::atomic<bool>>(false);
      return;
    }
  }
  stop_->store(false);
}

MaintenanceStats MaintenanceHandle::stats() const {
  cdw_core::MutexLock guard(stats_->mutex);
  return stats_->stats;
}

bool MaintenanceHandle::is_running() const { return thread_.has_value() && !finished_->load(); }

}  // namespace cdw_maintenance
