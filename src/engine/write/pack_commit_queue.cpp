#include "engine/write/pack_commit_queue.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/unchanged_failure.h"

namespace cdw_engine {

struct PackCommitQueue::Writer {
  PreparedPack* pack;
  std::optional<Outcome> outcome;  // set by the writer that committed its group
};

PackCommitQueue::Outcome PackCommitQueue::write(EngineLock& lock, PreparedPack pack) {
  Writer self{&pack, std::nullopt};
  {
    cdw_core::MutexLock queue_lock(mutex_);
    queue_.push_back(&self);
    while (!self.outcome && queue_.front() != &self) turn_.wait(queue_lock);
    if (self.outcome) return std::move(*self.outcome);
  }

  // This writer leads. The engine lock first, then every writer queued by
  // the time it is granted: those that arrived while the last group synced.
  auto guard = lock.lock_exclusive();
  std::vector<Writer*> group;
  {
    cdw_core::MutexLock queue_lock(mutex_);
    const size_t size = std::min(queue_.size(), kMaxGroup);
    group.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(size));
  }
  std::vector<Outcome> outcomes;
  std::exception_ptr abnormal;
  if (!guard) {
    outcomes.assign(group.size(), std::unexpected(guard.error()));
  } else {
    std::vector<PreparedPack> packs;
    packs.reserve(group.size());
    for (Writer* writer : group) packs.push_back(std::move(*writer->pack));
    try {
      std::vector<cdw_core::Result<PackId>> results = (**guard).mem_write_pack_group(std::move(packs));
      for (auto& result : results) outcomes.emplace_back(std::move(result));
    } catch (const cdw_core::UnchangedAllocationFailure&) {
      // Nothing changed: the lock stays usable, and every writer of the
      // group is told it ran short of memory.
      const cdw_core::Result<PackId> short_of_memory =
          std::unexpected(cdw_core::UnchangedAllocationFailure::as_error());
      outcomes.assign(group.size(), short_of_memory);
    } catch (...) {
      // The engine may be half-changed: the lock is poisoned, the others of
      // the group learn it, and the leader's call ends by the exception.
      guard->poison();
      abnormal = std::current_exception();
      outcomes.assign(group.size(), std::unexpected(EngineLockPoisoned{}));
    }
    guard->release();
  }

  {
    cdw_core::MutexLock queue_lock(mutex_);
    for (size_t i = 0; i < group.size(); ++i) {
      group[i]->outcome.emplace(std::move(outcomes[i]));
      queue_.pop_front();  // the group is the front of the queue, in order
    }
  }
  turn_.notify_all();
  if (abnormal) std::rethrow_exception(abnormal);
  return std::move(*self.outcome);
}

size_t PackCommitQueue::queued() const {
  cdw_core::MutexLock queue_lock(mutex_);
  return queue_.size();
}

}  // namespace cdw_engine
