#include "index/vamana/stripe_pair_queue.h"

#include <algorithm>

namespace cdw_index {

StripePairQueue::StripePairQueue(size_t stripes) : busy_(stripes, false) {
  for (size_t s = 0; s < stripes; ++s) pairs_.emplace_back(s, s);
  if (stripes > 1) {
    // The circle method: one player stays put while the others turn, so
    // over players - 1 rounds every two players meet once and nobody plays
    // twice in a round. With an odd count one more player stands for a bye.
    const size_t players = stripes + stripes % 2;
    const size_t ring = players - 1;
    for (size_t round = 0; round < ring; ++round) {
      for (size_t m = 0; m < players / 2; ++m) {
        const size_t a = m == 0 ? round : (round + m) % ring;
        const size_t b = m == 0 ? ring : (round + ring - m) % ring;
        if (a < stripes && b < stripes) pairs_.push_back(std::minmax(a, b));
      }
    }
  }
  taken_.assign(pairs_.size(), false);
}

void StripePairQueue::work(const std::function<void(size_t, size_t)>& score) {
  Pair pair;
  while (take(pair)) {
    try {
      score(pair.first, pair.second);
    } catch (...) {
      abandon();
      finish(pair);
      throw;
    }
    finish(pair);
  }
}

bool StripePairQueue::take(Pair& pair) {
  cdw_core::MutexLock lock(mutex_);
  for (;;) {
    while (first_untaken_ < pairs_.size() && taken_[first_untaken_]) ++first_untaken_;
    if (first_untaken_ == pairs_.size()) return false;
    for (size_t i = first_untaken_; i < pairs_.size(); ++i) {
      if (taken_[i] || busy_[pairs_[i].first] || busy_[pairs_[i].second]) continue;
      taken_[i] = true;
      busy_[pairs_[i].first] = busy_[pairs_[i].second] = true;
      pair = pairs_[i];
      return true;
    }
    stripes_freed_.wait(lock);
  }
}

void StripePairQueue::finish(Pair pair) {
  {
    cdw_core::MutexLock lock(mutex_);
    busy_[pair.first] = busy_[pair.second] = false;
  }
  stripes_freed_.notify_all();
}

void StripePairQueue::abandon() {
  {
    cdw_core::MutexLock lock(mutex_);
    first_untaken_ = pairs_.size();
  }
  stripes_freed_.notify_all();
}

}  // namespace cdw_index
