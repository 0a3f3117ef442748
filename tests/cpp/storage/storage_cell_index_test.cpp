/*
 * Runs CellIndex against a std::map model through 60 rounds of random sets and erases made through
 * a CellIndexEditor. Each finished index is copied with the model's state at that moment. After
 * all rounds, every copy is checked against its own model, so later edits must not have changed
 * earlier snapshots. A final round erases every pool id to check that emptying works.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <vector>

#include "storage/cell_index.h"

using namespace cdw_storage;

namespace {

using Model = std::map<CellId, CellLocation>;

// Checks size first, then that ids() and for_each both run in the map's ascending key order, then
// looks up every probe id, absent ones included, which must come back null.
void expect_matches(const CellIndex& index, const Model& model, const std::vector<CellId>& probes) {
  ASSERT_EQ(index.size(), model.size());
  std::vector<CellId> keys;
  for (const auto& [id, location] : model) keys.push_back(id);
  EXPECT_EQ(index.ids(), keys);
  using Entries = std::vector<std::pair<CellId, CellLocation>>;
  Entries walked;
  index.for_each([&](CellId id, const CellLocation& location) { walked.emplace_back(id, location); });
  EXPECT_EQ(walked, Entries(model.begin(), model.end()));
  for (CellId id : probes) {
    const CellLocation* found = index.find(id);
    auto it = model.find(id);
    if (it == model.end()) {
      EXPECT_EQ(found, nullptr) << id;
    } else {
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(*found, it->second) << id;
    }
  }
}

}  // namespace

// Ids that sit on every boundary of the three levels, plus dense and sparse ones.
TEST(CellIndex, MatchesAnOrderedMapAndEverySnapshotStaysAsItWas) {
  constexpr CellId kMax = std::numeric_limits<CellId>::max();
  std::vector<CellId> pool = {0, 1, 255, 256, 257, 65535, 65536, 65537, uint64_t{1} << 32, kMax - 256, kMax - 1, kMax};
  for (CellId id = 1000; id < 4000; id += 7) pool.push_back(id);
  // A fixed seed keeps the pool and every round reproducible.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) pool.push_back(rng());

  CellIndex index;
  Model model;
  std::vector<std::pair<CellIndex, Model>> snapshots;
  for (int round = 0; round < 60; ++round) {
    CellIndexEditor editor(index);
    // Each round makes 0 to 79 changes, so some rounds finish an editor that changed nothing.
    const int changes = static_cast<int>(rng() % 80);
    for (int c = 0; c < changes; ++c) {
      const CellId id = pool[rng() % pool.size()];
      // About one change in three is an erase, and the picked id may be absent, so erasing a
      // missing id is exercised too.
      if (rng() % 3 == 0) {
        editor.erase(id);
        model.erase(id);
      } else {
        const CellLocation location{rng() % 100000, static_cast<uint32_t>(rng() % 9),
                                    static_cast<uint32_t>(rng() % 500 + 1)};
        editor.set(id, location);
        model[id] = location;
      }
      // The editor's own find must already reflect the pending change, before finish.
      ASSERT_EQ(editor.find(id) != nullptr, model.contains(id));
    }
    // finish takes the editor as an rvalue, and the next round's editor starts from the index it
    // returns.
    index = std::move(editor).finish();
    snapshots.emplace_back(index, model);
  }
  for (const auto& [snapshot, expected] : snapshots) expect_matches(snapshot, expected, pool);

  // Emptying everything leaves an empty index; older snapshots still hold their cells.
  CellIndexEditor editor(index);
  for (CellId id : pool) editor.erase(id);
  CellIndex empty = std::move(editor).finish();
  expect_matches(empty, {}, pool);
  // The last snapshot is the index the emptying editor started from, so it must still hold its
  // cells.
  expect_matches(snapshots.back().first, snapshots.back().second, pool);
}
