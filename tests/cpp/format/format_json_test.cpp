// The JSON reader and writer the engine's documents are written with: the
// nesting bounds, strings and the shortest float texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "format/json.h"

namespace cdw_format::json {
namespace {

TEST(JsonReaderLimits, SkipsDeepUnknownValuesButBoundsRecordNesting) {
  // An unknown key's value is skipped iteratively, whatever its depth.
  const size_t deep = 200000;
  std::string text = R"({"junk":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  JsonReader skipper(text);
  const std::array<std::string_view, 1> no_fields{"x"};
  const RecordShape shape{"struct T", "struct T with 1 elements", std::span(no_fields).first(0)};
  EXPECT_TRUE(skipper.read_record(shape, [](size_t) -> JsonResult<void> { return {}; }));
  EXPECT_TRUE(skipper.finish());

  // Unbalanced deep input fails cleanly.
  std::string open_only = R"({"junk":)" + std::string(deep, '{');
  JsonReader broken(open_only);
  auto r = broken.read_record(shape, [](size_t) -> JsonResult<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key must be a string");

  // Sequences read through the typed calls count against the nesting budget.
  const std::string nested(JSON_MAX_DEPTH + 1, '[');
  JsonReader reader(nested);
  std::function<JsonResult<void>()> element = [&]() { return reader.read_sequence("a sequence", element); };
  auto deep_read = reader.read_sequence("a sequence", element);
  ASSERT_FALSE(deep_read);
  EXPECT_EQ(deep_read.error().message, "recursion limit exceeded");
}

TEST(JsonStrings, DecodeEscapesAndSurrogatePairs) {
  JsonReader reader(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00x")");
  auto s = reader.read_string();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80x");
  EXPECT_EQ(quote("\x7f\x1f"), "\"\x7f\\u001f\"");
}

TEST(JsonNumbers, FloatsRenderAsTheShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {15.0f, "15.0"},
      {0.5f, "0.5"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {1e20f, "1e20"},
      {123456789.0f, "123456790.0"},
      {123456e7f, "1234560000000.0"},
      {1234567e7f, "1.234567e13"},
      {12345678e7f, "1.2345678e14"},
      {3.4028235e38f, "3.4028235e38"},
      {1.5e-45f, "1e-45"},
      {-2.25f, "-2.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
    const std::string text = format_f32(c.value);
    JsonReader back(text);
    auto read = back.read_f32();
    ASSERT_TRUE(read);
    EXPECT_EQ(std::signbit(*read), std::signbit(c.value));
    EXPECT_EQ(*read, c.value) << c.text;
  }
  // An infinity goes out as a number beyond the float range, which reads
  // back as the same infinity; NaN has no JSON form at all.
  JsonPrettyWriter writer;
  writer.begin_array();
  writer.value_f32(std::numeric_limits<float>::quiet_NaN());
  writer.value_f32(std::numeric_limits<float>::infinity());
  writer.value_f32(-std::numeric_limits<float>::infinity());
  writer.end_array();
  EXPECT_EQ(writer.take(), "[\n  null,\n  1e39,\n  -1e39\n]");
  JsonReader tiny("1e-400");
  auto zero = tiny.read_f32();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0f);
}

}  // namespace
}  // namespace cdw_format::json
