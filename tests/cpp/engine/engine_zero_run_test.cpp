// A store whose logs hold a run of zeros followed by whole records, as
// earlier builds left them after a power cut (the length reached the disk,
// the bytes did not, and later appends went after the zeros): every record
// counts at open, after a write, after a compaction and after a reopen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine_write_support.h"
#include "storage/deletion_log.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;
namespace fs = cdw_core::fs;

std::string text_of(PackId id) { return "text " + std::to_string(id); }

// Writes packs `first` to `last` with texts, deletes `deleted` and stores
// adapter `adapter_id`.
void write_phase(const std::string& dir, PackId first, PackId last, PackId deleted, uint64_t adapter_id) {
  auto engine = open_or_die(dir);
  for (PackId next = first; next <= last; ++next) {
    auto id = engine->mem_write_pack(pack_of(1, key_of(8, next), 2, 10.0f, text_of(next)));
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(*id, next);
  }
  ASSERT_TRUE(engine->delete_pack(deleted).has_value());
  ASSERT_TRUE(engine->store_synapsis(adapter_entry(adapter_id)).has_value());
}

void expect_store(const Engine& engine, const std::vector<PackId>& live, const std::vector<PackId>& deleted,
                  const std::vector<uint64_t>& adapters) {
  for (PackId id : live) {
    EXPECT_TRUE(engine.pack_directory().contains(id)) << "pack " << id;
    EXPECT_EQ(engine.text_store()->get(id), text_of(id)) << "pack " << id;
  }
  for (PackId id : deleted) EXPECT_FALSE(engine.pack_directory().contains(id)) << "deleted pack " << id << " is back";
  EXPECT_EQ(engine.pack_directory().pack_count(), live.size());
  auto loaded = engine.load_synapsis(1);
  ASSERT_TRUE(loaded.has_value());
  std::vector<uint64_t> ids;
  for (const auto& e : *loaded) ids.push_back(e.id);
  EXPECT_EQ(ids, adapters);
}

TEST(ZeroRunUpgradeTest, RecordsAfterAZeroRunSurviveOpenWriteCompactionAndReopen) {
  TempDir dir;
  const std::vector<std::string> logs = {cdw_storage::DELETION_LOG_FILE, cdw_storage::TEXT_STORE_FILE,
                                         cdw_storage::SYNAPTIC_FILE};
  // Packs 1-3, pack 1 deleted, adapter 1; then, after the zeros, packs 4-5,
  // pack 2 deleted, adapter 2.
  write_phase(dir.path(), 1, 3, 1, 1);
  std::vector<uintmax_t> first_lengths;
  for (const auto& log : logs) first_lengths.push_back(std::filesystem::file_size(dir.file(log)));
  write_phase(dir.path(), 4, 5, 2, 2);
  // A run of zeros between the two phases' records: whole empty records of
  // every log (24 is a multiple of their 12-, 8- and 4-byte units).
  const std::vector<uint8_t> zeros(24 * 100, 0);
  for (size_t i = 0; i < logs.size(); ++i) {
    auto bytes = *fs::real_file_system().read_file(dir.file(logs[i]));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(first_lengths[i]), zeros.begin(), zeros.end());
    cdw_test::write_bytes(dir.file(logs[i]), bytes);
  }

  auto engine = open_or_die(dir.path());
  expect_store(*engine, {3, 4, 5}, {1, 2}, {1, 2});
  ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 6), 2, 10.0f, text_of(6))).has_value());
  ASSERT_TRUE(engine->delete_pack(3).has_value());
  ASSERT_TRUE(engine->store_synapsis(adapter_entry(3)).has_value());
  expect_store(*engine, {4, 5, 6}, {1, 2, 3}, {1, 2, 3});
  ASSERT_TRUE(engine->compact().has_value());
  expect_store(*engine, {4, 5, 6}, {1, 2, 3}, {1, 2, 3});
  engine.reset();
  engine = open_or_die(dir.path());
  expect_store(*engine, {4, 5, 6}, {1, 2, 3}, {1, 2, 3});
}

}  // namespace
}  // namespace cdw_engine
