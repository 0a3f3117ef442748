/*
 * Exercises the retrieval-key helpers built on EmbeddingTable and ProjectionMatrix. Both factories
 * check a buffer length against rows times columns, even when that product overflows 64 bits.
 * last_usable_row picks the last id inside the vocabulary, mean_embedding_key pools the usable
 * rows with one single-precision reciprocal, and projected_key multiplies the last usable row by
 * the matrix. Results are compared exactly, so the tests fix the order of floating-point
 * operations. Degenerate and huge shapes must give empty keys or errors, not crashes.
 */
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/retrieval_key.h"

namespace cdw_keys {
namespace {

using Ids = std::vector<int64_t>;
using Floats = std::vector<float>;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Ten rows of two floats: row i is [i, 10 * i].
EmbeddingTable ten_rows() {
  Floats data;
  for (int i = 0; i < 10; ++i) {
    data.push_back(static_cast<float>(i));
    data.push_back(static_cast<float>(10 * i));
  }
  return *EmbeddingTable::create(std::move(data), 10, 2);
}

// length is the buffer size handed to both factories, and rows and columns are the claimed shape.
// accepted says whether the pair must pass.
struct ShapeCase {
  const char* name;
  size_t length;
  uint64_t rows;
  uint64_t columns;
  bool accepted;
};

// 2^32 times 2^32 wraps to 0 in 64 bits, which equals the empty buffer's length, so only an
// overflow check refuses it. Zero columns with the largest row count is a true product of 0 and is
// accepted.
const ShapeCase kShapeCases[] = {
    {"exact", 6, 2, 3, true},
    {"one short", 5, 2, 3, false},
    {"one long", 7, 2, 3, false},
    {"empty with zero rows", 0, 0, 7, true},
    {"empty with zero columns and huge rows", 0, kU64Max, 0, true},
    {"product overflows to a small number", 0, uint64_t{1} << 32, uint64_t{1} << 32, false},
    {"product overflows", 4, kU64Max, 2, false},
};

class ShapeTable : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTable, BothTypesCheckTheLengthAgainstTheShape) {
  const ShapeCase& c = GetParam();
  auto table = EmbeddingTable::create(Floats(c.length, 1.0f), c.rows, c.columns);
  auto projection = ProjectionMatrix::create(Floats(c.length, 1.0f), c.rows, c.columns);
  // Both types must agree on acceptance for every shape.
  ASSERT_EQ(table.has_value(), c.accepted);
  ASSERT_EQ(projection.has_value(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(table->vocab_size(), c.rows);
    EXPECT_EQ(table->hidden_size(), c.columns);
    EXPECT_EQ(projection->kv_dim(), c.rows);
    EXPECT_EQ(projection->hidden_size(), c.columns);
  } else {
    // The two messages differ only in the field names each type uses for its shape.
    EXPECT_EQ(table.error().message(), "invalid argument: weights buffer length must equal vocab_size * hidden_size");
    EXPECT_EQ(projection.error().message(), "invalid argument: projection length must equal kv_dim * hidden_size");
  }
}

INSTANTIATE_TEST_SUITE_P(RetrievalKey, ShapeTable, ::testing::ValuesIn(kShapeCases), [](const auto& test_info) {
  std::string name = test_info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// row is the expected index into ten_rows, whose row i is [i, 10i], or nullopt when no id is
// usable.
struct LastRowCase {
  const char* name;
  Ids ids;
  std::optional<int64_t> row;
};

TEST(RetrievalKey, LastUsableRowWalksFromTheEnd) {
  const EmbeddingTable table = ten_rows();
  // Ids are scanned from the end and the first one in [0, vocab_size) wins. In {5, -1, 999999} the
  // last two are out of range, so the result is row 5. In {3, 10}, 10 equals vocab_size and is
  // skipped.
  const LastRowCase cases[] = {
      {"later ids out of range", {5, -1, 999999}, 5},
      {"last id usable", {2, 7}, 7},
      {"id equal to vocab_size is unusable", {3, 10}, 3},
      {"lowest and highest ids", {9, 0}, 0},
      {"extreme ids", {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}, std::nullopt},
      {"nothing usable", {-1, 99}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = table.last_usable_row(c.ids);
    ASSERT_EQ(row.has_value(), c.row.has_value());
    if (c.row) {
      EXPECT_EQ(Floats(row->begin(), row->end()), (Floats{float(*c.row), float(10 * *c.row)}));
    }
  }
}

TEST(RetrievalKey, MeanPoolCountsRepeatedIdsAndSkipsUnusableOnes) {
  const EmbeddingTable table = ten_rows();
  // Rows 1, 1 and 3: (1 + 1 + 3) / 3 and (10 + 10 + 30) / 3, each sum times 1/3.
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(mean_embedding_key(Ids{1, 1, 3}, table), (Floats{5.0f * third, 50.0f * third}));
  // An unusable id neither adds a row nor counts toward the divisor. Only 4 is used here, so the
  // mean is row 4 itself.
  EXPECT_EQ(mean_embedding_key(Ids{-1, 4, 99}, table), (Floats{4.0f, 40.0f}));
  // With no usable id there is no key at all, rather than a zero vector.
  EXPECT_EQ(mean_embedding_key(Ids{-1, 99}, table), std::nullopt);
  EXPECT_EQ(mean_embedding_key(Ids{}, table), std::nullopt);
}

TEST(RetrievalKey, MeanPoolMultipliesBySingleReciprocal) {
  // 0.1 + 0.1 + 0.1 in single precision, then times 1/3: differs from the
  // quotient sum / 3, so a division would be caught.
  const auto table = *EmbeddingTable::create(Floats{0.1f}, 1, 1);
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) sum += 0.1f;
  const float reciprocal = 1.0f / 3.0f;
  // Confirms the input can tell the two apart; if the multiply and the divide agreed here, the
  // check below could not catch a division.
  ASSERT_NE(sum * reciprocal, sum / 3.0f);
  EXPECT_EQ(mean_embedding_key(Ids{0, 0, 0}, table), (Floats{sum * reciprocal}));
}

TEST(RetrievalKey, DegenerateTablesAllocateNothingInProportionToTheirShape) {
  // No rows but an enormous hidden_size: nothing is usable, so no key.
  const auto no_rows = *EmbeddingTable::create({}, 0, uint64_t{1} << 60);
  EXPECT_EQ(mean_embedding_key(Ids{0, 1}, no_rows), std::nullopt);
  EXPECT_EQ(no_rows.last_usable_row(Ids{0}), std::nullopt);
  // Enormous vocabulary of empty rows: the key has no elements.
  const auto empty_rows = *EmbeddingTable::create({}, uint64_t{1} << 60, 0);
  // The id 2^59 is below the vocabulary of 2^60, so it is usable. Its row has zero width, so the
  // key is empty rather than nullopt.
  EXPECT_EQ(mean_embedding_key(Ids{int64_t{1} << 59}, empty_rows), Floats{});
}

TEST(RetrievalKey, ProjectedKeyAppliesTheMatrixToTheLastUsableRow) {
  // Rows 0..9 of three floats; row 7 is [4, 5, 6].
  Floats data(30, 0.0f);
  data[21] = 4.0f;
  data[22] = 5.0f;
  data[23] = 6.0f;
  const auto table = *EmbeddingTable::create(std::move(data), 10, 3);
  // The matrix rows are [1,0,0] and [0,1,1], so row 7, [4,5,6], projects to [4, 5+6] = [4, 11].
  // Row 7 is used because id 50 is out of range and id 7 comes before it.
  const auto projection = *ProjectionMatrix::create(Floats{1, 0, 0, 0, 1, 1}, 2, 3);
  auto key = projected_key(projection, Ids{2, 7, 50}, table);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (Floats{4.0f, 11.0f}));

  key = projected_key(projection, Ids{-3, 50}, table);
  ASSERT_TRUE(key.has_value());
  // The outer result holds a value, not an error, while the inner optional is empty: having no
  // usable id is not a failure.
  EXPECT_EQ(*key, std::nullopt);
}

TEST(RetrievalKey, ProjectedKeyAccumulatesInSinglePrecisionInColumnOrder) {
  const auto table = *EmbeddingTable::create(Floats{1e8f, 1.0f, -1e8f}, 1, 3);
  const auto projection = *ProjectionMatrix::create(Floats{1, 1, 1}, 1, 3);
  // 1e8 + 1 rounds back to 1e8 in single precision, so the sum is 0, not 1.
  const auto key = projected_key(projection, Ids{0}, table);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Floats{0.0f});
}

TEST(RetrievalKey, ProjectedKeyEdgeShapes) {
  const auto table = ten_rows();
  const auto zero_hidden_table = *EmbeddingTable::create({}, 10, 0);

  // hidden_size 0: kv_dim zeros.
  const auto zeros = projected_key(*ProjectionMatrix::create({}, 3, 0), Ids{1}, zero_hidden_table);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, (Floats{0, 0, 0}));

  // A kv_dim no buffer can hold is an error, not a crash.
  const auto huge = projected_key(*ProjectionMatrix::create({}, uint64_t{1} << 62, 0), Ids{1}, zero_hidden_table);
  ASSERT_FALSE(huge.has_value());
  // The message quotes the requested kv_dim, here 2^62.
  EXPECT_EQ(huge.error().message(),
            "invalid argument: a projected key of kv_dim 4611686018427387904 floats cannot be allocated");

  // Mismatched hidden sizes fail before the ids are looked at.
  const auto mismatched = *ProjectionMatrix::create(Floats(3, 1.0f), 1, 3);
  // This projection has hidden_size 3 against the table's 2. The empty list and the unusable id -1
  // fail with the same message as a usable id.
  for (const Ids& ids : {Ids{1}, Ids{}, Ids{-1}}) {
    const auto result = projected_key(mismatched, ids, table);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "invalid argument: projection hidden_size must match embedding table hidden_size");
  }
}

}  // namespace
}  // namespace cdw_keys
