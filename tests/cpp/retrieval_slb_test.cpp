#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/quantization/int8_group.h"
#include "retrieval/simd_distance.h"
#include "retrieval/slb.h"

namespace cdw_retrieval {
namespace {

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
  const float want = ((static_cast<float>(i8_dot(q.values, qa.values)) * q.scale) * qa.scale) * (1.0f / std::sqrt(4.0f));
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

}  // namespace
}  // namespace cdw_retrieval
