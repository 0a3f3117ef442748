#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "forwarding_file_system.h"
#include "storage/synaptic_file.h"

using namespace cdw_storage;
namespace cfs = cdw_core::fs;

namespace {

SynapsisEntry entry(uint64_t id, uint64_t owner, uint32_t rank, uint32_t d_model, uint16_t seed = 0) {
  SynapsisEntry e;
  e.id = id;
  e.owner = owner;
  e.rank = rank;
  e.d_model = d_model;
  for (uint32_t i = 0; i < rank * d_model; ++i) {
    e.lora_a.push_back(static_cast<uint16_t>(seed + i));
    e.lora_b.push_back(static_cast<uint16_t>(0x8000 | (seed + i)));
  }
  e.scale = 0x3C00;  // 1.0
  e.last_used = 1234567890123ull + id;
  e.quality = 0.75f;
  return e;
}

// A record as raw bytes, with a record_len of the caller's choice.
std::vector<uint8_t> raw_record(uint32_t record_len, uint64_t id, uint64_t owner, uint32_t rank, uint32_t d_model,
                                size_t body_bytes) {
  std::vector<uint8_t> out;
  out.reserve(64 + body_bytes);  // one allocation; also spares g++ 12 a false -Wstringop-overflow
  cdw_core::ByteWriter w(out);
  w.put<uint32_t>(record_len);
  w.put<uint64_t>(id);
  w.put<uint64_t>(owner);
  w.put<uint32_t>(rank);
  w.put<uint32_t>(d_model);
  w.put<uint16_t>(0);
  w.put<uint64_t>(0);
  w.put<float>(0.0f);
  out.resize(out.size() + body_bytes);
  return out;
}

class SynapticFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    dir_ = root_ + "/engine/nested";
    path_ = cfs::join(dir_, SYNAPTIC_FILE);
  }
  SynapticFile open() {
    auto file = SynapticFile::open(dir_, disk_, Access::ReadWrite);
    EXPECT_TRUE(file.has_value()) << file.error().message();
    return std::move(*file);
  }
  static void append(SynapticFile& file, const SynapsisEntry& e) {
    auto r = file.append(e);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  static std::vector<SynapsisEntry> load(const SynapticFile& file, uint64_t owner) {
    auto r = file.load_owner(owner);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<SynapsisEntry>{};
  }
  std::vector<uint8_t> file_bytes() const { return *cfs::real_file_system().read_file(path_); }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(path_, bytes); }

  cdw_test::TempDir scratch_{"synaptic"};
  cdw_test::FaultInjectingFileSystem disk_;
  std::string root_, dir_, path_;
};

TEST_F(SynapticFileTest, OpenCreatesDirectoryAndEmptyFile) {
  auto file = open();
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  EXPECT_TRUE(load(file, 1).empty());
  EXPECT_TRUE(file.entries().empty());
}

TEST_F(SynapticFileTest, RecordLayoutIsExact) {
  auto file = open();
  SynapsisEntry e = entry(0x1122334455667788ull, 9, 2, 3, 0x10);
  append(file, e);
  const auto bytes = file_bytes();
  ASSERT_EQ(bytes.size(), 4u + 38u + 24u);
  cdw_core::ByteReader r(bytes);
  EXPECT_EQ(r.get<uint32_t>(), 62u);
  EXPECT_EQ(r.get<uint64_t>(), e.id);
  EXPECT_EQ(r.get<uint64_t>(), 9u);
  EXPECT_EQ(r.get<uint32_t>(), 2u);
  EXPECT_EQ(r.get<uint32_t>(), 3u);
  EXPECT_EQ(r.get<uint16_t>(), 0x3C00);
  EXPECT_EQ(r.get<uint64_t>(), e.last_used);
  EXPECT_EQ(r.get<float>(), 0.75f);
  for (uint16_t v : e.lora_a) EXPECT_EQ(r.get<uint16_t>(), v);
  for (uint16_t v : e.lora_b) EXPECT_EQ(r.get<uint16_t>(), v);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(SynapticFileTest, LoadOwnerReturnsEveryRecordOfTheOwnerInFileOrder) {
  auto file = open();
  const SynapsisEntry stored[] = {entry(1, 7, 2, 3, 100), entry(2, 8, 1, 1), entry(1, 7, 1, 4, 200), entry(3, 7, 0, 5)};
  for (const auto& e : stored) append(file, e);
  const std::vector<SynapsisEntry> expected = {stored[0], stored[2], stored[3]};
  EXPECT_EQ(load(file, 7), expected) << "repeated ids are kept, other owners skipped";
  EXPECT_EQ(load(file, 8), std::vector<SynapsisEntry>{stored[1]});
  EXPECT_TRUE(load(file, 9).empty());
  EXPECT_TRUE(load(file, 7)[2].lora_a.empty()) << "rank 0 stores empty matrices";

  auto reopened = open();
  EXPECT_EQ(load(reopened, 7), expected);
  ASSERT_EQ(reopened.entries().size(), 4u);
  EXPECT_EQ(reopened.entries()[1].offset, 66u);
}

TEST_F(SynapticFileTest, TornTailIsSkippedAndCutBeforeTheNextAppend) {
  {
    auto file = open();
    append(file, entry(1, 7, 2, 3));
    append(file, entry(2, 7, 2, 3));
  }
  for (size_t cut : {1u, 3u, 41u, 65u}) {  // inside the length field, the header, the body
    SCOPED_TRACE(cut);
    auto bytes = file_bytes();
    bytes.resize(66 + cut);
    write_file(bytes);
    auto file = open();
    ASSERT_EQ(load(file, 7).size(), 1u);
    append(file, entry(3, 7, 1, 1));
    EXPECT_EQ(std::filesystem::file_size(path_), 66u + 4u + 38u + 4u);
    auto reopened = open();
    auto loaded = load(reopened, 7);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1], entry(3, 7, 1, 1));
    // Restore two whole records for the next round.
    bytes.resize(66);
    auto second = raw_record(62, 2, 7, 2, 3, 24);
    bytes.insert(bytes.end(), second.begin(), second.end());
    write_file(bytes);
  }
}

// A length field that disagrees with rank x d_model marks a record the
// engine never wrote: the valid records end there, nothing is sized from its
// dimensions, and the next append cuts that damaged tail off first.
TEST_F(SynapticFileTest, ADamagedRecordEndsTheRecordsAndIsCutBeforeTheNextAppend) {
  open();                                                                  // creates the directory
  const std::vector<uint8_t> tiny = {4, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};  // shorter than any header
  const std::vector<uint8_t> damaged[] = {
      raw_record(50, 2, 7, 0xFFFFFFFF, 0xFFFFFFFF, 12),  // huge dimensions, short length
      raw_record(62, 3, 7, 3, 3, 24),                    // 3 x 3 would need 74
      raw_record(60, 5, 7, 2, 3, 22),                    // one value short
      tiny,
      // (a run of zeros reads as empty records, which are read past:
      // storage_zero_run_test)
  };
  for (const auto& bad : damaged) {
    std::vector<uint8_t> bytes = raw_record(62, 1, 7, 2, 3, 24);  // good
    const size_t good = bytes.size();
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    const auto after = raw_record(42, 4, 7, 1, 1, 4);  // whole, but behind the damage
    bytes.insert(bytes.end(), after.begin(), after.end());
    write_file(bytes);

    auto file = open();
    auto loaded = load(file, 7);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, 1u);
    append(file, entry(6, 7, 1, 1));
    EXPECT_EQ(std::filesystem::file_size(path_), good + 46u);
    auto reopened = load(open(), 7);
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[1], entry(6, 7, 1, 1));
  }
}

// Sizes the adapter file a mebibyte longer than it is, as if it had shrunk
// between the scan taking its size and reading it; counts the reads of it.
class ShrunkAdapterFile : public cdw_test::ForwardingFileSystem {
 public:
  ShrunkAdapterFile() : ForwardingFileSystem(cdw_core::fs::real_file_system()) {}
  IoResult<uint64_t> size(const File& file) override {
    auto size = ForwardingFileSystem::size(file);
    if (size && is_adapter_file(file)) *size += 1 << 20;
    return size;
  }
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override {
    if (is_adapter_file(file)) ++reads;
    return ForwardingFileSystem::read_at(file, buf, offset);
  }
  size_t reads = 0;

 private:
  static bool is_adapter_file(const File& file) { return file.path().ends_with(SYNAPTIC_FILE); }
};

// A file that ends inside a length prefix (it shrank under the scan) ends
// the records there: the bytes missing from the prefix are not taken for
// zeros, nor read past four bytes at a time.
TEST_F(SynapticFileTest, AFileEndingInsideALengthPrefixEndsTheRecords) {
  open();  // creates the directory
  std::vector<uint8_t> bytes = raw_record(42, 1, 7, 1, 1, 4);
  bytes.insert(bytes.end(), {0, 0});
  write_file(bytes);

  ShrunkAdapterFile shrunk;
  auto file = SynapticFile::open(dir_, shrunk, Access::ReadOnly);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ(file->entries().size(), 1u);
  EXPECT_EQ(file->entries()[0].id, 1u);
  EXPECT_LE(shrunk.reads, 4u);
}

TEST_F(SynapticFileTest, RejectedAndFailedAppendsLeaveFileAndListUnchanged) {
  auto file = open();
  append(file, entry(1, 7, 1, 2));
  const auto before = file_bytes();

  SynapsisEntry mismatched = entry(2, 7, 2, 3);
  mismatched.lora_b.pop_back();
  auto rejected = file.append(mismatched);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "adapter matrix length does not match rank x d_model");

  for (auto op : {cdw_test::Op::Open, cdw_test::Op::Write, cdw_test::Op::Sync}) {
    auto armed = disk_.inject({.op = op});
    auto r = file.append(entry(3, 7, 64, 64));  // larger than the 8 KiB buffer
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EIO);
  }
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(file.entries().size(), 1u);

  append(file, entry(4, 7, 64, 64));
  auto loaded = load(open(), 7);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1], entry(4, 7, 64, 64));
}

TEST_F(SynapticFileTest, AppendToAMissingFileFails) {
  auto file = open();
  std::filesystem::remove(path_);
  auto r = file.append(entry(1, 7, 1, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST_F(SynapticFileTest, ErrorsAtOpenAreReportedNotTakenForAnEmptyFile) {
  {
    auto file = open();
    append(file, entry(1, 7, 1, 1));
  }
  for (auto op : {cdw_test::Op::Stat, cdw_test::Op::Open, cdw_test::Op::Read}) {
    auto armed = disk_.inject({.op = op});
    auto failed = SynapticFile::open(dir_, disk_, Access::ReadWrite);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), EIO);
  }
  EXPECT_EQ(load(open(), 7).size(), 1u);
}

TEST_F(SynapticFileTest, LoadOwnerIsAllOrNothing) {
  auto file = open();
  append(file, entry(1, 7, 1, 1));
  append(file, entry(2, 7, 1, 1));
  append(file, entry(3, 7, 1, 1));

  {
    auto armed = disk_.inject({.op = cdw_test::Op::Read, .nth = 3});  // the second record's header
    auto failed = file.load_owner(7);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), EIO);
  }

  // A file cut behind the engine's back: the last listed record is gone.
  auto bytes = file_bytes();
  bytes.resize(bytes.size() - 10);
  write_file(bytes);
  auto short_read = file.load_owner(7);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message(), path_ + ": failed to fill whole buffer");
}

}  // namespace
