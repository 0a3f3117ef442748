#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "engine/read/reads.h"
#include "engine/trace_links.h"
#include "engine/write/auto_link.h"
#include "engine_read_support.h"
#include "trace/trace_wal.h"

namespace cdw_engine {
namespace {

using read_test::axis_key;
using read_test::DIM;
using read_test::importance_of;
using read_test::open_engine;
using read_test::pack_of;
using read_test::slb_score;
using read_test::TempDir;
using read_test::write_or_die;

// cos(angle) along `axis` plus sin(angle) along `side`: the dot product with
// the unit vector of `axis` falls as the angle grows, and is 0 for keys built
// on other axes.
std::vector<float> tilted(size_t axis, size_t side, float angle) {
  std::vector<float> key(DIM, 0.0f);
  key[axis] = std::cos(angle);
  key[side] = std::sin(angle);
  return key;
}

std::set<PackId> id_set(const std::vector<PackReadResult>& packs) {
  std::set<PackId> ids;
  for (const auto& pack : packs) ids.insert(pack.pack_id);
  return ids;
}

CellId retrieval_cell(const Engine& engine, PackId pack) { return *engine.pack_directory().retrieval_cell(pack); }

// Links two packs by Follows through the write paths: the new pack's key is
// closest to `earlier` among the packs of its owner.
PackId write_linked(Engine& engine, OwnerId owner, std::vector<float> key, PackId earlier) {
  auto written =
      engine.mem_write_pack_with_auto_link(pack_of(owner, std::move(key)), -std::numeric_limits<float>::infinity());
  if (!written || written->linked != std::vector<PackId>{earlier}) throw std::runtime_error("link failed");
  return written->pack_id;
}

class MultiLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_engine(dir_.path());
    // Two groups of four packs: group a along axis 0, group c along axis 2.
    for (int i = 0; i < 4; ++i) a_.push_back(write_or_die(*engine_, pack_of(1, tilted(0, 4 + i, 0.2f * i))));
    for (int i = 0; i < 4; ++i) c_.push_back(write_or_die(*engine_, pack_of(1, tilted(2, 8 + i, 0.2f * i))));
  }
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  std::vector<PackId> a_, c_;
};

TEST_F(MultiLayerTest, FusesReciprocalRanksAndKeepsTheFirstReadsRecord) {
  const std::vector<std::vector<float>> queries{axis_key(0), axis_key(2)};
  const size_t k = 2;
  const uint32_t rrf_k = 60;

  // The same per-layer reads (max(2k, 1) packs each) give the expected
  // fusion; touches here keep every pack Draft, so scores do not move.
  std::map<PackId, double> fused;
  std::map<PackId, float> first_score;
  for (const auto& query : queries) {
    auto packs = engine_->mem_read_pack(query, 2 * k, std::nullopt);
    ASSERT_TRUE(packs.has_value());
    for (size_t r = 0; r < packs->size(); ++r) {
      fused[(*packs)[r].pack_id] += 1.0 / ((static_cast<double>(r) + rrf_k) + 1.0);
      first_score.try_emplace((*packs)[r].pack_id, (*packs)[r].score);
    }
  }
  // Group c is found by the second query only.
  ASSERT_EQ(fused.size(), 8u);

  auto result = engine_->mem_read_multi_layer(queries, k, std::nullopt, rrf_k);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), k);
  // a_[0] and c_[0] both rank first once: 1/61 each; the tie goes to the
  // smaller pack id.
  EXPECT_EQ((*result)[0].pack.pack_id, a_[0]);
  EXPECT_EQ((*result)[1].pack.pack_id, c_[0]);
  for (const auto& entry : *result) {
    EXPECT_EQ(entry.rrf_score, fused[entry.pack.pack_id]);
    EXPECT_EQ(entry.rrf_score, 1.0 / 61.0);
    EXPECT_EQ(entry.pack.score, first_score[entry.pack.pack_id]);
  }
  EXPECT_GT((*result)[1].pack.score, 0.0f);  // the second read's score, not 0

  // All eight, in fused order.
  auto all = engine_->mem_read_multi_layer(queries, 4, std::nullopt, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].rrf_score, 1.0 + 1.0 / 5.0);  // rank 0 in one read, rank 4 in the other
}

TEST_F(MultiLayerTest, NoQueriesGiveNothingAndZeroKStillReadsOnePackPerQuery) {
  auto none = engine_->mem_read_multi_layer({}, 5, std::nullopt, 60);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const float a_before = importance_of(*engine_, a_[0]);
  const float c_before = importance_of(*engine_, c_[0]);
  const std::vector<std::vector<float>> queries{axis_key(0), axis_key(2)};
  auto zero = engine_->mem_read_multi_layer(queries, 0, std::nullopt, 60);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  EXPECT_FLOAT_EQ(importance_of(*engine_, a_[0]), a_before + 3.0f);
  EXPECT_FLOAT_EQ(importance_of(*engine_, c_[0]), c_before + 3.0f);

  const std::vector<std::vector<float>> broken{axis_key(0), axis_key(0, 1.0f, 3)};
  EXPECT_FALSE(engine_->mem_read_multi_layer(broken, 1, std::nullopt, 60).has_value());
}

class TraceBoostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_engine(dir_.path());
    a_ = write_or_die(*engine_, pack_of(1, axis_key(0)));
    c_ = write_or_die(*engine_, pack_of(1, axis_key(2)));
    b_ = write_linked(*engine_, 1, tilted(0, 1, 0.6f), a_);  // b follows a
  }
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  PackId a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(TraceBoostTest, WeightsEachPackByItsLinkCount) {
  const std::vector<float> query = axis_key(0);
  std::map<PackId, float> s;
  for (PackId pack : {a_, b_, c_}) s[pack] = *slb_score(*engine_, query, retrieval_cell(*engine_, pack));

  auto boosted = engine_->mem_read_pack_with_trace_boost(query, 3, std::nullopt, 0.5f);
  ASSERT_TRUE(boosted.has_value()) << boosted.error().message();
  ASSERT_EQ(boosted->size(), 3u);
  std::map<PackId, float> trace_boost{{a_, 1.5f}, {b_, 1.5f}, {c_, 1.0f}};
  for (const auto& pack : *boosted) {
    EXPECT_EQ(pack.score, ((s[pack.pack_id] * trace_boost[pack.pack_id]) * cdw_governance::recency_factor(0.0f)) * 1.0f)
        << pack.pack_id;
  }
  EXPECT_EQ((*boosted)[0].pack_id, a_);
  for (size_t i = 1; i < boosted->size(); ++i) EXPECT_GE((*boosted)[i - 1].score, (*boosted)[i].score);
}

TEST_F(TraceBoostTest, ZeroKStillScoresAndTouchesUpToTenPacks) {
  const float before = importance_of(*engine_, c_);
  auto none = engine_->mem_read_pack_with_trace_boost(axis_key(0), 0, std::nullopt, 1.0f);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FLOAT_EQ(importance_of(*engine_, c_), before + 3.0f);
}

TEST_F(TraceBoostTest, FollowAppendsLinkedPacksOfTheRequestedOwnerOnce) {
  // A link to a pack of owner 2, logged directly and picked up by a refresh.
  const PackId other = write_or_die(*engine_, pack_of(2, axis_key(7)));
  {
    auto wal = cdw_trace::TraceWal::open(dir_.path(), cdw_core::fs::real_file_system());
    ASSERT_TRUE(wal.has_value());
    const CellId ra = retrieval_cell(*engine_, a_), ro = retrieval_cell(*engine_, other);
    ASSERT_TRUE(wal->append({ra, ro, 1, cdw_core::EdgeType::Supports}).has_value());
    ASSERT_TRUE(wal->append({ro, ra, 1, cdw_core::EdgeType::Supports}).has_value());
    ASSERT_TRUE(engine_->refresh().has_value());
  }
  const float b_before = importance_of(*engine_, b_);

  auto owned = engine_->mem_read_pack_with_trace_boost_and_follow(axis_key(0), 1, OwnerId{1}, 0.5f);
  ASSERT_TRUE(owned.has_value()) << owned.error().message();
  ASSERT_EQ(owned->size(), 2u);
  EXPECT_EQ((*owned)[0].pack_id, a_);
  EXPECT_EQ((*owned)[1].pack_id, b_);
  EXPECT_EQ((*owned)[1].score, 0.0f);
  // b was scored by the boosted read (up to ten packs) and loaded once.
  EXPECT_FLOAT_EQ(importance_of(*engine_, b_), b_before + 6.0f);

  auto anyone = engine_->mem_read_pack_with_trace_boost_and_follow(axis_key(0), 1, std::nullopt, 0.5f);
  ASSERT_TRUE(anyone.has_value());
  ASSERT_EQ(anyone->size(), 3u);
  EXPECT_EQ((*anyone)[0].pack_id, a_);
  EXPECT_EQ(id_set(*anyone), (std::set<PackId>{a_, b_, other}));

  // Every returned pack's links are followed, but a pack is listed once.
  auto two = engine_->mem_read_pack_with_trace_boost_and_follow(axis_key(0), 2, std::nullopt, 0.5f);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 3u);
  EXPECT_EQ(id_set(*two), (std::set<PackId>{a_, b_, other}));
}

}  // namespace
}  // namespace cdw_engine
