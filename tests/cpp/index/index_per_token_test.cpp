/*
 * Exercises PerTokenStore, which keeps multi-row (per-token) keys either as int8 entries in a
 * bounded tier or, in the eager layout, as int8 rows in one shared table. Alongside these it keeps
 * a dense mean view per cell and running token statistics. Searches score every query row against
 * every cell row. A cell's rows come from the tier, a decoded-row cache, or storage through a
 * KeyFetcher, and above a cell-count threshold a dense prefilter narrows the candidates first.
 * Environment parsing chooses the layout and tier capacity. Helpers from index_support build
 * stores, encoded keys and a FakeStorage whose write both stores a key and inserts it.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index/per_token/per_token.h"
#include "index/per_token/per_token_environment.h"
#include "index/per_token/per_token_scoring.h"
#include "index_support.h"
#include "keys/int8_group.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

using namespace test_support;
using cdw_keys::cpu_has_avx2;
using cdw_keys::ENCODING_DIM_IDX;
using cdw_keys::ENCODING_SENTINEL;
using cdw_keys::int8_group_dequantize;
using cdw_keys::int8_group_quantize;

// First argument true turns top-m scoring on; the last true selects the eager layout with default
// cache and tier capacities.
PerTokenStore eager_store() {
  return PerTokenStore(true, PerTokenConfig{}, DECODED_ROW_CACHE_CAPACITY, DEFAULT_INT8_TIER_CAPACITY, true);
}

// --- Environment --------------------------------------------------------------

struct CapacityCase {
  // Raw variable text; nullopt means the variable is unset, which differs from the empty string
  // case.
  std::optional<std::string> value;
  uint64_t expected;
};

TEST(PerTokenEnvironment, TierCapacityParsesOnlyPlainPositiveDecimals) {
  // Only digits with at most one leading plus, a value from 1 to the uint64 maximum, are accepted.
  // Zero, signs, spaces, exponents and anything past 18446744073709551615 fall back to 32768,
  // while leading zeros are fine ("007" is 7).
  const CapacityCase cases[] = {
      {std::nullopt, 32768},
      {"100", 100},
      {"+100", 100},
      {"0", 32768},
      {"+0", 32768},
      {"-5", 32768},
      {"1e3", 32768},
      {"", 32768},
      {"+", 32768},
      {"++5", 32768},
      {" 5", 32768},
      {"5 ", 32768},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 32768},
      {"99999999999999999999999", 32768},
      {"007", 7},
  };
  for (const auto& c : cases) {
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_int8_tier_capacity(value), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

// Eager is on only for exactly "1" or "true". When it is on, a given capacity such as "100" is
// ignored and 32768 is used.
TEST(PerTokenEnvironment, EagerIsExactlyOneOrTrueAndForcesTheDefaultCapacity) {
  EXPECT_TRUE(parse_per_token_eager("1"));
  EXPECT_TRUE(parse_per_token_eager("true"));
  for (const char* off : {"TRUE", "True", "yes", "0", "", " 1", "true "}) {
    EXPECT_FALSE(parse_per_token_eager(off)) << off;
  }
  EXPECT_FALSE(parse_per_token_eager(std::nullopt));

  const PerTokenLayout eager = per_token_layout_from("100", "1");
  EXPECT_TRUE(eager.eager);
  EXPECT_EQ(eager.int8_tier_capacity, 32768u);
  const PerTokenLayout tier = per_token_layout_from("+100", "TRUE");
  EXPECT_FALSE(tier.eager);
  EXPECT_EQ(tier.int8_tier_capacity, 100u);
}

// Mutates the real process environment; the unsets at the end return both variables to unset,
// which parses to the defaults checked last.
TEST(PerTokenEnvironment, ReadsBothVariablesFromTheProcessEnvironment) {
  ASSERT_EQ(setenv("CDW_INT8_TIER_CAPACITY", "+100", 1), 0);
  ASSERT_EQ(setenv("CDW_PER_TOKEN_EAGER", "TRUE", 1), 0);
  PerTokenLayout layout = per_token_layout_from_environment();
  EXPECT_EQ(layout.int8_tier_capacity, 100u);
  EXPECT_FALSE(layout.eager);
  ASSERT_EQ(setenv("CDW_PER_TOKEN_EAGER", "1", 1), 0);
  layout = per_token_layout_from_environment();
  EXPECT_TRUE(layout.eager);
  EXPECT_EQ(layout.int8_tier_capacity, 32768u);
  unsetenv("CDW_INT8_TIER_CAPACITY");
  unsetenv("CDW_PER_TOKEN_EAGER");
  layout = per_token_layout_from_environment();
  EXPECT_EQ(layout.int8_tier_capacity, 32768u);
  EXPECT_FALSE(layout.eager);
}

// --- Insert, remove, len --------------------------------------------------------

TEST(PerTokenStoreInsert, EncodedKeyInTheTierLayout) {
  // Three 4-wide rows: the dense key is their mean, e.g. (1 + 5 + 0) / 3 = 2, and token_sum is
  // their column sum, 1 + 5 + 0 = 6.
  PerTokenStore store = tier_store();
  store.insert(7, 1, encoded({{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 1, 2, 3}}));
  EXPECT_EQ(store.dim(), 4u);
  EXPECT_EQ(store.token_count(), 3u);
  EXPECT_EQ(store.len(), 3u);
  EXPECT_EQ(store.token_count_of(7), 3u);
  ASSERT_TRUE(store.dense_key(7));
  EXPECT_EQ(*store.dense_key(7), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_TRUE(PerTokenStoreTestPeer::tier_contains(store, 7));
  EXPECT_EQ(store.eager_rows().row_count(), 0u);
  EXPECT_EQ(store.token_sum(), (std::vector<float>{6, 9, 12, 15}));
}

TEST(PerTokenStoreInsert, PlainKeyIsOneRowAndNeverEntersTheTier) {
  // A plain key is one token of its full length; in the eager layout its largest magnitude, 127,
  // survives int8 storage exactly.
  const std::vector<float> key = {1, -2, 3, 4, 5, 6, 7, 127};
  PerTokenStore tier = tier_store();
  tier.insert(1, 1, key);
  EXPECT_EQ(tier.dim(), 8u);
  EXPECT_EQ(tier.len(), 1u);
  EXPECT_EQ(PerTokenStoreTestPeer::tier_size(tier), 0u);

  PerTokenStore eager = eager_store();
  eager.insert(1, 1, key);
  EXPECT_EQ(eager.len(), 1u);
  EXPECT_EQ(eager.eager_rows().row_dim, 8u);
  EXPECT_EQ(eager.eager_rows().data.size(), 8u);
  EXPECT_EQ(eager.eager_rows().data.back(), 127);
}

TEST(PerTokenStoreInsert, RejectedKeyChangesNothing) {
  PerTokenStore store = tier_store();
  // A malformed encoded key is dropped whole, so it does not even fix the store's dimension.
  std::vector<float> bad(74, 0.0f);
  bad[0] = ENCODING_SENTINEL;
  bad[ENCODING_DIM_IDX] = 4;  // 10 body floats: not a multiple of 4
  store.insert(1, 1, bad);
  EXPECT_FALSE(store.dim());
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.cell_count(), 0u);
}

// Statistics are never taken back on re-insert (2 rows + 1 row = 3), while the dense key and tier
// entry now hold only the second key; the tier serves the row without a storage read.
TEST(PerTokenStoreInsert, SameCellTwiceCountsTwiceAndReplacesItsEntries) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  store.insert(1, 5, encoded({{1, 0}, {0, 1}}));
  store.insert(1, 6, encoded({{127, 127}}));
  EXPECT_EQ(store.token_count_of(1), 3u);
  EXPECT_EQ(store.len(), 3u);
  EXPECT_EQ(*store.dense_key(1), (std::vector<float>{127, 127}));
  // The tier entry is the second key's single row.
  const SharedRows rows = store.cell_rows(1, storage.fetcher(), 2);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<float>{127, 127}));
  EXPECT_EQ(storage.total_reads, 0);
}

// The token sum and count restart for the new 2-wide row length, but dim stays at the 4 fixed by
// the first insert; len counts both rows.
TEST(PerTokenStoreInsert, AnotherRowLengthResetsTheStatisticsButNotDim) {
  PerTokenStore store = tier_store();
  store.insert(1, 1, encoded({{1, 2, 3, 4}}));
  store.insert(2, 1, std::vector<float>{1, 1});
  EXPECT_EQ(store.dim(), 4u);
  EXPECT_EQ(store.token_sum(), (std::vector<float>{1, 1}));
  EXPECT_EQ(store.token_count(), 1u);
  EXPECT_EQ(store.len(), 2u);
}

// The eager table has one row_dim, set by the first key (2); the 3-wide key is left out and cell
// 3's row lands at index 2.
TEST(PerTokenStoreInsert, EagerRowsOfAnotherLengthAreLeftOutWithoutDisturbingTheOthers) {
  PerTokenStore store = eager_store();
  store.insert(1, 1, encoded({{127, 0}, {0, 127}}));
  store.insert(2, 1, std::vector<float>{1, 2, 3});
  store.insert(3, 1, std::vector<float>{-127, 0});
  const EagerRows& rows = store.eager_rows();
  ASSERT_EQ(rows.row_count(), 3u);
  EXPECT_EQ(rows.cell_ids, (std::vector<CellId>{1, 1, 3}));
  EXPECT_EQ(rows.row(2)[0], -127);
}

// Removing cell 2 compacts the eager table, so cell 3's row moves to index 2. len drops by cell
// 2's one row (4 to 3), while token_count keeps all 4 rows seen.
TEST(PerTokenStoreRemove, DropsTheCellEverywhereButKeepsTheStatistics) {
  PerTokenStore store = eager_store();
  store.insert(1, 1, encoded({{127, 1}, {2, 127}}));
  store.insert(2, 2, encoded({{127, 3}}));
  store.insert(3, 3, encoded({{4, 127}}));
  store.remove(2);
  EXPECT_EQ(store.len(), 3u);
  EXPECT_EQ(store.eager_rows().cell_ids, (std::vector<CellId>{1, 1, 3}));
  EXPECT_EQ(store.eager_rows().owners, (std::vector<OwnerId>{1, 1, 3}));
  EXPECT_EQ(store.eager_rows().row(2)[0], 4);
  EXPECT_EQ(store.token_count(), 4u);
  EXPECT_FALSE(store.dense_key(2));
  store.remove(42);  // unknown: nothing happens
  EXPECT_EQ(store.len(), 3u);

  PerTokenStore tier = tier_store();
  tier.insert(1, 1, encoded({{1, 2}, {3, 4}}));
  tier.insert(2, 1, encoded({{1, 2}}));
  tier.remove(1);
  EXPECT_EQ(tier.len(), 1u);
  EXPECT_FALSE(PerTokenStoreTestPeer::tier_contains(tier, 1));
  EXPECT_EQ(tier.token_count(), 3u);
}

// The empty first key fixes dim at 0, so the later 2-wide key cannot match it and both search
// paths return nothing.
TEST(PerTokenStoreInsert, EmptyPlainKeyFirstLeavesADimensionOfZeroAndNoHits) {
  for (bool eager : {false, true}) {
    PerTokenStore store(true, PerTokenConfig{}, 512, 32768, eager);
    FakeStorage storage;
    storage.write(store, 1, 1, {});
    storage.write(store, 2, 1, encoded({{1, 2}}));
    EXPECT_EQ(store.dim(), 0u);
    const auto query = encoded({{1, 2}});
    EXPECT_TRUE(store.search_with_fetch(query, 10, std::nullopt, nullptr, storage.fetcher()).empty());
    EXPECT_TRUE(store.search(query, 10, std::nullopt).empty());
  }
}

// --- Row lookups ----------------------------------------------------------------

TEST(PerTokenStoreRows, TierEvictionIsServedFromStorageAndCached) {
  // With room for two tier entries, inserting cells 2 and 3 evicts cell 1.
  PerTokenStore store = tier_store(/*tier_capacity=*/2);
  FakeStorage storage;
  storage.write(store, 1, 1, encoded({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  storage.write(store, 2, 1, encoded({{1, 1, 1, 1}}));
  storage.write(store, 3, 1, encoded({{2, 2, 2, 2}}));
  EXPECT_FALSE(PerTokenStoreTestPeer::tier_contains(store, 1));
  EXPECT_EQ(store.len(), 4u);  // the size counts rows, not tier entries

  // The evicted cell is read once from storage, kept exact rather than int8-rounded, and stored in
  // the decoded cache; the second lookup returns the same shared pointer with no read.
  const SharedRows rows = store.cell_rows(1, storage.fetcher(), 4);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));  // exact: read from storage
  EXPECT_EQ(storage.total_reads, 1);
  EXPECT_TRUE(PerTokenStoreTestPeer::decoded_contains(store, 1));
  EXPECT_EQ(store.cell_rows(1, storage.fetcher(), 4), rows);  // the same shared rows
  EXPECT_EQ(storage.total_reads, 1);

  // Another token dimension, a plain stored key, an unreadable cell: none.
  storage.keys[8] = encoded({{1, 2}, {3, 4}});
  // Cell 8's rows are 2 wide against the asked 4, cell 9 is plain, and cell 10 is missing or has
  // no fetcher: each gives nullptr.
  EXPECT_EQ(store.cell_rows(8, storage.fetcher(), 4), nullptr);
  storage.keys[9] = {1, 2, 3, 4};
  EXPECT_EQ(store.cell_rows(9, storage.fetcher(), 4), nullptr);
  EXPECT_EQ(store.cell_rows(10, storage.fetcher(), 4), nullptr);
  EXPECT_EQ(store.cell_rows(10, KeyFetcher{}, 4), nullptr);
}

TEST(PerTokenStoreRows, TierRowsDecodeToTheGroupCodecValues) {
  PerTokenStore store = tier_store();
  std::vector<float> row(40);
  // Non-integer values, so the tier's int8 rounding is visible.
  for (size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i)) * 3.0f;
  store.insert(1, 1, encoded({row}));
  const SharedRows rows = store.cell_rows(1, KeyFetcher{}, 40);
  ASSERT_TRUE(rows);
  // Rows served from the tier equal a quantize then dequantize round trip through the group codec,
  // not the original floats.
  const auto expected = int8_group_dequantize(int8_group_quantize(40, row), 40);
  EXPECT_EQ(*rows, expected);
}

TEST(PerTokenStoreRows, CellTokenRowsCutIntoDimPiecesOrFallBackToEagerRows) {
  PerTokenStore tier = tier_store();
  FakeStorage storage;
  storage.write(tier, 1, 9, encoded({{127, 0}, {0, 127}}));
  // Each entry pairs one dim-wide row with the cell's owner (9 here).
  const auto rows = tier.cell_token_rows(1, storage.fetcher());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].first, (std::vector<float>{0, 127}));
  EXPECT_EQ(rows[1].second, 9u);

  PerTokenStore eager = eager_store();
  FakeStorage eager_storage;
  eager_storage.write(eager, 1, 4, std::vector<float>{127, -127});
  const auto plain = eager.cell_token_rows(1, eager_storage.fetcher());
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, (std::vector<float>{127, -127}));
  EXPECT_EQ(plain[0].second, 4u);
  // A plain stored key has nothing to recover from storage: not read.
  EXPECT_EQ(eager_storage.total_reads, 0);
}

// --- Statistics -------------------------------------------------------------------

TEST(PerTokenStoreStatistics, CovarianceOfTwoPlainKeys) {
  // An empty store has nothing to fit, so fit_whitening gives nullptr.
  PerTokenStore store = tier_store();
  EXPECT_EQ(store.fit_whitening(), nullptr);
  EXPECT_TRUE(store.covariance_enabled());
  store.insert(1, 1, std::vector<float>{1, 0});
  EXPECT_FALSE(store.covariance());  // one row
  store.insert(2, 1, std::vector<float>{0, 1});
  const auto c = store.covariance();
  ASSERT_TRUE(c);
  // Population covariance over n = 2: mean {0.5, 0.5}, deviations ±0.5, so the variance is (0.25 +
  // 0.25) / 2 = 0.25 and the cross term is -0.25.
  EXPECT_EQ(*c, (std::vector<float>{0.25f, -0.25f, -0.25f, 0.25f}));
  EXPECT_EQ(*store.corpus_mean(), (std::vector<float>{0.5f, 0.5f}));
}

// The fitted matrix is cached until the next insert: the second fit returns the same pointer, and
// the eigendecomposition count moves only after cell 2 arrives.
TEST(PerTokenStoreStatistics, TwoFitsWithoutAnInsertDecomposeOnce) {
  PerTokenStore store = tier_store();
  store.insert(1, 1, encoded({{1, 0}, {0, 2}, {1, 1}}));
  const SharedMatrix first = store.fit_whitening();
  ASSERT_TRUE(first);
  const SharedMatrix second = store.fit_whitening();
  EXPECT_EQ(first, second);
  EXPECT_EQ(PerTokenStoreTestPeer::eigendecompositions(store), 1u);
  store.insert(2, 1, encoded({{3, 1}}));
  const SharedMatrix third = store.fit_whitening();
  ASSERT_TRUE(third);
  EXPECT_NE(third, first);
  EXPECT_EQ(PerTokenStoreTestPeer::eigendecompositions(store), 2u);
}

// Rows with per-axis standard deviations sigma and a mean offset, as encoded
// keys of 8 rows each.
void insert_anisotropic_corpus(PerTokenStore& store, const std::vector<float>& sigma, size_t cells) {
  // Fixed seed, so the corpus and the tolerance checks are repeatable; each row has mean 3 plus a
  // scaled standard normal.
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (size_t c = 0; c < cells; ++c) {
    Rows rows(8, std::vector<float>(sigma.size()));
    for (auto& row : rows) {
      for (size_t i = 0; i < sigma.size(); ++i) row[i] = 3.0f + sigma[i] * normal(rng);
    }
    store.insert(c, 1, encoded(rows));
  }
}

// Expects w as a d by d row-major matrix close to diag(1 / sigma). Each diagonal times sigma must
// be within 0.06 of 1, and each off-diagonal must stay under 5% of the geometric mean of its two
// diagonals.
void expect_whitens(const std::vector<float>& w, const std::vector<float>& sigma) {
  const size_t d = sigma.size();
  ASSERT_EQ(w.size(), d * d);
  for (size_t i = 0; i < d; ++i) {
    EXPECT_NEAR(w[i * d + i] * sigma[i], 1.0f, 0.06f) << "axis " << i;
    for (size_t j = 0; j < d; ++j) {
      if (i != j) {
        EXPECT_LT(std::fabs(w[i * d + j]), 0.05f * std::sqrt(w[i * d + i] * w[j * d + j]));
      }
    }
  }
}

TEST(PerTokenStoreStatistics, WhiteningOfKnownPerAxisVarianceInTheTierLayout) {
  const std::vector<float> sigma = {1.0f, 2.0f, 4.0f, 0.5f};
  // Accumulator switched on before the rows arrive.
  PerTokenStore early = tier_store();
  // The result is ignored; the call only matters for switching the accumulator on.
  early.fit_whitening();
  insert_anisotropic_corpus(early, sigma, 500);
  const SharedMatrix w_early = early.fit_whitening();
  ASSERT_TRUE(w_early);
  expect_whitens(*w_early, sigma);

  // Switched on after every row was inserted (as after a reopen): the rows are
  // back-filled from the int8 tier.
  PerTokenStore late = tier_store();
  insert_anisotropic_corpus(late, sigma, 500);
  const SharedMatrix w_late = late.fit_whitening();
  ASSERT_TRUE(w_late);
  // 500 cells of 8 rows: all 4000 rows were back-filled.
  EXPECT_EQ(late.covariance_row_count(), 4000u);
  expect_whitens(*w_late, sigma);
}

TEST(PerTokenStoreStatistics, WhiteningInTheEagerLayoutBackFillsFromTheEagerRows) {
  const std::vector<float> sigma = {0.5f, 3.0f};
  PerTokenStore store = eager_store();
  insert_anisotropic_corpus(store, sigma, 300);
  const SharedMatrix w = store.fit_whitening();
  ASSERT_TRUE(w);
  expect_whitens(*w, sigma);
}

TEST(PerTokenStoreStatistics, FewerThanTwoHeldRowsGiveNoWhitening) {
  // Only the most recent cell is still in the tier when the accumulator is
  // switched on: one row, no covariance, although three rows were counted.
  PerTokenStore store = tier_store(/*tier_capacity=*/1);
  // With a tier of one entry, each insert evicts the previous cell, so only cell 3's row can be
  // back-filled.
  store.insert(1, 1, encoded({{1, 0}}));
  store.insert(2, 1, encoded({{0, 1}}));
  store.insert(3, 1, encoded({{1, 1}}));
  EXPECT_EQ(store.token_count(), 3u);
  EXPECT_EQ(store.fit_whitening(), nullptr);
  EXPECT_EQ(store.covariance_row_count(), 1u);
  EXPECT_FALSE(store.covariance());
}

TEST(PerTokenStoreStatistics, NoCovarianceAboveTheDimensionCap) {
  PerTokenStore store = tier_store();
  // One past COVARIANCE_MAX_DIM: no covariance or whitening, though the mean is still kept.
  const size_t d = COVARIANCE_MAX_DIM + 1;
  std::vector<float> a(d, 0.0f), b(d, 0.0f);
  a[0] = 1.0f;
  b[1] = 1.0f;
  store.insert(1, 1, a);
  store.insert(2, 1, b);
  EXPECT_EQ(store.fit_whitening(), nullptr);
  EXPECT_FALSE(store.covariance());
  EXPECT_TRUE(store.corpus_mean());
}

// --- Scoring -----------------------------------------------------------------------

// Cells whose rows survive the group int8 codec exactly (each row's largest
// magnitude is 127, so the scale is 1 and the values are integers).
struct TopMFixture {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  TopMFixture() {
    // Cells 1 and 2 belong to owner 1, cell 3 to owner 2.
    storage.write(store, 1, 1, encoded({{127, 2, 3, 4}, {5, 127, 7, 8}, {-127, -2, 10, 1}}));
    storage.write(store, 2, 1, encoded({{127, 1, 0, 0}}));
    storage.write(store, 3, 2, encoded({{0, 0, 127, 0}}));
  }
};

TEST(PerTokenSearch, CellScoreIsTheMeanOfTheFiveBestPairs) {
  TopMFixture f;
  const auto query = encoded({{1, 0, 0, 0}, {0, 1, 0, 0}});
  // Pair scores are dot products times 1 / sqrt(dim), here 1/2. Cell 2 has just two pairs, so its
  // mean is over both: (63.5 + 0.5) / 2 = 32.
  const auto hits = f.store.search_with_fetch(query, 10, std::nullopt, nullptr, f.storage.fetcher());
  ASSERT_EQ(hits.size(), 3u);
  // Cell 2: two pairs (63.5, 0.5) -> 32. Cell 1: six pairs 63.5, 2.5, -63.5,
  // 1, 63.5, -1 -> best five sum to 129.5 -> 25.9. Cell 3: two zero pairs.
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{2, 1, 3}));
  EXPECT_FLOAT_EQ(hits[0].score, 32.0f);
  EXPECT_FLOAT_EQ(hits[1].score, 25.9f);
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  EXPECT_EQ(hits[2].owner, 2u);
  // last_scored counts the cells scored by the latest search.
  EXPECT_EQ(f.store.last_scored(), 3u);
  EXPECT_EQ(f.storage.total_reads, 0);  // all rows came from the tier
}

TEST(PerTokenSearch, BestPairAggregationWhenTopMIsOff) {
  // First argument false turns top-m off: the cell scores by its single best pair, 127 × 1/2 =
  // 63.5.
  PerTokenStore store(false, PerTokenConfig{}, 512, 32768, false);
  FakeStorage storage;
  storage.write(store, 1, 1, encoded({{127, 2, 3, 4}, {5, 127, 7, 8}, {-127, -2, 10, 1}}));
  const auto hits =
      store.search_with_fetch(encoded({{1, 0, 0, 0}, {0, 1, 0, 0}}), 10, std::nullopt, nullptr, storage.fetcher());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].score, 63.5f);
}

TEST(PerTokenSearch, PlainQueryUsesItsFirstDimValues) {
  TopMFixture f;
  // The plain query is longer than dim 4, so only its first four values form one token and the
  // 100s are ignored. The owner filter of 1 drops cell 3.
  const std::vector<float> query = {1, 0, 0, 0, 100, 100, 100, 100};
  const auto hits = f.store.search_with_fetch(query, 10, 1, nullptr, f.storage.fetcher());
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{2, 1}));
  EXPECT_FLOAT_EQ(hits[0].score, 63.5f);
  // Cell 1 has three pairs, fewer than five, so all three are averaged.
  EXPECT_FLOAT_EQ(hits[1].score, (63.5f + 2.5f - 63.5f) / 3.0f);
}

TEST(PerTokenSearch, OwnerFilterExcludeAndK) {
  TopMFixture f;
  const auto query = encoded({{1, 0, 0, 0}});
  // An owner of 2 leaves only cell 3; excluding 2 leaves 1 then 3; k = 1 cuts to a single hit.
  EXPECT_EQ(ids_of(f.store.search_with_fetch(query, 10, 2, nullptr, f.storage.fetcher())), (std::vector<CellId>{3}));
  const CellIdSet exclude = {2};
  EXPECT_EQ(ids_of(f.store.search_with_fetch(query, 10, std::nullopt, &exclude, f.storage.fetcher())),
            (std::vector<CellId>{1, 3}));
  EXPECT_EQ(f.store.search_with_fetch(query, 1, std::nullopt, nullptr, f.storage.fetcher()).size(), 1u);
  // search_with_context: with a fetcher the fetching search, without one the
  // eager search (nothing, in the tier layout).
  EXPECT_EQ(f.store.search_with_context(query, 10, std::nullopt, nullptr, f.storage.fetcher()).size(), 3u);
  EXPECT_TRUE(f.store.search_with_context(query, 10, std::nullopt, nullptr, KeyFetcher{}).empty());
  EXPECT_TRUE(f.store.search(query, 10, std::nullopt).empty());
}

TEST(PerTokenSearch, PlainStoredCellsAreSkippedWithoutReadingStorage) {
  PerTokenStore store = tier_store(/*tier_capacity=*/1);
  FakeStorage storage;
  storage.write(store, 1, 1, std::vector<float>{1, 0, 0, 0});
  storage.write(store, 2, 1, encoded({{127, 0, 0, 0}}));
  storage.write(store, 3, 1, encoded({{0, 127, 0, 0}}));  // evicts cell 2 from the tier
  // Cell 1 is plain, so it is skipped and not fetched; cell 3 comes from the tier, and only the
  // evicted cell 2 needs a storage read.
  const auto hits = store.search_with_fetch(encoded({{1, 0, 0, 0}}), 10, std::nullopt, nullptr, storage.fetcher());
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{2, 3}));
  EXPECT_EQ(storage.total_reads, 1);  // cell 2 only
}

TEST(PerTokenSearch, ScoresMatchAScalarReferenceBitForBit) {
  // The vector kernel sums each pair in index order, exactly like this loop.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // 70 cell rows cross the kernel's chunk of 64 rows.
  for (size_t dim : {1u, 5u, 37u, 128u}) {
    for (size_t query_rows : {1u, 7u, 9u, 33u}) {
      // Only the 37-wide case uses 70 rows; the others keep 11, which still gives at least five
      // pairs for the top-five mean.
      const size_t cell_rows = dim == 37 ? 70 : 11;
      Rows cell(cell_rows, std::vector<float>(dim)), query(query_rows, std::vector<float>(dim));
      for (auto& r : cell)
        for (auto& x : r) x = uniform(rng);
      for (auto& r : query)
        for (auto& x : r) x = uniform(rng);
      PerTokenStore store = tier_store();
      FakeStorage storage;
      storage.write(store, 1, 1, encoded(cell));
      const SharedRows rows = store.cell_rows(1, storage.fetcher(), dim);
      ASSERT_TRUE(rows);
      // The same 1 / sqrt(dim) pair scale the store applies.
      const float s = 1.0f / std::sqrt(static_cast<float>(dim));
      std::vector<float> pairs;
      for (const auto& q : query) {
        for (size_t r = 0; r < cell.size(); ++r) {
          float sum = 0.0f;
          // Uses the store's decoded rows, not the original floats, so int8 rounding cannot cause
          // a mismatch.
          for (size_t i = 0; i < dim; ++i) sum += q[i] * (*rows)[r * dim + i];
          pairs.push_back(sum * s);
        }
      }
      std::sort(pairs.begin(), pairs.end(), std::greater<>());
      // Left-to-right sum of the five best pairs, then divided by 5, matching the store's order so
      // the result is bit-identical.
      const float expected = (((pairs[0] + pairs[1]) + pairs[2]) + pairs[3] + pairs[4]) / 5.0f;
      const auto hits = store.search_with_fetch(encoded(query), 1, std::nullopt, nullptr, storage.fetcher());
      ASSERT_EQ(hits.size(), 1u);
      // Exact equality, not a tolerance.
      EXPECT_EQ(hits[0].score, expected) << "dim " << dim << " query rows " << query_rows;
    }
  }
}

TEST(PerTokenScoringKernels, VectorAndPortableKernelsAgreeBitForBit) {
  // The vector kernel can only run on an AVX2 processor.
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  for (size_t width : {1u, 3u, 32u, 129u}) {
    for (size_t query_rows : {1u, 8u, 13u, 40u}) {
      for (size_t cell_rows : {1u, 2u, 5u}) {
        Rows query(query_rows, std::vector<float>(width));
        for (auto& r : query)
          for (auto& x : r) x = uniform(rng);
        // Cell rows are width + 2 floats apart, so the kernels must step by a row stride wider
        // than the query width.
        std::vector<float> cell(cell_rows * (width + 2));
        for (auto& x : cell) x = uniform(rng);
        std::vector<std::span<const float>> spans(query.begin(), query.end());
        const TransposedQuery prepared(spans, width);
        std::vector<float> simd, portable;
        prepared.score_rows_avx2(cell.data(), cell_rows, width + 2, 0.37f, simd);
        prepared.score_rows_portable(cell.data(), cell_rows, width + 2, 0.37f, portable);
        for (size_t r = 0; r < cell_rows; ++r) {
          for (size_t q = 0; q < query_rows; ++q) {
            // Output holds one block per cell row, prepared.stride() entries apart, and the first
            // query_rows entries of each block are compared.
            const size_t at = r * prepared.stride() + q;
            ASSERT_EQ(simd[at], portable[at]) << width << " " << query_rows << " " << cell_rows;
          }
        }
      }
    }
  }
}

// With top_m of 0 no pair is averaged and the cell scores negative infinity, but it is still
// returned as a hit.
TEST(PerTokenSearch, TopMOfZeroScoresNegativeInfinity) {
  PerTokenConfig config;
  config.top_m = 0;
  PerTokenStore store(true, config, 512, 32768, false);
  FakeStorage storage;
  storage.write(store, 1, 1, encoded({{1, 2}}));
  const auto hits = store.search_with_fetch(encoded({{1, 0}}), 10, std::nullopt, nullptr, storage.fetcher());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, kNegInf);
}

// --- Prefilter -----------------------------------------------------------------------

// `cells` encoded cells of two 4-dim rows; cell i's rows point mostly along
// axis i % 4, owner 1 + i % 2.
void fill(PerTokenStore& store, FakeStorage& storage, size_t cells) {
  // Owners alternate 1 and 2 with the cell's parity, and refilling with a larger count rewrites
  // the same ids from 0.
  for (size_t i = 0; i < cells; ++i) {
    Rows rows(2, std::vector<float>(4, 0.1f * static_cast<float>(i % 7)));
    // A tiny per-cell increment keeps the dense scores of same-axis cells distinct.
    rows[0][i % 4] = 1.0f + static_cast<float>(i) * 0.001f;
    rows[1][(i + 1) % 4] = 0.5f;
    storage.write(store, i, 1 + i % 2, encoded(rows));
  }
}

// At 512 cells no prefilter runs; at 600 it keeps the larger of 256 and 64 × k cells, capped at
// the cell count. With k = 2 that is 256, with k = 5 it is 320, and with k = 100 it is 6400,
// capped to 600.
TEST(PerTokenPrefilter, RunsOnlyAboveTheThresholdAndKeepsFloorOrPerK) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  fill(store, storage, 512);
  const auto query = encoded({{1, 0, 0, 0}});
  EXPECT_FALSE(store.dense_prefilter(query, 2, std::nullopt));
  EXPECT_EQ(store.search_with_fetch(query, 600, std::nullopt, nullptr, storage.fetcher()).size(), 512u);

  // Rewrites ids 0 to 511 and adds 512 to 599.
  fill(store, storage, 600);
  const auto kept = store.dense_prefilter(query, 2, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 256u);
  const auto hits = store.search_with_fetch(query, 2, std::nullopt, nullptr, storage.fetcher());
  EXPECT_EQ(hits.size(), 2u);
  // Only the 256 kept cells were scored.
  EXPECT_EQ(store.last_scored(), 256u);
  EXPECT_EQ(store.dense_prefilter(query, 5, std::nullopt)->size(), 320u);    // 64 x 5
  EXPECT_EQ(store.dense_prefilter(query, 100, std::nullopt)->size(), 600u);  // all cells

  // The kept cells are the best dense scores: every kept cell scores at least
  // as well as every dropped one.
  const float scale = 0.5f;
  auto dense_score = [&](CellId id) {
    const auto v = *store.dense_key(id);
    // The query's dense view is {1, 0, 0, 0}, so the dense dot product is v[0], scaled by 1 /
    // sqrt(4).
    return (v[0]) * scale;
  };
  float worst_kept = std::numeric_limits<float>::infinity();
  for (CellId id : *kept) worst_kept = std::min(worst_kept, dense_score(id));
  const CellIdSet kept_set(kept->begin(), kept->end());
  for (CellId id = 0; id < 600; ++id) {
    if (!kept_set.contains(id)) {
      EXPECT_LE(dense_score(id), worst_kept);
    }
  }
}

TEST(PerTokenPrefilter, MatchesABruteForceScanAfterRemovesAndMixedLengths) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  fill(store, storage, 600);
  std::map<CellId, std::vector<float>> before;
  for (CellId id = 0; id < 600; ++id) before[id] = *store.dense_key(id);
  // Every seventh cell is removed, which moves surviving rows inside the dense storage.
  for (CellId id = 0; id < 600; id += 7) store.remove(id);
  // Twenty plain 8-wide cells get a dense view of their own length.
  for (CellId id = 1000; id < 1020; ++id) storage.write(store, id, 1, std::vector<float>(8, 0.01f * id));
  // Removing moved rows around; every surviving view is unchanged.
  for (CellId id = 0; id < 600; ++id) {
    if (id % 7 == 0) {
      EXPECT_FALSE(store.dense_key(id));
    } else {
      EXPECT_EQ(*store.dense_key(id), before[id]) << id;
    }
  }

  const std::vector<float> q = {1.0f, 0.5f, 0.0f, 0.0f};
  // One-row query, so its dense view is q itself.
  const auto kept = store.dense_prefilter(encoded({q}), 2, std::nullopt);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 256u);
  auto score = [&](CellId id) {
    const auto v = *store.dense_key(id);
    float dot = 0.0f;
    for (size_t i = 0; i < 4; ++i) dot += q[i] * v[i];
    return dot * 0.5f;
  };
  const CellIdSet kept_set(kept->begin(), kept->end());
  float worst_kept = std::numeric_limits<float>::infinity();
  for (CellId id : *kept) {
    ASSERT_TRUE(id < 600 && id % 7 != 0) << id;
    worst_kept = std::min(worst_kept, score(id));
  }
  for (CellId id = 0; id < 600; ++id) {
    if (id % 7 != 0 && !kept_set.contains(id)) {
      EXPECT_LE(score(id), worst_kept);
    }
  }
  // The 8-wide views live apart from the 4-wide ones and are found too.
  const auto wide = store.dense_prefilter(std::vector<float>(8, 1.0f), 2, std::nullopt);
  ASSERT_TRUE(wide);
  EXPECT_EQ(CellIdSet(wide->begin(), wide->end()).size(), 20u);
  for (CellId id : *wide) EXPECT_GE(id, 1000u);
}

TEST(PerTokenPrefilter, OwnerFilterHoldsWithAndWithoutThePrefilter) {
  // 100 cells is below the prefilter threshold and 600 is above it, so both paths are covered.
  for (size_t cells : {100u, 600u}) {
    PerTokenStore store = tier_store();
    FakeStorage storage;
    fill(store, storage, cells);
    const auto hits = store.search_with_fetch(encoded({{1, 0, 0, 0}}), 1000, 2, nullptr, storage.fetcher());
    EXPECT_FALSE(hits.empty());
    for (const auto& h : hits) EXPECT_EQ(h.owner, 2u);
  }
}

TEST(PerTokenPrefilter, NoDenseEntryOfTheQueryLengthMeansNoHits) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  fill(store, storage, 600);
  // An 8-wide plain query: the prefilter scores nothing, so nothing is kept.
  const std::vector<float> query = {1, 0, 0, 0, 0, 0, 0, 0};
  // The prefilter still runs at 600 cells but finds no 4-wide match for the 8-wide query, giving
  // an empty set rather than nullopt.
  const auto kept = store.dense_prefilter(query, 2, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(store.search_with_fetch(query, 2, std::nullopt, nullptr, storage.fetcher()).empty());
}

TEST(PerTokenPrefilter, PlainCellsTakePlacesInTheSelection) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  fill(store, storage, 600);
  // 300 plain cells that match the query's dense view best of all.
  for (CellId id = 1000; id < 1300; ++id) storage.write(store, id, 1, std::vector<float>{10, 0, 0, 0});
  // The plain cells' dense score (10 × 1/2 = 5) beats every encoded cell, so they fill all 256
  // places.
  const auto kept = store.dense_prefilter(encoded({{1, 0, 0, 0}}), 2, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 256u);
  for (CellId id : *kept) EXPECT_GE(id, 1000u);
  storage.total_reads = 0;
  // Plain cells are skipped when scored in the tier layout, so with only plain candidates the
  // search is empty and reads nothing.
  EXPECT_TRUE(store.search_with_fetch(encoded({{1, 0, 0, 0}}), 2, std::nullopt, nullptr, storage.fetcher()).empty());
  EXPECT_EQ(storage.total_reads, 0);
}

// --- Eager search -----------------------------------------------------------------------

TEST(PerTokenEagerSearch, ScoresInt8RowsWithTheTokenAndRowScales) {
  PerTokenStore store = eager_store();
  store.insert(1, 1, encoded({{127, 0, 0, 0}, {0, 127, 0, 0}}));
  // Plain 4-wide key, one row; its largest magnitude, 254, gives a row scale of 2.
  store.insert(2, 2, std::vector<float>{0, 0, 254, 0});
  const auto query = encoded({{2, 0, 0, 0}, {0, 0, 1, 0}});
  const auto hits = store.search(query, 10, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  // Query token scales 2/127 and 1/127, row scales 1 and 2, s = 1/2.
  // Cell 1: pairs 127*127*(2/127)*1/2 = 127, then 0, 0, 0 -> mean of 4 = 31.75.
  // Cell 2: pairs 0 and 127*127*(1/127)*2/2 = 127 -> mean of 2 = 63.5.
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{2, 1}));
  EXPECT_FLOAT_EQ(hits[0].score, 63.5f);
  EXPECT_FLOAT_EQ(hits[1].score, 31.75f);
  EXPECT_EQ(hits[0].owner, 2u);
  EXPECT_EQ(store.last_scored(), 2u);

  // Owner 1 keeps only cell 1.
  EXPECT_EQ(ids_of(store.search(query, 10, 1)), (std::vector<CellId>{1}));
  EXPECT_TRUE(store.search(encoded({{1, 0}}), 10, std::nullopt).empty());  // row_dim differs
  // A plain query is one token.
  EXPECT_EQ(store.search(std::vector<float>{0, 0, 1, 0}, 1, std::nullopt)[0].cell_id, 2u);
}

// Storage rows are exact: 127 × 1 × 1/2 = 63.5.
TEST(PerTokenEagerSearch, FetchingSearchWorksInTheEagerLayoutToo) {
  PerTokenStore store = eager_store();
  FakeStorage storage;
  storage.write(store, 1, 1, encoded({{127, 2, 3, 4}}));
  const auto hits = store.search_with_fetch(encoded({{1, 0, 0, 0}}), 10, std::nullopt, nullptr, storage.fetcher());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].score, 63.5f);  // exact rows, from storage
  EXPECT_EQ(storage.total_reads, 1);
}

// --- Concurrency -------------------------------------------------------------------------

TEST(PerTokenSearch, ConcurrentSearchesShareTheCaches) {
  // A decoded-row cache far smaller than the candidate set, so that every
  // search evicts and refills it (the tier holds every cell, so the rows, and
  // with them the scores, do not depend on which thread decoded them).
  PerTokenStore store = tier_store(/*tier_capacity=*/64, /*decoded_capacity=*/4);
  FakeStorage storage;
  fill(store, storage, 40);
  const KeyFetcher fetch = storage.fetcher();
  // Reference result computed on one thread before any contention.
  const auto expected = store.search_with_fetch(encoded({{1, 0, 0, 0}}), 5, std::nullopt, nullptr, fetch);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto hits = store.search_with_fetch(encoded({{1, 0, 0, 0}}), 5, std::nullopt, nullptr, fetch);
        // Only ids are compared; the scores do not depend on which thread decoded the rows.
        if (ids_of(hits) != ids_of(expected)) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cdw_index
