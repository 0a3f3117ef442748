// Single pack writes of many threads on one engine, committed in groups:
// writers that arrive while a write is in flight wait in a queue, and the
// first of them, once the engine lock is free, commits every writer queued by
// then with one append and one data sync (Engine::mem_write_pack_group).
// Each writer returns only after the sync that covers its pack, with its own
// outcome: its pack id (ids follow the queue's order), its own refusal, or
// the error of a failed store, which fails every pack of the group.
//
// The packs come prepared (encoded), so the exclusive section is the append
// and the sync; the queue itself holds nothing but pointers to the waiting
// writers' stacks.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>

#include "core/error.h"
#include "core/mutex.h"
#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "engine/write/prepared_pack.h"

namespace cdw_engine {

class PackCommitQueue {
 public:
  // The writer's outcome, or the lock's poisoning (before the write, or by an
  // abnormal termination of the group's write, which is rethrown to the
  // writer that led the group).
  using Outcome = std::expected<cdw_core::Result<PackId>, EngineLockPoisoned>;

  Outcome write(EngineLock& lock, PreparedPack pack);

  // Writers in the queue, the one committing included. For tests.
  size_t queued() const;

 private:
  struct Writer;
  // Most writers one group commits.
  static constexpr size_t kMaxGroup = 128;

  mutable cdw_core::Mutex mutex_;
  cdw_core::CondVar turn_;
  std::deque<Writer*> queue_ CDW_GUARDED_BY(mutex_);
};

}  // namespace cdw_engine
