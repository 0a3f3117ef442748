/*
 * Tests the schedule file `scheduled_actions.json`, both on its own through `Schedule::load` and
 * through an engine that fires due evictions. The `ScheduleTest` cases write damaged or unreadable
 * files and check two things: the load fails rather than yielding an empty schedule, and
 * `Engine::open` reports the same error. The `FireDueTest` cases open an engine over a
 * fault-injecting disk, write Draft and Core packs, schedule evictions and fire them at chosen
 * times. They then check which packs remain, which entries stay scheduled, and when the file is
 * replaced by a save.
 */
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
#include "engine/engine_admin.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"
#include "schedule/schedule.h"
#include "schedule_support.h"

namespace cdw_engine {
namespace {

using namespace cdw_schedule;
using namespace cdw_schedule::schedule_test;

using cdw_core::ErrorKind;
using namespace test_support;
using cdw_test::inode_of;
using cdw_test::Op;

// Each case writes the text to the file and expects a `SnapshotIntegrity` load error whose message
// is the prefix, the reader's reason and " at line ". `Engine::open` over the same directory must
// then fail with exactly that message, so the engine passes the load error through unchanged.
TEST_F(ScheduleTest, DamagedFileFailsTheLoadAndTheOpenWithTheReadersText) {
  struct Case {
    const char* text;
    const char* reason;  // the reader's message, before its position
  };
  // The cases cover empty and cut-off text, a missing or repeated field, an array form with the
  // wrong element count, a null threshold, a negative fire time, an unknown action name and text
  // after the closing brace.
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
    // rfind with position 0 only matches at the start, so this is a prefix test: the line and
    // column after " at line " may vary.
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

  // The injection handle lives only inside this lambda, so the failing open applies to this load
  // and not to the `read_text` check below.
  auto loaded = [&] {
    auto armed = disk_.inject({.op = Op::Open, .os_error = EACCES});
    return Schedule::load(dir_.path(), disk_);
  }();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
  // The failed load must leave the file byte for byte as the last save wrote it.
  EXPECT_EQ(read_text(file()), before);

  // A directory in the file's place cannot be read either.
  TempDir other;
  std::filesystem::create_directory(other.path() + "/scheduled_actions.json");
  auto engine = Engine::open(other.path());
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), ErrorKind::Io);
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
  // Any add saves the whole schedule, so the two infinite thresholds are written back here and
  // must parse on the reload below.
  ASSERT_TRUE(schedule.add(6, 1.0f, {}));  // rewrites the file

  EXPECT_EQ(load_or_die().entries(), schedule.entries());
  auto engine = Engine::open(dir_.path());
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->schedule().entries(), schedule.entries());
}

class FireDueTest : public ::testing::Test {
 protected:
  // Draft packs (salience 10 -> importance 15) for owners 1 and 2, and one
  // Core pack for owner 1.
  void write_packs() {
    uint64_t seed = 0;
    for (OwnerId owner : {1, 1, 2}) ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(seed++, owner, 10.0f)));
    // Seed 3 gives owner 1 a Core pack at salience 90, which a threshold of 50 leaves in place.
    ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(seed++, 1, 90.0f)));
  }
  size_t packs_of(OwnerId owner) const { return engine_->list_packs(owner).size(); }

  TempDir dir_;
  cdw_test::FaultInjectingFileSystem disk_;
  // Members initialise in declaration order, so `dir_` and `disk_` exist before the engine is
  // opened over them; opening over `disk_` lets tests inject faults into the engine's writes.
  std::unique_ptr<Engine> engine_ = open_engine(dir_.path(), std::nullopt, DEFAULT_VAMANA_THRESHOLD, disk_);
};

TEST_F(FireDueTest, FiresOnlyDueActionsAndRemovesThemFromTheFile) {
  ASSERT_TRUE(engine_);
  write_packs();
  ASSERT_TRUE(engine_->schedule_evict_draft(1, 50.0f, {100, 0}));
  ASSERT_TRUE(engine_->schedule_evict_draft(2, 50.0f, {200, 0}));
  const std::string file = dir_.path() + "/scheduled_actions.json";

  // `{99, 999'999'999}` is just before owner 1's time `{100, 0}`, so nothing is due yet.
  // `value_or(9)` turns an error into 9, which matches no expected count.
  EXPECT_EQ(engine_->fire_due_scheduled({99, 999'999'999}).value_or(9), 0u);
  const uint64_t inode = inode_of(file);
  EXPECT_EQ(engine_->fire_due_scheduled({150, 0}).value_or(9), 1u);
  // A fire that removes an entry saves by replacing the file, so the inode changes.
  EXPECT_NE(inode_of(file), inode);
  // Owner 1's two Draft packs (importance 15, below 50) are evicted. Owner 2's action at `{200,
  // 0}` is not yet due, so its pack stays.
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
  // The on-disk file is now emptied behind the engine's back; the engine keeps its in-memory
  // schedule, so entry 2 is still there after the refresh.
  write_text(file, "{\"next_id\": 1, \"entries\": []}");
  ASSERT_TRUE(engine_->refresh());
  EXPECT_EQ(engine_->schedule().entries().size(), 1u);

  EXPECT_EQ(engine_->fire_due_scheduled({200, 0}).value_or(9), 1u);
  EXPECT_EQ(packs_of(2), 0u);
  EXPECT_TRUE(engine_->schedule().entries().empty());
  // `next_id` stays 3 after both ids were handed out and removed: ids are not reused, and the
  // `next_id` of 1 written at the earlier line never reached memory.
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
    auto armed =
        disk_.inject({.op = Op::Write, .nth = 2, .path_matches = cdw_test::path_ends_with("deletion_log.bin")});
    return engine_->fire_due_scheduled({10, 0});
  }();
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().kind(), ErrorKind::Io);
  // Owner 1's Draft packs were evicted before the failure, yet both entries remain and the file is
  // unchanged: the schedule is only updated when every due action succeeds.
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
