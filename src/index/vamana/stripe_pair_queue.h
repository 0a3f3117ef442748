// Hands out the work of the exact neighbour build to threads: every pair of
// stripes (each stripe with itself, and every two different stripes) once,
// never two pairs that share a stripe at the same time. A thread scoring a
// pair then owns the best lists of both stripes' nodes without a lock.
//
// There are no rounds to wait for: a thread takes the first pair left whose
// stripes are both free, so a thread that the machine runs slower than the
// others holds up only the pairs that need its stripes. The order of the
// pairs follows a round-robin tournament (each stripe with itself first,
// then rounds in which every stripe plays once), so that while threads keep
// pace there is always a free pair near the front.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace cdw_index {

class StripePairQueue {
 public:
  explicit StripePairQueue(size_t stripes);

  // Run by each thread: takes pairs and calls score(a, b) (a <= b) until
  // none is left, waiting while every pair left shares a stripe with one
  // being scored. When score throws, no further pair is handed out to any
  // thread and the exception goes on to the caller.
  void work(const std::function<void(size_t, size_t)>& score);

 private:
  using Pair = std::pair<size_t, size_t>;

  // The next pair with both stripes free, marked busy; false once no pair is
  // left.
  bool take(Pair& pair);
  void finish(Pair pair);
  void abandon();

  std::vector<Pair> pairs_;  // every pair, in the order they are offered

  cdw_core::Mutex mutex_;
  cdw_core::CondVar stripes_freed_;
  std::vector<bool> taken_ CDW_GUARDED_BY(mutex_);  // per pair
  size_t first_untaken_ CDW_GUARDED_BY(mutex_) = 0;
  std::vector<bool> busy_ CDW_GUARDED_BY(mutex_);  // per stripe
};

}  // namespace cdw_index
