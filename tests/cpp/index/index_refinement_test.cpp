/*
 * Tests that the refinement mode parser turns exact mode names and aliases into strategy objects,
 * that debug texts and float formatting are fixed, and how each strategy's refine reorders
 * candidate hits. The hits are scored against rows that a storage fetcher loads from a small
 * per-token store. Most tests build a fresh Corpus or store, so the corpus statistics come only
 * from rows written in that test. Results are checked against hand-computed scores or against the
 * store's own search with the expanded query.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/per_token/per_token.h"
#include "index/refinement.h"
#include "index_support.h"
#include "keys/key_view.h"

namespace cdw_index {
namespace {

using namespace test_support;

// --- Mode parser -----------------------------------------------------------------

struct ModeCase {
  // Input passed to parse_refinement_mode, compared against the expected strategy name.
  const char* text;
  const char* name;  // nullptr: not recognised
};

// Matching is exact. Any change of case, spelling or surrounding spaces, and the empty string,
// yields a null strategy instead of a fallback.
TEST(RefinementModeParser, ExactCaseSensitiveModesAndAliases) {
  const ModeCase cases[] = {
      {"none", "none"},
      {"centered", "centered"},
      {"mean_centered", "centered"},
      {"whitened", "whitened"},
      {"zca", "whitened"},
      {"prf", "prf"},
      {"latent_prf", "prf"},
      {"Centered", nullptr},
      {"NONE", nullptr},
      {"", nullptr},
      {"centred", nullptr},
      {" prf", nullptr},
      {"whitened ", nullptr},
  };
  for (const auto& c : cases) {
    // No alpha, beta or k_prime is given, so each strategy is built with its defaults.
    const auto strategy = parse_refinement_mode(c.text, std::nullopt, std::nullopt, std::nullopt);
    if (c.name == nullptr) {
      EXPECT_EQ(strategy, nullptr) << c.text;
    } else {
      ASSERT_NE(strategy, nullptr) << c.text;
      EXPECT_EQ(strategy->name(), c.name);
      // Only the "none" strategy reports itself as a no-op; centered, whitened and prf do not.
      EXPECT_EQ(strategy->is_noop(), std::string(c.name) == "none");
    }
  }
}

TEST(RefinementModeParser, PrfParametersTakeTheirDefaultsOneByOne) {
  // Only beta is supplied. Alpha and k_prime still take their defaults of 0.7 and 3, so each
  // optional parameter falls back on its own.
  const auto parsed = parse_refinement_mode("latent_prf", std::nullopt, 0.5f, std::nullopt);
  const auto* prf = dynamic_cast<const LatentPrfStrategy*>(parsed.get());
  ASSERT_NE(prf, nullptr);
  EXPECT_EQ(prf->alpha(), 0.7f);
  EXPECT_EQ(prf->beta(), 0.5f);
  EXPECT_EQ(prf->k_prime(), 3u);

  // A PRF parameter given with mode "none" is ignored, and a NoOpStrategy is still returned.
  const auto noop = parse_refinement_mode("none", 9.0f, std::nullopt, std::nullopt);
  EXPECT_NE(dynamic_cast<const NoOpStrategy*>(noop.get()), nullptr);
}

TEST(RefinementModeParser, MessagesAndDebugTexts) {
  EXPECT_EQ(unknown_refinement_mode_message("Centered"),
            "unknown refinement mode 'Centered' (expected 'none', 'centered', 'prf', or 'whitened')");
  EXPECT_EQ(NoOpStrategy().debug_text(), "NoOpStrategy");
  EXPECT_EQ(MeanCenteredStrategy().debug_text(), "MeanCenteredStrategy");
  EXPECT_EQ(WhiteningStrategy().debug_text(), "WhiteningStrategy");
  EXPECT_EQ(LatentPrfStrategy().debug_text(), "LatentPrfStrategy { alpha: 0.7, beta: 0.3, k_prime: 3 }");
  // Whole-number floats are printed with a trailing ".0", as in 2.0, and k_prime 0 is accepted.
  EXPECT_EQ(LatentPrfStrategy(2.0f, -0.1f, 0).debug_text(), "LatentPrfStrategy { alpha: 2.0, beta: -0.1, k_prime: 0 }");

  // Whole numbers keep ".0". Some values, such as 1e-5 and 1e16, print in exponent form with no
  // plus sign or zero padding. 0.0001 stays decimal, and NaN and negative infinity have fixed
  // spellings.
  const std::pair<float, const char*> floats[] = {
      {0.0f, "0.0"},          {-0.0f, "-0.0"},
      {1.5f, "1.5"},          {100.0f, "100.0"},
      {1e-5f, "1e-5"},        {0.0001f, "0.0001"},
      {1e16f, "1e16"},        {1.5e17f, "1.5e17"},
      {std::nanf(""), "NaN"}, {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : floats) EXPECT_EQ(debug_float(value), text);
}

// --- Fixture: a small corpus with exactly representable tier rows ------------------

struct Corpus {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  Corpus() {
    // Each write stores encoded per-token rows for one cell under owner 1. The three cells hold
    // five rows in all, which are the rows the corpus mean is taken over.
    storage.write(store, 1, 1, encoded({{127, 0, 0, 0}, {0, 127, 0, 0}}));
    storage.write(store, 2, 1, encoded({{0, 0, 127, 0}}));
    storage.write(store, 3, 1, encoded({{0, 0, 0, 127}, {127, 127, 0, 0}}));
  }
  // Incoming order is cells 1, 2, 3 with ascending scores, so an unchanged result keeps score 0.1
  // first.
  std::vector<IndexHit> candidates() const { return {{1, 1, 0.1f}, {2, 1, 0.2f}, {3, 1, 0.3f}}; }
};

TEST(RefinementStrategies, PlainQueryLeavesTheCandidatesUnchangedUnderEveryStrategy) {
  for (const char* mode : {"none", "centered", "whitened", "prf"}) {
    Corpus c;
    const auto strategy = parse_refinement_mode(mode, std::nullopt, std::nullopt, std::nullopt);
    // The query is a plain four-value vector rather than per-token-encoded rows. Every strategy
    // returns the three candidates in their incoming order.
    const auto out =
        strategy->refine(c.store, std::vector<float>{1, 0, 0, 0}, c.candidates(), 1, std::nullopt, c.storage.fetcher());
    ASSERT_EQ(out.size(), 3u) << mode;
    EXPECT_EQ(ids_of(out), (std::vector<CellId>{1, 2, 3})) << mode;
    EXPECT_EQ(out[0].score, 0.1f) << mode;
  }
}

TEST(RefinementStrategies, CenteredScoresCentredRowsAndSortsUnscorableCellsLast) {
  Corpus c;
  // Corpus mean over the five rows: (254, 254, 127, 127) / 5.
  const std::vector<float> mean = *c.store.corpus_mean();
  const auto query = encoded({{0, 0, 127, 0}});
  // Cell 99 has the highest incoming score but no stored rows, so it cannot be rescored.
  std::vector<IndexHit> candidates = {{99, 5, 9.0f}, {1, 1, 0.1f}, {2, 1, 0.2f}};
  const auto out = MeanCenteredStrategy().refine(c.store, query, candidates, 10, std::nullopt, c.storage.fetcher());
  ASSERT_EQ(out.size(), 3u);
  // Cell 2's row equals the query row and ranks first; the unscorable cell 99 drops to the end.
  EXPECT_EQ(ids_of(out), (std::vector<CellId>{2, 1, 99}));
  EXPECT_EQ(out[2].score, kNegInf);  // no rows at all
  EXPECT_EQ(out[2].owner, 5u);       // owner stays

  // Cell 2's single pair score by hand.
  float dot = 0.0f;
  const std::vector<float> q = {0, 0, 127, 0};
  // The centred query equals cell 2's centred row, so this dot product is the squared norm of (q -
  // mean).
  for (size_t i = 0; i < 4; ++i) dot += (q[i] - mean[i]) * (q[i] - mean[i]);
  // The expected score is that product times 1/sqrt(4), that is 0.5.
  EXPECT_EQ(out[0].score, dot * (1.0f / std::sqrt(4.0f)));

  // Cut to k.
  EXPECT_EQ(MeanCenteredStrategy().refine(c.store, query, candidates, 1, std::nullopt, c.storage.fetcher()).size(), 1u);
  // A query of another token dimension: unchanged.
  EXPECT_EQ(ids_of(MeanCenteredStrategy().refine(c.store, encoded({{1, 2}}), candidates, 10, std::nullopt,
                                                 c.storage.fetcher())),
            (std::vector<CellId>{99, 1, 2}));
}

// With a single stored row there is nothing to whiten against, so the ranking and every score
// match MeanCenteredStrategy bit for bit.
TEST(RefinementStrategies, WhitenedFallsBackToCenteredWithFewerThanTwoRows) {
  PerTokenStore store = tier_store();
  FakeStorage storage;
  storage.write(store, 1, 1, encoded({{1, 2, 3, 4}}));
  const std::vector<IndexHit> candidates = {{1, 1, 0.0f}, {2, 1, 0.0f}};
  const auto query = encoded({{4, 3, 2, 1}});
  const auto whitened = WhiteningStrategy().refine(store, query, candidates, 10, std::nullopt, storage.fetcher());
  const auto centered = MeanCenteredStrategy().refine(store, query, candidates, 10, std::nullopt, storage.fetcher());
  ASSERT_EQ(whitened.size(), centered.size());
  for (size_t i = 0; i < whitened.size(); ++i) {
    EXPECT_EQ(whitened[i].cell_id, centered[i].cell_id);
    EXPECT_EQ(whitened[i].score, centered[i].score);
  }
}

TEST(RefinementStrategies, WhitenedRanksByStandardisedDistanceNotRawMagnitude) {
  // Axis 0 varies a hundred times more than axis 1. Cell 1 lies half a
  // deviation out on axis 0, cell 2 two deviations out on axis 1; the query
  // points along both. Centred scores favour the large raw values of axis 0,
  // whitened scores the rarer deviation on axis 1.
  PerTokenStore store = tier_store();
  FakeStorage storage;
  // A fixed seed keeps the 300 background cells, and so the corpus statistics, the same on every
  // run.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (CellId id = 100; id < 400; ++id) {
    Rows rows(4, std::vector<float>(2));
    // Axis 0 is drawn with deviation 100 and axis 1 with deviation 1.
    for (auto& r : rows) r = {100.0f * normal(rng), normal(rng)};
    storage.write(store, id, 1, encoded(rows));
  }
  storage.write(store, 1, 1, encoded({{50.0f, 0.0f}}));
  storage.write(store, 2, 1, encoded({{0.0f, 2.0f}}));
  const std::vector<IndexHit> candidates = {{1, 1, 0.0f}, {2, 1, 0.0f}};
  const auto query = encoded({{10.0f, 3.0f}});

  const auto centered = MeanCenteredStrategy().refine(store, query, candidates, 10, std::nullopt, storage.fetcher());
  // Raw products favour cell 1: 10*50 = 500 against 3*2 = 6.
  EXPECT_EQ(ids_of(centered), (std::vector<CellId>{1, 2}));
  const auto whitened = WhiteningStrategy().refine(store, query, candidates, 10, std::nullopt, storage.fetcher());
  // After standardising, cell 1 gives about 0.1*0.5 = 0.05 and cell 2 gives 3*2 = 6, so the order
  // flips.
  EXPECT_EQ(ids_of(whitened), (std::vector<CellId>{2, 1}));
  // A real transform, not the eigenvalue floor: scores stay of the order of
  // the standardised products.
  EXPECT_LT(std::fabs(whitened[0].score), 100.0f);
  // The eigendecomposition is computed once for the store across the refine calls above.
  EXPECT_EQ(PerTokenStoreTestPeer::eigendecompositions(store), 1u);
}

TEST(RefinementStrategies, PrfUsesTheFirstKPrimeCandidatesInTheirIncomingOrder) {
  Corpus c;
  // Only the fourth candidate has rows; with k_prime 3 there is no feedback,
  // so the candidates come back unchanged (not even cut to k).
  const std::vector<IndexHit> candidates = {{97, 1, 0.0f}, {98, 1, 0.0f}, {99, 1, 0.0f}, {1, 1, 5.0f}};
  const auto out =
      LatentPrfStrategy().refine(c.store, encoded({{127, 0, 0, 0}}), candidates, 2, std::nullopt, c.storage.fetcher());
  EXPECT_EQ(ids_of(out), (std::vector<CellId>{97, 98, 99, 1}));
  // k_prime 0 takes no feedback at all and gives the same unchanged list.
  EXPECT_EQ(ids_of(LatentPrfStrategy(0.7f, 0.3f, 0)
                       .refine(c.store, encoded({{127, 0, 0, 0}}), candidates, 2, std::nullopt, c.storage.fetcher())),
            (std::vector<CellId>{97, 98, 99, 1}));
}

TEST(RefinementStrategies, PrfReturnsTheFirstKCandidatesWhenTheExpandedSearchFindsNothing) {
  Corpus c;
  // Feedback rows exist, but no cell belongs to owner 42.
  const auto out =
      LatentPrfStrategy().refine(c.store, encoded({{127, 0, 0, 0}}), c.candidates(), 2, 42, c.storage.fetcher());
  // The fallback is the first k = 2 incoming candidates, keeping their original scores.
  EXPECT_EQ(ids_of(out), (std::vector<CellId>{1, 2}));
  EXPECT_EQ(out[0].score, 0.1f);
}

TEST(RefinementStrategies, PrfSearchesAgainWithTheExpandedQuery) {
  Corpus c;
  const std::vector<IndexHit> candidates = {{2, 1, 0.0f}, {1, 1, 0.0f}, {3, 1, 0.0f}};
  // With k_prime 1 only the first incoming candidate, cell 2, contributes feedback, whatever its
  // incoming score.
  const LatentPrfStrategy prf(0.5f, 0.5f, 1);  // feedback from cell 2 only
  const auto out = prf.refine(c.store, encoded({{127, 0, 0, 0}}), candidates, 3, std::nullopt, c.storage.fetcher());
  // q' = 0.5 * (0, 0, 127, 0) + 0.5 * (127, 0, 0, 0).
  const auto expected =
      c.store.search_with_fetch(encoded({{63.5f, 0, 63.5f, 0}}), 3, std::nullopt, nullptr, c.storage.fetcher());
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].cell_id, expected[i].cell_id);
    EXPECT_EQ(out[i].score, expected[i].score);
  }
  // Without a fetcher only eager rows serve as feedback: none in the tier
  // layout, so the candidates come back unchanged.
  EXPECT_EQ(ids_of(prf.refine(c.store, encoded({{127, 0, 0, 0}}), candidates, 2, std::nullopt, KeyFetcher{})),
            (std::vector<CellId>{2, 1, 3}));
}

TEST(RefinementStrategies, PrfWithoutAFetcherUsesTheEagerRowsAndTheEagerSearch) {
  // Rows are added with insert rather than through FakeStorage, so they are reachable without a
  // fetcher.
  PerTokenStore store(true, PerTokenConfig{}, 512, 32768, true);
  store.insert(1, 1, encoded({{127, 0, 0, 0}, {0, 127, 0, 0}}));
  store.insert(2, 1, encoded({{0, 0, 127, 0}}));
  const std::vector<IndexHit> candidates = {{2, 1, 0.0f}, {1, 1, 0.0f}};
  // An empty KeyFetcher makes PRF read feedback from the inserted rows.
  const auto out = LatentPrfStrategy(0.5f, 0.5f, 1)
                       .refine(store, encoded({{127, 0, 0, 0}}), candidates, 2, std::nullopt, KeyFetcher{});
  // With no fetcher, PRF's result is compared with the plain search of the expanded query.
  const auto expected = store.search(encoded({{63.5f, 0, 63.5f, 0}}), 2, std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ids_of(out), ids_of(expected));
  EXPECT_EQ(out[0].score, expected[0].score);
}

TEST(RefinementStrategies, EmptyCandidatesOrEmptyStoreStayAsTheyAre) {
  PerTokenStore empty = tier_store();
  const std::vector<IndexHit> candidates = {{1, 1, 0.5f}};
  for (const char* mode : {"centered", "whitened", "prf"}) {
    const auto strategy = parse_refinement_mode(mode, std::nullopt, std::nullopt, std::nullopt);
    // Empty candidates stay empty under every strategy, even when the store holds no rows.
    EXPECT_TRUE(strategy->refine(empty, encoded({{1, 2}}), {}, 5, std::nullopt, KeyFetcher{}).empty());
    const auto out = strategy->refine(empty, encoded({{1, 2}}), candidates, 5, std::nullopt, KeyFetcher{});
    ASSERT_EQ(out.size(), 1u) << mode;
    // With nothing stored to score against, the single candidate keeps its incoming score of 0.5.
    EXPECT_EQ(out[0].score, 0.5f) << mode;
  }
}

}  // namespace
}  // namespace cdw_index
