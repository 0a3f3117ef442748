// The schedule file as JSON: its exact text, the forms the reader accepts
// and the messages it refuses everything else with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "format/json.h"
#include "schedule/json_schedule_file.h"

namespace cdw_schedule {
namespace {

// The message without its position.
std::string message_of(const cdw_format::json::JsonError& error) { return error.message; }

// The first entry's time, 2^64 + 5 = 18446744073709551621, is too large for u64, hence U128.
// Thresholds render in short form but keep a decimal point: 15.0f becomes 15.0 and 1e-7f becomes
// 1e-7.
TEST(JsonScheduleFile, RendersPrettyAndReadsBack) {
  ScheduleFile file;
  file.next_id = 3;
  file.entries.push_back({1, (cdw_format::json::U128{1} << 64) + 5, EvictDraft{7, 15.0f}});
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
  // The exact text uses two-space indentation and ends without a trailing newline.
  EXPECT_EQ(render_schedule_file(file), expected);
  auto back = deserialize_schedule_file(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, file);

  // An empty entry list renders as [] on the same line as its key.
  EXPECT_EQ(render_schedule_file(ScheduleFile{1, {}}), "{\n  \"next_id\": 1,\n  \"entries\": []\n}");
}

// The file, each entry and the EvictDraft variant may each be a JSON object or an array of fields
// in declaration order. Object fields may come in any order, and unknown ones such as "extra" are
// skipped.
TEST(JsonScheduleFile, AcceptsArrayFormsAndAnyNumberAsThreshold) {
  auto two = deserialize_schedule_file("[5, []]\n");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, (ScheduleFile{5, {}}));
  // 340282366920938463463374607431768211455 is 2^128 − 1, the largest U128, which is why it is
  // compared with all ones. The integer 1 and -2.5e1 are both accepted as float thresholds.
  auto mixed = deserialize_schedule_file(
      R"({"entries":[[9,340282366920938463463374607431768211455,{"EvictDraft":[4,1]}],)"
      R"({"action":{"EvictDraft":{"threshold":-2.5e1,"owner":1}},"id":10,"fires_at_unix_nanos":12,"extra":[]}],"next_id":0})");
  ASSERT_TRUE(mixed) << mixed.error().text();
  ASSERT_EQ(mixed->entries.size(), 2u);
  EXPECT_EQ(mixed->next_id, 0u);
  EXPECT_EQ(mixed->entries[0].fires_at_unix_nanos, ~cdw_format::json::U128{0});
  EXPECT_EQ(mixed->entries[0].action, ScheduledAction(EvictDraft{4, 1.0f}));
  EXPECT_EQ(mixed->entries[1].action, ScheduledAction(EvictDraft{1, -25.0f}));
  // 1e300 overflows f32 and is read as infinity rather than refused.
  auto huge = deserialize_schedule_file(R"({"next_id":1,"entries":[[1,2,{"EvictDraft":[1,1e300]}]]})");
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_TRUE(std::isinf(std::get<EvictDraft>(huge->entries[0].action).threshold));
}

TEST(JsonScheduleFile, RefusesBadDocumentsWithTheReadersMessage) {
  // Builds a one-entry file from the given time text and action text, so each case below changes
  // just one field.
  auto entry = [](const std::string& nanos, const std::string& action) {
    return R"({"next_id":2,"entries":[{"id":1,"fires_at_unix_nanos":)" + nanos + R"(,"action":)" + action + "}]}";
  };
  const std::string ok_action = R"({"EvictDraft":{"owner":1,"threshold":0.5}})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case holds one fault, and only the message is compared. A time of 1.5e18 is refused with
  // a syntax message because times are read as integers only. A next_id of 2^64 is read as a float
  // and then refused as not being a u64.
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
      {entry("1", R"({"EvictDraft":7})"),
       "invalid type: integer `7`, expected struct variant ScheduledAction::EvictDraft"},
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
  // ASSERT_FALSE stops at the first case that parses and prints that case's text.
  for (const auto& c : cases) {
    auto file = deserialize_schedule_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(message_of(file.error()), c.message) << c.text;
  }
}

// Every schedule file the engine writes reads back as the same record,
// however far its values go.
TEST(JsonRoundTrip, EveryWrittenFileReadsBackWithExtremeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float flt_max = std::numeric_limits<float>::max();
  const float flt_min = std::numeric_limits<float>::min();
  // These cover both infinities, the largest and smallest normals, the smallest denormal and both
  // zeros. 123456789.0f is stored as 123456792, so the text must carry the stored value for the
  // round trip to hold.
  const std::vector<float> thresholds = {inf,       -inf, flt_max, -flt_max, flt_min, -flt_min,    denormal,
                                         -denormal, 0.0f, -0.0f,   1e-7f,    0.1f,    16777216.0f, 123456789.0f};
  const std::vector<uint64_t> owners = {0, 1, UINT64_MAX, uint64_t{1} << 63, 0x0123456789abcdefull};
  // The times go past u64: UINT64_MAX + 1 = 2^64, and the all-ones U128.
  const std::vector<cdw_format::json::U128> times = {0, 1, UINT64_MAX, cdw_format::json::U128{UINT64_MAX} + 1,
                                                     ~cdw_format::json::U128{0}};
  for (const uint64_t next_id : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    ScheduleFile file;
    file.next_id = next_id;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      // The ids run 0 to 12, and the last of the 14 entries gets UINT64_MAX. Owners and times
      // cycle by index modulo their five values each.
      const uint64_t id = i + 1 == thresholds.size() ? UINT64_MAX : i;
      file.entries.push_back({id, times[i % times.size()], EvictDraft{owners[i % owners.size()], thresholds[i]}});
    }
    const std::string text = render_schedule_file(file);
    auto back = deserialize_schedule_file(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().text();
    // Float == treats 0.0 and -0.0 as equal, so the loop below checks sign bits: -0.0f must read
    // back negative.
    EXPECT_EQ(*back, file) << text;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      EXPECT_EQ(std::signbit(std::get<EvictDraft>(back->entries[i].action).threshold), std::signbit(thresholds[i]));
    }
    // An empty entry list must also round-trip for each next_id, including 0 and UINT64_MAX.
    auto empty = deserialize_schedule_file(render_schedule_file(ScheduleFile{next_id, {}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (ScheduleFile{next_id, {}}));
  }
}

}  // namespace
}  // namespace cdw_schedule
