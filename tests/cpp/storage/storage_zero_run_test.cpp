// A run of zeros inside a log, as a power cut leaves one (the file's length
// reached the disk, its bytes did not) and as earlier builds then kept
// appending after: the records that follow the run are read, kept across a
// write and a reopen, and only a run that reaches the end of the file is cut.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/deletion_log.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"

namespace cdw_storage {
namespace {

namespace cfs = cdw_core::fs;
using Tags = std::set<uint64_t>;

SynapsisEntry adapter(uint64_t id) {
  SynapsisEntry e;
  e.id = id;
  e.owner = 7;
  e.rank = 1;
  e.d_model = 2;
  e.lora_a = {static_cast<uint16_t>(id), 1};
  e.lora_b = {2, static_cast<uint16_t>(id)};
  return e;
}

// One log: its file, an append of the record tagged `tag` through the store,
// and the tags a fresh open of the store finds.
struct Log {
  const char* name;
  const char* file;
  std::function<void(const std::string& dir, cfs::FileSystem& fs, uint64_t tag)> append;
  std::function<Tags(const std::string& dir, cfs::FileSystem& fs)> tags;
};

const Log LOGS[] = {
    {"DeletionLog", DELETION_LOG_FILE,
     [](const std::string& dir, cfs::FileSystem& fs, uint64_t tag) {
       auto log = DeletionLog::open(dir, fs);
       ASSERT_TRUE(log.has_value());
       ASSERT_TRUE(log->append(tag).has_value());
     },
     [](const std::string& dir, cfs::FileSystem& fs) {
       auto log = DeletionLog::open(dir, fs);
       EXPECT_TRUE(log.has_value());
       const auto ids = log->ids();
       return Tags(ids.begin(), ids.end());
     }},
    {"TextStore", TEXT_STORE_FILE,
     [](const std::string& dir, cfs::FileSystem& fs, uint64_t tag) {
       auto store = TextStore::open(dir, fs);
       ASSERT_TRUE(store.has_value());
       const std::string text = "text " + std::to_string(tag);
       ASSERT_TRUE((*store)->put_batch(std::vector<TextEntry>{{tag, text}}).has_value());
     },
     [](const std::string& dir, cfs::FileSystem& fs) {
       auto store = TextStore::open(dir, fs);
       EXPECT_TRUE(store.has_value());
       Tags tags;
       for (uint64_t tag = 0; tag < 16; ++tag) {
         auto text = (*store)->get(tag);
         if (!text) continue;
         EXPECT_EQ(*text, "text " + std::to_string(tag));
         tags.insert(tag);
       }
       return tags;
     }},
    {"AdapterFile", SYNAPTIC_FILE,
     [](const std::string& dir, cfs::FileSystem& fs, uint64_t tag) {
       auto file = SynapticFile::open(dir, fs);
       ASSERT_TRUE(file.has_value());
       ASSERT_TRUE(file->append(adapter(tag)).has_value());
     },
     [](const std::string& dir, cfs::FileSystem& fs) {
       auto file = SynapticFile::open(dir, fs);
       EXPECT_TRUE(file.has_value());
       auto loaded = file->load_owner(7);
       EXPECT_TRUE(loaded.has_value());
       Tags tags;
       for (const auto& e : *loaded) {
         EXPECT_EQ(e, adapter(e.id));
         tags.insert(e.id);
       }
       return tags;
     }},
};

class ZeroRunTest : public ::testing::TestWithParam<size_t> {
 protected:
  // The bytes the store writes for these records into an empty file.
  std::vector<uint8_t> records_of(std::initializer_list<uint64_t> tags) {
    cdw_test::TempDir scratch("zero_run_records");
    for (uint64_t tag : tags) log().append(scratch.path(), cfs::real_file_system(), tag);
    return *cfs::real_file_system().read_file(scratch.file(log().file));
  }
  const Log& log() const { return LOGS[GetParam()]; }

  cdw_test::TempDir dir_{"zero_run"};
  cdw_test::FaultInjectingFileSystem disk_;
};

// Longer than a load's read window, and a whole number of records of pack 0
// (12 bytes), of deletion words (8) and of empty adapter records (4).
const std::vector<uint8_t> ZEROS(24 * 43691, 0);

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_P(ZeroRunTest, RecordsAfterAZeroRunAreKeptAndOnlyAZeroRunAtTheEndIsCut) {
  const std::string path = dir_.file(log().file);
  const auto before = records_of({1, 2});
  const auto after = records_of({3, 4});
  cdw_test::write_bytes(path, concat({before, ZEROS, after, ZEROS}));

  EXPECT_EQ(log().tags(dir_.path(), disk_), (Tags{1, 2, 3, 4}));
  log().append(dir_.path(), disk_, 5);
  // The run in the middle stays; the one at the end went before the append.
  EXPECT_EQ(*cfs::real_file_system().read_file(path), concat({before, ZEROS, after, records_of({5})}));
  EXPECT_EQ(log().tags(dir_.path(), disk_), (Tags{1, 2, 3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(Logs, ZeroRunTest, ::testing::Range<size_t>(0, std::size(LOGS)),
                         [](const auto& param) { return std::string(LOGS[param.param].name); });

}  // namespace
}  // namespace cdw_storage
