// Governance: every governed cell (a pack's retrieval-key cell, a cell of the
// cell-level interface, and after a refresh every stored cell) has an
// importance in [0, 100] that rises each time a read returns it and decays as
// governance days pass, and a tier derived from it with hysteresis. Reads
// weight their scores by the entry's recency and tier boost.
//
// In memory only: rebuilt from the stored importance and tier at every open
// and refresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/id_table.h"
#include "core/ids.h"
#include "core/mutex.h"

namespace cdw_governance {

using cdw_core::CellId;
using cdw_core::Tier;

inline constexpr float ACCESS_IMPORTANCE_BONUS = 3.0f;
inline constexpr float MAX_IMPORTANCE = 100.0f;
inline constexpr float DAILY_DECAY = 0.995f;
inline constexpr uint32_t MAX_DECAY_DAYS_PER_ADVANCE = 10000;
inline constexpr float RECENCY_DAYS = 30.0f;
// Score multiplier by tier: Draft, Validated, Core.
inline constexpr float TIER_BOOST[3] = {1.0f, 1.1f, 1.25f};

inline float tier_boost(Tier tier) {
  auto index = static_cast<uint8_t>(tier);
  return index < 3 ? TIER_BOOST[index] : 1.0f;
}

// The tier after the importance changed, with hysteresis: rises at 65 and 85,
// falls only below 60 (from Core) and below 35 (to Draft).
Tier retier(Tier current, float importance);

// e^(-days/30) in single precision; negative or NaN days count as 0.
float recency_factor(double days);

// Governance days as whole days: truncated, negative or NaN -> 0, saturating
// at the top of the u32 range.
uint32_t whole_days(double days);

// DAILY_DECAY^n by repeated squaring in single precision (the decay of n whole
// days).
float decay_factor(uint32_t n);

// What a touch reports to the read that caused it, after its own bump.
struct GovernanceTouch {
  float recency = 1.0f;
  float boost = 1.0f;
  Tier tier = Tier::Draft;
};

// A running total of governance days: a double plus the rounding error the
// additions left behind (compensated summation), so that many small advances
// land where one advance by their sum would. A float total stops moving once
// a tick falls below half its spacing (a one-second tick at 256 days), and
// even a plain double drifts by seconds over decades of one-second ticks.
class DayCount {
 public:
  double value() const { return sum_ + error_; }
  void add(double days);

 private:
  double sum_ = 0.0;
  double error_ = 0.0;
};

// A consistent copy of an entry's fields.
struct GovernanceState {
  float importance = 0.0f;
  double days = 0.0;
  Tier tier = Tier::Draft;
};

// The fields of one governed cell, with the changes a read or a day makes to
// them; the caller serialises the changes.
struct GovernanceFields {
  float importance = 0.0f;
  Tier tier = Tier::Draft;
  DayCount days;

  // Importance is clamped to [0, 100]; a NaN importance starts at 0.
  static GovernanceFields initial(float importance, Tier tier);
  // importance + 3, capped at 100, then re-tier.
  GovernanceTouch touch();
  // Adds `days` (may be negative); decays once per whole day crossed, at most
  // MAX_DECAY_DAYS_PER_ADVANCE days per call.
  void advance(double days);
  GovernanceState state() const { return GovernanceState{importance, days.value(), tier}; }
};

// The engine's governance map: CellId -> fields, in a table indexed by cell
// id. Inserting and erasing need the engine held exclusively; touch and the
// getters never insert, so they run under the shared engine lock, each
// entry's change guarded by one of a fixed set of mutexes picked by cell id,
// so touches from concurrent reads each count. Those mutexes are the
// innermost locks and no two are held at once. Nothing inside the critical
// sections can throw, so an entry can never be left half-changed.
class GovernanceMap {
 public:
  // Creates an entry with days 0; a cell that already has one keeps it.
  // Returns whether an entry was created.
  bool insert(CellId cell, float importance, Tier tier);
  void erase(CellId cell) { entries_.erase(cell); }
  // Room for `cells` entries in all, so filling the map never regrows.
  void reserve(size_t cells) { entries_.reserve(cells); }
  bool contains(CellId cell) const { return entries_.contains(cell); }
  size_t size() const { return entries_.size(); }

  // Touches the cell's entry. A cell without one scores with recency 1.0,
  // boost 1.0 and Draft, and nothing changes (no entry is created).
  GovernanceTouch touch(CellId cell) const;
  // Advances every entry by `days`.
  void advance_days(double days) const;

  std::optional<GovernanceState> state(CellId cell) const;
  // state() of every listed cell, in the list's order. Each stripe is locked
  // once for all its cells, not once per cell.
  std::vector<std::optional<GovernanceState>> states(std::span<const CellId> cells) const;
  std::optional<float> importance(CellId cell) const;
  std::optional<Tier> tier(CellId cell) const;

  // Calls fn(CellId, GovernanceState) for every entry, in no particular
  // order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    entries_.for_each([&](uint64_t cell, const GovernanceFields& fields) {
      cdw_core::MutexLock lock(stripe(cell));
      fn(cell, fields.state());
    });
  }

 private:
  static constexpr size_t STRIPES = 64;
  cdw_core::Mutex& stripe(CellId cell) const { return stripes_[cell % STRIPES]; }

  // The fields change under their stripe while the table's shape stays
  // const: only insert and erase, under the exclusive engine lock, move them.
  mutable cdw_core::IdTable<GovernanceFields> entries_;
  mutable std::array<cdw_core::Mutex, STRIPES> stripes_;
};

}  // namespace cdw_governance
