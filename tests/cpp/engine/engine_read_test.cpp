/*
 * Tests the engine's pack reads: ranking, scoring and touching, owner filters, grouping of index
 * hits by pack, exact-key lookup past the lookaside cache, view keys, per-token queries, refusals
 * of queries that cannot be scored, batches, concurrent readers and confirmed reads. Most tests
 * write a few packs with axis keys, so which pack matches a query best is known in advance. Each
 * read touches the cell it matched, and every touch adds 3 to that cell's importance (15 to 18, 63
 * to 66), so a test can count reads from importance alone. Confirmed reads run in two halves: the
 * read is taken under a shared EngineLock guard, the guard is released, and then the read waits
 * for the writes it depends on to become durable.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "engine/engine_lock.h"
#include "engine/read/confirmed_read.h"
#include "engine/read/reads.h"
#include "engine_read_support.h"
#include "fault_injecting_file_system.h"
#include "keys/key_view.h"

namespace cdw_engine {
namespace {

using cdw_core::ErrorKind;
using read_test::axis_key;
using read_test::DIM;
using read_test::ids_of;
using read_test::importance_of;
using read_test::KeySource;
using read_test::metric_value;
using read_test::open_engine;
using read_test::pack_of;
using read_test::slb_score;
using read_test::TempDir;
using read_test::write_or_die;

// Both halves of a confirmed read, as the binding runs them: reads under the
// shared lock, releases `guard`, then waits.
Result<std::vector<PackReadResult>> mem_read_pack_confirmed(EngineLock::SharedGuard guard, std::span<const float> query,
                                                            size_t k, std::optional<OwnerId> owner,
                                                            cdw_storage::WaitTimeout timeout) {
  // The read and its target are taken while the guard holds the shared lock.
  TargetedPackRead read = read_pack_with_target(*guard, query, k, owner);
  // Released before waiting, so a writer can take the lock exclusively while this read waits. The
  // concurrent confirmed-read test relies on this.
  guard.release();
  return confirm_pack_read(std::move(read), timeout);
}

// Divides by the L2 norm, so the key must not be all zeros. For example, {0.6, 0.8, 0...} has norm
// 1 and stays as it is.
std::vector<float> normalized(std::vector<float> key) {
  float norm = 0.0f;
  for (float x : key) norm += x * x;
  for (float& x : key) x /= std::sqrt(norm);
  return key;
}

TEST(PackReadTest, EmptyStoreAndZeroKReturnNothingAndTouchNothing) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  // On an empty store the read succeeds with no results.
  auto none = engine->mem_read_pack(axis_key(0), 5, std::nullopt);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  const PackId pack = write_or_die(*engine, pack_of(1, axis_key(0)));
  const float before = importance_of(*engine, pack);
  // k of 0 returns nothing and touches nothing: the pack's importance stays what it was before.
  auto zero = engine->mem_read_pack(axis_key(0), 0, std::nullopt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(importance_of(*engine, pack), before);
}

TEST(PackReadTest, ScoreIsRecencyTimesRetrievalScoreTimesBoostOfTheTierAfterTheTouch) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  // Salience 58: importance 63, Draft; one read lifts it to 66, Validated.
  const PackId a = write_or_die(*engine, pack_of(1, axis_key(0), 58.0f));
  const PackId b =
      write_or_die(*engine, pack_of(1, normalized({0.6f, 0.8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  const PackId c = write_or_die(*engine, pack_of(1, axis_key(2)));
  // Ensures the cache can score a's cell, so slb_score below yields the s used in the expected
  // scores.
  ASSERT_TRUE(slb_holds_every_retrieval_cell(engine->slb(), engine->indexes()));

  const std::vector<float> query = axis_key(0);
  const CellId a_cell = *engine->pack_directory().retrieval_cell(a);
  const float s = *slb_score(*engine, query, a_cell);

  auto first = engine->mem_read_pack(query, 3, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  // a matches the query exactly, b has 0.6 on axis 0, and c lies on an orthogonal axis, so the
  // scores come in the order a, b, c.
  EXPECT_EQ(ids_of(*first), (std::vector<PackId>{a, b, c}));
  EXPECT_EQ((*first)[0].tier, Tier::Validated);
  // At day 0 recency is 1.0, and a's touch to 66 makes it Validated, whose boost here is 1.1.
  EXPECT_EQ((*first)[0].score, (1.0f * s) * 1.1f);
  EXPECT_FLOAT_EQ(importance_of(*engine, a), 66.0f);
  for (size_t i = 1; i < first->size(); ++i) EXPECT_GE((*first)[i - 1].score, (*first)[i].score);
  EXPECT_EQ((*first)[1].tier, Tier::Draft);  // importance 15 -> 18

  // Thirty governance days: recency e^-1, importance 66 x 0.995^30 ~ 56.97,
  // still Validated after the next touch (~59.97).
  engine->governance().advance_days(30.0f);
  auto later = engine->mem_read_pack(query, 1, std::nullopt);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].tier, Tier::Validated);
  // recency_factor(30) is e^-1, about 0.3679, which the next line checks numerically.
  EXPECT_EQ((*later)[0].score, (cdw_governance::recency_factor(30.0f) * s) * 1.1f);
  EXPECT_NEAR((*later)[0].score, 0.3679f * s * 1.1f, 1e-4f);
}

TEST(PackReadTest, LayersComeAscendingWithoutTheKeyCellAndCarryTextAndOwner) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const PackId with_text = write_or_die(*engine, pack_of(7, axis_key(0), 10.0f, {3, 1, 2}, "hello"));
  const PackId without = write_or_die(*engine, pack_of(7, axis_key(1), 10.0f, {0}));

  auto packs = engine->mem_read_pack(axis_key(0), 2, std::nullopt);
  ASSERT_TRUE(packs.has_value());
  ASSERT_EQ(packs->size(), 2u);
  const PackReadResult& read = (*packs)[0];
  EXPECT_EQ(read.pack_id, with_text);
  EXPECT_EQ(read.owner, 7u);
  EXPECT_EQ(read.text, std::optional<std::string>("hello"));
  ASSERT_EQ(read.layers.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.layers[i].layer_idx, i + 1);
    EXPECT_EQ(read.layers[i].data.to_vector(), std::vector<float>(4, static_cast<float>(i + 1)));
  }
  EXPECT_EQ((*packs)[1].pack_id, without);
  EXPECT_FALSE((*packs)[1].text.has_value());
}

TEST(PackReadTest, OwnerFilterFindsTheOwnersPackBehindBetterHitsOfAnotherOwner) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const PackId mine = write_or_die(*engine, pack_of(1, axis_key(0)));
  // Twenty packs of owner 2 score better for the query than owner 1's pack,
  // so the cache's best hits are all theirs.
  const std::vector<float> query = normalized({1.0f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 20; ++i) {
    auto key = query;
    key[2 + i % 14] = 0.01f * static_cast<float>(i);
    write_or_die(*engine, pack_of(2, normalized(key)));
  }

  // With k 3 the read returns one pack, because owner 1 has only one.
  auto filtered = engine->mem_read_pack(query, 3, OwnerId{1});
  ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
  ASSERT_EQ(filtered->size(), 1u);  // fewer than k: owner 1 has one pack
  EXPECT_EQ((*filtered)[0].pack_id, mine);
  EXPECT_EQ((*filtered)[0].owner, 1u);

  auto others = engine->mem_read_pack(query, 3, OwnerId{2});
  ASSERT_TRUE(others.has_value());
  ASSERT_EQ(others->size(), 3u);
  for (const auto& pack : *others) EXPECT_EQ(pack.owner, 2u);

  // An owner with no packs gives an empty result, not an error.
  auto nobody = engine->mem_read_pack(query, 3, OwnerId{9});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());
}

// The lookaside cache holds 4096 keys; packs it has evicted, and packs of an
// owner whose keys it no longer holds, stay findable by their exact keys.
TEST(PackReadTest, GroupingKeepsEachPacksBestHitAndTakesTheOwnerFromTheDirectory) {
  PackDirectory directory;
  const std::vector<CellId> pack1{0, 1}, pack2{2, 3};
  directory.insert(1, pack1, 5);
  directory.insert(2, pack2, 6);
  // Reported owners are wrong on purpose: a source may report 0 or a stale
  // owner. Equal scores keep collection order.
  const std::vector<IndexHit> candidates{{7, 5, 9.0f}, {1, 99, 2.0f}, {2, 0, 3.0f}, {0, 99, 3.0f}, {3, 6, 1.0f}};

  // Cell 7 belongs to no pack and is dropped. Pack 2's best hit is cell 2 and pack 1's is cell 0,
  // both at score 3.0. Owners come from the directory (5 and 6), not from the hits (0 and 99).
  const auto all = group_candidates_by_pack(directory, candidates, 5, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pack_id, 2u);  // cell 2 came before cell 0 at score 3
  EXPECT_EQ(all[0].matched_cell, 2u);
  EXPECT_EQ(all[0].owner, 6u);
  EXPECT_EQ(all[0].cells, pack2);
  EXPECT_EQ(all[1].pack_id, 1u);
  EXPECT_EQ(all[1].matched_cell, 0u);
  EXPECT_EQ(all[1].owner, 5u);

  const auto owned = group_candidates_by_pack(directory, candidates, 5, OwnerId{5});
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].pack_id, 1u);
  // No pack in the directory has owner 99, so the stale reported owner matches nothing.
  EXPECT_TRUE(group_candidates_by_pack(directory, candidates, 5, OwnerId{99}).empty());
  // k of 1 keeps only the best pack.
  EXPECT_EQ(group_candidates_by_pack(directory, candidates, 1, std::nullopt).size(), 1u);
}

TEST(PackReadTest, ExactKeyFindsItsPackAfterTheCacheFilledWithNewerPacks) {
  TempDir dir;
  // The largest threshold means no graph is built, so the old pack can only be found through the
  // exact-key path.
  auto opened = Engine::open(dir.path(), {.vamana_threshold = std::numeric_limits<uint64_t>::max()});
  ASSERT_TRUE(opened.has_value());
  auto& engine = *opened;
  KeySource keys(11);
  const std::vector<float> old_key = keys.next();
  const std::vector<float> owner3_key = keys.next();
  const PackId old_pack = write_or_die(*engine, pack_of(1, old_key, 10.0f, {0}));
  const PackId owner3_pack = write_or_die(*engine, pack_of(3, owner3_key, 10.0f, {0}));
  for (OwnerId owner : {OwnerId{1}, OwnerId{2}}) {
    std::vector<PackWriteRequest> newer;
    // Ten thousand newer packs overflow the 4096-key cache and evict both early keys.
    for (int i = 0; i < 5000; ++i) newer.push_back(pack_of(owner, keys.next(), 10.0f, {0}));
    ASSERT_TRUE(engine->mem_write_batch_packs(std::move(newer)).has_value());
  }
  ASSERT_EQ(engine->slb().occupancy(), engine->slb().capacity());
  // Confirms the old key's cell is no longer in the cache before it is looked up.
  ASSERT_FALSE(slb_score(*engine, old_key, *engine->pack_directory().retrieval_cell(old_pack)).has_value());
  EXPECT_FALSE(slb_holds_every_retrieval_cell(engine->slb(), engine->indexes()));

  auto found = engine->mem_read_pack(old_key, 1, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].pack_id, old_pack);

  auto owned = engine->mem_read_pack(owner3_key, 5, OwnerId{3});
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(ids_of(*owned), std::vector<PackId>{owner3_pack});
}

TEST(PackReadTest, ViewKeyHitSelectsItsPackOnceAndTouchesTheViewCellsEntry) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const PackId a = write_or_die(*engine, pack_of(1, axis_key(0), 58.0f));
  const PackId b = write_or_die(*engine, pack_of(1, axis_key(9)));
  const std::vector<std::vector<float>> views{axis_key(5)};
  // Adds one view key on axis 5 to a. Its cell is the last cell of a in the directory.
  ASSERT_EQ(engine->add_view_keys(a, views).value_or(0), 1u);
  const CellId view_cell = engine->pack_directory().cells(a)->back();

  const std::vector<float> query = axis_key(5);
  const float s = *slb_score(*engine, query, view_cell);
  auto packs = engine->mem_read_pack(query, 1, std::nullopt);
  ASSERT_TRUE(packs.has_value());
  ASSERT_EQ(packs->size(), 1u);
  EXPECT_EQ((*packs)[0].pack_id, a);
  // The view cell's own entry (importance 0, Draft) was touched, not the
  // pack's retrieval-key entry.
  EXPECT_EQ((*packs)[0].tier, Tier::Draft);
  // The view cell was at importance 0. Its touch only brings it to 3, so it stays Draft, with
  // boost 1.0 and recency 1.
  EXPECT_EQ((*packs)[0].score, (1.0f * s) * 1.0f);
  // a's own retrieval-key entry stays at 63 because it was not touched.
  EXPECT_FLOAT_EQ(importance_of(*engine, a), 63.0f);
  EXPECT_FLOAT_EQ(engine->governance().importance(view_cell).value_or(-1), 3.0f);

  // A query between both keys of pack a hits both cells: one result for a.
  auto both = engine->mem_read_pack(normalized({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 2, std::nullopt);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(ids_of(*both), (std::vector<PackId>{a, b}));
}

// One pack's view keys fill the first candidate search; the read searches
// again until it has k packs, or every pack the filter lets through.
TEST(PackReadTest, ManyViewKeysOfOnePackDoNotCrowdOutTheOthers) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const PackId crowding = write_or_die(*engine, pack_of(1, axis_key(0, 5.0f)));
  std::vector<std::vector<float>> views;
  // Five view keys on axis 0 at scales 4.9 down to 4.5 all score above the other packs, which are
  // at 3.0 and below.
  for (float scale = 4.9f; views.size() < 5; scale -= 0.1f) views.push_back(axis_key(0, scale));
  ASSERT_EQ(engine->add_view_keys(crowding, views).value_or(0), 5u);
  std::vector<PackId> others;
  for (size_t i = 0; i < 5; ++i) {
    std::vector<float> key = axis_key(0, 3.0f - 0.1f * static_cast<float>(i));
    key[1 + i] = 0.5f;
    // Owners alternate 2, 1, 2, 1, 2, so owner 1 has two of these packs plus the crowding one:
    // three in all.
    others.push_back(write_or_die(*engine, pack_of(i % 2 == 0 ? 2 : 1, key)));
  }
  struct Case {
    size_t k;
    std::optional<OwnerId> owner;
    size_t expected;
  };
  // k 20 with no filter returns all 6 packs; with owner 1 it returns that owner's 3. k 3 returns 3
  // either way.
  for (const Case& c : {Case{3, std::nullopt, 3}, Case{3, 1, 3}, Case{20, std::nullopt, 6}, Case{20, 1, 3}}) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " owner " << c.owner.value_or(0));
    auto packs = engine->mem_read_pack(axis_key(0), c.k, c.owner);
    ASSERT_TRUE(packs.has_value());
    ASSERT_EQ(packs->size(), c.expected);
    EXPECT_EQ((*packs)[0].pack_id, crowding);
    std::set<PackId> distinct;
    for (const auto& pack : *packs) distinct.insert(pack.pack_id);
    EXPECT_EQ(distinct.size(), c.expected);
  }
}

// A pack read loads the pack's layers, not its view-key cells: those hold a
// key and no layer, and a pack may have thousands. Counted in reads of the
// store: a read of the viewed pack makes as few as a read of a plain one.
TEST(PackReadTest, AReadOfAPackWithManyViewKeysLoadsOnlyItsLayerCells) {
  TempDir dir;
  cdw_test::FaultInjectingFileSystem disk;
  auto opened = Engine::open(dir.path(), {.file_system = disk});
  ASSERT_TRUE(opened.has_value());
  Engine& engine = **opened;
  const PackId viewed = write_or_die(engine, pack_of(1, axis_key(0, 5.0f)));
  const PackId plain = write_or_die(engine, pack_of(1, axis_key(1, 5.0f)));
  std::vector<std::vector<float>> views;
  for (size_t i = 0; i < 300; ++i) views.push_back(axis_key(0, 4.0f + 0.001f * static_cast<float>(i)));
  ASSERT_EQ(engine.add_view_keys(viewed, views).value_or(0), views.size());
  for (const PackId pack : {viewed, plain}) {
    SCOPED_TRACE(pack);
    // The 40th read of the store fails: a read that loaded every view cell
    // of the pack would meet it.
    const auto armed = disk.inject({.op = cdw_test::Op::Read, .nth = 40});
    auto packs = engine.mem_read_pack(axis_key(pack == viewed ? 0 : 1), 1, std::nullopt);
    ASSERT_TRUE(packs.has_value()) << packs.error().message();
    ASSERT_EQ(ids_of(*packs), std::vector<PackId>{pack});
    ASSERT_EQ((*packs)[0].layers.size(), 2u);
    EXPECT_EQ((*packs)[0].layers[1].data.to_vector(), std::vector<float>(4, 1.0f));
    auto loaded = engine.load_pack_by_id(pack);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->layers.size(), 2u);
    // No injected fault fired, so each read plus load made fewer than 40 reads of the store.
    EXPECT_EQ(disk.injected_count(), 0u);
  }
}

TEST(PackReadTest, QueriesTheCacheCannotScoreFailOnlyOnceItHoldsKeys) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  std::vector<float> malformed(70, 0.0f);  // looks encoded; 6 floats of rows do not fit dim 4
  malformed[0] = -1e9f;
  malformed[33] = 4.0f;
  // While the store is empty, even this query succeeds with nothing.
  auto before = engine->mem_read_pack(malformed, 3, std::nullopt);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());

  const PackId pack = write_or_die(*engine, pack_of(1, axis_key(0)));
  const float importance = importance_of(*engine, pack);
  // A malformed encoded query, a key one dimension too long and an empty key are each refused once
  // a key is stored.
  const std::vector<std::vector<float>> refused{malformed, axis_key(0, 1.0f, DIM + 1), {}};
  for (const auto& query : refused) {
    auto read = engine->mem_read_pack(query, 3, std::nullopt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::DimensionMismatch);
  }
  // No refused read touched the pack.
  EXPECT_EQ(importance_of(*engine, pack), importance);
}

TEST(PackReadTest, PerTokenQueryFindsThePackWrittenFromTheSameTokens) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  KeySource keys(5);
  std::vector<std::vector<float>> matrices;
  std::vector<PackId> packs;
  for (int p = 0; p < 6; ++p) {
    const std::vector<float> matrix = keys.matrix(3);
    // Owner 4, three token rows of width DIM each, and one layer 0 holding {2, 2}.
    auto id = engine->mem_write_pack_tokens(4, matrix, 3, DIM, {{0, {2.0f, 2.0f}}}, 10.0f, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    matrices.push_back(matrix);
    packs.push_back(*id);
  }
  for (size_t p = 0; p < packs.size(); ++p) {
    // Encoded from the same matrix the pack was written from.
    const auto query = encode_token_matrix(matrices[p], DIM);
    ASSERT_TRUE(is_per_token_query(query));
    auto read = engine->mem_read_pack(query, 1, OwnerId{4});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].pack_id, packs[p]);
    ASSERT_EQ((*read)[0].layers.size(), 1u);
    EXPECT_EQ((*read)[0].layers[0].layer_idx, 0u);
    EXPECT_EQ((*read)[0].layers[0].data.to_vector(), (std::vector<float>{2.0f, 2.0f}));
  }
}

// Scored against rows of another width, a per-token query would be scored on
// a prefix of each row (when the index list found enough candidates) or
// refused by the lookaside cache (when it did not): every read refuses it
// first, whatever k, and touches nothing.
TEST(PackReadTest, PerTokenQueriesOfAnotherTokenDimensionAreRefusedWhateverK) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  KeySource keys(7);
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(engine->mem_write_pack_tokens(4, keys.matrix(2), 2, DIM, {{0, {1.0f}}}, 10.0f, std::nullopt));
  }
  // Widths both half and double DIM, so that shorter and longer rows are each refused.
  for (const uint64_t width : {DIM / 2, DIM * 2}) {
    const std::vector<float> query = encode_token_matrix(std::vector<float>(2 * width, 1.0f), width);
    const std::string message = "invalid argument: per-token query has token dimension " + std::to_string(width) +
                                ", but the stored token rows have dimension " + std::to_string(DIM);
    // k values include 0 and the largest size_t, so the refusal comes before any check of k.
    for (const size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", k " << k);
      // The refusal's message, or a note that the read went through.
      const auto refusal = [](const auto& read) {
        return read.has_value() ? std::string("(read)") : read.error().message();
      };
      EXPECT_EQ(refusal(engine->mem_read_pack(query, k, std::nullopt)), message);
      EXPECT_EQ(refusal(engine->mem_read_pack_with_trace_boost(query, k, std::nullopt, 0.5f)), message);
      EXPECT_EQ(refusal(engine->mem_read_multi_layer(std::vector<std::vector<float>>{query}, k, std::nullopt, 60)),
                message);
      EXPECT_EQ(refusal(engine->mem_read(query, k, std::nullopt)), message);
      EXPECT_EQ(refusal(engine->mem_read_tokens(std::vector<float>(2 * width, 1.0f), 2, width, k, std::nullopt)),
                message);
    }
  }
  // 15 is the importance an untouched default pack has, as in the scoring test.
  EXPECT_EQ(importance_of(*engine, 1), 15.0f) << "no refused read touched a pack";
}

TEST(PackReadTest, BatchAnswersEachQueryAsItsOwnReadAndStopsAtTheFirstFailure) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  std::vector<PackId> packs;
  // Owners alternate 1 and 2. Pack i has its key on axis i.
  for (size_t i = 0; i < 6; ++i) packs.push_back(write_or_die(*engine, pack_of(1 + i % 2, axis_key(i))));

  const std::vector<PackQuery> queries{
      {axis_key(0), 1, std::nullopt}, {axis_key(1), 3, OwnerId{2}}, {axis_key(2), 2, OwnerId{1}}};
  auto batch = engine->mem_read_pack_batch(queries);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_EQ(batch->size(), 3u);
  for (size_t i = 0; i < queries.size(); ++i) {
    auto single = engine->mem_read_pack(queries[i].query, queries[i].k, queries[i].owner);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(ids_of((*batch)[i]), ids_of(*single));
  }
  EXPECT_EQ((*batch)[0][0].pack_id, packs[0]);
  for (const auto& pack : (*batch)[1]) EXPECT_EQ(pack.owner, 2u);

  // The second query is three floats long. The whole batch fails with DimensionMismatch instead of
  // returning a partial result.
  const std::vector<PackQuery> broken{{axis_key(0), 1, std::nullopt}, {axis_key(0, 1.0f, 3), 1, std::nullopt}};
  auto failed = engine->mem_read_pack_batch(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::DimensionMismatch);
}

TEST(PackReadTest, ConcurrentReadsUnderTheSharedLockEachTouchThePack) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  // Written at salience 0, so it starts at importance 5.
  const PackId pack = write_or_die(*engine, pack_of(1, axis_key(0), 0.0f));  // importance 5
  EngineLock lock(std::move(engine));
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&lock] {
      for (int i = 0; i < 10; ++i) {
        auto guard = lock.lock_shared();
        // A failed ASSERT inside the thread ends only that thread's lambda.
        ASSERT_TRUE(guard.has_value());
        ASSERT_EQ((*guard)->mem_read_pack(axis_key(0), 1, std::nullopt).value().size(), 1u);
      }
    });
  }
  for (auto& reader : readers) reader.join();
  auto guard = lock.lock_shared();
  // Three threads times ten reads are 30 touches of 3 each: 5 plus 90 is 95.
  EXPECT_FLOAT_EQ(importance_of(**guard, pack), 95.0f);
}

// Counter series of confirmed reads by outcome. Tests compare the change in them, not their
// absolute value.
const std::string OK_SERIES = "cdw_confirmed_read_total{outcome=\"ok\"}";
const std::string TIMEOUT_SERIES = "cdw_confirmed_read_total{outcome=\"timeout\"}";

TEST(ConfirmedReadTest, SucceedsOnceEveryEarlierWriteIsDurableAndTimesOutBefore) {
  TempDir dir;
  // The write buffer of 8 keeps the write queued, so it is issued but not yet durable.
  auto opened = Engine::open(dir.path(), {.write_buffer = WriteBufferSettings{8, 0}});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EngineLock lock(std::move(*opened));
  const auto timeout = cdw_storage::WaitTimeout::from_millis;

  // Queued: issued 1, durable 0.
  PackId queued = 0;
  {
    auto guard = lock.lock_exclusive();
    queued = write_or_die(**guard, pack_of(1, axis_key(0)));
  }

  const uint64_t ok_before = metric_value(OK_SERIES);
  const uint64_t timeouts_before = metric_value(TIMEOUT_SERIES);
  // Nothing is flushed, so the wait times out. Its error number is at least the 20 ms asked for,
  // and only the timeout counter rises.
  auto timed_out = mem_read_pack_confirmed(std::move(*lock.lock_shared()), axis_key(0), 1, std::nullopt, timeout(20));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::ConfirmedReadTimeout);
  EXPECT_GE(timed_out.error().number(), 20u);
  EXPECT_EQ(metric_value(TIMEOUT_SERIES), timeouts_before + 1);
  EXPECT_EQ(metric_value(OK_SERIES), ok_before);

  // A reader waits for the queued pack while a writer takes the lock
  // exclusively and writes the queue: the wait holds no engine lock. The
  // reader's guard is taken here, before the writer asks, so its target is
  // the queued pack whichever thread runs first; the writer gets in only
  // once the reader has let go of the lock, and the reader returns only once
  // the writer has written the queue.
  std::optional<Result<std::vector<PackReadResult>>> waited;
  auto reader_guard = lock.lock_shared();
  ASSERT_TRUE(reader_guard.has_value());
  // The shared guard moves into the thread, which releases it before waiting.
  std::thread reader([&, guard = std::move(*reader_guard)]() mutable {
    waited = mem_read_pack_confirmed(std::move(guard), axis_key(0), 1, std::nullopt, timeout(10000));
  });
  {
    auto guard = lock.lock_exclusive();
    ASSERT_TRUE(guard.has_value());
    // Flushing the queue makes the queued pack durable, and that ends the reader's wait.
    ASSERT_TRUE((*guard)->flush_write_buffer().has_value());
  }
  reader.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->has_value()) << waited->error().message();
  EXPECT_EQ(metric_value(OK_SERIES), ok_before + 1);

  // With a timeout of 0 the read still succeeds, because the pack is already durable.
  auto confirmed = mem_read_pack_confirmed(std::move(*lock.lock_shared()), axis_key(0), 1, std::nullopt, timeout(0));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_EQ(ids_of(*confirmed), std::vector<PackId>{queued});
  // Two successes and the one earlier timeout in all.
  EXPECT_EQ(metric_value(OK_SERIES), ok_before + 2);
  EXPECT_EQ(metric_value(TIMEOUT_SERIES), timeouts_before + 1);
}

TEST(ConfirmedReadTest, ReadErrorIsReturnedWithoutWaiting) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  write_or_die(*engine, pack_of(1, axis_key(0)));
  EngineLock lock(std::move(engine));
  const uint64_t waits_before = metric_value(OK_SERIES) + metric_value(TIMEOUT_SERIES);
  // The query is three floats long, so the read itself fails.
  auto failed = mem_read_pack_confirmed(std::move(*lock.lock_shared()), axis_key(0, 1.0f, 3), 1, std::nullopt,
                                        cdw_storage::WaitTimeout::from_millis(10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::DimensionMismatch);
  // Neither counter moved, so the failed read never waited.
  EXPECT_EQ(metric_value(OK_SERIES) + metric_value(TIMEOUT_SERIES), waits_before);
  // The lock was released: a writer gets it.
  EXPECT_TRUE(lock.lock_exclusive().has_value());
}

}  // namespace
}  // namespace cdw_engine
