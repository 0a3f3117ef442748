#include "governance/governance.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace cdw_governance {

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

float recency_factor(double days) {
  // std::max would pass a NaN first argument through.
  const float d = days > 0.0 ? static_cast<float>(days) : 0.0f;
  return std::exp(d / -RECENCY_DAYS);
}

uint32_t whole_days(double days) { return cdw_core::saturating_cast<uint32_t>(days); }

void DayCount::add(double days) {
  const double sum = sum_ + days;
  if (!std::isfinite(sum)) {
    // Past the double range the error term means nothing (inf - inf).
    sum_ = sum;
    error_ = 0.0;
    return;
  }
  // The exact rounding error of sum_ + days (Knuth's two-sum), whichever
  // operand is larger.
  const double days_part = sum - sum_;
  error_ += (sum_ - (sum - days_part)) + (days - days_part);
  sum_ = sum;
}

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

GovernanceFields GovernanceFields::initial(float importance, Tier tier) {
  return GovernanceFields{clamp_importance(importance), tier, DayCount{}};
}

GovernanceTouch GovernanceFields::touch() {
  importance += ACCESS_IMPORTANCE_BONUS;
  if (!(importance < MAX_IMPORTANCE)) importance = MAX_IMPORTANCE;
  tier = retier(tier, importance);
  return GovernanceTouch{recency_factor(days.value()), tier_boost(tier), tier};
}

void GovernanceFields::advance(double by) {
  const double old_days = days.value();
  // A NaN advance (or +inf then -inf) would leave days NaN for good, and with
  // it the recency, and so the read score, of the cell: no time passes.
  if (std::isnan(old_days + by)) return;
  days.add(by);
  const uint32_t before = whole_days(old_days);
  const uint32_t after = whole_days(days.value());
  if (after <= before) return;  // fractional days still accumulate
  const uint32_t n = std::min(after - before, MAX_DECAY_DAYS_PER_ADVANCE);
  const float decayed = importance * decay_factor(n);
  importance = decayed > 0.0f ? decayed : 0.0f;
  tier = retier(tier, importance);
}

bool GovernanceMap::insert(CellId cell, float importance, Tier tier) {
  if (entries_.contains(cell)) return false;
  entries_.put(cell, GovernanceFields::initial(importance, tier));
  return true;
}

GovernanceTouch GovernanceMap::touch(CellId cell) const {
  GovernanceFields* fields = entries_.find(cell);
  if (fields == nullptr) return GovernanceTouch{};
  cdw_core::MutexLock lock(stripe(cell));
  return fields->touch();
}

void GovernanceMap::advance_days(double days) const {
  entries_.for_each_mutable([&](uint64_t cell, GovernanceFields& fields) {
    cdw_core::MutexLock lock(stripe(cell));
    fields.advance(days);
  });
}

std::optional<GovernanceState> GovernanceMap::state(CellId cell) const {
  const GovernanceFields* fields = entries_.find(cell);
  if (fields == nullptr) return std::nullopt;
  cdw_core::MutexLock lock(stripe(cell));
  return fields->state();
}

std::vector<std::optional<GovernanceState>> GovernanceMap::states(std::span<const CellId> cells) const {
  // The cells' positions grouped by stripe (a counting sort): ends[s] is
  // where stripe s's group ends, and it starts where the one before ends.
  std::array<size_t, STRIPES> ends{};
  for (CellId cell : cells) ++ends[cell % STRIPES];
  for (size_t s = 1; s < STRIPES; ++s) ends[s] += ends[s - 1];
  std::vector<size_t> by_stripe(cells.size());
  std::array<size_t, STRIPES> next{};
  for (size_t s = 1; s < STRIPES; ++s) next[s] = ends[s - 1];
  for (size_t i = 0; i < cells.size(); ++i) by_stripe[next[cells[i] % STRIPES]++] = i;

  std::vector<std::optional<GovernanceState>> out(cells.size());
  for (size_t s = 0, begin = 0; s < STRIPES; begin = ends[s++]) {
    if (begin == ends[s]) continue;
    cdw_core::MutexLock lock(stripes_[s]);
    for (size_t j = begin; j < ends[s]; ++j) {
      const size_t i = by_stripe[j];
      if (const GovernanceFields* fields = entries_.find(cells[i])) out[i] = fields->state();
    }
  }
  return out;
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

}  // namespace cdw_governance
