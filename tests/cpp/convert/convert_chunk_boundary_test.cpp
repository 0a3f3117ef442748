#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "convert/chunk_boundary.h"

namespace cdw_convert {
namespace {

constexpr auto W = ChunkBoundaryStrategy::Whitespace;
constexpr auto S = ChunkBoundaryStrategy::Sentence;
constexpr auto P = ChunkBoundaryStrategy::Paragraph;
constexpr uint64_t kFar = std::numeric_limits<uint64_t>::max();

struct BoundaryCase {
  std::string_view text;
  uint64_t max_pos;
  ChunkBoundaryStrategy strategy;
  uint64_t expected;
};

const BoundaryCase kCases[] = {
    // Worked examples.
    {"Hi. How are you", 100, S, 3},
    {"Hi. How are you", 100, W, 11},
    {"Hi. How are you", 2, W, 2},
    {"Hi. How are you", 2, S, 2},
    {"Hi. How are you", 2, P, 2},
    {"A.\n\nB", 100, P, 2},
    {"\n\nB", 100, P, 3},
    {"Hi there.", 9, S, 9},
    {"Hi there.", 9, P, 2},
    {"你好。再见", 100, S, 9},
    {"abc def", 100, S, 3},
    // Empty prefix.
    {"", 100, W, 0},
    {"", 0, P, 0},
    {"abc def", 0, S, 0},
    // Whitespace: only U+0020 counts, and a space at offset 0 does not.
    {"a\tb\nc", 100, W, 5},
    {" abc", 100, W, 4},
    {"ab  cd", 100, W, 3},
    {"abc def", 4, W, 3},
    {"abc def", 3, W, 3},  // the space lies outside the prefix
    // Sentence: the furthest terminator end wins, whatever its kind.
    {"a! b? c. d", 100, S, 8},
    {"a. b？c", 100, S, 7},
    {"a。b! c", 100, S, 6},
    {"a. b", 2, S, 2},
    {"a. b", 1, S, 1},
    {".abc", 100, S, 1},
    {"no terminator here", 100, S, 13},
    {"ab。", 2, S, 2},  // the prefix stops before the terminator
    // Paragraph order: "\n\n", then "\r\n\r\n", then sentence below pos, then whitespace.
    {"a\n\nb\r\n\r\nc", 100, P, 1},
    {"ab\r\n\r\ncd\n\n", 100, P, 8},
    {"ab\r\n\r\ncd", 100, P, 2},
    {"\r\n\r\nab. cd", 100, P, 7},
    {"\n\n\n", 100, P, 1},  // last occurrence starts at 1
    {"x. y z", 6, P, 2},
    {"x y. ", 4, P, 1},  // sentence 4 == pos, so the last space
    {"xyz", 100, P, 3},
    {"a\n\nb", 2, P, 2},  // the separator lies partly outside the prefix
    {"Hi.", kFar, S, 3},
};

TEST(ChunkBoundary, CaseTable) {
  for (const BoundaryCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" max_pos " << c.max_pos << " strategy "
                                      << static_cast<int>(c.strategy));
    const auto result = find_chunk_boundary(c.text, c.max_pos, c.strategy);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ChunkBoundary, MaxPosInsideAMultiByteCharacterIsRefused) {
  const std::string_view text = "a你b";  // 你 occupies bytes 1..3
  for (uint64_t max_pos : {uint64_t{2}, uint64_t{3}}) {
    for (auto strategy : {W, S, P}) {
      const auto result = find_chunk_boundary(text, max_pos, strategy);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "invalid argument: max_pos " + std::to_string(max_pos) +
                                              " falls inside a multi-byte character of the text");
    }
  }
  for (uint64_t max_pos : {uint64_t{1}, uint64_t{4}, uint64_t{5}, kFar}) {
    EXPECT_TRUE(find_chunk_boundary(text, max_pos, W).has_value()) << max_pos;
  }
}

TEST(ChunkBoundary, StrategyParseIsExactAndHandsBackOtherTexts) {
  EXPECT_EQ(parse_chunk_boundary_strategy("whitespace"), W);
  EXPECT_EQ(parse_chunk_boundary_strategy("sentence"), S);
  EXPECT_EQ(parse_chunk_boundary_strategy("paragraph"), P);
  const std::string_view others[] = {"Sentence", "", "sentence ", "para", std::string_view("sentence\0", 9)};
  for (std::string_view other : others) {
    const auto parsed = parse_chunk_boundary_strategy(other);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), other);
  }
}

}  // namespace
}  // namespace cdw_convert
