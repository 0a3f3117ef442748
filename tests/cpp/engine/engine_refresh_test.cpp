// A reader's refresh reads what the writer appended since the last one, not
// the whole store, and ends holding what a fresh open holds.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "forwarding_file_system.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;

constexpr size_t kDim = 8;

// Counts the bytes read through it.
class ReadCountingFileSystem : public cdw_test::ForwardingFileSystem {
 public:
  ReadCountingFileSystem() : ForwardingFileSystem(cdw_core::fs::real_file_system()) {}
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override {
    auto got = ForwardingFileSystem::read_at(file, buf, offset);
    if (got) bytes_ += *got;
    return got;
  }
  uint64_t take_bytes() { return bytes_.exchange(0); }

 private:
  std::atomic<uint64_t> bytes_{0};
};

PackWriteRequest big_pack(uint64_t seed) {
  PackWriteRequest request = pack_of(1 + seed % 2, key_of(kDim, seed), 0, 10.0f, "text " + std::to_string(seed));
  for (uint16_t l = 0; l < 4; ++l) request.layer_payloads.push_back({l, std::vector<float>(2048, float(seed + l))});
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

cdw_storage::SynapsisEntry adapter_entry(uint64_t id) {
  cdw_storage::SynapsisEntry entry;
  entry.id = id;
  entry.owner = 1;
  entry.rank = 1;
  entry.d_model = 2;
  entry.lora_a = {1, 2};
  entry.lora_b = {3, 4};
  return entry;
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
