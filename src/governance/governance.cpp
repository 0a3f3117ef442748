#include "governance/governance.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace cdw_engine {

Tier retier(Tier current, float importance) {
  const float x = importance;
  switch (current) {
    case Tier::Draft:
      if (x >= 85.0f) return Tier::Core;
      if (x >= 65.0f) return Tier::Validated;
      return Tier::Draft;
    case Tier::Validated:
      if (x >= 85.0f) return Tier::Core;
      if (x < 35.0f) return Tier::Draft;
      return Tier::Validated;
    case Tier::Core:
      if (x < 35.0f) return Tier::Draft;
      if (x < 60.0f) return Tier::Validated;
      return Tier::Core;
  }
  return current;
}

float recency_factor(float days) {
  // std::max would pass a NaN first argument through.
  const float d = days > 0.0f ? days : 0.0f;
  return std::exp(d / -RECENCY_DAYS);
}

uint32_t whole_days(float days) { return cdw_core::saturating_cast<uint32_t>(days); }

float decay_factor(uint32_t n) {
  float base = DAILY_DECAY;
  float result = 1.0f;
  for (;;) {
    if (n & 1u) result *= base;
    n >>= 1;
    if (n == 0) break;
    base *= base;
  }
  return result;
}

namespace {
float clamp_importance(float importance) {
  if (!(importance >= 0.0f)) return 0.0f;  // negative or NaN
  return std::min(importance, MAX_IMPORTANCE);
}
}  // namespace

GovernanceEntry::GovernanceEntry(float importance, Tier tier)
    : importance_(clamp_importance(importance)), tier_(tier) {}

GovernanceTouch GovernanceEntry::touch() {
  cdw_core::MutexLock lock(mutex_);
  importance_ += ACCESS_IMPORTANCE_BONUS;
  if (!(importance_ < MAX_IMPORTANCE)) importance_ = MAX_IMPORTANCE;
  tier_ = retier(tier_, importance_);
  return GovernanceTouch{recency_factor(days_), tier_boost(tier_), tier_};
}

void GovernanceEntry::advance(float days) {
  cdw_core::MutexLock lock(mutex_);
  const float old_days = days_;
  // A NaN advance (or +inf then -inf) would leave days NaN for good, and with
  // it the recency, and so the read score, of the cell: no time passes.
  if (std::isnan(old_days + days)) return;
  days_ = old_days + days;
  const uint32_t before = whole_days(old_days);
  const uint32_t after = whole_days(days_);
  if (after <= before) return;  // fractional days still accumulate
  const uint32_t n = std::min(after - before, MAX_DECAY_DAYS_PER_ADVANCE);
  const float decayed = importance_ * decay_factor(n);
  importance_ = decayed > 0.0f ? decayed : 0.0f;
  tier_ = retier(tier_, importance_);
}

GovernanceState GovernanceEntry::state() const {
  cdw_core::MutexLock lock(mutex_);
  return GovernanceState{importance_, days_, tier_};
}

bool GovernanceMap::insert(CellId cell, float importance, Tier tier) {
  if (entries_.contains(cell)) return false;
  entries_.emplace(cell, std::make_unique<GovernanceEntry>(importance, tier));
  return true;
}

GovernanceTouch GovernanceMap::touch(CellId cell) const {
  auto it = entries_.find(cell);
  if (it == entries_.end()) return GovernanceTouch{};
  return it->second->touch();
}

void GovernanceMap::advance_days(float days) const {
  for (const auto& [cell, entry] : entries_) entry->advance(days);
}

std::optional<GovernanceState> GovernanceMap::state(CellId cell) const {
  auto it = entries_.find(cell);
  if (it == entries_.end()) return std::nullopt;
  return it->second->state();
}

std::optional<float> GovernanceMap::importance(CellId cell) const {
  auto s = state(cell);
  if (!s) return std::nullopt;
  return s->importance;
}

std::optional<Tier> GovernanceMap::tier(CellId cell) const {
  auto s = state(cell);
  if (!s) return std::nullopt;
  return s->tier;
}

}  // namespace cdw_engine
