#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "index/slb.h"
#include "keys/int8_group.h"
#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

using cdw_keys::i8_dot;
using cdw_keys::int8_quantize_vector;
using cdw_keys::Int8Vector;

// A 4-dimensional key pointing mostly along axis `axis`.
std::vector<float> axis_key(size_t axis, float strength = 1.0f) {
  std::vector<float> v(4, 0.01f);
  v[axis] = strength;
  return v;
}

std::vector<CellId> cached_ids(const SLB& slb) {
  // A query of zeros scores every slot 0; k large returns every occupied slot.
  auto hits = slb.search(std::vector<float>(slb.dim(), 0.0f), 1u << 20);
  EXPECT_TRUE(hits.has_value());
  std::vector<CellId> ids;
  for (const auto& h : *hits) ids.push_back(h.cell_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Slb, EvictsOldestAndRefreshesInPlace) {
  SLB slb(2, 4);
  slb.insert(1, 0, axis_key(0));
  slb.insert(2, 0, axis_key(1));
  slb.insert(3, 0, axis_key(2));
  EXPECT_EQ(slb.occupancy(), 2u);
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{2, 3}));

  // Cell 2 again: replaced in place, nothing evicted. It was the victim, so
  // the victim moves to 3, which goes next.
  slb.insert(2, 0, axis_key(3));
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{2, 3}));
  slb.insert(4, 0, axis_key(0));
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{2, 4}));
}

TEST(Slb, RememberedVictimIgnoresReadsAndTiesFollowPlacement) {
  SLB slb(3, 4);
  slb.insert(1, 0, axis_key(0));
  slb.insert(2, 0, axis_key(1));
  slb.insert(3, 0, axis_key(2));
  // The read returns cells 1 and 2 and stamps both with one value; cell 1 was
  // already chosen as the victim and stays it.
  auto hits = slb.search(std::vector<float>{1, 1, 0, 0}, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);

  slb.insert(4, 0, axis_key(3));  // evicts 1 (remembered), then picks 3 (oldest stamp)
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{2, 3, 4}));
  // cached_ids stamped 2, 3 and 4 alike: the tie goes to the earliest placed.
  slb.insert(5, 0, axis_key(0));  // evicts 3
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{2, 4, 5}));
  slb.insert(6, 0, axis_key(0));  // victim chosen after evicting 3: 2, then 4 (same stamp)
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{4, 5, 6}));
}

TEST(Slb, StaysBoundedOverManyInserts) {
  SLB slb(8, 4);
  for (CellId id = 0; id < 20000; ++id) {
    slb.insert(id, id % 3, axis_key(id % 4, static_cast<float>(id % 7 + 1)));
    if (id % 5 == 0) slb.remove(id - 2);  // frees slots mid-stream too
  }
  EXPECT_EQ(slb.occupancy(), 8u);
  EXPECT_LE(slb.slot_count(), 8u);
  const auto ids = cached_ids(slb);
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_GE(ids.front(), 19980u);  // only the most recent cells survive
}

TEST(Slb, ScoresRankAndFormula) {
  SLB slb(16, 4);
  const std::vector<float> a = {1.0f, 0.5f, -0.25f, 2.0f};
  const std::vector<float> b = {-1.0f, 0.0f, 0.0f, 0.0f};
  slb.insert(10, 7, a);
  slb.insert(11, 8, b);
  slb.insert(12, 9, std::vector<float>{1.0f, 2.0f});  // other length: never scored
  const std::vector<float> query = {0.5f, 0.25f, 1.0f, -0.5f};

  auto hits = slb.search(query, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  const Int8Vector q = int8_quantize_vector(query);
  const Int8Vector qa = int8_quantize_vector(a);
  const float want =
      ((static_cast<float>(i8_dot(q.values, qa.values)) * q.scale) * qa.scale) * (1.0f / std::sqrt(4.0f));
  EXPECT_EQ((*hits)[0].cell_id, 11u);  // a scores negative, b positive
  EXPECT_EQ((*hits)[1].cell_id, 10u);
  EXPECT_EQ((*hits)[1].owner, 7u);
  EXPECT_EQ((*hits)[1].score, want);

  hits = slb.search(query, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].cell_id, 11u);

  hits = slb.search(query, 0);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());

  // Refreshing a cell changes whether it can match: 12 gains the right
  // length, 10 loses it.
  slb.insert(12, 9, b);
  slb.insert(10, 7, std::vector<float>{1.0f});
  hits = slb.search(query, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].cell_id, 11u);  // equal scores: placement order
  EXPECT_EQ((*hits)[1].cell_id, 12u);
  EXPECT_EQ((*hits)[1].owner, 9u);
}

TEST(Slb, DimensionMismatchAndZeroDimension) {
  SLB slb(4, 4);
  slb.insert(1, 0, axis_key(0));
  const auto bad = slb.search(std::vector<float>{1, 2, 3}, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), cdw_core::ErrorKind::DimensionMismatch);
  EXPECT_EQ(bad.error().message(), "dimension mismatch: expected 4, got 3 for SLB search query");

  SLB zero(4, 0);
  zero.insert(1, 0, std::vector<float>{});
  const auto hits = zero.search(std::vector<float>{}, 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

TEST(Slb, RemoveAndMove) {
  SLB slb(2, 4);
  slb.insert(1, 0, axis_key(0));
  slb.insert(2, 0, axis_key(1));
  slb.remove(99);
  EXPECT_EQ(slb.occupancy(), 2u);
  slb.remove(1);  // the victim: 2 becomes it
  EXPECT_EQ(slb.occupancy(), 1u);
  slb.insert(3, 0, axis_key(2));
  slb.insert(4, 0, axis_key(3));  // evicts 2
  EXPECT_EQ(cached_ids(slb), (std::vector<CellId>{3, 4}));
  EXPECT_EQ(slb.slot_count(), 2u);

  SLB moved(std::move(slb));
  EXPECT_EQ(moved.capacity(), 2u);
  EXPECT_EQ(moved.dim(), 4u);
  EXPECT_EQ(cached_ids(moved), (std::vector<CellId>{3, 4}));
  slb = SLB(DEFAULT_SLB_CAPACITY, 128);
  EXPECT_EQ(slb.occupancy(), 0u);
  EXPECT_EQ(slb.capacity(), 4096u);
}

// The eviction rule written the plain way: a list of the cached cells, and
// the victim found by a scan for the smallest (stamp, placement order).
class ModelSlb {
 public:
  explicit ModelSlb(size_t capacity) : capacity_(capacity) {}

  void insert(CellId id) {
    const uint64_t stamp = ++clock_;
    if (Cell* cell = find(id)) {
      cell->stamp = stamp;
      if (victim_ == id) choose_victim();
      return;
    }
    if (cells_.size() >= capacity_ && victim_) {
      erase(*victim_);
      choose_victim();
    }
    cells_.push_back({id, stamp, next_sequence_++});
    if (!victim_) victim_ = id;
  }

  void remove(CellId id) {
    if (!find(id)) return;
    erase(id);
    if (victim_ == id) choose_victim();
  }

  // A search: one new stamp for every returned cell, or none. False when a
  // returned cell is not cached here.
  bool stamp(const std::vector<CellId>& returned) {
    const uint64_t stamp = ++clock_;
    for (const CellId id : returned) {
      Cell* cell = find(id);
      if (!cell) return false;
      cell->stamp = stamp;
    }
    return true;
  }

  std::vector<CellId> ids() const {
    std::vector<CellId> ids;
    for (const Cell& cell : cells_) ids.push_back(cell.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  struct Cell {
    CellId id;
    uint64_t stamp;
    uint64_t sequence;
  };

  Cell* find(CellId id) {
    auto it = std::find_if(cells_.begin(), cells_.end(), [&](const Cell& c) { return c.id == id; });
    return it == cells_.end() ? nullptr : &*it;
  }
  void erase(CellId id) {
    std::erase_if(cells_, [&](const Cell& c) { return c.id == id; });
  }
  void choose_victim() {
    victim_.reset();
    const Cell* best = nullptr;
    for (const Cell& cell : cells_) {
      if (!best || cell.stamp < best->stamp || (cell.stamp == best->stamp && cell.sequence < best->sequence))
        best = &cell;
    }
    if (best) victim_ = best->id;
  }

  size_t capacity_;
  std::vector<Cell> cells_;
  std::optional<CellId> victim_;
  uint64_t clock_ = 0;
  uint64_t next_sequence_ = 0;
};

// Long random runs of inserts (new and cached ids), partial searches and
// removals, checked against the model. Reading every cell stamps them all
// alike, so the full comparison comes at random points, leaving runs of
// operations in between that build up distinct stamps, ties among the
// cells one search returned, and cells stamped since the victim was chosen.
// The churning mix keeps the cache below capacity with removals that leave
// eviction candidates behind until the cache has to rebuild them. The
// batched mix removes a few cells at a time (repeats and unknown ids among
// them) in one call, which the model takes one by one.
TEST(Slb, EvictionMatchesTheScanningRule) {
  constexpr size_t DIM = 4;
  struct Mix {
    const char* name;
    int insert_percent, search_percent, remove_percent;  // the rest: full reads
    bool batched = false;
  };
  for (const Mix mix :
       {Mix{"evicting", 50, 30, 10}, Mix{"churning", 45, 5, 45}, Mix{"batched removals", 60, 15, 20, true}}) {
    for (const size_t capacity : {1u, 2u, 3u, 8u, 64u}) {
      SCOPED_TRACE(testing::Message() << mix.name << " capacity " << capacity);
      std::mt19937 rng(static_cast<uint32_t>(capacity));
      std::normal_distribution<float> value(0.0f, 1.0f);
      auto random_key = [&] {
        std::vector<float> key(DIM);
        for (float& x : key) x = value(rng);
        return key;
      };
      // Ids drawn from a pool a little larger than the cache: many refreshes
      // and removals hit cached cells, and many inserts evict.
      std::uniform_int_distribution<CellId> any_id(0, 2 * capacity + 2);
      std::uniform_int_distribution<size_t> any_k(0, capacity + 1);
      std::uniform_int_distribution<int> percent(0, 99);

      SLB slb(capacity, DIM);
      ModelSlb model(capacity);
      for (int step = 0; step < 20000; ++step) {
        int op = percent(rng);
        if ((op -= mix.insert_percent) < 0) {
          const CellId id = any_id(rng);
          slb.insert(id, 0, random_key());
          model.insert(id);
        } else if ((op -= mix.search_percent) < 0) {
          const auto hits = slb.search(random_key(), any_k(rng));
          ASSERT_TRUE(hits);
          std::vector<CellId> returned;
          for (const IndexHit& hit : *hits) returned.push_back(hit.cell_id);
          ASSERT_TRUE(model.stamp(returned)) << "step " << step;
        } else if ((op -= mix.remove_percent) < 0) {
          std::vector<CellId> ids(mix.batched ? any_k(rng) + 1 : 1);
          for (CellId& id : ids) id = any_id(rng);
          if (mix.batched) {
            slb.remove_many(ids);
          } else {
            slb.remove(ids.front());
          }
          for (const CellId id : ids) model.remove(id);
        } else {
          const std::vector<CellId> want = model.ids();
          ASSERT_EQ(cached_ids(slb), want) << "step " << step;  // stamps them all
          model.stamp(want);
          continue;
        }
        ASSERT_EQ(slb.occupancy(), model.ids().size()) << "step " << step;
        ASSERT_LE(slb.slot_count(), capacity);
      }
    }
  }
}

// The cache's cell map against a hash map: it starts small and grows, and
// erases shift later entries back into the holes they leave, so random runs
// of puts and erases over a few ids (many sharing a probe) and some far
// apart must always find exactly what the model holds.
TEST(SlbCellPositions, FindsWhatAMapHolds) {
  std::mt19937_64 rng(17);
  for (const size_t expected : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(expected);
    CellPositions positions(expected);
    std::unordered_map<CellId, size_t> model;
    std::uniform_int_distribution<CellId> near(0, 300);
    auto any_id = [&] { return rng() % 8 == 0 ? rng() : near(rng); };
    for (int step = 0; step < 20000; ++step) {
      const CellId id = any_id();
      if (rng() % 3 == 0) {
        ASSERT_EQ(positions.erase(id), model.erase(id) == 1) << step;
      } else {
        positions.put(id, static_cast<size_t>(step));
        model[id] = static_cast<size_t>(step);
      }
      ASSERT_EQ(positions.size(), model.size()) << step;
      if (step % 97 == 0) {
        for (CellId probe = 0; probe <= 300; ++probe) {
          const auto it = model.find(probe);
          ASSERT_EQ(positions.find(probe), it == model.end() ? std::nullopt : std::optional<size_t>(it->second))
              << step << " " << probe;
        }
        for (const auto& [cell, position] : model) ASSERT_EQ(positions.find(cell), position) << step;
      }
    }
  }
}

}  // namespace
}  // namespace cdw_index
