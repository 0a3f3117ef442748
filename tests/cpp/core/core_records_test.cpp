/*
 * Pins down small core rules whose exact outputs other code depends on: how salience becomes an
 * initial importance and a tier, the text of every EngineError message, saturating
 * float-to-integer casts, score ordering with NaN, and the stable hash values. Each table-driven
 * test runs its cases in a loop and tags each failure with its input, so one bad row does not hide
 * the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/ids.h"
#include "core/numeric.h"
#include "core/stable_hash.h"

using namespace cdw_core;

// The cases fit clamping salience to [0, 95] and then adding 5: 60 gives 65 (Validated), 96 is
// clamped to 95 and gives 100, -3 and negative infinity clamp to 0 and give 5, and NaN lands at
// the top, 100.
TEST(InitialImportance, FollowsTheClampThenAddRule) {
  struct Case {
    float salience;
    float importance;
    Tier tier;
  } cases[] = {
      {-3.0f, 5.0f, Tier::Draft},          {0.0f, 5.0f, Tier::Draft},
      {60.0f, 65.0f, Tier::Validated},     {80.0f, 85.0f, Tier::Core},
      {96.0f, 100.0f, Tier::Core},         {250.0f, 100.0f, Tier::Core},
      {std::nanf(""), 100.0f, Tier::Core}, {-std::numeric_limits<float>::infinity(), 5.0f, Tier::Draft},
  };
  for (const auto& c : cases) {
    float i = initial_importance(c.salience);
    EXPECT_EQ(i, c.importance) << "salience " << c.salience;
    EXPECT_EQ(tier_from_importance(i), c.tier) << "salience " << c.salience;
  }
}

// Tiers switch at 65 and 85, both inclusive, and a NaN importance maps to Draft, unlike
// initial_importance, which turns a NaN salience into 100.
TEST(TierFromImportance, Boundaries) {
  EXPECT_EQ(tier_from_importance(64.99f), Tier::Draft);
  EXPECT_EQ(tier_from_importance(65.0f), Tier::Validated);
  EXPECT_EQ(tier_from_importance(84.99f), Tier::Validated);
  EXPECT_EQ(tier_from_importance(85.0f), Tier::Core);
  EXPECT_EQ(tier_from_importance(std::nanf("")), Tier::Draft);
}

TEST(EngineError, EveryMessageTemplate) {
  struct Case {
    EngineError error;
    const char* message;
  } cases[] = {
      {EngineError::cell_not_found(7), "cell not found: 7"},
      {EngineError::pack_not_found(9), "pack not found: 9"},
      {EngineError::segment_full("/tmp/x"), "segment full: cannot append to segment at /tmp/x"},
      {EngineError::io(IoError::from_errno(2)), "storage I/O error: No such file or directory (os error 2)"},
      {EngineError::io(IoError::unexpected_eof()), "storage I/O error: failed to fill whole buffer"},
      {EngineError::quantization("q"), "quantization error: q"},
      {EngineError::dimension_mismatch(128, 64, "key"), "dimension mismatch: expected 128, got 64 for key"},
      {EngineError::wal_recovery("w"), "WAL recovery failed: w"},
      {EngineError::index("i"), "index error: i"},
      {EngineError::governance("g"), "governance error: g"},
      {EngineError::capacity_exceeded("c"), "capacity exceeded: c"},
      {EngineError::not_a_snapshot("n"), "not a Calderwisp snapshot: n"},
      {EngineError::unsupported_snapshot_version(3, 1), "unsupported snapshot format version 3, supported: 1"},
      {EngineError::snapshot_codec_mismatch("key", "int4", "int8"),
       "snapshot codec mismatch for key: snapshot=int4, engine=int8"},
      {EngineError::snapshot_integrity("s"), "snapshot integrity check failed: s"},
      {EngineError::empty_corpus(4), "empty corpus for owner 4: no packs have ever been stored for this owner"},
      {EngineError::no_query_key("k"), "no query key produced: k"},
      {EngineError::write_buffer_flush(12, "boom"), "write buffer flush failed at offset 12: boom"},
      {EngineError::malformed_token_matrix(2, 3, 5),
       "empty or malformed token matrix: n_tokens=2, dim=3, buffer_len=5"},
      {EngineError::invalid_argument("a"), "invalid argument: a"},
      {EngineError::confirmed_read_timeout(50), "confirmed read exceeded its timeout after 50 ms"},
  };
  // Compares the whole message, so any change to a template's wording or punctuation fails here.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Out-of-range values clamp to the target type's limits, NaN gives 0, and in-range values truncate
// toward zero, so -7.9 gives -7.
TEST(SaturatingCast, NeverUndefined) {
  EXPECT_EQ(saturating_cast<int8_t>(std::nanf("")), 0);
  EXPECT_EQ(saturating_cast<int8_t>(1e30f), 127);
  EXPECT_EQ(saturating_cast<int8_t>(-1e30f), -128);
  EXPECT_EQ(saturating_cast<uint64_t>(std::numeric_limits<double>::infinity()), UINT64_MAX);
  EXPECT_EQ(saturating_cast<uint64_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<int32_t>(-7.9f), -7);
}

// NaN never ranks above anything, itself included, and every number ranks above NaN, so NaN scores
// fall below any real score.
TEST(ScoreOrder, NanRanksBelowEveryNumber) {
  float nan = std::nanf("");
  EXPECT_TRUE(score_ranks_above(-1e30f, nan));
  EXPECT_FALSE(score_ranks_above(nan, -1e30f));
  EXPECT_FALSE(score_ranks_above(nan, nan));
  EXPECT_TRUE(score_ranks_above(2.0f, 1.0f));
}

// Stored checksums and cut names depend on these exact values.
TEST(StableHash, IsFnv1a64) {
  // Empty input leaves the FNV-1a 64-bit offset basis unchanged.
  EXPECT_EQ(stable_hash(std::string_view("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(stable_hash(std::string_view("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(stable_hash(std::string_view("foobar")), 0x85944171f73967e8ull);
  // Covers the byte-span overload with a zero byte and with bytes at and above 0x80, which must
  // hash as unsigned values.
  const uint8_t high_bytes[] = {0x00, 0xff, 0x80};
  EXPECT_EQ(stable_hash(std::span<const uint8_t>(high_bytes)), 0xd6c4781869e88da0ull);
}
