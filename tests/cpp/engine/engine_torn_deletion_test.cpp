// A deletion of many packs is all or nothing after a crash. Its ids go to the
// deletion log in one append; here the power goes after every file operation
// of the deletion, and when it goes right after that append's write, the
// disk keeps every possible part of it: each prefix, cut at every byte, and
// each prefix with the file's new length zero-filled past it. The zeros
// start at a word boundary: a disk writes whole sectors, and no sector
// boundary splits a word of the log. After every cut, a writer and a
// reader handle both find either every pack of the deletion or none, and a
// deletion the writer logs next is seen by both: the torn group in front of
// it was cut off first.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_admin_support.h"
#include "power_loss_file_system.h"

namespace cdw_engine {
namespace {

using namespace test_support;
using cdw_test::PowerLossFileSystem;
using TornAppend = cdw_test::PowerLossFileSystem::TornAppend;
namespace fs = cdw_core::fs;

constexpr uint64_t NO_GRAPH = UINT64_MAX;
constexpr OwnerId DELETED_OWNER = 7;  // four Draft packs, all deleted at once
constexpr OwnerId KEPT_OWNER = 8;     // Core packs, deleted one by one
constexpr size_t DELETED_PACKS = 4;

struct Row {
  const char* name;
  bool log_exists;  // a single deletion came first: the many-pack one appends to the file
  std::function<Result<uint64_t>(Engine&)> deletion;
};

const Row ROWS[] = {
    {"delete_owner", true, [](Engine& e) { return e.delete_owner(DELETED_OWNER); }},
    {"delete_owner_creating_the_log", false, [](Engine& e) { return e.delete_owner(DELETED_OWNER); }},
    {"eviction", true, [](Engine& e) { return e.evict_draft_packs(std::nullopt, 50.0f); }},
    {"eviction_creating_the_log", false, [](Engine& e) { return e.evict_draft_packs(std::nullopt, 50.0f); }},
};

std::unique_ptr<Engine> open_real(const std::string& dir) {
  return open_engine(dir, std::nullopt, NO_GRAPH, fs::real_file_system());
}

// The engine directory before the deletion: four packs of DELETED_OWNER, two
// of KEPT_OWNER (one of them already deleted when the row says so).
struct Template {
  TempDir dir{"torn_template"};
  std::set<PackId> deleted_owner_packs;
  std::vector<PackId> kept_owner_packs;

  explicit Template(const Row& row) {
    auto engine = open_real(dir.path());
    if (!engine) return;
    for (uint64_t seed = 1; seed <= DELETED_PACKS; ++seed) {
      deleted_owner_packs.insert(engine->mem_write_pack(seeded_pack(seed, DELETED_OWNER, 10.0f)).value_or(0));
    }
    for (uint64_t seed : {11, 12}) {
      kept_owner_packs.push_back(engine->mem_write_pack(seeded_pack(seed, KEPT_OWNER, 90.0f)).value_or(0));
    }
    if (row.log_exists) {
      EXPECT_TRUE(engine->delete_pack(kept_owner_packs[0]).has_value());
    }
  }
};

struct Cut {
  uint64_t after_operation = 0;  // 0: no cut
  uint64_t kept_bytes = 0;
  TornAppend how = TornAppend::Prefix;
};

struct Outcome {
  bool acknowledged = false;
  uint64_t unsynced_growth = 0;  // what the cut found written but not synced
};

// Copies the template to a fresh directory, runs the row's deletion there
// on a disk that loses power as `cut` says, and applies the cut.
Outcome run_cut(const Row& row, const std::string& template_dir, const std::string& root, const Cut& cut) {
  std::filesystem::copy(template_dir, root, std::filesystem::copy_options::recursive);
  Outcome outcome;
  PowerLossFileSystem disk(root);
  {
    auto engine = Engine::open(root, {.file_system = disk, .vamana_threshold = NO_GRAPH});
    if (cut.after_operation != 0) disk.cut_after(cut.after_operation);
    if (engine) outcome.acknowledged = row.deletion(**engine).has_value();
  }
  outcome.unsynced_growth = disk.unsynced_growth();
  disk.tear_appends(cut.kept_bytes, cut.how);
  disk.apply_power_cut();
  return outcome;
}

// How many of the deletion's packs `engine` no longer has.
size_t gone_of(const Engine& engine, const std::set<PackId>& packs) {
  size_t gone = 0;
  for (PackId pack : packs) gone += engine.pack_directory().contains(pack) ? 0 : 1;
  return gone;
}

void check_whole_or_absent(const std::string& root, const Template& before, const Outcome& outcome) {
  auto writer = open_real(root);
  auto reader = open_real(root);
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(writer->is_writer());
  ASSERT_FALSE(reader->is_writer());
  const size_t gone = gone_of(*writer, before.deleted_owner_packs);
  EXPECT_TRUE(gone == 0 || gone == DELETED_PACKS) << gone << " of the deletion's packs gone";
  if (outcome.acknowledged) {
    EXPECT_EQ(gone, DELETED_PACKS) << "an acknowledged deletion is lost";
  }
  EXPECT_EQ(gone_of(*reader, before.deleted_owner_packs), gone) << "the reader sees another deletion";

  // The next deletion goes behind whatever the cut left; both handles see
  // it, and the earlier one no more and no less than before.
  const PackId next = before.kept_owner_packs[1];
  ASSERT_TRUE(writer->pack_directory().contains(next));
  ASSERT_TRUE(writer->delete_pack(next).has_value());
  ASSERT_TRUE(reader->refresh().has_value());
  for (const Engine* engine : {writer.get(), reader.get()}) {
    EXPECT_FALSE(engine->pack_directory().contains(next)) << (engine == reader.get() ? "reader" : "writer");
    EXPECT_EQ(gone_of(*engine, before.deleted_owner_packs), gone);
  }
  reader.reset();
  writer.reset();
  auto reopened = open_real(root);
  ASSERT_NE(reopened, nullptr);
  EXPECT_FALSE(reopened->pack_directory().contains(next));
  EXPECT_EQ(gone_of(*reopened, before.deleted_owner_packs), gone);
}

class TornDeletion : public ::testing::TestWithParam<size_t> {};

TEST_P(TornDeletion, AManyPackDeletionCutAnywhereIsWholeOrAbsent) {
  const Row& row = ROWS[GetParam()];
  const Template before(row);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(before.deleted_owner_packs.size(), DELETED_PACKS);

  uint64_t operations = 0;
  {
    TempDir scratch("torn");
    const std::string root = scratch.file("engine");
    std::filesystem::copy(before.dir.path(), root, std::filesystem::copy_options::recursive);
    PowerLossFileSystem disk(root);
    {
      auto engine = Engine::open(root, {.file_system = disk, .vamana_threshold = NO_GRAPH});
      ASSERT_TRUE(engine.has_value());
      auto deleted = row.deletion(**engine);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
      EXPECT_EQ(*deleted, DELETED_PACKS);
    }
    operations = disk.changing_operations();
    disk.apply_power_cut();
    check_whole_or_absent(root, before, Outcome{.acknowledged = true});
  }
  ASSERT_GT(operations, 0u);

  uint64_t torn_cuts = 0;
  for (uint64_t n = 1; n <= operations; ++n) {
    for (TornAppend how : {TornAppend::Prefix, TornAppend::ZeroFilled}) {
      // Every part of what the cut found unsynced: 0 bytes kept, 1, ... all.
      const uint64_t step = how == TornAppend::Prefix ? 1 : 8;
      for (uint64_t kept = 0;; kept += step) {
        SCOPED_TRACE("power cut after operation " + std::to_string(n) + " of " + std::to_string(operations) +
                     ", keeping " + std::to_string(kept) + " unsynced bytes" +
                     (how == TornAppend::ZeroFilled ? " and zeros after them" : ""));
        TempDir scratch("torn");
        const std::string root = scratch.file("engine");
        const Outcome outcome = run_cut(row, before.dir.path(), root, Cut{n, kept, how});
        check_whole_or_absent(root, before, outcome);
        if (HasFailure()) return;  // one cut's report is enough
        if (kept > 0) ++torn_cuts;
        if (kept >= outcome.unsynced_growth) break;
      }
    }
  }
  // A group head and an id per pack, 8 bytes each, cut at every byte and
  // zero-filled after every word.
  EXPECT_GE(torn_cuts, 9 * (DELETED_PACKS + 1)) << "no cut tore the deletion's append";
}

INSTANTIATE_TEST_SUITE_P(Deletions, TornDeletion, ::testing::Range<size_t>(0, std::size(ROWS)),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                           return std::string(ROWS[param_info.param].name);
                         });

}  // namespace
}  // namespace cdw_engine
