/*
 * Tests a block pool that stores cell records in numbered segment files inside one directory, each
 * file an 8-byte header (CDWS and a version byte) followed by length-prefixed records. The helpers
 * build deterministic records from an id, compute the form the pool returns once key and value
 * pass through q4 quantisation, and open read-write pools over the real file system or a
 * fault-injecting one. The tests cover roll-over between segments, newest-copy-wins indexing,
 * cutting torn tails, state left by injected I/O failures, reads beside appends on other threads,
 * scans through visitors, and compaction and reload across several handles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/bytes.h"
#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/block_pool.h"
#include "wait_support.h"

using namespace cdw_storage;
using cdw_core::CellRecord;
using cdw_core::ErrorKind;
using cdw_core::Tier;
namespace stdfs = std::filesystem;
using cdw_test::Op;

namespace {

using cdw_test::read_bytes;
using cdw_test::TempDir;
using cdw_test::write_bytes;

// Every field is a function of id, so a record can be rebuilt for comparison. For id 5: owner 2,
// pack_id 2, layer 1 and timestamps 1005. Ids that are multiples of 4 get RETRIEVAL_KEY_LAYER. The
// key always has 40 floats and the value has value_len floats. salt shifts every element, so two
// records with the same id can be told apart by their vectors.
CellRecord make_record(CellId id, Tier tier = Tier::Draft, size_t value_len = 64, float salt = 0.0f) {
  CellRecord r;
  r.cell_id = id;
  r.owner = id % 3;
  r.pack_id = id / 4 + 1;
  r.layer = static_cast<uint16_t>(id % 4 == 0 ? cdw_core::RETRIEVAL_KEY_LAYER : id % 4);
  r.tier = tier;
  r.importance = static_cast<float>(id % 100);
  r.created_at_ns = r.updated_at_ns = 1000 + id;
  for (size_t i = 0; i < 40; ++i) r.key.push_back(std::cos(0.1f * static_cast<float>(i + id)) + salt);
  for (size_t i = 0; i < value_len; ++i) r.value.push_back(std::sin(0.05f * static_cast<float>(i * (id + 1))) + salt);
  return r;
}

// Ids run consecutively from first to first + count - 1, all with the same tier.
std::vector<CellRecord> make_records(CellId first, size_t count, Tier tier = Tier::Draft) {
  std::vector<CellRecord> out;
  for (size_t i = 0; i < count; ++i) out.push_back(make_record(first + i, tier));
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // memcmp compares representations, so NaN and -0.0 must match exactly. The empty check keeps a
  // possibly null data() out of memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Every field, vectors compared bit for bit.
void expect_same(const CellRecord& a, const CellRecord& b) {
  EXPECT_EQ(a.cell_id, b.cell_id);
  EXPECT_EQ(a.owner, b.owner);
  EXPECT_EQ(a.layer, b.layer);
  EXPECT_EQ(a.pack_id, b.pack_id);
  EXPECT_EQ(a.view_marker, b.view_marker);
  EXPECT_EQ(a.created_at_ns, b.created_at_ns);
  EXPECT_EQ(a.updated_at_ns, b.updated_at_ns);
  EXPECT_EQ(a.importance, b.importance);
  EXPECT_EQ(a.reserved, b.reserved);
  EXPECT_EQ(a.tier, b.tier);
  EXPECT_TRUE(same_bits(a.key, b.key)) << "key of cell " << a.cell_id;
  EXPECT_TRUE(same_bits(a.value, b.value)) << "value of cell " << a.cell_id;
  EXPECT_TRUE(same_bits(a.aux, b.aux)) << "aux of cell " << a.cell_id;
}

// What the pool must return for a record: its fields with the quantised vectors.
CellRecord stored_form(const CellRecord& r) {
  // Only key and value pass through the q4 round trip; every other field, aux included, is
  // expected back unchanged. The dereferences assume both codec steps succeed.
  CellRecord out = r;
  out.key = *dequantize_q4_groups(quantize_q4_groups(r.key));
  out.value = *dequantize_q4_groups(quantize_q4_groups(r.value));
  return out;
}

std::unique_ptr<BlockPool> open_pool(const std::string& dir, uint64_t segment_size = DEFAULT_SEGMENT_SIZE,
                                     cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system()) {
  // An empty visitor and read-write access. EXPECT rather than ASSERT is used because ASSERT
  // cannot return a value. On failure this returns nullptr, so callers check the pool before using
  // it.
  auto pool = BlockPool::open(dir, fs, segment_size, {}, Access::ReadWrite);
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return pool ? std::move(*pool) : nullptr;
}

void expect_holds(const BlockPool& pool, const std::vector<CellRecord>& records) {
  for (const auto& r : records) {
    // Each record is compared with its stored_form, not the input, because the pool hands back
    // quantised vectors.
    auto got = pool.get(r.cell_id);
    ASSERT_TRUE(got.has_value()) << "cell " << r.cell_id << ": " << got.error().message();
    expect_same(*got, stored_form(r));
  }
}

uint64_t file_length(const std::string& path) { return stdfs::file_size(path); }

std::vector<uint32_t> segment_ids(const BlockPool& pool) {
  std::vector<uint32_t> ids;
  // Ids follow the order of the pool's segment list.
  for (const auto& s : *pool.segments()) ids.push_back(s->id);
  return ids;
}

std::unordered_set<CellId> live_set(std::initializer_list<CellId> ids) { return ids; }

class BlockPoolTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so the segment files of one test never meet another's.
  TempDir dir_;
  // A pool opened over it can be made to fail one call.
  cdw_test::FaultInjectingFileSystem disk_;
};

}  // namespace

TEST_F(BlockPoolTest, OpenCreatesTheDirectoryAndSegmentZero) {
  const std::string nested = dir_.file("a/b/engine");
  // Missing parent directories are created, and a fresh pool has segment 0 holding only its
  // header.
  auto pool = open_pool(nested);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->len(), 0u);
  const auto header = read_bytes(nested + "/segment_000000.cdw");
  EXPECT_EQ(header, (std::vector<uint8_t>{'C', 'D', 'W', 'S', 2, 0, 0, 0}));
  EXPECT_EQ(segment_ids(*pool), std::vector<uint32_t>{0});
}

TEST_F(BlockPoolTest, AppendsAreReadBackAndSurviveReopen) {
  auto pool = open_pool(dir_.path());
  std::vector<CellRecord> records = make_records(10, 3, Tier::Core);
  records.push_back(make_record(2, Tier::Validated));
  // append_batch returns the records' own cell_ids in input order; it does not assign ids. An
  // empty batch succeeds with no ids.
  auto ids = pool->append_batch(std::span(records).first(3));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<CellId>{10, 11, 12}));
  EXPECT_EQ(*pool->append(records[3]), 2u);
  EXPECT_TRUE(pool->append_batch({})->empty());

  expect_holds(*pool, records);
  // cell_ids is ascending, so cell 2, appended last, comes first.
  EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{2, 10, 11, 12}));
  auto missing = pool->get(99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cell not found: 99");

  // The segment's own reader, given only an offset.
  const Segment& segment = *pool->segments()->front();
  // Given SEGMENT_HEADER_SIZE, read_record decodes the first record. Starting 50 bytes before
  // write_offset lands inside a record, and the read runs out of file before what it decodes ends.
  auto first = segment.read_record(SEGMENT_HEADER_SIZE);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  expect_same(*first, stored_form(records[0]));
  EXPECT_EQ(segment.read_record(segment.write_offset - 50).error().message(), "failed to fill whole buffer");

  // The first handle is released before reopening, so the reopen indexes purely from disk.
  pool.reset();
  pool = open_pool(dir_.path());
  EXPECT_EQ(pool->len(), 4u);
  expect_holds(*pool, records);
}

TEST_F(BlockPoolTest, RollOverHappensBeforeACallAndNeverSplitsABatch) {
  {
    // With size 0 the limit is already reached by segment 0's header. Each call therefore rolls
    // over first: three appends make segments 1 to 3 with one record each, and segment 0 stays
    // header-only.
    auto pool = open_pool(dir_.file("zero"), 0);
    for (CellId id = 0; id < 3; ++id) ASSERT_TRUE(pool->append(make_record(id)));
    EXPECT_EQ(segment_ids(*pool), (std::vector<uint32_t>{0, 1, 2, 3}));
  }
  // Room for a bit less than two records: a batch of three still lands whole.
  PayloadCompressor compressor;
  std::vector<uint8_t> encoded;
  // A record's footprint is its 4-byte length prefix plus the encoded length. The file-length
  // check below relies on records 0 to 3 encoding to the same length.
  const uint64_t record_bytes = 4 + *encode_cell_record(make_record(0), compressor, encoded);
  // After one record the file is 8 + record_bytes, still under the limit, so the whole
  // three-record batch lands in segment 0 and overshoots it. Only the next call sees the limit
  // passed and rolls over to segment 1.
  auto pool = open_pool(dir_.file("soft"), 8 + 2 * record_bytes - 1);
  ASSERT_TRUE(pool->append(make_record(0)));
  ASSERT_TRUE(pool->append_batch(make_records(1, 3)));
  EXPECT_EQ(segment_ids(*pool), std::vector<uint32_t>{0});
  EXPECT_EQ(file_length(dir_.file("soft/segment_000000.cdw")), 8 + 4 * record_bytes);
  ASSERT_TRUE(pool->append(make_record(4)));
  EXPECT_EQ(segment_ids(*pool), (std::vector<uint32_t>{0, 1}));
  expect_holds(*pool, make_records(0, 5));
}

TEST_F(BlockPoolTest, NewestCopyWinsAtOpenAndAtReload) {
  {
    // With size 0, each of the two copies of cell 5 goes to its own segment; the later one has
    // salt 2.
    auto pool = open_pool(dir_.path(), 0);  // one segment per call
    ASSERT_TRUE(pool->append(make_record(5, Tier::Draft, 64, 1.0f)));
    ASSERT_TRUE(pool->append(make_record(5, Tier::Draft, 64, 2.0f)));
  }
  auto reader = open_pool(dir_.path(), 0);
  expect_holds(*reader, {make_record(5, Tier::Draft, 64, 2.0f)});

  auto writer = open_pool(dir_.path(), 0);
  ASSERT_TRUE(writer->append(make_record(5, Tier::Draft, 64, 3.0f)));
  ASSERT_TRUE(writer->append(make_record(6)));
  // A handle's index changes only through its own appends or a reload; the writer's appends stay
  // invisible until then.
  expect_holds(*reader, {make_record(5, Tier::Draft, 64, 2.0f)});  // not before reload
  ASSERT_TRUE(reader->reload());
  expect_holds(*reader, {make_record(5, Tier::Draft, 64, 3.0f), make_record(6)});
  EXPECT_EQ(reader->len(), 2u);
}

TEST_F(BlockPoolTest, SegmentFileNames) {
  struct Case {
    const char* name;
    std::optional<uint32_t> id;
  } cases[] = {
      {"segment_000003.cdw", 3},      {"segment_12.cdw", 12},
      {"segment_+7.cdw", 7},          {"segment_4294967295.cdw", 4294967295u},
      {"segment_4294967296.cdw", {}}, {"segment_x.cdw", {}},
      {"segment_.cdw", {}},           {"segment_+.cdw", {}},
      {"segment_-1.cdw", {}},         {"segment_1.cdw.tmp", {}},
      {"text_store.bin", {}},
  };
  // Names take an optional '+' and digits of any width up to UINT32_MAX. Overflow, no digits, a
  // minus sign, a suffix after .cdw and other names all parse to nothing.
  for (const auto& c : cases) EXPECT_EQ(parse_segment_file_name(c.name), c.id) << c.name;
  EXPECT_EQ(segment_file_name(3), "segment_000003.cdw");
  // Ids are zero-padded to six digits; wider ids are written in full.
  EXPECT_EQ(segment_file_name(1234567), "segment_1234567.cdw");
}

TEST_F(BlockPoolTest, NonCanonicalNamesOpenAndDuplicateIdsFailClearly) {
  {
    auto pool = open_pool(dir_.path());
    ASSERT_TRUE(pool->append(make_record(1)));
  }
  // The renamed file still opens as segment 7. The junk file does not parse as a segment name, so
  // it is never read.
  stdfs::rename(dir_.file("segment_000000.cdw"), dir_.file("segment_+7.cdw"));
  write_bytes(dir_.file("segment_x.cdw"), {1, 2, 3});
  {
    auto pool = open_pool(dir_.path(), 0);
    ASSERT_TRUE(pool);
    expect_holds(*pool, {make_record(1)});
    ASSERT_TRUE(pool->append(make_record(2)));  // rolls over to segment 8
    EXPECT_TRUE(stdfs::exists(dir_.file("segment_000008.cdw")));
  }
  // Two names that parse to the same id make open fail, and the message names both files.
  stdfs::copy_file(dir_.file("segment_+7.cdw"), dir_.file("segment_7.cdw"));
  auto pool = BlockPool::open(dir_.path(), cdw_core::fs::real_file_system());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(),
            "storage I/O error: two segment files name segment 7: segment_+7.cdw and segment_7.cdw");
}

TEST_F(BlockPoolTest, TornTailsAreCutBeforeTheNextAppend) {
  const std::string seg = "segment_000000.cdw";
  {
    auto pool = open_pool(dir_.path());
    ASSERT_TRUE(pool->append_batch(make_records(0, 3)));
  }
  const auto intact = read_bytes(dir_.file(seg));
  // The three records share one encoded length, so each takes a third of what follows the header.
  const uint64_t one_record = (intact.size() - 8) / 3;

  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    size_t complete;  // records that survive
  } cases[] = {
      {"last record cut short", [&] { return std::vector<uint8_t>(intact.begin(), intact.end() - 10); }, 2},
      {"a length running past the end, longer than what follows",
       [&] {
         auto b = intact;
         for (uint8_t x : {0xFF, 0xFF, 0, 0}) b.push_back(x);
         b.resize(b.size() + 1000, 7);
         return b;
       },
       3},
      {"a lone partial length field",
       [&] {
         auto b = intact;
         b.push_back(0x40);
         b.push_back(0x01);
         return b;
       },
       3},
      {"record_len below the fixed part",
       [&] {
         auto b = intact;
         for (uint8_t x : {5, 0, 0, 0, 9, 9, 9, 9, 9}) b.push_back(x);
         return b;
       },
       3},
      {"header shorter than 8 bytes",
       [&] {
         return std::vector<uint8_t>{'C', 'D', 'W'};
       },
       0},
      {"empty file", [&] { return std::vector<uint8_t>{}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir_.file(seg), c.file());
    {
      auto pool = open_pool(dir_.path());
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->len(), c.complete);
      ASSERT_TRUE(pool->append(make_record(100)));
      // The tail is cut before the new record is written, so it follows the last complete record
      // directly. In the first case that gives 8 + 3 * one_record, and the header is rewritten
      // when none survived.
      EXPECT_EQ(file_length(dir_.file(seg)), 8 + (c.complete + 1) * one_record);
    }
    auto pool = open_pool(dir_.path());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->len(), c.complete + 1);
    auto expected = make_records(0, c.complete);
    expected.push_back(make_record(100));
    expect_holds(*pool, expected);
  }
}

TEST_F(BlockPoolTest, AFailedAppendLeavesTheFileAtItsPublishedLength) {
  auto pool = open_pool(dir_.path(), DEFAULT_SEGMENT_SIZE, disk_);
  ASSERT_TRUE(pool->append_batch(make_records(0, 2)));
  const std::string seg = dir_.file("segment_000000.cdw");
  const uint64_t before = file_length(seg);

  struct Case {
    Op op;
    int error;
    const char* message;  // after the segment's path
  } cases[] = {
      {Op::Sync, EIO, ": Input/output error (os error 5)"},
      {Op::Write, ENOSPC, ": No space left on device (os error 28)"},
      {Op::Open, EMFILE, ": Too many open files (os error 24)"},
  };
  // Each case uses a fresh range of 60 ids, so a record leaked by an earlier case would show up
  // under its own id.
  CellId next = 10;
  for (const auto& c : cases) {
    auto r = [&] {
      // armed lives only inside the lambda, so the injection is tied to this one append_batch call
      // and does not reach the checks that follow.
      auto armed = disk_.inject({.op = c.op, .os_error = c.error});
      return pool->append_batch(make_records(next, 60));  // more than the 8 KiB buffer
    }();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "storage I/O error: " + seg + c.message);
    // A failed write, sync or open leaves the file at its length from before the call, and the
    // pool's length and index unchanged. No part of the batch becomes readable.
    EXPECT_EQ(file_length(seg), before);
    EXPECT_EQ(pool->len(), 2u);
    EXPECT_EQ(pool->get(next).error().kind(), ErrorKind::CellNotFound);
    next += 60;
  }
  ASSERT_TRUE(pool->append(make_record(500)));
  // A good append still works afterwards, and a fresh open finds only cells 0, 1 and 500, so none
  // of the failed batches reached disk.
  pool = open_pool(dir_.path());
  EXPECT_EQ(pool->cell_ids(), (std::vector<CellId>{0, 1, 500}));
}

TEST_F(BlockPoolTest, ARollOverLeftoverIsReusedButRecordsAreNeverTruncated) {
  // With size 0, every append first rolls over to a new segment.
  auto pool = open_pool(dir_.path(), 0, disk_);
  {
    // The roll-over creates segment 1 (and syncs the directory); the data sync fails.
    auto armed = disk_.inject({.op = Op::Sync, .nth = 2});
    ASSERT_FALSE(pool->append(make_record(1)));
  }
  // The failed append left segment 1 on disk as a bare header, but the pool never listed it. The
  // next append reuses that file rather than making segment 2.
  EXPECT_EQ(file_length(dir_.file("segment_000001.cdw")), 8u);
  EXPECT_EQ(segment_ids(*pool), std::vector<uint32_t>{0});
  ASSERT_TRUE(pool->append(make_record(1)));
  EXPECT_EQ(segment_ids(*pool), (std::vector<uint32_t>{0, 1}));

  // A second handle that has not seen segment 2 must not clobber it.
  auto stale = open_pool(dir_.path(), 0);
  ASSERT_TRUE(pool->append(make_record(2)));
  // stale has not seen segment 2 and tries to create it. The create fails with the OS "File
  // exists" error instead of overwriting, and a reopen then finds only cells 1 and 2.
  auto clobber = stale->append(make_record(3));
  ASSERT_FALSE(clobber.has_value());
  EXPECT_EQ(clobber.error().message(),
            "storage I/O error: " + dir_.file("segment_000002.cdw") + ": File exists (os error 17)");
  expect_holds(*open_pool(dir_.path()), {make_record(1), make_record(2)});
}

TEST_F(BlockPoolTest, AppendsOfAnotherHandleAreKept) {
  auto first = open_pool(dir_.path());
  auto second = open_pool(dir_.path());
  ASSERT_TRUE(first->append(make_record(1)));
  // second appends after the end of the file, not at its own stale offset, so record 1 is not
  // overwritten.
  ASSERT_TRUE(second->append(make_record(2)));  // its view of the segment ends before record 1
  ASSERT_TRUE(first->append(make_record(3)));
  auto reopened = open_pool(dir_.path());
  EXPECT_EQ(reopened->cell_ids(), (std::vector<CellId>{1, 2, 3}));
  expect_holds(*reopened, {make_record(1), make_record(2), make_record(3)});
}

TEST_F(BlockPoolTest, AnExceptionUnderTheWriteLockPoisonsIt) {
  auto pool = open_pool(dir_.path(), 0);
  ASSERT_TRUE(pool->append(make_record(1)));
  ASSERT_TRUE(pool->append(make_record(2)));
  // The exception from the predicate propagates out of compact while the write lock is held. The
  // lock is then marked poisoned.
  EXPECT_THROW(pool->compact([](CellId) -> bool { throw std::runtime_error("caller failed"); }), std::runtime_error);
  try {
    (void)pool->append(make_record(3));
    ADD_FAILURE() << "append on a poisoned pool";
  } catch (const cdw_core::AbnormalTermination& e) {
    // Every later append on this pool throws AbnormalTermination instead of returning an error.
    EXPECT_STREQ(e.what(), "block-pool write_lock poisoned");
  }
  expect_holds(*pool, {make_record(1), make_record(2)});  // reads need no lock
}

TEST_F(BlockPoolTest, RollOverPastTheLargestIdIsSegmentFull) {
  // This header makes UINT32_MAX the highest id. The roll-over forced by size 0 has no next id, so
  // it fails as segment full and names the pool directory.
  write_bytes(dir_.file("segment_4294967295.cdw"), {'C', 'D', 'W', 'S', 2, 0, 0, 0});
  auto pool = open_pool(dir_.path(), 0);
  auto r = pool->append(make_record(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "segment full: cannot append to segment at " + dir_.path());
}

TEST_F(BlockPoolTest, VersionOneSegmentsAreReadCompactedAndNeverAppendedTo) {
  // A version-1 file: the version-2 bytes of Draft records without their codec byte.
  PayloadCompressor compressor;
  std::vector<uint8_t> file = {'C', 'D', 'W', 'S', 1, 0, 0, 0};
  const std::vector<CellRecord> old = make_records(4, 3);
  for (const auto& record : old) {
    std::vector<uint8_t> v1;
    ASSERT_TRUE(encode_cell_record(record, compressor, v1));
    // Byte 75 of the version-2 encoding is removed. The 4-byte prefix counts only the bytes after
    // itself, so it is recomputed as size - 4.
    v1.erase(v1.begin() + 75);
    const uint32_t len = static_cast<uint32_t>(v1.size() - 4);
    std::memcpy(v1.data(), &len, 4);
    file.insert(file.end(), v1.begin(), v1.end());
  }
  write_bytes(dir_.file("segment_000000.cdw"), file);

  auto pool = open_pool(dir_.path());
  expect_holds(*pool, old);
  // A version-1 segment is never written to. The append rolls over to segment 1, and segment 0's
  // bytes stay identical.
  ASSERT_TRUE(pool->append(make_record(10)));
  EXPECT_EQ(segment_ids(*pool), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(read_bytes(dir_.file("segment_000000.cdw")), file);
  pool = open_pool(dir_.path());
  expect_holds(*pool, {old[0], old[1], old[2], make_record(10)});

  // Cell 4 moves into the version-2 segment and reads back the same.
  const CellRecord before = *pool->get(4);
  // Only cell 4 of segment 0's three cells is live, below half, so segment 0 is compacted. Cell 4
  // moves into the version-2 segment 1, and segment 0 is removed.
  auto stats = pool->compact(live_set({4, 10}));
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->cells_moved, 1u);
  EXPECT_EQ(segment_ids(*pool), std::vector<uint32_t>{1});
  expect_same(*pool->get(4), before);
  expect_same(*open_pool(dir_.path())->get(4), before);
}

TEST_F(BlockPoolTest, ReadsRunWithoutLocksDuringAppends) {
  // With a 64 KiB limit, 600 records span several segments, so reads also cross roll-overs.
  auto pool = open_pool(dir_.path(), 64 << 10);
  std::atomic<CellId> published{0};  // ids below this have been acknowledged
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::thread writer([&] {
    // 100 batches of six; every other batch is Core. published moves only after append_batch
    // returns, so ids below it are acknowledged.
    for (CellId id = 0; id < 600; id += 6) {
      auto r = pool->append_batch(make_records(id, 6, id % 12 == 0 ? Tier::Core : Tier::Draft));
      if (!r) {
        ADD_FAILURE() << r.error().message();
        break;
      }
      published = id + 6;
      // Halfway, the readers must have read: the rest of the appends run
      // beside reads however the threads are scheduled.
      if (id == 300) {
        EXPECT_TRUE(cdw_test::wait_until([&] { return checked.load() >= 3; }));
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      // Each reader is seeded with its thread index, so its id sequence is the same on every run.
      std::mt19937_64 rng(t);
      while (!done) {
        const CellId limit = published.load();
        // Nothing is acknowledged while published is 0, and rng() % 0 would divide by zero, so the
        // reader spins.
        if (limit == 0) continue;
        const CellId id = rng() % limit;
        auto got = pool->get(id);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(got->cell_id, id);
        ASSERT_EQ(got->created_at_ns, 1000 + id);
        // An id far above anything written must report CellNotFound, even while appends are
        // running.
        EXPECT_EQ(pool->get(limit + 1000).error().kind(), ErrorKind::CellNotFound);
        ++checked;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(checked.load(), 0u);
  EXPECT_GT(segment_ids(*pool).size(), 1u);
  EXPECT_EQ(pool->len(), 600u);
}

TEST_F(BlockPoolTest, CellWalkVisitsInIdOrderAndReportsUnreadableCells) {
  auto pool = open_pool(dir_.path(), 0);
  ASSERT_TRUE(pool->append_batch(make_records(4, 4)));  // segment 1
  // With size 0, cells 4 to 7 land in segment 1 and cells 0 to 3 in segment 2. The walk is still
  // in ascending id order.
  ASSERT_TRUE(pool->append_batch(make_records(0, 4)));  // segment 2
  std::vector<CellId> seen;
  pool->for_each_cell(CellParts::retrieval_keys_only(), [&](CellId id, cdw_core::Result<CellRecord>&& r) {
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->cell_id, id);
    EXPECT_TRUE(r->value.empty());
    EXPECT_EQ(r->key.empty(), !r->is_retrieval_cell());
    seen.push_back(id);
    // The callback returns false after cell 5, which ends the walk there.
    return id < 5;
  });
  EXPECT_EQ(seen, (std::vector<CellId>{0, 1, 2, 3, 4, 5}));

  // With segment 1's file gone, the walk keeps going. Each of its four cells arrives as an error
  // carrying the OS message, and get fails the same way.
  stdfs::remove(dir_.file("segment_000001.cdw"));
  size_t failures = 0;
  pool->for_each_cell(CellParts::all(), [&](CellId id, cdw_core::Result<CellRecord>&& r) {
    if (id >= 4) {
      EXPECT_EQ(r.error().message(),
                "storage I/O error: " + dir_.file("segment_000001.cdw") + ": No such file or directory (os error 2)");
      ++failures;
    } else {
      EXPECT_TRUE(r.has_value());
    }
    return true;
  });
  EXPECT_EQ(failures, 4u);
  EXPECT_EQ(pool->get(5).error().message(),
            "storage I/O error: " + dir_.file("segment_000001.cdw") + ": No such file or directory (os error 2)");
}

TEST_F(BlockPoolTest, OpenAndReloadHandTheScannedCellsToAVisitor) {
  {
    auto pool = open_pool(dir_.path(), 0);                             // one segment per call
    ASSERT_TRUE(pool->append_batch(make_records(4, 4)));               // segment 1: 4..7
    ASSERT_TRUE(pool->append_batch(make_records(0, 2)));               // segment 2: 0, 1
    ASSERT_TRUE(pool->append(make_record(4, Tier::Draft, 64, 1.0f)));  // segment 3: a newer 4
  }
  // Cell 5 cannot be decoded (tier byte 9), and segment 3 ends in a torn record.
  auto first = read_bytes(dir_.file("segment_000001.cdw"));
  const uint32_t record_len = cdw_core::load_le<uint32_t>(first.data() + 8);
  // record_len, read at offset 8, is the first record's body length. Skipping the header, its
  // prefix and its body lands on the second record, cell 5, and byte 74 from that record's length
  // prefix is overwritten with 9.
  first[8 + 4 + record_len + 74] = 9;
  write_bytes(dir_.file("segment_000001.cdw"), first);
  auto last = read_bytes(dir_.file("segment_000003.cdw"));
  // This appends a length prefix longer than the two bytes that follow it, a torn tail in segment
  // 3.
  last.insert(last.end(), {0xff, 0x00, 0x00, 0x00, 1, 2});
  write_bytes(dir_.file("segment_000003.cdw"), last);

  struct Seen {
    CellId id;
    bool decoded;
    std::vector<float> key;
    bool has_value;
  };
  std::vector<Seen> seen;
  const ScanVisitor visitor{
      CellParts::retrieval_keys_only(), [&](CellId id, cdw_core::Result<CellRecord>&& cell) {
        if (cell) {
          EXPECT_EQ(cell->cell_id, id);
        }
        seen.push_back({id, cell.has_value(), cell ? cell->key : std::vector<float>{}, cell && !cell->value.empty()});
      }};
  auto opened = BlockPool::open(dir_.path(), cdw_core::fs::real_file_system(), 0, visitor);
  ASSERT_TRUE(opened.has_value()) << "an undecodable record fails no open: the visitor decides";
  auto& pool = **opened;

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Scan order, every copy, nothing of the torn tail.
    std::vector<CellId> ids;
    for (const Seen& s : seen) ids.push_back(s.id);
    // The visitor sees every copy in scan order: segment by segment, then by position within each.
    // This includes the older copy of cell 4 and the undecodable cell 5, but nothing from the torn
    // tail.
    EXPECT_EQ(ids, (std::vector<CellId>{4, 5, 6, 7, 0, 1, 4}));
    EXPECT_FALSE(seen[1].decoded);
    for (const Seen& s : seen) {
      EXPECT_FALSE(s.has_value) << "values are not decoded for retrieval_keys_only";
      if (!s.decoded) continue;
      EXPECT_EQ(s.key.empty(), s.id % 4 != 0) << "only retrieval cells carry keys";
    }
    // The last copy seen is the one the index holds.
    auto indexed = pool.get(4, CellParts::retrieval_keys_only());
    ASSERT_TRUE(indexed.has_value());
    EXPECT_TRUE(same_bits(seen.back().key, indexed->key));
    // Cells 0, 1 and 4 to 7 make six ids; the index counts undecodable cell 5 as well.
    EXPECT_EQ(pool.len(), 6u);
  };
  check("open");

  seen.clear();
  ASSERT_TRUE(pool.reload(visitor));
  check("reload");
}

namespace {

// Segment 0 holds cells 0..9, segment 1 cells 10..19, segment 2 (active) cells 20..21.
std::vector<CellRecord> build_three_segments(const std::string& dir) {
  // The header takes 8 of the 9 bytes, so the first batch fits in segment 0. Every later call
  // finds the limit passed and rolls over, which gives three segments.
  auto pool = open_pool(dir, 9);  // every call after the first rolls over
  std::vector<CellRecord> all;
  struct Batch {
    CellId first;
    size_t count;
    Tier tier;
  };
  for (const Batch& b : {Batch{0, 10, Tier::Draft}, Batch{10, 10, Tier::Core}, Batch{20, 2, Tier::Validated}}) {
    auto batch = make_records(b.first, b.count, b.tier);
    EXPECT_TRUE(pool->append_batch(batch));
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

}  // namespace

TEST_F(BlockPoolTest, CompactionLeavesMostlyLiveSegmentsAlone) {
  auto all = build_three_segments(dir_.path());
  auto pool = open_pool(dir_.path());
  // Half live is not below half.
  auto stats = pool->compact(live_set({0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, CompactionStats{});
  EXPECT_EQ(segment_ids(*pool), (std::vector<uint32_t>{0, 1, 2}));

  TempDir single;
  auto one = open_pool(single.path());
  ASSERT_TRUE(one->append_batch(make_records(0, 3)));
  // With only one segment, the active one, nothing is compacted even when no cell is live.
  EXPECT_EQ(*one->compact(live_set({})), CompactionStats{});
  EXPECT_EQ(one->len(), 3u);
}

TEST_F(BlockPoolTest, CompactionMovesLiveRecordsBitIdenticallyAndDropsDeadOnes) {
  auto all = build_three_segments(dir_.path());
  auto pool = open_pool(dir_.path());
  std::vector<CellRecord> before;
  for (CellId id = 0; id < 22; ++id) before.push_back(*pool->get(id));
  const uint64_t seg0 = file_length(dir_.file("segment_000000.cdw"));
  const uint64_t seg1 = file_length(dir_.file("segment_000001.cdw"));

  // Segment 0: 4 of 10 live; segment 1: nothing live.
  auto stats = pool->compact(live_set({1, 3, 5, 7, 20, 21}));
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // Two segments are compacted and the four live cells of segment 0 move. The third field equals
  // the two removed files' lengths added together.
  EXPECT_EQ(*stats, (CompactionStats{2, 4, seg0 + seg1}));
  EXPECT_FALSE(stdfs::exists(dir_.file("segment_000000.cdw")));
  EXPECT_FALSE(stdfs::exists(dir_.file("segment_000001.cdw")));
  EXPECT_EQ(segment_ids(*pool), std::vector<uint32_t>{2});

  auto check = [&](const BlockPool& p) {
    EXPECT_EQ(p.cell_ids(), (std::vector<CellId>{1, 3, 5, 7, 20, 21}));
    for (CellId id : {1, 3, 5, 7, 20, 21}) expect_same(*p.get(id), before[id]);
    EXPECT_EQ(p.get(0).error().kind(), ErrorKind::CellNotFound);
    EXPECT_EQ(p.get(15).error().kind(), ErrorKind::CellNotFound);
  };
  check(*pool);
  check(*open_pool(dir_.path()));
}

TEST_F(BlockPoolTest, CompactionNeverLetsAStaleCopyReplaceTheCurrentOne) {
  {
    auto pool = open_pool(dir_.path(), 9);
    ASSERT_TRUE(pool->append_batch(make_records(0, 4)));               // segment 0
    ASSERT_TRUE(pool->append(make_record(2, Tier::Draft, 64, 9.0f)));  // segment 1: newer cell 2
    ASSERT_TRUE(pool->append(make_record(50)));                        // segment 2
  }
  auto pool = open_pool(dir_.path());
  // Only the newest copy of a cell counts as live in a segment.
  auto stats = pool->compact(live_set({2, 50}));
  ASSERT_TRUE(stats.has_value());
  // Segment 0's copy of cell 2 is stale, so nothing there is live; segment 1 is all live.
  EXPECT_EQ(stats->segments_compacted, 1u);
  EXPECT_EQ(stats->cells_moved, 0u);
  expect_holds(*pool, {make_record(2, Tier::Draft, 64, 9.0f), make_record(50)});
  expect_holds(*open_pool(dir_.path()), {make_record(2, Tier::Draft, 64, 9.0f), make_record(50)});
}

TEST_F(BlockPoolTest, AFailedCompactionLosesNothing) {
  auto all = build_three_segments(dir_.path());
  const auto live = live_set({1, 3, 5, 20, 21});
  struct Case {
    const char* name;
    Op op;
    uint64_t nth;
    bool published;  // the failure came after the new state was published
  } cases[] = {
      {"data sync of the moved records", Op::Sync, 1, false},
      {"write of the moved records", Op::Write, 1, false},
      {"directory sync before removal", Op::Sync, 2, false},
      {"removal of the first compacted file", Op::Unlink, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    // Each case runs on its own copy of the three segments, so one failed compaction cannot shape
    // the next case's files.
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) {
      stdfs::copy_file(entry.path(), copy.file(entry.path().filename().string()));
    }
    auto pool = open_pool(copy.path(), DEFAULT_SEGMENT_SIZE, disk_);
    const uint64_t active = file_length(copy.file("segment_000002.cdw"));
    std::vector<CellRecord> before;
    for (CellId id = 0; id < 22; ++id) before.push_back(*pool->get(id));

    auto stats = [&] {
      auto armed = disk_.inject({.op = c.op, .nth = c.nth});
      return pool->compact(live);
    }();
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().kind(), ErrorKind::Io);
    // When the failure comes before the new state is published, the active file keeps its length
    // and all 22 cells read as before. After a failed unlink, only the live cells are checked.
    if (!c.published) {
      EXPECT_EQ(file_length(copy.file("segment_000002.cdw")), active);
      EXPECT_EQ(pool->len(), 22u);
      for (CellId id = 0; id < 22; ++id) expect_same(*pool->get(id), before[id]);
    }
    for (CellId id : live) expect_same(*pool->get(id), before[id]);
    auto reopened = open_pool(copy.path());
    for (CellId id : live) expect_same(*reopened->get(id), before[id]);

    // A later compaction finishes the job.
    auto again = reopened->compact(live);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(segment_ids(*reopened), std::vector<uint32_t>{2});
    for (CellId id : live) expect_same(*reopened->get(id), before[id]);
  }
}

TEST_F(BlockPoolTest, ReloadFollowsAnotherHandlesCompaction) {
  auto all = build_three_segments(dir_.path());
  auto reader = open_pool(dir_.path());
  auto compactor = open_pool(dir_.path());
  ASSERT_TRUE(compactor->compact(live_set({1, 2, 20})));

  // reload picks up the other handle's compaction: segments 0 and 1 are gone, and cells 1 and 2
  // now come from segment 2.
  ASSERT_TRUE(reader->reload());
  EXPECT_EQ(segment_ids(*reader), std::vector<uint32_t>{2});
  EXPECT_EQ(reader->cell_ids(), (std::vector<CellId>{1, 2, 20, 21}));
  expect_holds(*reader, {all[1], all[2], all[20], all[21]});
  // An append after reload lands beside the moved records without hiding them.
  ASSERT_TRUE(reader->append(make_record(30)));
  expect_holds(*open_pool(dir_.path()), {all[1], all[2], all[20], all[21], make_record(30)});
}

TEST_F(BlockPoolTest, AReadOnlyPoolServesItsStateUntilItsReloadAfterAnotherHandlesCompaction) {
  auto all = build_three_segments(dir_.path());
  auto reader =
      BlockPool::open(dir_.path(), cdw_core::fs::real_file_system(), DEFAULT_SEGMENT_SIZE, {}, Access::ReadOnly);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto compactor = open_pool(dir_.path());
  ASSERT_TRUE(compactor->compact(live_set({1, 2, 20})));
  ASSERT_FALSE(stdfs::exists(dir_.path() + "/" + segment_file_name(0)));

  // Every cell of the state it indexed, by id and by the sequential walk.
  expect_holds(**reader, all);
  size_t walked = 0;
  (*reader)->for_each_cell(CellParts::all(), [&](CellId id, cdw_core::Result<CellRecord>&& cell) {
    EXPECT_TRUE(cell.has_value()) << "cell " << id << ": " << cell.error().message();
    ++walked;
    return true;
  });
  EXPECT_EQ(walked, all.size());

  ASSERT_TRUE((*reader)->reload());
  EXPECT_EQ(segment_ids(**reader), std::vector<uint32_t>{2});
  EXPECT_EQ((*reader)->cell_ids(), (std::vector<CellId>{1, 2, 20, 21}));
  expect_holds(**reader, {all[1], all[2], all[20], all[21]});
}

// A read-only pool's reload of what was appended: only the new records come
// to the visitor; after another handle's compaction the moved records come
// again and the entries of the removed segments that nothing replaced go;
// a newest segment shorter than what was read of it is not followed.
TEST_F(BlockPoolTest, AReloadOfTheAppendedRecordsReadsOnlyThem) {
  auto all = build_three_segments(dir_.path());
  auto reader =
      BlockPool::open(dir_.path(), cdw_core::fs::real_file_system(), DEFAULT_SEGMENT_SIZE, {}, Access::ReadOnly);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::vector<CellId> seen;
  const ScanVisitor visitor{CellParts::header_only(),
                            [&](CellId id, cdw_core::Result<CellRecord>&&) { seen.push_back(id); }};

  // Size 9 makes the writer roll over, so cells 30 and 31 land in a new segment.
  auto writer = open_pool(dir_.path(), 9);
  ASSERT_TRUE(writer->append_batch(make_records(30, 2)));
  auto appended = (*reader)->reload_appended(visitor, std::nullopt);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_TRUE(appended->followed);
  EXPECT_EQ(seen, (std::vector<CellId>{30, 31}));
  EXPECT_EQ((*reader)->len(), all.size() + 2);

  seen.clear();
  ASSERT_TRUE(writer->compact(live_set({1, 2, 20, 21, 30, 31})));
  appended = (*reader)->reload_appended(visitor, std::nullopt);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_TRUE(appended->followed);
  // Segment 0 had two of ten live cells, below half, so cells 1 and 2 were moved and come to the
  // visitor again. Segment 1 had none live, so none of its cells come again.
  EXPECT_EQ(seen, (std::vector<CellId>{1, 2}));  // moved out of segment 0
  std::vector<CellId> vanished = appended->vanished;
  std::sort(vanished.begin(), vanished.end());
  // vanished lists the cells of the removed segments that no moved copy replaced: segment 0's
  // other eight and all ten of segment 1's.
  EXPECT_EQ(vanished, (std::vector<CellId>{0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ((*reader)->cell_ids(), open_pool(dir_.path())->cell_ids());

  const auto segments = (*reader)->segments();
  // The newest segment is cut to one byte less than the offset the reader has already read, so
  // reload_appended reports it as not followed.
  stdfs::resize_file(segments->back()->path, segments->back()->write_offset - 1);
  appended = (*reader)->reload_appended(visitor, std::nullopt);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_FALSE(appended->followed);
}
