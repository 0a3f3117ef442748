// Power-loss test of checkpoint saves: the engine and the repository share a
// file system that loses what was not synced at a cut after any one of the
// saves' changing operations. After every cut the listing succeeds, every
// acknowledged checkpoint is listed under its sequence, and every listed
// archive restores into an engine holding the stored pack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine_admin_support.h"
#include "power_loss_file_system.h"

namespace cdw_checkpoint {
namespace {

using namespace cdw_engine::test_support;
using cdw_engine::Engine;
using cdw_test::PowerLossFileSystem;

// Two saves of one label through `disk`; the sequences acknowledged.
std::vector<uint32_t> save_twice(const std::string& engine_dir, const std::string& repo_root,
                                 cdw_core::fs::FileSystem& disk) {
  std::vector<uint32_t> saved;
  auto engine = Engine::open(engine_dir, {.file_system = disk});
  if (!engine) return saved;
  const CheckpointRepository repository(repo_root, disk);
  for (int i = 0; i < 2; ++i) {
    auto entry = repository.save(**engine, "main");
    if (!entry) break;
    saved.push_back(entry->seq);
  }
  return saved;
}

TEST(CheckpointPowerLoss, AcknowledgedCheckpointsSurviveACutAfterAnyOperation) {
  uint64_t operations = 0;
  for (uint64_t n = 0; n == 0 || n <= operations; ++n) {
    SCOPED_TRACE("power cut after operation " + std::to_string(n));
    TempDir scratch("ckpt_power");
    const std::string engine_dir = scratch.file("engine");
    const std::string repo_root = scratch.file("checkpoints");
    {
      auto engine = open_engine(engine_dir);
      ASSERT_NE(engine, nullptr);
      ASSERT_TRUE(engine->mem_write_pack(seeded_pack(1, 7, 20.0f, 2, 40, "first")));
    }
    std::vector<uint32_t> saved;
    {
      PowerLossFileSystem disk(scratch.path());
      if (n > 0) disk.cut_after(n);  // n = 0: the count, and a cut after the last
      saved = save_twice(engine_dir, repo_root, disk);
      if (n == 0) operations = disk.changing_operations();
      disk.apply_power_cut();
    }
    auto listed = CheckpointRepository(repo_root, cdw_core::fs::real_file_system()).list("main");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    for (uint32_t seq : saved) {
      EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.seq == seq; }))
          << "checkpoint " << seq << " lost";
    }
    for (const auto& entry : *listed) {
      auto restored = Engine::restore_from(entry.path, scratch.file("restored_" + std::to_string(entry.seq)));
      ASSERT_TRUE(restored.has_value()) << entry.path << ": " << restored.error().message();
      EXPECT_EQ((*restored)->list_packs(std::nullopt).size(), 1u);
    }
    if (HasFailure()) break;
  }
  ASSERT_GT(operations, 0u);
  std::cout << "[ power loss ] checkpoint saves: " << operations << " cuts\n";
  RecordProperty("power_cuts", static_cast<int>(operations));
}

}  // namespace
}  // namespace cdw_checkpoint
