/*
 * Checks how KeyView::parse sorts a float key into plain, per-token or rejected, using a table of
 * keys built by make_key, and checks on every case that dense_length agrees with dense_view. The
 * remaining tests fix the layout encode_per_token writes: a 64-float header, then the rows back to
 * back. They also cover the row mean dense_view returns for such a key, and the round trip and
 * refusals of decode_token_rows.
 */
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/key_view.h"

namespace cdw_keys {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A key of `len` floats with the given float 0 and float 33 (when it fits),
// the rest counting up from 1 so that row contents are recognisable.
std::vector<float> make_key(size_t len, float first, float dim_field) {
  std::vector<float> key(len);
  // Every float other than the two set below holds its own index, so a borrowed span can be
  // matched to the key by position.
  for (size_t i = 0; i < len; ++i) key[i] = static_cast<float>(i);
  if (len > 0) key[0] = first;
  // A key no longer than ENCODING_DIM_IDX has no dimension field, so the short-key cases are
  // judged by float 0 alone.
  if (len > ENCODING_DIM_IDX) key[ENCODING_DIM_IDX] = dim_field;
  return key;
}

// The three outcomes a case can expect; Rejected means parse returns no value at all.
enum class Form { Plain, PerToken, Rejected };

// One row of the parse table. n_tokens is the body length (len minus the 64 header floats) divided
// by dim: for example, 76 floats with d = 4 leave 12 body floats, so 3 tokens.
struct ParseCase {
  const char* name;
  size_t len;
  float first;
  float dim_field;
  Form form;
  uint64_t n_tokens;  // PerToken only
  uint64_t dim;       // PerToken only
};

// The cases fix several rules. A float 0 at or below -1e8 marks a per-token key, while -5e7 does
// not. The dimension field rounds half away from zero: 3.5 gives 4, 2.5 gives 3 and 2.4 gives 2. A
// key is rejected when its body is empty, is not a multiple of d, is shorter than d, or when d is
// zero, negative or non-finite. A NaN float 0 gives per-token only when the rest parses, and plain
// otherwise.
const ParseCase kParseCases[] = {
    {"header only, d=4", 64, -1e9f, 4.0f, Form::Rejected, 0, 0},
    {"header only, d=0", 64, -1e9f, 0.0f, Form::Rejected, 0, 0},
    {"body not a multiple of d", 74, -1e9f, 4.0f, Form::Rejected, 0, 0},
    {"three rows of four", 76, -1e9f, 4.0f, Form::PerToken, 3, 4},
    {"sentinel exactly at threshold", 76, -1e8f, 4.0f, Form::PerToken, 3, 4},
    {"d rounds half up: 3.5 -> 4", 72, -1e9f, 3.5f, Form::PerToken, 2, 4},
    {"d rounds down: 2.4 -> 2", 70, -1e9f, 2.4f, Form::PerToken, 3, 2},
    {"d = 2.5 rounds away from zero to 3", 70, -1e9f, 2.5f, Form::PerToken, 2, 3},
    {"negative d saturates to 0", 76, -1e9f, -1.0f, Form::Rejected, 0, 0},
    {"NaN d", 76, -1e9f, kNaN, Form::Rejected, 0, 0},
    {"infinite d", 76, -1e9f, std::numeric_limits<float>::infinity(), Form::Rejected, 0, 0},
    {"d larger than the body", 70, -1e9f, 8.0f, Form::Rejected, 0, 0},
    {"short key with sentinel", 10, -5e8f, 0.0f, Form::Rejected, 0, 0},
    {"short key just above threshold", 10, -5e7f, 0.0f, Form::Plain, 0, 0},
    {"empty key", 0, 0.0f, 0.0f, Form::Plain, 0, 0},
    {"long key without sentinel", 76, 1.0f, 4.0f, Form::Plain, 0, 0},
    {"NaN sentinel with a valid header", 76, kNaN, 4.0f, Form::PerToken, 3, 4},
    {"NaN sentinel with a bad header", 74, kNaN, 4.0f, Form::Plain, 0, 0},
    {"NaN float 0, short key", 10, kNaN, 0.0f, Form::Plain, 0, 0},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ClassifiesKey) {
  const auto& c = GetParam();
  const auto key = make_key(c.len, c.first, c.dim_field);
  const auto view = KeyView::parse(key);
  switch (c.form) {
    case Form::Rejected:
      EXPECT_FALSE(view.has_value());
      break;
    case Form::Plain:
      ASSERT_TRUE(view.has_value());
      ASSERT_TRUE(view->is_plain());
      // A plain view borrows the key itself, so the data pointers match, not just the contents.
      EXPECT_EQ(view->plain()->values.data(), key.data());
      EXPECT_EQ(view->plain()->values.size(), key.size());
      break;
    case Form::PerToken:
      ASSERT_TRUE(view.has_value());
      ASSERT_TRUE(view->is_per_token());
      EXPECT_EQ(view->per_token()->n_tokens, c.n_tokens);
      EXPECT_EQ(view->per_token()->dim, c.dim);
      EXPECT_EQ(view->per_token()->rows.data(), key.data() + 64);  // borrowed, not copied
      EXPECT_EQ(view->per_token()->rows.size(), c.len - 64);
      break;
  }
  // The dense length is the dense view's, and nullopt where that is.
  const auto dense = dense_view(key);
  EXPECT_EQ(dense_length(key), dense ? std::optional<uint64_t>(dense->size()) : std::nullopt);
}

// Each case name becomes its test name, with every non-alphanumeric character replaced by an
// underscore.
INSTANTIATE_TEST_SUITE_P(KeyView, ParseTable, ::testing::ValuesIn(kParseCases), [](const auto& case_info) {
  std::string name;
  for (const char* p = case_info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(KeyView, TokenCountFieldIsNeverConsulted) {
  auto key = make_key(76, -1e9f, 4.0f);
  // A count of 7 is written into the token-count slot, yet 12 body floats over d = 4 still give 3
  // tokens: the count comes from the body length.
  key[ENCODING_N_TOKENS_IDX] = 7.0f;
  const auto view = KeyView::parse(key);
  ASSERT_TRUE(view && view->is_per_token());
  EXPECT_EQ(view->per_token()->n_tokens, 3u);
}

TEST(KeyView, DenseViewIsRowMean) {
  const std::vector<std::vector<float>> rows = {{1, 2}, {3, 6}};
  const auto key = encode_per_token(rows);
  const auto dense = dense_view(key);
  ASSERT_TRUE(dense);
  // The rows {1,2} and {3,6} average to {2,4}, column by column.
  EXPECT_EQ(*dense, (std::vector<float>{2, 4}));

  // Sum then multiply by the single-precision reciprocal of n, not a division.
  const std::vector<std::vector<float>> three = {{1.0f}, {1.0f}, {0.1f}};
  const float expected = ((1.0f + 1.0f) + 0.1f) * (1.0f / 3.0f);
  EXPECT_EQ(dense_view(encode_per_token(three))->at(0), expected);

  // A plain key is its own dense view, and an empty key gives an empty vector rather than nullopt;
  // only a rejected key gives nullopt.
  EXPECT_EQ(dense_view(std::vector<float>{5, 6, 7}), (std::vector<float>{5, 6, 7}));
  EXPECT_EQ(dense_view(std::vector<float>{}), std::vector<float>{});
  EXPECT_FALSE(dense_view(make_key(74, -1e9f, 4.0f)).has_value());
}

TEST(KeyView, EncodeLayout) {
  // With no rows there is no header either; the result is an empty key, which parses as plain.
  EXPECT_TRUE(encode_per_token(std::vector<std::vector<float>>{}).empty());

  const auto key = encode_per_token(std::vector<std::vector<float>>{{1, 2}, {3, 4}});
  // Two rows of two floats give 64 header floats plus 4 body floats, so 68.
  ASSERT_EQ(key.size(), 68u);
  for (size_t i = 0; i < 64; ++i) {
    // The header is zero except for the -1e9 sentinel at float 0 and d at ENCODING_DIM_IDX; the
    // token-count slot stays 0.
    const float want = i == 0 ? -1e9f : i == ENCODING_DIM_IDX ? 2.0f : 0.0f;
    EXPECT_EQ(key[i], want) << "header float " << i;
  }
  EXPECT_EQ(std::vector<float>(key.begin() + 64, key.end()), (std::vector<float>{1, 2, 3, 4}));
}

TEST(KeyView, DecodeTokenRows) {
  std::vector<std::vector<float>> rows(3, std::vector<float>(8));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t i = 0; i < 8; ++i) rows[r][i] = static_cast<float>(r * 10 + i);
  const auto key = encode_per_token(rows);

  // The expected row width is passed in, and the rows come back only when the key is per-token
  // with exactly that width.
  const auto decoded = decode_token_rows(key, 8);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, rows);

  EXPECT_FALSE(decode_token_rows(key, 16).has_value());                         // other dimension
  EXPECT_FALSE(decode_token_rows(std::vector<float>(8, 1.0f), 8).has_value());  // plain
  EXPECT_FALSE(decode_token_rows(make_key(74, -1e9f, 4.0f), 4).has_value());    // rejected
}

}  // namespace
}  // namespace cdw_keys
