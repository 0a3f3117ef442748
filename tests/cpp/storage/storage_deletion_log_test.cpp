/*
 * Tests DeletionLog, a file of 8-byte little-endian pack ids in which a group head word
 * deletion_group_head(n) is followed by n ids. Opening must not create the file, and a missing
 * file reads as empty. Other read or stat faults are reported as errors. A load stops at a damaged
 * tail, and the next append cuts that tail before writing. The tests also cover failed appends
 * leaving file and set unchanged, the cut note from undo_append being removed by the first append,
 * and a failed second sync when the file is created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/cut_note.h"
#include "storage/deletion_log.h"

using namespace cdw_storage;
namespace cfs = cdw_core::fs;

namespace {

// Lays each id out as 8 bytes in host byte order, back to back; the first test pins those bytes as
// little endian.
std::vector<uint8_t> words(std::initializer_list<uint64_t> ids) {
  std::vector<uint8_t> out(ids.size() * 8);
  size_t at = 0;
  for (uint64_t id : ids) {
    std::memcpy(out.data() + at, &id, 8);
    at += 8;
  }
  return out;
}

// The ids of a set or a list, ascending, as DeletionLog::ids() lists them.
template <typename Ids>
std::vector<PackId> ascending(const Ids& ids) {
  std::vector<PackId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}
// Visits a DeletedPackIds through for_each, ignoring each LoggedDeletion, then sorts the ids.
std::vector<PackId> ascending(const DeletedPackIds& ids) {
  std::vector<PackId> out;
  ids.for_each([&](PackId pack_id, LoggedDeletion) { out.push_back(pack_id); });
  return ascending(out);
}

class DeletionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = cfs::join(dir_, DELETION_LOG_FILE);
  }
  // Opens through disk_, so faults armed on it hit the log.
  DeletionLog open() {
    auto log = DeletionLog::open(dir_, disk_);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    return std::move(*log);
  }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(path_, bytes); }
  std::vector<uint8_t> file_bytes() const { return *cfs::real_file_system().read_file(path_); }

  cdw_test::TempDir scratch_{"dellog"};
  cdw_test::FaultInjectingFileSystem disk_;
  std::string dir_;
  std::string path_;
};

TEST_F(DeletionLogTest, AppendsOneLittleEndianWordPerDeletion) {
  auto log = open();
  EXPECT_TRUE(log.ids().empty());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "opening must not create the file";

  // 3 goes in twice: the file holds three words but ids() keeps one copy, hence the size of 2
  // below.
  for (uint64_t id : {3ull, 0x0102030405060708ull, 3ull}) ASSERT_TRUE(log.append(id).has_value());
  EXPECT_EQ(file_bytes(), words({3, 0x0102030405060708ull, 3}));
  const std::vector<uint8_t> le = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(le.begin(), le.end(), file_bytes().begin() + 8));
  EXPECT_TRUE(log.contains(3));
  EXPECT_TRUE(log.contains(0x0102030405060708ull));
  EXPECT_FALSE(log.contains(4));
  EXPECT_EQ(log.ids().size(), 2u);
  EXPECT_EQ(open().ids(), log.ids());
}

TEST_F(DeletionLogTest, PartialLastWordIsIgnoredAndCutBeforeTheNextAppend) {
  auto bytes = words({11, 12, 13});
  // 20 bytes: ids 11 and 12 whole, plus 4 bytes of 13.
  bytes.resize(20);  // two whole ids and half of a third
  write_file(bytes);
  auto log = open();
  EXPECT_EQ(log.ids(), (std::vector<PackId>{11, 12}));

  ASSERT_TRUE(log.append(14).has_value());
  // 14 lands at byte 16, replacing the 4 stray bytes, so the file is 24 bytes.
  EXPECT_EQ(file_bytes(), words({11, 12, 14}));
  ASSERT_TRUE(log.reload().has_value());
  EXPECT_EQ(log.ids(), (std::vector<PackId>{11, 12, 14}));
}

TEST_F(DeletionLogTest, ADeletionOfManyIdsIsOneGroup) {
  auto log = open();
  // An id carrying the group tag bits, which a load would otherwise read as a group head of count
  // 9.
  const uint64_t head_shaped = DELETION_GROUP_TAG | 9;
  ASSERT_TRUE(log.append(3).has_value());
  const std::vector<PackId> many = {5, 6, 5};
  ASSERT_TRUE(log.append_all(many).has_value());
  ASSERT_TRUE(log.append_all(std::vector<PackId>{4}).has_value());
  // An id a load would take for a group head goes in a group of its own.
  ASSERT_TRUE(log.append(head_shaped).has_value());
  // Trace: append(3) writes a plain word; {5, 6, 5} becomes head(3) plus all three, duplicate
  // kept; the one-id group {4} is written plain; the tag-shaped id gets head(1) before it.
  EXPECT_EQ(file_bytes(), words({3, deletion_group_head(3), 5, 6, 5, 4, deletion_group_head(1), head_shaped}));
  const std::vector<PackId> all = {3, 4, 5, 6, head_shaped};  // ascending
  EXPECT_EQ(log.ids(), all);
  EXPECT_EQ(open().ids(), all);

  const std::vector<PackId> with_zero = {7, 0};
  // The refused group writes nothing, so a reopen still reads the same ids.
  EXPECT_FALSE(log.append_all(with_zero).has_value()) << "pack 0 is refused in a group too";
  EXPECT_EQ(open().ids(), all);
}

// What a load makes of a file that ends in a damaged tail, and what the next
// append leaves: the tail cut off, the new id right after the whole records.
TEST_F(DeletionLogTest, ADamagedTailIsIgnoredAndCutBeforeTheNextAppend) {
  // whole_words is how many leading words count as complete records; 8 times it is complete_len
  // and the offset of the next append.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::unordered_set<PackId> ids;
    size_t whole_words;
  };
  const uint64_t top = ~uint64_t{0};
  // Drops the last drop bytes, to cut a word mid-way.
  auto cut = [](std::vector<uint8_t> bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  const Case cases[] = {
      {"plain records only, as every file held before groups", words({3, top, 4}), {3, top, 4}, 3},
      {"a word 0, read past as earlier builds did", words({3, 0, 4}), {3, 4}, 3},
      {"zeros at the end", words({3, 4, 0, 0}), {3, 4}, 2},
      {"a group head of count 0", words({3, deletion_group_head(0), 4}), {3}, 1},
      {"a group longer than the file", words({3, deletion_group_head(3), 5, 6}), {3}, 1},
      {"a group cut inside its last id", cut(words({3, deletion_group_head(2), 5, 6}), 3), {3}, 1},
      {"a group cut inside its head", cut(words({3, deletion_group_head(2)}), 1), {3}, 1},
      {"a group with zeros for its last ids", words({3, deletion_group_head(3), 5, 0, 0}), {3}, 1},
      {"a group with a zero, then a record", words({3, deletion_group_head(2), 0, 6, 8}), {3, 8}, 5},
      {"a whole group, then a cut one",
       words({3, deletion_group_head(2), 5, 6, deletion_group_head(2), 7}),
       {3, 5, 6},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.bytes);
    // load parses the file directly; file_len is its raw size while complete_len stops before the
    // damaged tail.
    auto loaded = DeletionLog::load(path_, disk_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(ascending(loaded->ids), ascending(c.ids));
    EXPECT_EQ(loaded->complete_len, 8 * c.whole_words);
    EXPECT_EQ(loaded->file_len, c.bytes.size());

    // Reopened for each case because write_file replaced the file.
    auto log = open();
    EXPECT_EQ(ascending(log.ids()), ascending(c.ids));
    ASSERT_TRUE(log.append(14).has_value());
    // Expected bytes: the complete prefix, then 14 right after it.
    std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(8 * c.whole_words));
    const auto appended = words({14});
    expected.insert(expected.end(), appended.begin(), appended.end());
    EXPECT_EQ(file_bytes(), expected);
    std::unordered_set<PackId> after = c.ids;
    after.insert(14);
    EXPECT_EQ(ascending(open().ids()), ascending(after));
  }
}

TEST_F(DeletionLogTest, OnlyAMissingFileIsAnEmptyLog) {
  write_file(words({7}));
  auto log = open();

  {
    // A stat failure that is not a missing file makes open fail with EIO instead of giving an
    // empty log.
    auto armed = disk_.inject({.op = cdw_test::Op::Stat});
    auto failed_open = DeletionLog::open(dir_, disk_);
    ASSERT_FALSE(failed_open.has_value());
    EXPECT_EQ(failed_open.error().os_code(), EIO);
  }
  write_file(words({7, 8}));
  {
    // The file now holds 7 and 8, but the read fault keeps the reload from seeing 8.
    auto armed = disk_.inject({.op = cdw_test::Op::Read});
    auto failed_reload = log.reload();
    ASSERT_FALSE(failed_reload.has_value());
    EXPECT_EQ(log.ids(), (std::vector<PackId>{7})) << "a failed reload leaves the set unchanged";
  }

  // Once the file is gone, reload succeeds and yields an empty set.
  std::filesystem::remove(path_);
  ASSERT_TRUE(log.reload().has_value());
  EXPECT_TRUE(log.ids().empty());
}

// A failed append whose file then went leaves its note behind; the first
// append recreates the file, and the note must go before it, or a reopen
// would cut the acknowledged deletion off.
TEST_F(DeletionLogTest, ANoteOutlivingItsFileGoesBeforeTheFirstAppend) {
  // Leaves a cut note for length 0 while no log file exists yet.
  ASSERT_EQ(cdw_storage::undo_append(disk_, path_, 0), cdw_storage::UndoOutcome::Noted);
  {
    auto log = open();
    ASSERT_TRUE(log.append(7).has_value());
  }
  // The append removed the note, so the reopen below keeps 7.
  EXPECT_FALSE(std::filesystem::exists(cdw_storage::cut_note_path(path_)));
  EXPECT_EQ(open().ids(), (std::vector<PackId>{7}));
}

TEST_F(DeletionLogTest, AFailedAppendLeavesSetAndFileUnchanged) {
  auto log = open();
  ASSERT_TRUE(log.append(1).has_value());
  // Each armed fault ends with its loop iteration; every failed append reports EIO, adds nothing
  // to the set and leaves the file at one word.
  for (auto op : {cdw_test::Op::Open, cdw_test::Op::Write, cdw_test::Op::Sync}) {
    auto armed = disk_.inject({.op = op});
    auto r = log.append(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_FALSE(log.contains(2));
    EXPECT_EQ(file_bytes(), words({1}));
  }
  // With no fault armed, the append writes right after the existing word.
  ASSERT_TRUE(log.append(3).has_value());
  EXPECT_EQ(file_bytes(), words({1, 3}));
}

TEST_F(DeletionLogTest, CreatingTheFileSyncsTheDirectory) {
  auto log = open();
  // Fails the second sync; the test's name takes that as the directory sync done when the file is
  // created.
  auto armed = disk_.inject({.op = cdw_test::Op::Sync, .nth = 2});
  ASSERT_FALSE(log.append(1).has_value());
  EXPECT_FALSE(log.contains(1));
  // The failed append leaves the file existing but empty.
  EXPECT_TRUE(file_bytes().empty());
}

}  // namespace
