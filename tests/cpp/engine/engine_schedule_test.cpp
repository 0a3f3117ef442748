#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "schedule/schedule.h"
#include "format/seconds_nanos.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"

namespace cdw_engine {
namespace {

using namespace cdw_schedule;
using namespace cdw_snapshot;

using cdw_core::ErrorKind;
using namespace test_support;
using cdw_test::inode_of;
using cdw_test::Op;
using cdw_format::SecondsNanos;
using cdw_format::from_nanos;
using cdw_format::has_come;
using cdw_format::seconds_nanos_from_f64;
using cdw_format::to_f64_seconds;
using cdw_format::to_nanos;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- Seconds and nanoseconds ---------------------------------------------------

TEST(SecondsNanosTest, FromSecondsRoundsToTheNearestNanosecond) {
  struct Case {
    double seconds;
    SecondsNanos want;
  };
  const Case cases[] = {
      {0.0, {0, 0}},
      {-0.0, {0, 0}},
      {1.5, {1, 500'000'000}},
      {0.1, {0, 100'000'000}},
      {1e-9, {0, 1}},
      {4e-10, {0, 0}},
      {6e-10, {0, 1}},
      {0.9999999999, {1, 0}},  // rounds up into the next second
      {1700000000.25, {1'700'000'000, 250'000'000}},
      {5e-324, {0, 0}},
      // The largest double below 2^64 seconds is a whole number.
      {18446744073709549568.0, {18446744073709549568ull, 0}},
  };
  for (const Case& c : cases) {
    auto got = seconds_nanos_from_f64(c.seconds);
    ASSERT_TRUE(got.has_value()) << c.seconds;
    EXPECT_EQ(*got, c.want) << c.seconds;
  }
}

TEST(SecondsNanosTest, FromSecondsRefusesNegativeNanAndTooBig) {
  struct Case {
    double seconds;
    const char* message;
  };
  const char* negative = "value is negative";
  const char* too_big = "value is either too big or NaN";
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-1e-9, negative},       {-infinity, negative}, {std::nan(""), too_big},
      {infinity, too_big},     {18446744073709551616.0, too_big},
  };
  for (const Case& c : cases) {
    auto got = seconds_nanos_from_f64(c.seconds);
    ASSERT_FALSE(got.has_value()) << c.seconds;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(got.error().message(),
              std::string("invalid argument: cannot convert float seconds to a duration: ") + c.message)
        << c.seconds;
  }
}

TEST(SecondsNanosTest, NanosecondCountsRoundTripAndSaturate) {
  const SecondsNanos far{U64_MAX, 999'999'999};
  EXPECT_EQ(from_nanos(to_nanos(far)), far);
  EXPECT_EQ(from_nanos(to_nanos({12, 34})), (SecondsNanos{12, 34}));
  // Beyond 2^64 - 1 seconds: the latest time there is, never an early one.
  EXPECT_EQ(from_nanos(to_nanos(far) + 1), far);
  EXPECT_EQ(from_nanos(~static_cast<cdw_format::json::U128>(0)), far);
  EXPECT_DOUBLE_EQ(to_f64_seconds({3, 250'000'000}), 3.25);
}

TEST(WallTimeTest, ReadingsFromYearOneToBeyondTheNanosecondRange) {
  // What the stored forms make of a clock reading, and whether fire times at
  // the epoch, in 2286 and at the schedule's far end have come by then.
  const SecondsNanos at_epoch{0, 0};
  const SecondsNanos in_2286{10'000'000'000, 0};
  const SecondsNanos far{U64_MAX, 999'999'999};
  struct Case {
    const char* when;
    cdw_core::WallTime now;
    uint64_t nanos;
    uint64_t secs;
    bool epoch_due;
    bool in_2286_due;
  } cases[] = {
      {"0001-01-01", {-62'135'596'800, 0}, 0, 0, false, false},
      {"1969-07-20", {-14'256'000, 500}, 0, 0, false, false},
      {"1969-12-31T23:59:59.999999999", {-1, 999'999'999}, 0, 0, false, false},
      {"1970-01-01", {0, 0}, 0, 0, true, false},
      {"2038-01-19T03:14:08", {2'147'483'648, 7}, 2'147'483'648'000'000'007ull, 2'147'483'648, true, false},
      // Past a signed 64-bit count of nanoseconds, which wrapped here.
      {"2262-04-12", {9'223'372'800, 0}, 9'223'372'800'000'000'000ull, 9'223'372'800, true, false},
      {"2286-11-20T17:46:39.999999999", {9'999'999'999, 999'999'999}, 9'999'999'999'999'999'999ull,
       9'999'999'999, true, false},
      {"2300-01-01", {10'413'792'000, 0}, 10'413'792'000'000'000'000ull, 10'413'792'000, true, true},
      // The unsigned nanosecond count ends in 2554 and saturates there.
      {"2554-07-21T23:34:33.709551615", {18'446'744'073, 709'551'615}, U64_MAX, 18'446'744'073, true, true},
      {"2554-07-21T23:34:33.709551616", {18'446'744'073, 709'551'616}, U64_MAX, 18'446'744'073, true, true},
      {"2600-01-01", {19'880'899'200, 0}, U64_MAX, 19'880'899'200, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(cdw_core::epoch_nanos(c.now), c.nanos);
    EXPECT_EQ(cdw_core::epoch_secs(c.now), c.secs);
    EXPECT_EQ(has_come(at_epoch, c.now), c.epoch_due);
    EXPECT_EQ(has_come(in_2286, c.now), c.in_2286_due);
    EXPECT_FALSE(has_come(far, c.now));
  }
  // The latest reading a clock can give still precedes the schedule's end.
  EXPECT_TRUE(has_come({static_cast<uint64_t>(INT64_MAX), 0}, {INT64_MAX, 0}));
}

// ---- The schedule and its file -------------------------------------------------

class ScheduleTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/scheduled_actions.json"; }
  // Whether any temporary file is left in the directory.
  bool temporary_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (cdw_core::fs::is_temporary_name(entry.path().filename().string())) return true;
    }
    return false;
  }

  Schedule load_or_die() {
    auto loaded = Schedule::load(dir_.path(), disk_);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      return Schedule(dir_.path(), disk_);
    }
    return std::move(*loaded);
  }

  TempDir dir_;
  // What the schedules load and save through, so a test can fail one call.
  cdw_test::FaultInjectingFileSystem disk_;
};

TEST_F(ScheduleTest, NoFileIsAnEmptyScheduleAndTheFirstAddWritesTheDocument) {
  Schedule schedule = load_or_die();
  EXPECT_TRUE(schedule.entries().empty());
  EXPECT_EQ(schedule.next_id(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto id = schedule.add(7, 15.0f, {1, 500'000'000});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"next_id\": 2,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"fires_at_unix_nanos\": 1500000000,\n"
            "      \"action\": {\n"
            "        \"EvictDraft\": {\n"
            "          \"owner\": 7,\n"
            "          \"threshold\": 15.0\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_FALSE(temporary_left());

  ASSERT_TRUE(schedule.cancel(1).value_or(false));
  EXPECT_EQ(read_text(file()), "{\n  \"next_id\": 2,\n  \"entries\": []\n}");
}

TEST_F(ScheduleTest, EntriesAndNextIdSurviveAReload) {
  Schedule schedule = load_or_die();
  const std::vector<ScheduledEntry> want = {
      {1, 0.5f, 1, {0, 0}},
      {U64_MAX, 1e-7f, 2, {U64_MAX, 999'999'999}},  // far beyond 2^64 nanoseconds
      {3, -2.25f, 3, {1'700'000'000, 123'456'789}},
      {4, 3.4028235e38f, 4, {5, 0}},
  };
  for (const ScheduledEntry& entry : want) ASSERT_TRUE(schedule.add(entry.owner, entry.threshold, entry.fires_at));
  ASSERT_TRUE(schedule.cancel(3).value_or(false));

  Schedule reloaded = load_or_die();
  const std::vector<ScheduledEntry> kept = {want[0], want[1], want[3]};
  EXPECT_EQ(reloaded.entries(), kept);
  EXPECT_EQ(reloaded.next_id(), 5u);
  // Ids are never handed out twice, also across a reload.
  EXPECT_EQ(reloaded.add(9, 1.0f, {}).value_or(0), 5u);
}

TEST_F(ScheduleTest, AcceptedDocumentForms) {
  struct Case {
    const char* text;
    uint64_t next_id;
    size_t entries;
  };
  const Case cases[] = {
      {"{\"next_id\": 0, \"entries\": []}", 1, 0},  // 0 is taken as 1
      {"[5, []]\n", 5, 0},
      {"{\"entries\": [[3, 10, {\"EvictDraft\": [2, 1]}]], \"comment\": {\"x\": [1]}, \"next_id\": 4}  \r\n", 4, 1},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    auto loaded = Schedule::load(dir_.path(), cdw_core::fs::real_file_system());
    ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error().message();
    EXPECT_EQ(loaded->next_id(), c.next_id) << c.text;
    EXPECT_EQ(loaded->entries().size(), c.entries) << c.text;
  }
  const Schedule last = load_or_die();
  ASSERT_EQ(last.entries().size(), 1u);
  EXPECT_EQ(last.entries()[0], (ScheduledEntry{2, 1.0f, 3, {0, 10}}));
}

TEST_F(ScheduleTest, DamagedFileFailsTheLoadAndTheOpenWithTheReadersText) {
  struct Case {
    const char* text;
    const char* reason;  // the reader's message, before its position
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"next_id\": 2, \"entries\": [", "EOF while parsing a list"},
      {"{\"entries\": []}", "missing field `next_id`"},
      {"{\"next_id\": 1, \"next_id\": 2, \"entries\": []}", "duplicate field `next_id`"},
      {"[1]", "invalid length 1, expected struct ScheduleFile with 2 elements"},
      {"{\"next_id\": 2, \"entries\": [{\"id\": 1, \"fires_at_unix_nanos\": 0, "
       "\"action\": {\"EvictDraft\": {\"owner\": 1, \"threshold\": null}}}]}",
       "invalid type: null, expected f32"},
      {"{\"next_id\": 2, \"entries\": [{\"id\": 1, \"fires_at_unix_nanos\": -1, "
       "\"action\": {\"EvictDraft\": {\"owner\": 1, \"threshold\": 1}}}]}",
       "number out of range"},
      {"{\"next_id\": 2, \"entries\": [{\"id\": 1, \"fires_at_unix_nanos\": 0, "
       "\"action\": {\"Evict\": {\"owner\": 1, \"threshold\": 1}}}]}",
       "unknown variant `Evict`, expected `EvictDraft`"},
      {"{\"next_id\": 2, \"entries\": []} {}", "trailing characters"},
  };
  const std::string prefix = "snapshot integrity check failed: scheduled_actions.json parse error: ";
  for (const Case& c : cases) {
    write_text(file(), c.text);
    auto loaded = Schedule::load(dir_.path(), cdw_core::fs::real_file_system());
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::SnapshotIntegrity);
    EXPECT_EQ(loaded.error().message().rfind(prefix + c.reason + " at line ", 0), 0u)
        << c.text << " -> " << loaded.error().message();

    auto engine = Engine::open(dir_.path());
    ASSERT_FALSE(engine.has_value()) << c.text;
    EXPECT_EQ(engine.error().message(), loaded.error().message());
  }
}

TEST_F(ScheduleTest, AFileThatCannotBeReadIsAnErrorNotAnEmptySchedule) {
  // Taking it for "no schedule" would let the next save overwrite every entry.
  Schedule schedule = load_or_die();
  ASSERT_TRUE(schedule.add(1, 10.0f, {}));
  const std::string before = read_text(file());

  auto loaded = [&] {
    auto armed = disk_.inject({.op = Op::Open, .os_error = EACCES});
    return Schedule::load(dir_.path(), disk_);
  }();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_text(file()), before);

  // A directory in the file's place cannot be read either.
  TempDir other;
  std::filesystem::create_directory(other.path() + "/scheduled_actions.json");
  auto engine = Engine::open(other.path());
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), ErrorKind::Io);
}

TEST_F(ScheduleTest, CancelOfAnUnknownIdWritesNothing) {
  Schedule schedule = load_or_die();
  ASSERT_TRUE(schedule.add(1, 10.0f, {}));
  const uint64_t inode = inode_of(file());
  EXPECT_EQ(schedule.cancel(99).value_or(true), false);
  EXPECT_EQ(inode_of(file()), inode);  // a save would have renamed a new file in
  EXPECT_EQ(schedule.entries().size(), 1u);
}

TEST_F(ScheduleTest, OrderOfListingsAndDueEntries) {
  Schedule schedule = load_or_die();
  // id 1 at 20s, id 2 at 10s, id 3 at 20s, id 4 at 10.5s, id 5 at 30s.
  const SecondsNanos times[] = {{20, 0}, {10, 0}, {20, 0}, {10, 500'000'000}, {30, 0}};
  for (SecondsNanos t : times) ASSERT_TRUE(schedule.add(1, 1.0f, t));

  std::vector<uint64_t> sorted;
  for (const ScheduledEntry& e : schedule.list_sorted()) sorted.push_back(e.id);
  EXPECT_EQ(sorted, (std::vector<uint64_t>{2, 4, 1, 3, 5}));

  // Due entries come in insertion order; one due exactly now fires.
  std::vector<uint64_t> due;
  for (const ScheduledEntry& e : schedule.collect_due({20, 0})) due.push_back(e.id);
  EXPECT_EQ(due, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(schedule.collect_due({10, 499'999'999}).size(), 1u);
  EXPECT_EQ(schedule.collect_due({10, 500'000'000}).size(), 2u);

  const uint64_t ids[] = {4, 1, 77};
  ASSERT_TRUE(schedule.remove_ids(ids));
  std::vector<uint64_t> rest;
  const Schedule reloaded = load_or_die();
  for (const ScheduledEntry& e : reloaded.entries()) rest.push_back(e.id);
  EXPECT_EQ(rest, (std::vector<uint64_t>{2, 3, 5}));
}

TEST_F(ScheduleTest, ATemporaryLeftByAGoneProcessIsRemovedByTheNextSave) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string left = file() + "." + std::to_string(child) + ".1.tmp";
  write_text(left, "garbage left by a crash");
  Schedule schedule = load_or_die();
  ASSERT_TRUE(schedule.add(4, 2.0f, {}));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(load_or_die().entries().size(), 1u);
}

TEST_F(ScheduleTest, AFailedSaveKeepsTheChangeInMemoryAndTheOldFileOnDisk) {
  Schedule schedule = load_or_die();
  ASSERT_TRUE(schedule.add(1, 10.0f, {}));
  const std::string before = read_text(file());

  for (auto op : {Op::Write, Op::Sync, Op::Rename}) {
    auto id = [&] {
      auto armed = disk_.inject({.op = op});
      return schedule.add(2, 20.0f, {});
    }();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read_text(file()), before);
    EXPECT_FALSE(temporary_left());
  }
  // The three failed adds used up ids 2 to 4 and stay in memory; the next
  // successful save writes them all.
  EXPECT_EQ(schedule.entries().size(), 4u);
  EXPECT_EQ(schedule.add(3, 30.0f, {}).value_or(0), 5u);
  Schedule reloaded = load_or_die();
  EXPECT_EQ(reloaded.entries().size(), 5u);
  EXPECT_EQ(reloaded.next_id(), 6u);
}

TEST_F(ScheduleTest, ThresholdsBeyondTheFloatRangeSurviveTheNextSaveAndOpen) {
  // The reader rounds a number past the float range to an infinity; what the
  // schedule writes back from it must read again, or the directory could
  // never be opened after the next change.
  write_text(file(), R"({"next_id": 3, "entries": [[1, 10, {"EvictDraft": [4, 1e39]}],)"
                     R"( [2, 20, {"EvictDraft": {"owner": 5, "threshold": -1e300}}]]})");
  Schedule schedule = load_or_die();
  const float infinity = std::numeric_limits<float>::infinity();
  ASSERT_EQ(schedule.entries().size(), 2u);
  EXPECT_EQ(schedule.entries()[0].threshold, infinity);
  EXPECT_EQ(schedule.entries()[1].threshold, -infinity);
  ASSERT_TRUE(schedule.add(6, 1.0f, {}));  // rewrites the file

  EXPECT_EQ(load_or_die().entries(), schedule.entries());
  auto engine = Engine::open(dir_.path());
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->schedule().entries(), schedule.entries());
}

TEST_F(ScheduleTest, NonFiniteThresholdsAreRefusedWhenAddedAndChangeNothing) {
  Schedule schedule = load_or_die();
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    auto id = schedule.add(1, bad, {});
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_TRUE(schedule.entries().empty());
  EXPECT_EQ(schedule.next_id(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ScheduleTest, TheLastIdIsNeverHandedOut) {
  write_text(file(), "{\"next_id\": 18446744073709551615, \"entries\": []}");
  Schedule schedule = load_or_die();
  auto id = schedule.add(1, 1.0f, {});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind(), ErrorKind::CapacityExceeded);
  EXPECT_TRUE(schedule.entries().empty());
}

// ---- Firing due actions --------------------------------------------------------

class FireDueTest : public ::testing::Test {
 protected:
  // Draft packs (salience 10 -> importance 15) for owners 1 and 2, and one
  // Core pack for owner 1.
  void write_packs() {
    uint64_t seed = 0;
    for (OwnerId owner : {1, 1, 2}) ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(seed++, owner, 10.0f)));
    ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(seed++, 1, 90.0f)));
  }
  size_t packs_of(OwnerId owner) const { return engine_->list_packs(owner).size(); }

  TempDir dir_;
  cdw_test::FaultInjectingFileSystem disk_;
  std::unique_ptr<Engine> engine_ = open_engine(dir_.path(), std::nullopt, DEFAULT_VAMANA_THRESHOLD, disk_);
};

TEST_F(FireDueTest, FiresOnlyDueActionsAndRemovesThemFromTheFile) {
  ASSERT_TRUE(engine_);
  write_packs();
  ASSERT_TRUE(engine_->schedule_evict_draft(1, 50.0f, {100, 0}));
  ASSERT_TRUE(engine_->schedule_evict_draft(2, 50.0f, {200, 0}));
  const std::string file = dir_.path() + "/scheduled_actions.json";

  EXPECT_EQ(engine_->fire_due_scheduled({99, 999'999'999}).value_or(9), 0u);
  const uint64_t inode = inode_of(file);
  EXPECT_EQ(engine_->fire_due_scheduled({150, 0}).value_or(9), 1u);
  EXPECT_NE(inode_of(file), inode);
  EXPECT_EQ(packs_of(1), 1u);  // the Core pack stays
  EXPECT_EQ(packs_of(2), 1u);

  // Nothing due: no save.
  const uint64_t after_first = inode_of(file);
  EXPECT_EQ(engine_->fire_due_scheduled({150, 0}).value_or(9), 0u);
  EXPECT_EQ(inode_of(file), after_first);

  // The schedule survives a reopen; a refresh does not reload it.
  engine_.reset();
  engine_ = open_engine(dir_.path(), std::nullopt, DEFAULT_VAMANA_THRESHOLD, disk_);
  ASSERT_TRUE(engine_);
  ASSERT_EQ(engine_->schedule().entries().size(), 1u);
  EXPECT_EQ(engine_->schedule().entries()[0].id, 2u);
  write_text(file, "{\"next_id\": 1, \"entries\": []}");
  ASSERT_TRUE(engine_->refresh());
  EXPECT_EQ(engine_->schedule().entries().size(), 1u);

  EXPECT_EQ(engine_->fire_due_scheduled({200, 0}).value_or(9), 1u);
  EXPECT_EQ(packs_of(2), 0u);
  EXPECT_TRUE(engine_->schedule().entries().empty());
  EXPECT_EQ(engine_->schedule().next_id(), 3u);
}

TEST_F(FireDueTest, AFailingEvictionKeepsEveryDueActionScheduled) {
  ASSERT_TRUE(engine_);
  write_packs();
  ASSERT_TRUE(engine_->schedule_evict_draft(1, 50.0f, {10, 0}));
  ASSERT_TRUE(engine_->schedule_evict_draft(2, 50.0f, {10, 0}));
  const std::string file = dir_.path() + "/scheduled_actions.json";
  const std::string before = read_text(file);

  // The deletion log writes once per eviction: owner 1's two Draft packs go,
  // the delete of owner 2's pack fails.
  auto fired = [&] {
    auto armed = disk_.inject({.op = Op::Write, .nth = 2});
    return engine_->fire_due_scheduled({10, 0});
  }();
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().kind(), ErrorKind::Io);
  EXPECT_EQ(packs_of(1), 1u);
  EXPECT_EQ(packs_of(2), 1u);
  EXPECT_EQ(engine_->schedule().entries().size(), 2u);
  EXPECT_EQ(read_text(file), before);

  // At least once: both fire again.
  EXPECT_EQ(engine_->fire_due_scheduled({10, 0}).value_or(9), 2u);
  EXPECT_EQ(packs_of(2), 0u);
  EXPECT_TRUE(engine_->schedule().entries().empty());
}

}  // namespace
}  // namespace cdw_engine
