// The JSON reader and writer of the engine's own documents: the exact text of
// a manifest, what the reader accepts (both record forms, unknown keys,
// blanks) and the messages it refuses everything else with.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "format/json.h"
#include "schedule/json_schedule_file.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_engine {
namespace {

using namespace cdw_schedule;
using namespace cdw_snapshot;

using cdw_format::json::JsonReader;
using cdw_format::json::JsonResult;

// Sixty-four characters, as long as a hex-encoded SHA-256 digest; the tests only compare it as
// text.
const std::string HASH(64, 'a');

// The manifest most tests compare against. Codecs go quantization then key, and stats go
// pack_count then owner_count, which is the order both the rendered object and the array form use.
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

// The output is checked byte for byte: two-space indent, a space after each colon, codecs and
// stats as nested objects, and no newline after the final brace. The same text must then read back
// as the same record.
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
      "  \"sha256\": \"" + HASH + "\"\n"
      "}";
  EXPECT_EQ(render_snapshot_manifest(sample_manifest()), expected);
  auto back = deserialize_snapshot_manifest(expected);
  // back holds either a manifest or an error, and error().text() is the message with its position,
  // streamed so a failing run shows why.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample_manifest());
}

// build_snapshot_manifest takes pack count, owner count and digest in that order. It fills magic,
// version and codecs itself, and stamps created_at as '@' followed by decimal seconds.
TEST(JsonManifest, BuildStampsTheWallClockAndFixedFields) {
  const auto m = build_snapshot_manifest(7, 5, HASH);
  EXPECT_EQ(m.magic, "cdw!");
  EXPECT_EQ(m.format_version, 1);
  EXPECT_EQ(m.codecs, (SnapshotCodecs{"q4", "top5avg"}));
  EXPECT_EQ(m.stats, (SnapshotStats{7, 5}));
  ASSERT_GT(m.created_at.size(), 1u);
  EXPECT_EQ(m.created_at[0], '@');
  // stoull reads the digits after '@' and throws if there are none, which fails the test. The
  // lower bound only shows the stamp came from a running clock and is not zero.
  const uint64_t seconds = std::stoull(m.created_at.substr(1));
  EXPECT_GT(seconds, 1600000000u);
}

TEST(JsonManifest, EscapesStringsWhenRendering) {
  auto m = sample_manifest();
  m.created_at = "a\"b\\c\nd\x01\xc3\xa9";
  const std::string text = render_snapshot_manifest(m);
  // The two adjacent literals join into one needle: the raw part keeps its backslashes literal,
  // and the second part holds the real UTF-8 bytes and the closing quote.
  EXPECT_NE(text.find(R"("a\"b\\c\nd\u0001)" "\xc3\xa9\""), std::string::npos) << text;
  auto back = deserialize_snapshot_manifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->created_at, m.created_at);
}

// Every text here must read as exactly sample_manifest. Key order is free, an unknown key is
// skipped whatever its value, a record may be a JSON array of its fields in declared order, and
// blanks may surround the document.
TEST(JsonManifest, AcceptsOtherOrdersUnknownKeysArrayFormsAndBlanks) {
  const std::vector<std::string> accepted = {
      // Reverse order, an unknown key holding any value.
      R"({"sha256":")" + HASH + R"(","stats":{"owner_count":2,"pack_count":3},"comment":{"deep":[[[{"x":null}]]],"n":-1.5e3},)"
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
    // The three inputs share one loop, so each failure message prints the text that caused it.
    ASSERT_TRUE(m) << text << "\n" << m.error().text();
    EXPECT_EQ(*m, sample_manifest()) << text;
  }
}

// A valid manifest with one member's text replaced.
std::string manifest_with(const std::string& member, const std::string& value) {
  // A compact valid manifest. Only the named member's value is swapped, so each refusal case below
  // fails because of that one value.
  std::string text = R"({"magic":"cdw!","format_version":1,"created_at":"@1","codecs":{"quantization":"q4","key":"top5avg"},)"
                     R"("stats":{"pack_count":3,"owner_count":2},"sha256":"h"})";
  const std::string key = "\"" + member + "\":";
  // at is the first character of the value, just past the key's colon.
  const size_t at = text.find(key) + key.size();
  size_t end = at;
  // depth counts brackets opened inside the value, so a comma or closer within a nested codecs or
  // stats object does not end the scan.
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closer at depth zero belongs to the enclosing object, meaning the value was the last
      // member; for sha256 the scan stops at the final brace.
      if (depth == 0) break;
      --depth;
    }
    // A comma at depth zero ends a value that has another member after it; for format_version, end
    // stops at the comma after 1.
    if (c == ',' && depth == 0) break;
  }
  // The replacement is spliced in as raw characters, so it can be malformed JSON such as 01 or an
  // unfinished escape.
  return text.substr(0, at) + value + text.substr(end);
}

// Each case pins the reader's exact message without its position, then checks that text() starts
// with that message followed by ' at line ', so every refusal carries a position.
TEST(JsonManifest, RefusesBadDocumentsWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // 'invalid type' marks a wrong JSON kind, 'invalid value' the right kind out of range, and
  // 'invalid length' an array form with the wrong count. Any fraction or exponent makes a number a
  // float, so 1e0 is reported as `1.0`, and an integer past u64 falls back to a float.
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
      {manifest_with("stats", "[-1,0]"), "invalid value: integer `-1`, expected usize"},
      {manifest_with("stats", "[18446744073709551616,0]"),
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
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
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(m.error().text().rfind(c.message + " at line ", 0), 0u) << m.error().text();
  }
}

TEST(JsonReaderPositions, NameTheLineAndColumnWhereReadingStopped) {
  // The duplicate key ends on line 3, column 9.
  auto m = deserialize_snapshot_manifest("{\n  \"magic\": \"a\",\n  \"magic\": 1}");
  ASSERT_FALSE(m);
  // Column 9 is the closing quote of the second key: two spaces plus the seven characters of
  // "magic". The duplicate is reported once the key is read, before its value.
  EXPECT_EQ(m.error().text(), "duplicate field `magic` at line 3 column 9");
  auto empty = deserialize_snapshot_manifest("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonReaderLimits, SkipsDeepUnknownValuesButBoundsRecordNesting) {
  // An unknown key's value is skipped iteratively, whatever its depth.
  const size_t deep = 200000;
  // One balanced unknown value two hundred thousand arrays deep, inside an otherwise empty record.
  std::string text = R"({"junk":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  JsonReader skipper(text);
  const std::array<std::string_view, 1> no_fields{"x"};
  // The shape carries the name for type messages, the name for length messages, and the field
  // list. first(0) leaves the list empty, so every key is unknown; the array has one entry only so
  // there is something to slice.
  const cdw_format::json::RecordShape shape{"struct T", "struct T with 1 elements", std::span(no_fields).first(0)};
  // The callback receives a known field's index. With no fields it is never matched, and the
  // record still succeeds after skipping junk.
  EXPECT_TRUE(skipper.read_record(shape, [](size_t) -> JsonResult<void> { return {}; }));
  // finish must also succeed, because the closing brace was the last character.
  EXPECT_TRUE(skipper.finish());

  // Unbalanced deep input fails cleanly.
  std::string open_only = R"({"junk":)" + std::string(deep, '{') ;
  JsonReader broken(open_only);
  auto r = broken.read_record(shape, [](size_t) -> JsonResult<void> { return {}; });
  ASSERT_FALSE(r);
  // The skipper enters the first '{' and finds another '{' where a key must be, so it fails on the
  // value's second character rather than at the end of input.
  EXPECT_EQ(r.error().message, "key must be a string");

  // Sequences read through the typed calls count against the nesting budget.
  const std::string nested(cdw_format::json::JSON_MAX_DEPTH + 1, '[');
  JsonReader reader(nested);
  // std::function lets the lambda call itself through the captured reference, so every element
  // opens one more typed read_sequence level.
  std::function<JsonResult<void>()> element = [&]() { return reader.read_sequence("a sequence", element); };
  auto deep_read = reader.read_sequence("a sequence", element);
  ASSERT_FALSE(deep_read);
  EXPECT_EQ(deep_read.error().message, "recursion limit exceeded");
}

TEST(JsonStrings, DecodeEscapesAndSurrogatePairs) {
  // The raw text holds the escapes for quote, backslash, slash, backspace, form feed, newline,
  // return and tab, then a two-byte code point and a surrogate pair. The trailing x shows reading
  // continues correctly after the pair.
  JsonReader reader(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00x")");
  auto s = reader.read_string();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80x");
  EXPECT_EQ(cdw_format::json::quote("\x7f\x1f"), "\"\x7f\\u001f\"");
}

// ---- The schedule file ----------------------------------------------------------

TEST(JsonScheduleFile, RendersPrettyAndReadsBack) {
  ScheduleFile file;
  file.next_id = 3;
  // (1 << 64) + 5 needs the 128-bit type; it appears as 18446744073709551621 in the expected text,
  // beyond any u64.
  file.entries.push_back({1, (cdw_format::json::U128{1} << 64) + 5, EvictDraft{7, 15.0f}});
  // UINT64_MAX as owner and 1e-7f as threshold cover the widest u64 and a float written in
  // exponent form.
  file.entries.push_back({2, 0, EvictDraft{UINT64_MAX, 1e-7f}});
  const std::string expected =
      "{\n"
      "  \"next_id\": 3,\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"id\": 1,\n"
      "      \"fires_at_unix_nanos\": 18446744073709551621,\n"
      "      \"action\": {\n"
      "        \"EvictDraft\": {\n"
      "          \"owner\": 7,\n"
      "          \"threshold\": 15.0\n"
      "        }\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"id\": 2,\n"
      "      \"fires_at_unix_nanos\": 0,\n"
      "      \"action\": {\n"
      "        \"EvictDraft\": {\n"
      "          \"owner\": 18446744073709551615,\n"
      "          \"threshold\": 1e-7\n"
      "        }\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(render_schedule_file(file), expected);
  auto back = deserialize_schedule_file(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, file);

  // An empty entries list renders as [] on one line, not as an opened and closed block.
  EXPECT_EQ(render_schedule_file(ScheduleFile{1, {}}), "{\n  \"next_id\": 1,\n  \"entries\": []\n}");
}

TEST(JsonScheduleFile, AcceptsArrayFormsAndAnyNumberAsThreshold) {
  // The file's array form is next_id then entries. An entry's is id, time, action, and
  // EvictDraft's is owner then threshold.
  auto two = deserialize_schedule_file("[5, []]\n");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, (ScheduleFile{5, {}}));
  auto mixed = deserialize_schedule_file(
      R"({"entries":[[9,340282366920938463463374607431768211455,{"EvictDraft":[4,1]}],)"
      R"({"action":{"EvictDraft":{"threshold":-2.5e1,"owner":1}},"id":10,"fires_at_unix_nanos":12,"extra":[]}],"next_id":0})");
  ASSERT_TRUE(mixed) << mixed.error().text();
  ASSERT_EQ(mixed->entries.size(), 2u);
  EXPECT_EQ(mixed->next_id, 0u);
  // The 39-digit time in the first entry is 2^128 - 1, the largest U128, which equals ~0.
  EXPECT_EQ(mixed->entries[0].fires_at_unix_nanos, ~cdw_format::json::U128{0});
  // The integer 1 is accepted for a float threshold.
  EXPECT_EQ(mixed->entries[0].action, ScheduledAction(EvictDraft{4, 1.0f}));
  EXPECT_EQ(mixed->entries[1].action, ScheduledAction(EvictDraft{1, -25.0f}));
  auto huge = deserialize_schedule_file(R"({"next_id":1,"entries":[[1,2,{"EvictDraft":[1,1e300]}]]})");
  ASSERT_TRUE(huge) << huge.error().text();
  // 1e300 is far beyond the float range; the reader gives infinity instead of an error.
  EXPECT_TRUE(std::isinf(std::get<EvictDraft>(huge->entries[0].action).threshold));
}

TEST(JsonScheduleFile, RefusesBadDocumentsWithTheReadersMessage) {
  auto entry = [](const std::string& nanos, const std::string& action) {
    // Builds a one-entry file whose time and action are raw text, so each case varies just those
    // two values.
    return R"({"next_id":2,"entries":[{"id":1,"fires_at_unix_nanos":)" + nanos + R"(,"action":)" + action + "}]}";
  };
  const std::string ok_action = R"({"EvictDraft":{"owner":1,"threshold":0.5}})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Integer-only fields stop at the first non-digit: 1.5e18 for the time leaves '.' where a
  // separator must come. A negative time is out of range, while a negative owner is an invalid u64
  // value.
  const std::vector<Case> cases = {
      {R"({"next_id":1,"next_id":2,"entries":[]})", "duplicate field `next_id`"},
      {R"({"entries":[]})", "missing field `next_id`"},
      {"[5]", "invalid length 1, expected struct ScheduleFile with 2 elements"},
      {R"({"next_id":1,"entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"next_id":1,"entries":[1]})", "invalid type: integer `1`, expected struct DiskEntry"},
      {R"({"next_id":1,"entries":[[1,2]]})", "invalid length 2, expected struct DiskEntry with 3 elements"},
      {entry("1", R"({"EvictDraft":{"owner":1,"threshold":null}})"), "invalid type: null, expected f32"},
      {entry("1", R"({"EvictDraft":{"owner":1,"threshold":"1"}})"), "invalid type: string \"1\", expected f32"},
      {entry("1", R"({"EvictDraft":{"owner":1,"threshold":1},"Other":2})"), "expected value"},
      {entry("1", R"({"Purge":{"owner":1,"threshold":1}})"), "unknown variant `Purge`, expected `EvictDraft`"},
      {entry("1", R"("EvictDraft")"), "invalid type: unit variant, expected struct variant"},
      {entry("1", R"("Purge")"), "unknown variant `Purge`, expected `EvictDraft`"},
      {entry("1", R"({"EvictDraft":7})"), "invalid type: integer `7`, expected struct variant ScheduledAction::EvictDraft"},
      {entry("1", R"({"EvictDraft":[1]})"),
       "invalid length 1, expected struct variant ScheduledAction::EvictDraft with 2 elements"},
      {entry("1", R"({"EvictDraft":{"owner":1,"owner":1}})"), "duplicate field `owner`"},
      {entry("1", R"({"EvictDraft":{"owner":-1,"threshold":1}})"), "invalid value: integer `-1`, expected u64"},
      {entry("1", R"({1:2})"), "invalid type: integer `1`, expected variant identifier"},
      {entry("1", R"({})"), "expected value"},
      {entry("1", "7"), "expected value"},
      {entry("1.5e18", ok_action), "expected `,` or `}`"},
      {R"({"next_id":2,"entries":[[1,1.5e18,{}]]})", "expected `,` or `]`"},
      {entry("-1", ok_action), "number out of range"},
      {entry("01", ok_action), "invalid number"},
      {entry("340282366920938463463374607431768211456", ok_action), "number out of range"},
      {entry("\"5\"", ok_action), "invalid type: string \"5\", expected u128"},
      {R"({"next_id":18446744073709551616,"entries":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"next_id":1,"entries":[]} {"next_id":1,"entries":[]})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto file = deserialize_schedule_file(c.text);
    ASSERT_FALSE(file) << c.text;
    // Unlike the manifest cases, only the bare message is compared here.
    EXPECT_EQ(message_of(file.error()), c.message) << c.text;
  }
}

TEST(JsonNumbers, FloatsRenderAsTheShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  // Shortest round-trip digits, always with '.0' or an exponent. For example, 123456789.0f is
  // stored as 123456792, whose shortest exact digits 12345679 print as 123456790.0. 123456e7f
  // stays decimal while 1234567e7f switches to exponent form, and the smallest denormal prints as
  // 1e-45.
  const std::vector<Case> cases = {
      {15.0f, "15.0"},       {0.5f, "0.5"},           {1e-7f, "1e-7"},      {1e-6f, "0.000001"},
      {0.1f, "0.1"},         {-0.0f, "-0.0"},         {0.0f, "0.0"},        {1e20f, "1e20"},
      {123456789.0f, "123456790.0"}, {123456e7f, "1234560000000.0"}, {1234567e7f, "1.234567e13"}, {12345678e7f, "1.2345678e14"},
      {3.4028235e38f, "3.4028235e38"}, {1.5e-45f, "1e-45"}, {-2.25f, "-2.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cdw_format::json::format_f32(c.value), c.text);
    const std::string text = cdw_format::json::format_f32(c.value);
    JsonReader back(text);
    auto read = back.read_f32();
    ASSERT_TRUE(read);
    // signbit separates -0.0 from 0.0, which compare equal.
    EXPECT_EQ(std::signbit(*read), std::signbit(c.value));
    EXPECT_EQ(*read, c.value) << c.text;
  }
  // An infinity goes out as a number beyond the float range, which reads
  // back as the same infinity; NaN has no JSON form at all.
  cdw_format::json::JsonPrettyWriter writer;
  writer.begin_array();
  writer.value_f32(std::numeric_limits<float>::quiet_NaN());
  writer.value_f32(std::numeric_limits<float>::infinity());
  writer.value_f32(-std::numeric_limits<float>::infinity());
  writer.end_array();
  // NaN is written as null, and the infinities as ±1e39, just past the float maximum of about
  // 3.4e38.
  EXPECT_EQ(writer.take(), "[\n  null,\n  1e39,\n  -1e39\n]");
  JsonReader tiny("1e-400");
  auto zero = tiny.read_f32();
  ASSERT_TRUE(zero);
  // 1e-400 underflows to zero instead of failing.
  EXPECT_EQ(*zero, 0.0f);
}

// Every document the engine writes reads back as the same record, however
// far its values go: the schedule file and the snapshot manifest (which is
// also the checkpoint's).
TEST(JsonRoundTrip, EveryWrittenDocumentReadsBackWithExtremeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float flt_max = std::numeric_limits<float>::max();
  const float flt_min = std::numeric_limits<float>::min();
  const std::vector<float> thresholds = {inf,  -inf, flt_max, -flt_max, flt_min, -flt_min, denormal,
                                         -denormal, 0.0f, -0.0f, 1e-7f, 0.1f, 16777216.0f, 123456789.0f};
  const std::vector<uint64_t> owners = {0, 1, UINT64_MAX, uint64_t{1} << 63, 0x0123456789abcdefull};
  // The times straddle the 64-bit boundary: UINT64_MAX, one past it, and the U128 maximum.
  const std::vector<cdw_format::json::U128> times = {0, 1, UINT64_MAX, cdw_format::json::U128{UINT64_MAX} + 1, ~cdw_format::json::U128{0}};
  for (const uint64_t next_id : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    ScheduleFile file;
    file.next_id = next_id;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      // Ids run 0 to 12, and the last of the fourteen entries takes UINT64_MAX.
      const uint64_t id = i + 1 == thresholds.size() ? UINT64_MAX : i;
      // Indexing modulo each list's size cycles the five owners and five times against the
      // fourteen thresholds. Entry 7, for example, gets owners[2] = UINT64_MAX and times[2] =
      // UINT64_MAX.
      file.entries.push_back({id, times[i % times.size()], EvictDraft{owners[i % owners.size()], thresholds[i]}});
    }
    const std::string text = render_schedule_file(file);
    auto back = deserialize_schedule_file(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().text();
    EXPECT_EQ(*back, file) << text;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      // Comparing files cannot tell -0.0 from 0.0, so each threshold's sign is checked on its own.
      EXPECT_EQ(std::signbit(std::get<EvictDraft>(back->entries[i].action).threshold), std::signbit(thresholds[i]));
    }
    auto empty = deserialize_schedule_file(render_schedule_file(ScheduleFile{next_id, {}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (ScheduleFile{next_id, {}}));
  }

  const std::vector<std::string> texts = {"",
                                          "cdw!",
                                          "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",  // e-acute, line separator, emoji
                                          std::string("nul \0 inside", 13),
                                          "\x01\x1f\x7f\"\\/\b\f\n\r\t",
                                          "\xef\xbb\xbf@1700000000"};
  for (const auto& text : texts) {
    for (const uint64_t count : {uint64_t{0}, UINT64_MAX}) {
      for (const uint8_t version : {uint8_t{0}, uint8_t{255}}) {
        // One text fills every string field. Counts come as count and UINT64_MAX - count so both
        // u64 ends appear together, and the version covers u8's 0 and 255.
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
}  // namespace cdw_engine
