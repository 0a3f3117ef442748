// The snapshot manifest as JSON: its exact text, what the reader accepts
// (both record forms, unknown keys, blanks) and the messages it refuses
// everything else with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/json.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_snapshot {
namespace {

// Sixty-four 'a' characters, the length of a hex SHA-256 digest; the tests only compare it as
// text.
const std::string HASH(64, 'a');

// The one record that the exact pretty text, the accepted alternative forms and the round trips
// are all compared against. The codecs and stats are set as aggregates in field order, so {"q4",
// "top5avg"} is quantization then key, and {3, 2} is pack_count then owner_count, matching the
// rendered text below.
SnapshotManifest sample_manifest() {
  SnapshotManifest m;
  m.magic = "cdw!";
  m.format_version = 1;
  m.created_at = "@1700000000";
  m.codecs = {"q4", "top5avg"};
  m.stats = {3, 2};
  m.sha256 = HASH;
  return m;
}

// The message without its position.
std::string message_of(const cdw_format::json::JsonError& error) { return error.message; }

// Rendering is held to the exact bytes: two-space indentation, ": " between key and value, no
// trailing newline, and members in field order with codecs and stats as nested objects. The same
// text must then read back equal, so writer and reader agree on this form.
TEST(JsonManifest, RendersThePrettyFormExactly) {
  const std::string expected =
      "{\n"
      "  \"magic\": \"cdw!\",\n"
      "  \"format_version\": 1,\n"
      "  \"created_at\": \"@1700000000\",\n"
      "  \"codecs\": {\n"
      "    \"quantization\": \"q4\",\n"
      "    \"key\": \"top5avg\"\n"
      "  },\n"
      "  \"stats\": {\n"
      "    \"pack_count\": 3,\n"
      "    \"owner_count\": 2\n"
      "  },\n"
      "  \"sha256\": \"" +
      HASH +
      "\"\n"
      "}";
  EXPECT_EQ(render_snapshot_manifest(sample_manifest()), expected);
  auto back = deserialize_snapshot_manifest(expected);
  // The error's text() carries the message plus its position, which is why it is streamed on
  // failure.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample_manifest());
}

// build_snapshot_manifest takes only the pack count, owner count and digest. It supplies magic,
// version and codecs itself and stamps created_at from the clock.
TEST(JsonManifest, BuildStampsTheWallClockAndFixedFields) {
  const auto m = build_snapshot_manifest(7, 5, HASH);
  EXPECT_EQ(m.magic, "cdw!");
  EXPECT_EQ(m.format_version, 1);
  EXPECT_EQ(m.codecs, (SnapshotCodecs{"q4", "top5avg"}));
  EXPECT_EQ(m.stats, (SnapshotStats{7, 5}));
  // created_at must be '@' followed by decimal seconds. The clock reading cannot be known in
  // advance, so the number is only required to exceed a fixed floor.
  ASSERT_GT(m.created_at.size(), 1u);
  EXPECT_EQ(m.created_at[0], '@');
  // std::stoull throws if no digits follow the '@', which fails the test with an exception rather
  // than an assertion message.
  const uint64_t seconds = std::stoull(m.created_at.substr(1));
  EXPECT_GT(seconds, 1600000000u);
}

TEST(JsonManifest, EscapesStringsWhenRendering) {
  auto m = sample_manifest();
  m.created_at = "a\"b\\c\nd\x01\xc3\xa9";
  const std::string text = render_snapshot_manifest(m);
  // The needle is two adjacent literals because a raw literal cannot hold the \xc3\xa9 escapes.
  // The second, ordinary literal supplies those bytes and the closing quote.
  EXPECT_NE(text.find(R"("a\"b\\c\nd\u0001)"
                      "\xc3\xa9\""),
            std::string::npos)
      << text;
  auto back = deserialize_snapshot_manifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->created_at, m.created_at);
}

TEST(JsonManifest, AcceptsOtherOrdersUnknownKeysArrayFormsAndBlanks) {
  const std::vector<std::string> accepted = {
      // Reverse order, an unknown key holding any value.
      R"({"sha256":")" + HASH +
          R"(","stats":{"owner_count":2,"pack_count":3},"comment":{"deep":[[[{"x":null}]]],"n":-1.5e3},)"
          R"("codecs":{"key":"top5avg","quantization":"q4"},"created_at":"@1700000000","format_version":1,"magic":"cdw!"})",
      // Array forms, nested too, with blanks around the document.
      " \t\r\n[\"cdw!\", 1, \"@1700000000\", [\"q4\", \"top5avg\"], [3, 2], \"" + HASH + "\"]\n\n ",
      // Escapes that read back as the same characters.
      R"({"magic":"\u0063dw\u0021","format_version":1,"created_at":"@1700000000",)"
      R"("codecs":{"quantization":"q\u0034","key":"top5avg"},"stats":{"pack_count":3,"owner_count":2},"sha256":")" +
          HASH + "\"}",
  };
  for (const auto& text : accepted) {
    auto m = deserialize_snapshot_manifest(text);
    ASSERT_TRUE(m) << text << "\n" << m.error().text();
    EXPECT_EQ(*m, sample_manifest()) << text;
  }
}

// A valid manifest with one member's text replaced.
std::string manifest_with(const std::string& member, const std::string& value) {
  // The base text is valid, with created_at "@1" and sha256 "h", so any refusal comes from the one
  // replaced member. A member must be a key of this text.
  std::string text =
      R"({"magic":"cdw!","format_version":1,"created_at":"@1","codecs":{"quantization":"q4","key":"top5avg"},)"
      R"("stats":{"pack_count":3,"owner_count":2},"sha256":"h"})";
  const std::string key = "\"" + member + "\":";
  // The value starts right after the first `"member":` in the text.
  const size_t at = text.find(key) + key.size();
  size_t end = at;
  // depth counts brackets opened inside the value. The value ends at the first comma or closing
  // bracket met at depth zero, so a nested value is replaced whole. For "codecs", '{' raises depth
  // to 1 and the inner comma is skipped. The '}' is seen at depth 1, so it only lowers depth to 0,
  // and the comma after it ends the scan. String contents are not tracked; the base text's strings
  // hold no brackets or commas.
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return text.substr(0, at) + value + text.substr(end);
}

// Each bad text must fail with exactly the listed message. The full text() must start with that
// message followed by " at line ", so the position is only ever appended after it.
TEST(JsonManifest, RefusesBadDocumentsWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Blank input reads like empty input. "nul" runs out of input, while "nulx" fails on the wrong
  // letter. A number beyond u8 is an invalid value, while a float or a string is an invalid type.
  // 1e0 is reported as `1.0`, so exponent forms read as floats, and 18446744073709551616, one past
  // UINT64_MAX, becomes a float too. The number grammar rejects leading zeros, a bare minus, a
  // trailing dot and an empty exponent. Errors inside an unknown member's value are still
  // reported.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"   \n ", "EOF while parsing a value"},
      {"null", "invalid type: null, expected struct SnapshotManifest"},
      {"true", "invalid type: boolean `true`, expected struct SnapshotManifest"},
      {"12", "invalid type: integer `12`, expected struct SnapshotManifest"},
      {"\"x\"", "invalid type: string \"x\", expected struct SnapshotManifest"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"?", "expected value"},
      {"{}", "missing field `magic`"},
      {R"({"magic":"cdw!","magic":1})", "duplicate field `magic`"},
      {R"({"magic":"cdw!",})", "trailing comma"},
      {R"({"magic" "cdw!"})", "expected `:`"},
      {R"({"magic":"cdw!" "x":1})", "expected `,` or `}`"},
      {R"({magic:1})", "key must be a string"},
      {R"({"magic":"cdw!")", "EOF while parsing an object"},
      {R"({"magic":"cdw!)", "EOF while parsing a string"},
      {"[]", "invalid length 0, expected struct SnapshotManifest with 6 elements"},
      {R"(["cdw!",1])", "invalid length 2, expected struct SnapshotManifest with 6 elements"},
      {R"(["cdw!",1,)", "EOF while parsing a value"},
      {R"(["cdw!",1,])", "trailing comma"},
      {R"(["cdw!" 1])", "expected `,` or `]`"},
      {R"(["cdw!",1,"@1",["q4","top5avg"],[3,2],"h",7])", "trailing characters"},
      {R"(["cdw!",1,"@1",["q4","top5avg"],[3,2],"h",])", "trailing comma"},
      {R"(["cdw!",1,"@1",["q4","top5avg"],[3,2],"h")", "EOF while parsing a list"},
      {manifest_with("magic", "7"), "invalid type: integer `7`, expected a string"},
      {manifest_with("magic", "null"), "invalid type: null, expected a string"},
      {manifest_with("format_version", "256"), "invalid value: integer `256`, expected u8"},
      {manifest_with("format_version", "-1"), "invalid value: integer `-1`, expected u8"},
      {manifest_with("format_version", "1.0"), "invalid type: floating point `1.0`, expected u8"},
      {manifest_with("format_version", "1e0"), "invalid type: floating point `1.0`, expected u8"},
      {manifest_with("format_version", "\"1\""), "invalid type: string \"1\", expected u8"},
      {manifest_with("format_version", "01"), "invalid number"},
      {manifest_with("format_version", "-"), "invalid number"},
      {manifest_with("format_version", "1."), "invalid number"},
      {manifest_with("format_version", "1e+"), "invalid number"},
      {manifest_with("format_version", "1e999"), "number out of range"},
      {manifest_with("codecs", "[\"q4\"]"), "invalid length 1, expected struct SnapshotCodecs with 2 elements"},
      {manifest_with("codecs", "{\"key\":\"x\"}"), "missing field `quantization`"},
      {manifest_with("codecs", "\"q4\""), "invalid type: string \"q4\", expected struct SnapshotCodecs"},
      {manifest_with("stats", "{\"pack_count\":1}"), "missing field `owner_count`"},
      {manifest_with("stats", "{\"pack_count\":1,\"pack_count\":2}"), "duplicate field `pack_count`"},
      {manifest_with("stats", "[-1,0]"), "invalid value: integer `-1`, expected u64"},
      {manifest_with("stats", "[18446744073709551616,0]"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {manifest_with("stats", "7"), "invalid type: integer `7`, expected struct SnapshotStats"},
      {manifest_with("sha256", "\"a\\x\""), "invalid escape"},
      {manifest_with("sha256", "\"a\\u12G4\""), "invalid escape"},
      {manifest_with("sha256", "\"\\udc00\""), "lone leading surrogate in hex escape"},
      {manifest_with("sha256", "\"\\ud800x\""), "unexpected end of hex escape"},
      {manifest_with("sha256", "\"\\ud800\\u0041\""), "lone leading surrogate in hex escape"},
      {manifest_with("sha256", "\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string"},
      {manifest_with("sha256", "\"\xff\""), "invalid unicode code point"},
      {manifest_with("sha256", "\"\xed\xa0\x80\""), "invalid unicode code point"},
      {R"({"x":[1,2,]})", "trailing comma"},
      {R"({"x":[1,2,}]})", "expected value"},
      {R"({"x":[1 2]})", "expected `,` or `]`"},
      {R"({"x":{"a" 1}})", "expected `:`"},
      {R"({"x":{1:2}})", "key must be a string"},
      {R"({"x":[)", "EOF while parsing a list"},
      {R"({"x":[1)", "EOF while parsing a list"},
      {R"({"x":{"a":1)", "EOF while parsing an object"},
      {render_snapshot_manifest(sample_manifest()) + "{}", "trailing characters"},
      {render_snapshot_manifest(sample_manifest()) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = deserialize_snapshot_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(message_of(m.error()), c.message) << c.text;
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(m.error().text().rfind(c.message + " at line ", 0), 0u) << m.error().text();
  }
}

TEST(JsonReaderPositions, NameTheLineAndColumnWhereReadingStopped) {
  // The duplicate key ends on line 3, column 9.
  auto m = deserialize_snapshot_manifest("{\n  \"magic\": \"a\",\n  \"magic\": 1}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "duplicate field `magic` at line 3 column 9");
  auto empty = deserialize_snapshot_manifest("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
}

// Every manifest the engine writes (a snapshot's and a checkpoint's) reads
// back as the same record, however far its values go.
TEST(JsonManifest, EveryWrittenManifestReadsBackWithExtremeValues) {
  // Every string field gets each of these. They are the empty string, a plain word, multibyte
  // UTF-8 including a line separator and a four-byte sequence, an embedded NUL, all characters
  // that need escapes, and a leading byte-order mark. The NUL string is built with an explicit
  // length of 13 because a C string would end at the NUL.
  const std::vector<std::string> texts = {"",
                                          "cdw!",
                                          "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",  // e-acute, line separator, emoji
                                          std::string("nul \0 inside", 13),
                                          "\x01\x1f\x7f\"\\/\b\f\n\r\t",
                                          "\xef\xbb\xbf@1700000000"};
  for (const auto& text : texts) {
    // pack_count and owner_count always sum to UINT64_MAX, so each count takes 0 and UINT64_MAX.
    // Together with versions 0 and 255, every bound of both integer types is rendered and read
    // back.
    for (const uint64_t count : {uint64_t{0}, UINT64_MAX}) {
      for (const uint8_t version : {uint8_t{0}, uint8_t{255}}) {
        // Aggregate order is magic, format_version, created_at, codecs, stats, sha256.
        SnapshotManifest m{text, version, text, {text, text}, {count, UINT64_MAX - count}, text};
        const std::string rendered = render_snapshot_manifest(m);
        auto back = deserialize_snapshot_manifest(rendered);
        ASSERT_TRUE(back) << rendered << "\n" << back.error().text();
        EXPECT_EQ(*back, m) << rendered;
      }
    }
  }
}

}  // namespace
}  // namespace cdw_snapshot
