#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/deletion_log.h"

using namespace cdw_storage;
namespace cfs = cdw_core::fs;

namespace {

std::vector<uint8_t> words(std::initializer_list<uint64_t> ids) {
  std::vector<uint8_t> out(ids.size() * 8);
  size_t at = 0;
  for (uint64_t id : ids) {
    std::memcpy(out.data() + at, &id, 8);
    at += 8;
  }
  return out;
}

class DeletionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = cfs::join(dir_, DELETION_LOG_FILE);
  }
  DeletionLog open() {
    auto log = DeletionLog::open(dir_, disk_);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    return std::move(*log);
  }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(path_, bytes); }
  std::vector<uint8_t> file_bytes() const { return *cfs::read_file(path_); }

  cdw_test::TempDir scratch_{"dellog"};
  cdw_test::FaultInjectingFileSystem disk_;
  std::string dir_;
  std::string path_;
};

TEST_F(DeletionLogTest, AppendsOneLittleEndianWordPerDeletion) {
  auto log = open();
  EXPECT_TRUE(log.ids().empty());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "opening must not create the file";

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
  bytes.resize(20);  // two whole ids and half of a third
  write_file(bytes);
  auto log = open();
  EXPECT_EQ(log.ids(), (std::unordered_set<PackId>{11, 12}));

  ASSERT_TRUE(log.append(14).has_value());
  EXPECT_EQ(file_bytes(), words({11, 12, 14}));
  ASSERT_TRUE(log.reload().has_value());
  EXPECT_EQ(log.ids(), (std::unordered_set<PackId>{11, 12, 14}));
}

TEST_F(DeletionLogTest, OnlyAMissingFileIsAnEmptyLog) {
  write_file(words({7}));
  auto log = open();

  {
    auto armed = disk_.inject({.op = cfs::Op::Stat});
    auto failed_open = DeletionLog::open(dir_, disk_);
    ASSERT_FALSE(failed_open.has_value());
    EXPECT_EQ(failed_open.error().os_code(), EIO);
  }
  write_file(words({7, 8}));
  {
    auto armed = disk_.inject({.op = cfs::Op::Read});
    auto failed_reload = log.reload();
    ASSERT_FALSE(failed_reload.has_value());
    EXPECT_EQ(log.ids(), (std::unordered_set<PackId>{7})) << "a failed reload leaves the set unchanged";
  }

  std::filesystem::remove(path_);
  ASSERT_TRUE(log.reload().has_value());
  EXPECT_TRUE(log.ids().empty());
}

TEST_F(DeletionLogTest, AFailedAppendLeavesSetAndFileUnchanged) {
  auto log = open();
  ASSERT_TRUE(log.append(1).has_value());
  for (auto op : {cfs::Op::Open, cfs::Op::Write, cfs::Op::Sync}) {
    auto armed = disk_.inject({.op = op});
    auto r = log.append(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_FALSE(log.contains(2));
    EXPECT_EQ(file_bytes(), words({1}));
  }
  ASSERT_TRUE(log.append(3).has_value());
  EXPECT_EQ(file_bytes(), words({1, 3}));
}

TEST_F(DeletionLogTest, CreatingTheFileSyncsTheDirectory) {
  auto log = open();
  auto armed = disk_.inject({.op = cfs::Op::Sync, .nth = 2});
  ASSERT_FALSE(log.append(1).has_value());
  EXPECT_FALSE(log.contains(1));
  EXPECT_TRUE(file_bytes().empty());
}

}  // namespace
