// The engine's in-memory configuration: the fingerprint cache, keys computed
// from token ids over the embedding table and projection matrix, and the
// refinement and reweighting settings.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine_write_support.h"
#include "index/refinement.h"

namespace cdw_engine {
namespace {

using Ids = std::vector<int64_t>;
using Floats = std::vector<float>;
using write_test::TempDir;

// Fixture that opens a fresh engine on an empty temporary directory for each test, so every test
// starts with no cache, table, projection or refinement set.
class EngineConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Engine::open(dir_.path());
    // ASSERT inside SetUp stops the test before its body runs when the engine fails to open.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = std::move(*opened);
  }

  // Ten rows of two floats: row i is [i, 10 * i].
  void load_ten_rows() {
    // Row-major weights of 10 * 2 = 20 floats, so row 3 is [3, 30] and row 7 is [7, 70]; the tests
    // below compute their expected keys from these rows.
    Floats weights;
    for (int i = 0; i < 10; ++i) {
      weights.push_back(static_cast<float>(i));
      weights.push_back(static_cast<float>(10 * i));
    }
    ASSERT_TRUE(engine_->load_embedding_table(std::move(weights), 10, 2).has_value());
  }

  std::optional<Floats> key(const Ids& ids, const std::string& strategy) {
    // compute_retrieval_key has three outcomes: an error, success with no key (nullopt), or
    // success with a key; this helper folds an error into nullopt after recording a test failure.
    auto result = engine_->compute_retrieval_key(ids, strategy);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? *result : std::nullopt;
  }

  std::string key_error(const Ids& ids, const std::string& strategy) {
    // The opposite helper: it expects an error and returns its message, or an empty string (plus a
    // recorded failure) when the call succeeded.
    auto result = engine_->compute_retrieval_key(ids, strategy);
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().message();
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

// ---- Fingerprint cache ---------------------------------------------------------

TEST_F(EngineConfigTest, WithoutACacheFingerprintsAreNotRemembered) {
  // With no capacity set there is no cache, so put is ignored rather than stored or refused.
  engine_->fingerprint_put(7, 42);
  EXPECT_EQ(engine_->fingerprint_get(7), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_len(), 0u);
  engine_->fingerprint_release(7);  // no cache, no entry: not an error
  EXPECT_FALSE(engine_->fingerprints().has_value());
}

TEST_F(EngineConfigTest, LeastRecentlyUsedEntryIsEvictedAndShrinkingKeepsTheMostRecent) {
  engine_->set_fingerprint_capacity(2);
  engine_->fingerprint_put(1, 10);  // a
  engine_->fingerprint_put(2, 20);  // b
  EXPECT_EQ(engine_->fingerprint_get(1), 10u);
  engine_->fingerprint_put(3, 30);  // c evicts b: a was used more recently
  EXPECT_EQ(engine_->fingerprint_get(2), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_len(), 2u);

  engine_->fingerprint_put(3, 31);  // c again: replaced and most recent
  // Shrinking to 1 keeps only key 3, because the replacing put at 78 made it the most recent.
  engine_->set_fingerprint_capacity(1);
  EXPECT_EQ(engine_->fingerprint_len(), 1u);
  EXPECT_EQ(engine_->fingerprint_get(1), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_get(3), 31u);
}

TEST_F(EngineConfigTest, CapacityOneKeepsOnlyTheLastPut) {
  engine_->set_fingerprint_capacity(1);
  engine_->fingerprint_put(1, 10);
  engine_->fingerprint_put(2, 20);
  EXPECT_EQ(engine_->fingerprint_get(1), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_get(2), 20u);
  EXPECT_EQ(engine_->fingerprint_len(), 1u);
}

TEST_F(EngineConfigTest, ResizingKeepsTheRecencyOrderAndZeroRemovesTheCache) {
  engine_->set_fingerprint_capacity(4);
  for (uint64_t f = 1; f <= 4; ++f) engine_->fingerprint_put(f, 100 + f);
  ASSERT_EQ(engine_->fingerprint_get(1), 101u);  // order now 1, 4, 3, 2

  engine_->set_fingerprint_capacity(4);  // the same capacity changes nothing
  EXPECT_EQ(engine_->fingerprint_len(), 4u);
  engine_->set_fingerprint_capacity(8);  // growing evicts nothing
  EXPECT_EQ(engine_->fingerprint_len(), 4u);
  // After the get of 1, the order is 1, 4, 3, 2, so the two most recent kept are 1 and 4.
  engine_->set_fingerprint_capacity(2);  // shrinking keeps the two most recent
  EXPECT_EQ(engine_->fingerprints()->capacity(), 2u);
  EXPECT_EQ(engine_->fingerprint_get(3), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_get(2), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_get(4), 104u);
  EXPECT_EQ(engine_->fingerprint_get(1), 101u);

  engine_->fingerprint_release(4);
  engine_->fingerprint_release(4);  // already gone
  EXPECT_EQ(engine_->fingerprint_len(), 1u);

  // Capacity zero removes the cache itself, so fingerprints() becomes empty rather than holding an
  // empty cache.
  engine_->set_fingerprint_capacity(0);
  EXPECT_FALSE(engine_->fingerprints().has_value());
  EXPECT_EQ(engine_->fingerprint_len(), 0u);
  // The new cache starts empty; key 1 from the removed cache is not carried over.
  engine_->set_fingerprint_capacity(3);  // a new cache starts empty
  EXPECT_EQ(engine_->fingerprint_get(1), std::nullopt);
  EXPECT_EQ(engine_->fingerprint_len(), 0u);
}

TEST_F(EngineConfigTest, AnyCapacityIsAcceptedWithoutAllocatingForIt) {
  engine_->set_fingerprint_capacity(std::numeric_limits<uint64_t>::max());
  // Keys are spread 2^40 apart, up to 999 * 2^40 (below 2^50); all 1000 stay because no eviction
  // happens below the capacity.
  for (uint64_t f = 0; f < 1000; ++f) engine_->fingerprint_put(f * (uint64_t{1} << 40), f);
  EXPECT_EQ(engine_->fingerprint_len(), 1000u);
  EXPECT_EQ(engine_->fingerprint_get(999 * (uint64_t{1} << 40)), 999u);
}

// ---- Keys from token ids ---------------------------------------------------------

TEST_F(EngineConfigTest, WithoutATableEveryStrategyGivesNoKey) {
  // Before a table is loaded, even unknown strategies such as "max" and "" succeed with no key
  // instead of failing.
  for (const char* strategy : {"last_token", "mean_pool", "projected", "max", ""}) {
    EXPECT_EQ(key({1}, strategy), std::nullopt) << strategy;
  }
}

TEST_F(EngineConfigTest, StrategiesOverALoadedTable) {
  load_ten_rows();
  EXPECT_EQ(engine_->embedding_table_load_count(), 1u);
  // Ids outside 0..9 are skipped, so the last valid id, 5, gives row [5, 50]; if no id is valid
  // there is no key.
  EXPECT_EQ(key({5, -1, 999999}, "last_token"), (Floats{5, 50}));
  EXPECT_EQ(key({-1}, "last_token"), std::nullopt);
  EXPECT_EQ(key({}, "last_token"), std::nullopt);
  // Mean of rows [2, 20] and [4, 40] is [3, 30].
  EXPECT_EQ(key({2, 4}, "mean_pool"), (Floats{3, 30}));
  EXPECT_EQ(key({-1, 99}, "mean_pool"), std::nullopt);

  EXPECT_EQ(key_error({1}, "projected"), "invalid argument: projected strategy requires set_projection_matrix() first");
  // Projection rows of hidden size 2: [1, 1], [0, 2], [3, 0], giving kv_dim 3.
  ASSERT_TRUE(engine_->set_projection_matrix({1, 1, 0, 2, 3, 0}, 3, 2).has_value());
  // The last valid id, 7 (50 is skipped), gives row [7, 70]; projected that is [7 + 70, 2 * 70, 3
  // * 7] = [77, 140, 21].
  EXPECT_EQ(key({2, 7, 50}, "projected"), (Floats{77, 140, 21}));
  EXPECT_EQ(key({50}, "projected"), std::nullopt);

  // A projection of another hidden size is reported, not applied.
  ASSERT_TRUE(engine_->set_projection_matrix({1, 0, 0}, 1, 3).has_value());
  // set_projection_matrix accepted the 1 x 3 matrix on its own lengths; the mismatch with the
  // table's hidden size 2 only shows when a key is computed.
  EXPECT_EQ(key_error({1}, "projected"),
            "invalid argument: projection hidden_size must match embedding table hidden_size");
}

TEST_F(EngineConfigTest, UnknownStrategiesAreQuotedOnceATableIsLoaded) {
  load_ten_rows();
  const char* const suffix = " (expected last_token | mean_pool | projected)";
  const std::string prefix = "invalid argument: unknown retrieval-key strategy: ";
  // Strategy names are matched exactly, including case, and the rejected name is quoted in the
  // message.
  EXPECT_EQ(key_error({1}, "max"), prefix + "\"max\"" + suffix);
  EXPECT_EQ(key_error({1}, "Last_token"), prefix + "\"Last_token\"" + suffix);
  EXPECT_EQ(key_error({1}, ""), prefix + "\"\"" + suffix);
  // Quote, backslash and newline are escaped inside the quoted name.
  EXPECT_EQ(key_error({1}, "a\"b\\c\n"), prefix + "\"a\\\"b\\\\c\\n\"" + suffix);
  // The 11-character string includes a trailing NUL, so it does not match last_token and the NUL
  // shows as \0.
  EXPECT_EQ(key_error({1}, std::string("last_token\0", 11)), prefix + "\"last_token\\0\"" + suffix);
}

TEST_F(EngineConfigTest, RefusedLoadsChangeNothingAndSlotsAreIndependent) {
  load_ten_rows();
  ASSERT_TRUE(engine_->set_projection_matrix({1, 0}, 1, 2).has_value());

  const auto bad_table = engine_->load_embedding_table({1, 2, 3}, 2, 2);
  ASSERT_FALSE(bad_table.has_value());
  EXPECT_EQ(bad_table.error().message(), "invalid argument: weights buffer length must equal vocab_size * hidden_size");
  // 2^32 * 2^32 = 2^64 does not fit in uint64_t; the load is refused even with an empty buffer.
  const auto overflowing = engine_->load_embedding_table({}, uint64_t{1} << 32, uint64_t{1} << 32);
  ASSERT_FALSE(overflowing.has_value());
  const auto bad_projection = engine_->set_projection_matrix({1, 2, 3}, 2, 2);
  ASSERT_FALSE(bad_projection.has_value());
  EXPECT_EQ(bad_projection.error().message(), "invalid argument: projection length must equal kv_dim * hidden_size");

  // The count still shows only the one accepted load, and the keys below come from the earlier
  // table and projection.
  EXPECT_EQ(engine_->embedding_table_load_count(), 1u);
  EXPECT_EQ(key({3}, "last_token"), (Floats{3, 30}));
  // Row 3 [3, 30] times projection row [1, 0] gives [3].
  EXPECT_EQ(key({3}, "projected"), Floats{3});

  // A new table replaces the old, counts once more and keeps the projection.
  ASSERT_TRUE(engine_->load_embedding_table({7, 8}, 1, 2).has_value());
  // The replacing table {7, 8} has one row, so id 3 is now out of range and gives no key, while id
  // 0 projects to [7].
  EXPECT_EQ(engine_->embedding_table_load_count(), 2u);
  EXPECT_EQ(key({3}, "last_token"), std::nullopt);
  EXPECT_EQ(key({0}, "projected"), Floats{7});
}

// ---- Refinement, reweighting, and nothing persisted ------------------------------

TEST_F(EngineConfigTest, RefinementAndReweightingAreReplaced) {
  EXPECT_EQ(engine_->refinement().name(), "none");
  EXPECT_FALSE(engine_->token_reweighting());
  engine_->set_refinement(std::make_unique<cdw_index::MeanCenteredStrategy>());
  EXPECT_EQ(engine_->refinement().name(), "centered");
  // A null strategy puts back the "none" refinement rather than leaving no refinement.
  engine_->set_refinement(nullptr);
  EXPECT_EQ(engine_->refinement().name(), "none");
  engine_->set_token_reweighting(true);
  EXPECT_TRUE(engine_->token_reweighting());
}

TEST_F(EngineConfigTest, ANewlyOpenedEngineStartsWithNothingSet) {
  engine_->set_fingerprint_capacity(4);
  engine_->fingerprint_put(1, 1);
  load_ten_rows();
  ASSERT_TRUE(engine_->set_projection_matrix({1, 0}, 1, 2).has_value());
  engine_->set_token_reweighting(true);
  engine_->set_refinement(std::make_unique<cdw_index::WhiteningStrategy>());
  // The first engine is destroyed before the directory is opened again, so the reopen sees only
  // what it left on disk.
  engine_.reset();

  auto reopened = Engine::open(dir_.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // Only the const accessors are used, so reading the state does not change it.
  const Engine& fresh = **reopened;
  EXPECT_FALSE(fresh.fingerprints().has_value());
  EXPECT_EQ(fresh.fingerprint_len(), 0u);
  EXPECT_FALSE(fresh.embedding_table().has_value());
  EXPECT_FALSE(fresh.projection_matrix().has_value());
  EXPECT_EQ(fresh.embedding_table_load_count(), 0u);
  EXPECT_FALSE(fresh.token_reweighting());
  EXPECT_EQ(fresh.refinement().name(), "none");
}

}  // namespace
}  // namespace cdw_engine
