// A reader in another handle sees a write only once it is whole and synced:
// never part of a pack, never a write whose sync then fails. The writer and
// the reader share one process here (the writer lock is per open file
// description); the writer's file system stops a write in the middle and
// lets the reader look at the directory right then.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "first_open_hook_file_system.h"
#include "snapshot/snapshot_manifest.h"
#include "storage/reader_boundary.h"
#include "storage/text_store.h"
#include "wait_support.h"

namespace cdw_engine {
namespace {

using namespace write_test;

constexpr size_t kLayers = 8;
constexpr size_t kLayerFloats = 4096;  // a pack spans many writes of the segment's appender

// Runs `during` in the middle of the first write call (or data sync) of a
// file whose path ends in `suffix`, once it has gone through, then lets the
// call succeed or fails it. Its `before_open` hook runs once, before the
// first open of a file whose path ends in the hook's suffix.
class InterruptingFileSystem : public cdw_test::FirstOpenHookFileSystem {
 public:
  enum class At { Write, Sync };

  void arm(std::string suffix, At at, bool fail, std::function<void()> during) {
    suffix_ = std::move(suffix);
    at_ = at;
    fail_ = fail;
    during_ = std::move(during);
  }
  bool fired() const { return fired_; }

  IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override {
    auto written = ForwardingFileSystem::write_at(file, data, offset);
    if (written && due(file, At::Write)) return interrupt();
    return written;
  }
  IoResult<void> datasync(File& file) override {
    if (due(file, At::Sync)) return interrupt();
    return ForwardingFileSystem::datasync(file);
  }

 private:
  bool due(const File& file, At at) const { return during_ && at == at_ && file.path().ends_with(suffix_); }
  IoResult<void> interrupt() {
    auto during = std::move(during_);
    during_ = nullptr;
    fired_ = true;
    during();
    if (fail_) return std::unexpected(cdw_core::IoError::from_errno(EIO));
    return {};
  }

  std::string suffix_;
  At at_ = At::Sync;
  bool fail_ = false;
  std::function<void()> during_;
  bool fired_ = false;
};

PackWriteRequest wide_pack(uint64_t seed) {
  PackWriteRequest request = pack_of(1, key_of(8, seed), 0, 10.0f);
  for (size_t l = 0; l < kLayers; ++l) {
    request.layer_payloads.push_back(
        {static_cast<uint16_t>(l), std::vector<float>(kLayerFloats, static_cast<float>(seed + l))});
  }
  return request;
}

// One kind of write: the file whose sync it waits for, the write itself
// (packs 1 and 2 exist), and what a reader of the directory shows of it.
struct WriteKind {
  const char* name;
  const char* file;
  std::function<Result<void>(Engine&)> write;
  std::function<bool(Engine&)> visible;
};

const WriteKind kWriteKinds[] = {
    {"pack", "segment_000000.cdw",
     [](Engine& e) -> Result<void> {
       CDW_TRY(e.mem_write_pack(wide_pack(3)));
       return {};
     },
     [](Engine& r) { return r.pack_directory().pack_count() == 3; }},
    {"text", cdw_storage::TEXT_STORE_FILE, [](Engine& e) { return e.set_pack_text(1, "late"); },
     [](Engine& r) { return r.text_store()->get(1) == "late"; }},
    {"delete", cdw_storage::DELETION_LOG_FILE, [](Engine& e) { return e.delete_pack(2); },
     [](Engine& r) { return r.pack_directory().pack_count() == 1; }},
    {"edge", cdw_trace::TRACE_WAL_FILE_NAME,
     [](Engine& e) { return e.add_pack_edge(1, 2, cdw_core::EdgeType::Follows); },
     [](Engine& r) { return r.trace_graph().edge_count() > 0; }},
    // A reader reads the adapter file at its open.
    {"adapter", cdw_storage::SYNAPTIC_FILE, [](Engine& e) { return e.store_synapsis(adapter_entry(9)); },
     [](Engine& r) {
       auto fresh = open_or_die(r.dir());
       return !fresh->synaptic().entries().empty();
     }},
};

TEST(ReaderBoundaryTest, NoReaderSeesAWriteBeforeItsSyncCompletesNorOneWhoseSyncFails) {
  for (const WriteKind& kind : kWriteKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    InterruptingFileSystem disk;
    auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
    ASSERT_TRUE(writer->mem_write_pack(wide_pack(1)));
    ASSERT_TRUE(writer->mem_write_pack(wide_pack(2)));
    auto reader = open_or_die(dir.path());
    ASSERT_FALSE(reader->is_writer());

    // While the sync is in flight, then once it has failed: neither this
    // reader's refresh nor a new reader's open sees the write.
    bool seen_in_flight = true;
    disk.arm(kind.file, InterruptingFileSystem::At::Sync, /*fail=*/true, [&] {
      ASSERT_TRUE(reader->refresh());
      seen_in_flight = kind.visible(*reader) || kind.visible(*open_or_die(dir.path()));
    });
    EXPECT_FALSE(kind.write(*writer));
    ASSERT_TRUE(disk.fired());
    EXPECT_FALSE(seen_in_flight);
    ASSERT_TRUE(reader->refresh());
    EXPECT_FALSE(kind.visible(*reader));
    EXPECT_FALSE(kind.visible(*open_or_die(dir.path())));

    // The same write once it succeeds is seen.
    ASSERT_TRUE(kind.write(*writer));
    ASSERT_TRUE(reader->refresh());
    EXPECT_TRUE(kind.visible(*reader));
  }
}

// A reader's snapshot holds what the reader may read: an archive taken
// while a write is in flight, restored after that write failed (and the
// writer cut it back), does not bring the write back. The restore checks the
// manifest's digest against what was archived.
TEST(ReaderBoundaryTest, AReadersSnapshotLeavesOutAWriteInFlight) {
  for (const WriteKind& kind : kWriteKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    TempDir out;
    InterruptingFileSystem disk;
    auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
    ASSERT_TRUE(writer->mem_write_pack(wide_pack(1)));
    ASSERT_TRUE(writer->mem_write_pack(wide_pack(2)));
    auto reader = open_or_die(dir.path());
    ASSERT_FALSE(reader->is_writer());

    const std::string archive = out.file("in_flight.tar");
    disk.arm(kind.file, InterruptingFileSystem::At::Sync, /*fail=*/true, [&] {
      auto taken = reader->snapshot(archive);
      ASSERT_TRUE(taken) << taken.error().message();
    });
    EXPECT_FALSE(kind.write(*writer));
    ASSERT_TRUE(disk.fired());

    const std::string target = out.file("restored");
    auto restored = Engine::restore_from(archive, target, {});
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ((*restored)->pack_directory().pack_count(), 2u);
    EXPECT_FALSE(kind.visible(**restored));
  }
}

TEST(ReaderBoundaryTest, AReaderNeverSeesPartOfAPackBeingWritten) {
  TempDir dir;
  InterruptingFileSystem disk;
  auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_TRUE(writer->mem_write_pack(wide_pack(1)));
  auto reader = open_or_die(dir.path());

  // After the pack's first bytes are in the segment, most of its layers not.
  size_t packs_in_flight = 99;
  disk.arm("segment_000000.cdw", InterruptingFileSystem::At::Write, /*fail=*/false, [&] {
    ASSERT_TRUE(reader->refresh());
    packs_in_flight = reader->pack_directory().pack_count();
  });
  auto written = writer->mem_write_pack(wide_pack(2));
  ASSERT_TRUE(written);
  ASSERT_TRUE(disk.fired());
  EXPECT_EQ(packs_in_flight, 1u);

  ASSERT_TRUE(reader->refresh());
  auto pack = reader->load_pack_by_id(*written);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->layers.size(), kLayers);
}

// A reader that opens while a writer holds the lock but has not published
// yet finds no boundary and reads every file to its end. When the writer
// then publishes and writes while the reader reads, the reader must not keep
// what it read of that write: it reads again, under the boundary that
// appeared. Here the write's sync fails, so nothing of it may be seen.
TEST(ReaderBoundaryTest, AnOpenThatFoundNoBoundaryReadsAgainUnderOneThatAppeared) {
  TempDir dir;
  ASSERT_TRUE(open_or_die(dir.path())->mem_write_pack(wide_pack(1)));
  enum Stage { Start, WriterLocked, ReaderReading, WriteInFlight, ReaderOpen };
  std::atomic<int> stage{Start};
  const auto reach = [&](Stage wanted) { return cdw_test::wait_until([&] { return stage.load() >= wanted; }); };
  const std::string segment = "segment_000000.cdw";

  InterruptingFileSystem writer_disk;
  // The writer has the lock and reads its stores; it publishes nothing yet.
  writer_disk.before_open(segment, [&] {
    stage = WriterLocked;
    reach(ReaderReading);
  });
  writer_disk.arm(segment, InterruptingFileSystem::At::Sync, /*fail=*/true, [&] {
    stage = WriteInFlight;
    reach(ReaderOpen);
  });
  bool write_failed = false;
  std::thread writer_thread([&] {
    auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, writer_disk);
    write_failed = !writer->mem_write_pack(wide_pack(2));
  });

  ASSERT_TRUE(reach(WriterLocked));
  InterruptingFileSystem reader_disk;
  // The reader has found no boundary; the writer publishes one and writes a
  // whole pack, unsynced, before the reader reads the segment.
  reader_disk.before_open(segment, [&] {
    stage = ReaderReading;
    reach(WriteInFlight);
  });
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, reader_disk);
  stage = ReaderOpen;
  writer_thread.join();
  ASSERT_FALSE(reader->is_writer());
  ASSERT_TRUE(write_failed);
  EXPECT_EQ(reader->pack_directory().pack_count(), 1u);
}

// A boundary file that no writer holds (its writer is gone, or a build that
// writes none took the directory over) describes nobody's writes: a reader
// reads every file to its end, as before the boundary existed.
TEST(ReaderBoundaryTest, ABoundaryNoWriterHoldsIsIgnored) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  ASSERT_TRUE(writer->mem_write_pack(wide_pack(1)));
  const std::string boundary = dir.file(cdw_storage::READER_BOUNDARY_FILE);
  const std::string left = boundary + ".left";
  std::filesystem::copy_file(boundary, left);
  ASSERT_TRUE(writer->mem_write_pack(wide_pack(2)));
  // The name now leads to a copy nobody locks, describing one pack.
  std::filesystem::rename(left, boundary);

  auto reader = open_or_die(dir.path());
  ASSERT_FALSE(reader->is_writer());
  EXPECT_EQ(reader->pack_directory().pack_count(), 2u);
}

// A reader's refresh that finds the boundary it last read in full has
// nothing to read: it reads no store at all.
TEST(ReaderBoundaryTest, ARefreshWithNothingNewReadsNoStore) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  ASSERT_TRUE(writer->mem_write_pack(wide_pack(1)));
  cdw_test::FaultInjectingFileSystem disk;
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  {
    auto armed = disk.inject({.op = cdw_test::Op::Read, .path_matches = [](const std::string& path) {
                                return !path.ends_with(cdw_storage::READER_BOUNDARY_FILE);
                              }});
    EXPECT_TRUE(reader->refresh());
    EXPECT_EQ(disk.injected_count(), 0u);
  }
  ASSERT_TRUE(writer->mem_write_pack(wide_pack(2)));
  ASSERT_TRUE(reader->refresh());
  EXPECT_EQ(reader->pack_directory().pack_count(), 2u);
}

}  // namespace
}  // namespace cdw_engine
