// Governance on its own: the tier hysteresis, touches, the daily decay and
// the map of governed cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "governance/governance.h"

using namespace cdw_governance;

TEST(Retier, HysteresisTable) {
  struct Case {
    Tier from;
    float importance;
    Tier to;
  } cases[] = {
      // Draft rises at 65 and, in one step, at 85.
      {Tier::Draft, 64.99f, Tier::Draft},
      {Tier::Draft, 65.0f, Tier::Validated},
      {Tier::Draft, 84.99f, Tier::Validated},
      {Tier::Draft, 85.0f, Tier::Core},
      {Tier::Draft, 10.0f, Tier::Draft},
      // Validated rises at 85 and falls below 35.
      {Tier::Validated, 85.0f, Tier::Core},
      {Tier::Validated, 84.99f, Tier::Validated},
      {Tier::Validated, 35.0f, Tier::Validated},
      {Tier::Validated, 34.99f, Tier::Draft},
      {Tier::Validated, 50.0f, Tier::Validated},
      // Core holds down to 60, then falls to Validated, or straight to Draft below 35.
      {Tier::Core, 60.0f, Tier::Core},
      {Tier::Core, 59.99f, Tier::Validated},
      {Tier::Core, 35.0f, Tier::Validated},
      {Tier::Core, 34.99f, Tier::Draft},
      {Tier::Core, 0.0f, Tier::Draft},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retier(c.from, c.importance), c.to) << "from " << int(c.from) << " at " << c.importance;
  }
}

TEST(GovernanceFields, TouchAddsThreeCapsAtHundredAndRetiers) {
  // Salience 55 gives importance 60, Draft.
  GovernanceFields entry = GovernanceFields::initial(cdw_core::initial_importance(55.0f), Tier::Draft);
  auto first = entry.touch();
  EXPECT_EQ(entry.state().importance, 63.0f);
  EXPECT_EQ(first.tier, Tier::Draft);
  EXPECT_EQ(first.boost, 1.0f);
  EXPECT_EQ(first.recency, 1.0f);

  auto second = entry.touch();
  EXPECT_EQ(entry.state().importance, 66.0f);
  EXPECT_EQ(second.tier, Tier::Validated);
  EXPECT_EQ(second.boost, 1.1f);

  GovernanceFields near_cap = GovernanceFields::initial(99.0f, Tier::Core);
  auto capped = near_cap.touch();
  EXPECT_EQ(near_cap.state().importance, 100.0f);
  EXPECT_EQ(capped.boost, 1.25f);
}

TEST(GovernanceFields, CreationClampsImportance) {
  EXPECT_EQ(GovernanceFields::initial(250.0f, Tier::Core).state().importance, 100.0f);
  EXPECT_EQ(GovernanceFields::initial(-4.0f, Tier::Draft).state().importance, 0.0f);
  EXPECT_EQ(GovernanceFields::initial(std::nanf(""), Tier::Draft).state().importance, 0.0f);
}

TEST(GovernanceFields, DecaysOncePerWholeDayOnly) {
  GovernanceFields entry = GovernanceFields::initial(80.0f, Tier::Validated);
  entry.advance(0.4f);
  entry.advance(0.4f);
  EXPECT_EQ(entry.state().importance, 80.0f);  // 0.8 days: no whole day yet
  entry.advance(0.4f);                         // crosses day 1
  EXPECT_FLOAT_EQ(entry.state().importance, 80.0f * 0.995f);
  EXPECT_NEAR(entry.state().days, 1.2f, 1e-6f);

  GovernanceFields halves = GovernanceFields::initial(80.0f, Tier::Validated);
  halves.advance(0.5f);
  halves.advance(0.5f);
  EXPECT_FLOAT_EQ(halves.state().importance, 80.0f * 0.995f);
}

TEST(GovernanceFields, CoreDecaysToValidatedAfter105Days) {
  GovernanceFields entry = GovernanceFields::initial(100.0f, Tier::Core);
  entry.advance(42.0f);
  auto after42 = entry.state();
  EXPECT_NEAR(after42.importance, 81.02f, 0.01f);
  EXPECT_EQ(after42.tier, Tier::Core);
  entry.advance(63.0f);
  auto after105 = entry.state();
  EXPECT_NEAR(after105.importance, 59.08f, 0.01f);
  EXPECT_EQ(after105.tier, Tier::Validated);
}

TEST(GovernanceFields, AdvanceCapsDecayAndIgnoresNegativeDays) {
  GovernanceFields far = GovernanceFields::initial(100.0f, Tier::Core);
  far.advance(50000.0f);
  EXPECT_EQ(far.state().importance, 100.0f * decay_factor(10000));
  EXPECT_GT(far.state().importance, 0.0f);
  EXPECT_NEAR(far.state().importance / 100.0f, 1.7e-22f, 0.1e-22f);
  EXPECT_EQ(far.state().tier, Tier::Draft);

  GovernanceFields back = GovernanceFields::initial(70.0f, Tier::Validated);
  back.advance(-5.0f);
  EXPECT_EQ(back.state().importance, 70.0f);
  EXPECT_EQ(back.state().days, -5.0f);
  back.advance(5.5f);  // back to 0.5 days: no whole day gained over day 0
  EXPECT_EQ(back.state().importance, 70.0f);
}

TEST(GovernanceFields, NanAdvanceLeavesDaysAndLaterDecayIntact) {
  const float inf = std::numeric_limits<float>::infinity();
  GovernanceFields entry = GovernanceFields::initial(80.0f, Tier::Validated);
  entry.advance(1.5f);
  entry.advance(std::nanf(""));
  EXPECT_EQ(entry.state().days, 1.5f);
  entry.advance(1.0f);  // crosses day 2: decay still works afterwards
  EXPECT_EQ(entry.state().importance, 80.0f * decay_factor(1) * decay_factor(1));

  GovernanceFields forever = GovernanceFields::initial(80.0f, Tier::Validated);
  forever.advance(inf);
  forever.advance(-inf);  // inf - inf would be NaN
  EXPECT_EQ(forever.state().days, inf);
  EXPECT_FALSE(std::isnan(forever.touch().recency));
}

TEST(GovernanceFields, RecencyFollowsGovernanceDaysNotReads) {
  GovernanceFields entry = GovernanceFields::initial(50.0f, Tier::Draft);
  entry.advance(30.0f);
  entry.touch();
  EXPECT_NEAR(entry.touch().recency, 0.36788f, 1e-5f);
  EXPECT_EQ(recency_factor(-3.0f), 1.0f);
  EXPECT_EQ(recency_factor(std::nanf("")), 1.0f);
}

TEST(GovernanceFields, ManySmallAdvancesEqualOneLargeOne) {
  // Ticks as the maintenance thread and sweep_now make them (hours as a
  // float, divided by 24), from starting days where a float total runs fast
  // (100) or freezes (256, 10000). Spans reach decades where the tick count
  // allows it; a plain double total already drifts by milliseconds there.
  struct Tick {
    float hours;
    double span_days;
  } ticks[] = {
      {1.0f / 3600.0f, 10.5},     // one second, for ten days and a half
      {1.0f / 60.0f, 365.5},      // one minute, for a year
      {1.0f, 20 * 365.25 + 0.5},  // the default hour, for twenty years
      {6.0f, 20 * 365.25 + 0.5},
  };
  const double starts[] = {0.0, 100.0, 256.0, 10000.0};
  for (const Tick& tick : ticks) {
    const double step = static_cast<double>(tick.hours) / 24.0;
    const auto steps = static_cast<uint64_t>(tick.span_days / step);
    for (const double start : starts) {
      GovernanceFields ticked = GovernanceFields::initial(80.0f, Tier::Validated);
      GovernanceFields jumped = ticked;
      ticked.advance(start);
      jumped.advance(start);
      for (uint64_t i = 0; i < steps; ++i) ticked.advance(step);
      jumped.advance(static_cast<double>(steps) * step);

      const GovernanceState small = ticked.state();
      const GovernanceState large = jumped.state();
      SCOPED_TRACE(::testing::Message() << tick.hours << " h ticks from day " << start);
      EXPECT_NEAR(small.days * 86400.0, large.days * 86400.0, 1e-3);  // seconds
      EXPECT_EQ(whole_days(small.days), whole_days(large.days));
      // One decay per whole day crossed either way (products rounded apart).
      EXPECT_NEAR(small.importance / large.importance, 1.0f, 1e-3f);
      EXPECT_EQ(small.tier, large.tier);
    }
  }
}

TEST(WholeDays, TruncatesAndSaturates) {
  EXPECT_EQ(whole_days(0.99f), 0u);
  EXPECT_EQ(whole_days(2.7f), 2u);
  EXPECT_EQ(whole_days(-1.5f), 0u);
  EXPECT_EQ(whole_days(std::nanf("")), 0u);
  EXPECT_EQ(whole_days(4294967040.0f), 4294967040u);
  EXPECT_EQ(whole_days(1e12f), 4294967295u);
  EXPECT_EQ(whole_days(std::numeric_limits<float>::infinity()), 4294967295u);
}

TEST(GovernanceMap, TouchWithoutEntryScoresDefaultsAndInsertsNothing) {
  GovernanceMap map;
  auto t = map.touch(42);
  EXPECT_EQ(t.recency, 1.0f);
  EXPECT_EQ(t.boost, 1.0f);
  EXPECT_EQ(t.tier, Tier::Draft);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.importance(42).has_value());
  EXPECT_FALSE(map.tier(42).has_value());
}

TEST(GovernanceMap, InsertKeepsAnExistingEntry) {
  GovernanceMap map;
  EXPECT_TRUE(map.insert(1, 70.0f, Tier::Validated));
  map.touch(1);
  EXPECT_FALSE(map.insert(1, 10.0f, Tier::Draft));
  EXPECT_EQ(map.importance(1), 73.0f);
  EXPECT_EQ(map.tier(1), Tier::Validated);
  map.erase(1);
  EXPECT_FALSE(map.contains(1));
}

TEST(GovernanceMap, ConcurrentTouchesEachCount) {
  GovernanceMap map;
  map.insert(7, 0.0f, Tier::Draft);
  constexpr int kThreads = 6;
  constexpr int kTouches = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map] {
      for (int i = 0; i < kTouches; ++i) map.touch(7);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.importance(7), 90.0f);
  EXPECT_EQ(map.tier(7), Tier::Core);
}

TEST(GovernanceMap, AdvanceDaysReachesEveryEntry) {
  GovernanceMap map;
  map.insert(1, 100.0f, Tier::Core);
  map.insert(2, 50.0f, Tier::Draft);
  map.advance_days(1.0f);
  EXPECT_EQ(map.importance(1), 99.5f);
  EXPECT_EQ(map.importance(2), 49.75f);
  EXPECT_EQ(map.state(2)->days, 1.0f);
}

// The batch read groups cells by stripe; the answers must still come back
// in the caller's order, for every stripe, for repeats and for cells without
// an entry.
TEST(GovernanceMap, StatesOfManyCellsAnswerInOrderAsStateDoes) {
  GovernanceMap map;
  for (CellId cell = 1; cell <= 300; cell += 2) map.insert(cell, static_cast<float>(cell % 100), Tier::Validated);
  map.insert(uint64_t{1} << 40, 42.0f, Tier::Core);  // an outlier id
  map.touch(5);
  std::vector<CellId> cells = {uint64_t{1} << 40, 299, 2, 5, 5, 64, 65, 1, 0};
  for (CellId cell = 300; cell > 100; cell -= 3) cells.push_back(cell);
  const auto states = map.states(cells);
  ASSERT_EQ(states.size(), cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const auto want = map.state(cells[i]);
    ASSERT_EQ(states[i].has_value(), want.has_value()) << cells[i];
    if (!want) continue;
    EXPECT_EQ(states[i]->importance, want->importance) << cells[i];
    EXPECT_EQ(states[i]->tier, want->tier) << cells[i];
    EXPECT_EQ(states[i]->days, want->days) << cells[i];
  }
  EXPECT_TRUE(map.states({}).empty());
}
