// A reader's refresh reads what the writer appended since the last one, not
// the whole store, and ends holding what a fresh open holds.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "first_open_hook_file_system.h"
#include "forwarding_file_system.h"
#include "storage/block_pool.h"
#include "storage/reader_boundary.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;

constexpr size_t kDim = 8;

// Counts the bytes read through it, of files whose path ends in `suffix`.
class ReadCountingFileSystem : public cdw_test::ForwardingFileSystem {
 public:
  explicit ReadCountingFileSystem(std::string suffix = "")
      : ForwardingFileSystem(cdw_core::fs::real_file_system()), suffix_(std::move(suffix)) {}
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override {
    auto got = ForwardingFileSystem::read_at(file, buf, offset);
    if (got && file.path().ends_with(suffix_)) bytes_ += *got;
    return got;
  }
  uint64_t take_bytes() { return bytes_.exchange(0); }

 private:
  std::string suffix_;
  std::atomic<uint64_t> bytes_{0};
};

PackWriteRequest big_pack(uint64_t seed) {
  PackWriteRequest request =
      pack_of(seed % 4 == 0 ? 1 : 2, key_of(kDim, seed), 0, 10.0f, "text " + std::to_string(seed));
  // Values that do not compress, so that records keep their size on disk.
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (uint16_t l = 0; l < 4; ++l) {
    std::vector<float> values(2048);
    for (float& value : values) value = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8);
    request.layer_payloads.push_back({l, std::move(values)});
  }
  return request;
}

// What a handle holds, as its calls return it.
struct Holdings {
  std::vector<PackId> packs;
  std::vector<std::optional<std::string>> texts;
  std::vector<size_t> layers;
  uint64_t edges = 0;
  size_t adapters = 0;
  bool operator==(const Holdings&) const = default;
};

Holdings holdings(const Engine& engine) {
  Holdings h;
  h.packs = engine.pack_directory().pack_ids();
  for (PackId pack : h.packs) {
    h.texts.push_back(engine.text_store()->get(pack));
    auto loaded = engine.load_pack_by_id(pack);
    h.layers.push_back(loaded ? loaded->layers.size() : 0);
  }
  h.edges = engine.trace_graph().edge_count();
  h.adapters = engine.synaptic().entries().size();
  return h;
}

// Every kind of append at once, on a store of 40 packs: the refresh reads a
// small part of what the store holds, and holds what a fresh open holds.
TEST(IncrementalRefreshTest, ARefreshReadsWhatWasAppendedNotTheStore) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  for (uint64_t seed = 1; seed <= 40; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  ReadCountingFileSystem disk;
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  const uint64_t open_bytes = disk.take_bytes();

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(writer->mem_write_pack(big_pack(100 + round)));
    ASSERT_TRUE(writer->set_pack_text(3, "changed " + std::to_string(round)));
    ASSERT_TRUE(writer->add_pack_edge(4, 5, cdw_core::EdgeType::Follows));
    ASSERT_TRUE(writer->delete_pack(static_cast<PackId>(10 + round)));
    ASSERT_TRUE(writer->store_synapsis(adapter_entry(round + 1)));
    ASSERT_TRUE(reader->refresh());
    EXPECT_LT(disk.take_bytes() * 10, open_bytes) << round;
    EXPECT_EQ(holdings(*reader), holdings(*open_or_die(dir.path()))) << round;
    disk.take_bytes();  // what the reads of the check read
  }
}

std::unique_ptr<Engine> open_small_segments(const std::string& dir,
                                            cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system()) {
  auto engine = Engine::open(dir, {.file_system = fs, .segment_size = 64 << 10});
  if (!engine) throw std::runtime_error("open failed: " + engine.error().message());
  return std::move(*engine);
}

// The writer compacts segments whose packs are mostly deleted: their live
// records move to the active segment under the same ids. A reader reads the
// moved records, not the packs that stayed where they were, and holds what a
// fresh open holds.
TEST(IncrementalRefreshTest, ACompactionCostsTheReaderTheMovedRecords) {
  TempDir dir;
  auto writer = open_small_segments(dir.path());
  // Owner 2 holds three packs in four of the first 60; the 60 after them
  // are owner 1's and stay where they are.
  for (uint64_t seed = 1; seed <= 60; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  for (uint64_t seed = 1000; seed < 1240; seed += 4) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  ReadCountingFileSystem disk;
  auto reader = open_small_segments(dir.path(), disk);
  ASSERT_TRUE(writer->delete_owner(2));
  ASSERT_TRUE(reader->refresh());
  auto compacted = writer->compact();
  ASSERT_TRUE(compacted);
  ASSERT_GT(compacted->segments_compacted, 1u);
  ASSERT_TRUE(writer->mem_write_pack(big_pack(2000)));
  disk.take_bytes();
  ASSERT_TRUE(reader->refresh());
  const uint64_t refresh_bytes = disk.take_bytes();
  auto fresh = open_small_segments(dir.path(), disk);
  EXPECT_LT(refresh_bytes * 3, disk.take_bytes());
  EXPECT_EQ(holdings(*reader), holdings(*fresh));
  EXPECT_EQ(reader->block_pool().len(), fresh->block_pool().len());
}

// A writer that compacts and goes away while a reader refreshes leaves no
// boundary behind: the reader may have missed segments the compaction
// removed and the records it moved past the old boundary. It reads again, to
// the end of every file, and holds what a fresh open holds.
TEST(IncrementalRefreshTest, AWriterThatCompactsAndLeavesDuringARefreshIsReadAgain) {
  TempDir dir;
  auto writer = open_small_segments(dir.path());
  for (uint64_t seed = 1; seed <= 60; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  cdw_test::FirstOpenHookFileSystem disk;
  auto reader = open_small_segments(dir.path(), disk);
  ASSERT_TRUE(writer->delete_owner(2));
  ASSERT_TRUE(reader->refresh());
  ASSERT_TRUE(writer->mem_write_pack(big_pack(2000)));
  // Before the refresh reads the segments (the deletion log is read first).
  disk.before_open(cdw_storage::DELETION_LOG_FILE, [&] {
    auto compacted = writer->compact();
    ASSERT_TRUE(compacted);
    ASSERT_GT(compacted->segments_compacted, 1u);
    writer.reset();
  });
  ASSERT_TRUE(reader->refresh());
  ASSERT_TRUE(disk.open_hook_ran());
  EXPECT_EQ(holdings(*reader), holdings(*open_small_segments(dir.path())));
}

// A reader whose takeover fails at the last step (the boundary file cannot
// be put in place) stays a reader in every store: what it read outlives
// another writer's compaction until its next refresh, which then follows
// that writer as any reader does.
TEST(IncrementalRefreshTest, AFailedTakeoverLeavesAReader) {
  TempDir dir;
  auto writer = open_small_segments(dir.path());
  for (uint64_t seed = 1; seed <= 60; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  cdw_test::FaultInjectingFileSystem faulty;
  auto reader = open_small_segments(dir.path(), faulty);
  writer.reset();
  {
    auto armed = faulty.inject(
        {.op = cdw_test::Op::Rename, .path_matches = cdw_test::path_ends_with(cdw_storage::READER_BOUNDARY_FILE)});
    EXPECT_FALSE(reader->refresh());
  }
  ASSERT_FALSE(reader->is_writer());
  EXPECT_FALSE(reader->mem_write_pack(big_pack(99)));

  writer = open_small_segments(dir.path());
  ASSERT_TRUE(writer->is_writer());
  ASSERT_TRUE(reader->refresh());
  const Holdings read = holdings(*reader);
  ASSERT_TRUE(writer->delete_owner(2));
  auto compacted = writer->compact();
  ASSERT_TRUE(compacted);
  ASSERT_GT(compacted->segments_compacted, 1u);
  EXPECT_EQ(holdings(*reader), read);

  ASSERT_TRUE(writer->mem_write_pack(big_pack(2000)));
  ASSERT_TRUE(reader->refresh());
  EXPECT_EQ(holdings(*reader), holdings(*open_small_segments(dir.path())));
}

// An open reads the texts once, whether the handle reads or writes.
TEST(IncrementalRefreshTest, AnOpenReadsTheTextsOnce) {
  TempDir dir;
  // Declared before the handles that open through it: they outlive no file
  // system they use.
  ReadCountingFileSystem disk(cdw_storage::TEXT_STORE_FILE);
  auto writer = open_or_die(dir.path());
  for (uint64_t seed = 1; seed <= 20; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  const uint64_t size = file_size_or_zero(dir.file(cdw_storage::TEXT_STORE_FILE));
  ASSERT_GT(size, 0u);
  writer.reset();
  writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_TRUE(writer->is_writer());
  EXPECT_LE(disk.take_bytes(), size);
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_FALSE(reader->is_writer());
  EXPECT_LE(disk.take_bytes(), size);
  EXPECT_EQ(reader->text_store()->get(20), "text 20");
}

// A reader's open reads the adapter file once, as a writer's open does.
TEST(IncrementalRefreshTest, AReadersOpenReadsTheAdapterFileOnce) {
  TempDir dir;
  ReadCountingFileSystem disk(cdw_storage::SYNAPTIC_FILE);
  auto writer = open_or_die(dir.path());
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_TRUE(writer->store_synapsis(adapter_entry(id)));
  writer.reset();
  writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_TRUE(writer->is_writer());
  const uint64_t one_scan = disk.take_bytes();
  ASSERT_GT(one_scan, 0u);
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_EQ(reader->synaptic().entries().size(), 20u);
  EXPECT_LE(disk.take_bytes(), one_scan);
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A text store the writer replaced through a rename (a rewrite, as a
// compaction of the texts makes) is another file than the one the reader
// read: it is read whole, not from where the old one ended.
TEST(IncrementalRefreshTest, ATextStoreReplacedByARenameIsReadWhole) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  for (uint64_t seed = 1; seed <= 3; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  auto reader = open_or_die(dir.path());
  const std::string path = dir.path() + "/" + cdw_storage::TEXT_STORE_FILE;
  std::string rewritten = bytes_of(path);
  const size_t at = rewritten.find("text 1");
  ASSERT_NE(at, std::string::npos);
  rewritten.replace(at, 6, "TEXT 1");  // the same length: the writer appends where it did
  {
    std::ofstream out(path + ".new", std::ios::binary);
    out << rewritten;
  }
  std::filesystem::rename(path + ".new", path);
  ASSERT_TRUE(writer->mem_write_pack(big_pack(4)));
  ASSERT_TRUE(reader->refresh());
  EXPECT_EQ(reader->text_store()->get(1), "TEXT 1");
  EXPECT_EQ(reader->text_store()->get(4), "text 4");
  EXPECT_EQ(holdings(*reader), holdings(*open_or_die(dir.path())));
}

// The writer's side of the race below: its rename of a new text store into
// place runs `during` instead, which does the rename itself when it likes.
class RenameHookFileSystem : public cdw_test::ForwardingFileSystem {
 public:
  RenameHookFileSystem() : ForwardingFileSystem(cdw_core::fs::real_file_system()) {}
  std::function<void(const std::string& from, const std::string& to)> during;
  IoResult<void> rename(const std::string& from, const std::string& to) override {
    if (during && to.ends_with(cdw_storage::TEXT_STORE_FILE)) {
      auto hook = std::move(during);
      during = nullptr;
      hook(from, to);
      if (!renamed) return ForwardingFileSystem::rename(from, to);
      return {};
    }
    return ForwardingFileSystem::rename(from, to);
  }
  IoResult<void> rename_now(const std::string& from, const std::string& to) {
    renamed = true;
    return ForwardingFileSystem::rename(from, to);
  }
  bool renamed = false;
};

// The writer's compaction renames a shorter text store into place after
// the reader found the old one and before it opens the file to read its
// tail: that tail would come from the new file at the old one's offset.
// The reader notices and reads the texts whole.
TEST(IncrementalRefreshTest, ATextStoreRenamedWhileItsTailIsReadIsReadWhole) {
  TempDir dir;
  RenameHookFileSystem writer_disk;
  auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, writer_disk);
  for (uint64_t seed = 1; seed <= 12; ++seed) ASSERT_TRUE(writer->mem_write_pack(big_pack(seed)));
  // The reader's side: the hook runs as the text store is opened for reading.
  cdw_test::FirstOpenHookFileSystem reader_disk;
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, reader_disk);
  ASSERT_TRUE(reader->refresh());
  ASSERT_TRUE(writer->delete_owner(2));
  ASSERT_TRUE(writer->mem_write_pack(big_pack(100)));  // a tail to read
  bool refreshed = false;
  writer_disk.during = [&](const std::string& from, const std::string& to) {
    reader_disk.before_open(cdw_storage::TEXT_STORE_FILE, [&] { ASSERT_TRUE(writer_disk.rename_now(from, to)); });
    refreshed = reader->refresh().has_value();
  };
  ASSERT_TRUE(writer->compact());
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(writer_disk.renamed);
  auto fresh = open_or_die(dir.path());
  for (uint64_t pack = 1; pack <= 13; ++pack) {
    EXPECT_EQ(reader->text_store()->get(pack), fresh->text_store()->get(pack)) << pack;
  }
}

// A write that failed had its bytes cut off the segment again; the next
// write lands where they were. A reader reads it there.
TEST(IncrementalRefreshTest, AReaderFollowsAFailedWritesCut) {
  TempDir dir;
  cdw_test::FaultInjectingFileSystem faulty;
  auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, faulty);
  ASSERT_TRUE(writer->mem_write_pack(big_pack(1)));
  auto reader = open_or_die(dir.path());
  {
    auto armed = faulty.inject({.op = cdw_test::Op::Sync, .path_matches = cdw_test::path_ends_with(".cdw")});
    EXPECT_FALSE(writer->mem_write_pack(big_pack(2)));
  }
  ASSERT_TRUE(reader->refresh());
  ASSERT_TRUE(writer->mem_write_pack(big_pack(3)));
  ASSERT_TRUE(reader->refresh());
  EXPECT_EQ(reader->pack_directory().pack_count(), 2u);
  EXPECT_EQ(holdings(*reader), holdings(*open_or_die(dir.path())));
}

}  // namespace
}  // namespace cdw_engine
