// The schedule and its file: loads, saves, the accepted forms, failures that
// keep the old file, ids and the order of due entries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/fs.h"
#include "format/seconds_nanos.h"
#include "schedule/schedule.h"
#include "schedule_support.h"

namespace cdw_schedule {
namespace {

using namespace schedule_test;
using cdw_core::ErrorKind;
using cdw_format::SecondsNanos;
using cdw_test::inode_of;
using cdw_test::Op;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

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

// A temporary beside the file may be another writer's work in progress, in
// this process or in one no pid here names (another pid namespace): a save
// neither removes nor reuses it. Abandoned ones are the engine writer's to
// remove when it opens.
TEST_F(ScheduleTest, ASaveLeavesTemporariesItDidNotMakeAlone) {
  // A pid no process here has: in another namespace it may well be running.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<std::string> others = {file() + "." + std::to_string(child) + ".1.tmp"};
  for (int n = 1; n <= 3; ++n)
    others.push_back(file() + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  for (const auto& other : others) write_text(other, "someone else's");
  Schedule schedule = load_or_die();
  ASSERT_TRUE(schedule.add(4, 2.0f, {}));
  ASSERT_TRUE(schedule.add(5, 2.0f, {}));
  for (const auto& other : others) EXPECT_EQ(read_text(other), "someone else's") << other;
  EXPECT_EQ(load_or_die().entries().size(), 2u);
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

}  // namespace
}  // namespace cdw_schedule
