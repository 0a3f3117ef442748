// Power-loss test: every durable path of the engine runs on a file system
// that loses, at a power cut, whatever was not synced (bytes by fdatasync or
// fsync, names by a sync of their directory). Each scenario runs once to
// count its changing file operations, then once per cut point N = 1, 2, ...:
// the power goes after the Nth operation, the tree is rewritten to what a
// disk would have kept, and the engine reopens on the real file system.
// After every cut: the open succeeds, every acknowledged write is there
// whole, nothing acknowledged as deleted is back, every pack found is whole,
// and every archive or restored directory acknowledged opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_admin.h"
#include "engine_admin_support.h"
#include "power_loss_file_system.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_engine {
namespace {

using namespace test_support;
using cdw_test::PowerLossFileSystem;
namespace fs = cdw_core::fs;

// Segment size used by most opens here and by the reopen in check_after_cut. The compaction
// scenario depends on its six small packs being spread over segments it can compact.
constexpr uint64_t SEGMENT_SIZE = 1024;
// Used as the vamana_threshold, this is a threshold no cell count reaches, so these opens never
// build a graph.
constexpr uint64_t NO_GRAPH = UINT64_MAX;

// Every field of a pack follows from its seed, and the seed is its owner, so
// any pack found after a cut can be checked whole, acknowledged or not.
PackWriteRequest loss_pack(uint64_t seed, bool with_text = false) {
  // Every field comes from the seed, so check_after_cut can rebuild any pack it finds from the
  // owner alone. For example, seed 12 with text gives owner 12 and the text "pack text 12".
  std::optional<std::string> text;
  if (with_text) text = "pack text " + std::to_string(seed);
  return seeded_pack(seed, /*owner=*/seed, 10.0f, 2, 24, std::move(text));
}

// What a scenario was told had succeeded.
struct Ledger {
  // An entry is added only after the call that made the pack returned success.
  std::map<PackId, uint64_t> packs;  // pack id -> seed
  // Ids whose delete_pack returned success. The check expects them absent and skips their texts.
  std::set<PackId> deleted;
  // The text each pack must read back. It is overwritten when set_pack_texts succeeds.
  std::map<PackId, std::string> texts;
  std::vector<std::pair<PackId, PackId>> links;
  std::vector<cdw_storage::SynapsisEntry> synapses;
  std::set<uint64_t> scheduled;
  std::set<uint64_t> cancelled;
  std::vector<std::string> archives;
  std::vector<std::string> restored_dirs;
};

struct Paths {
  std::string root;    // what the power-loss file system covers
  std::string engine;  // the engine directory
  // Places archives and restored directories under root, so the cut also drops whatever parts of
  // them were not synced.
  std::string file(const std::string& name) const { return root + "/" + name; }
};

// A scenario's setup runs on the real file system and counts as durable; its
// run goes through `disk` and stops at its first failure.
struct Scenario {
  const char* name;
  std::function<void(const Paths&, Ledger&)> setup;
  std::function<void(const Paths&, fs::FileSystem& disk, Ledger&)> run;
  // Passed to both the run and the reopen in check_after_cut, so the check opens with the same
  // graph threshold the scenario wrote with.
  uint64_t vamana_threshold = NO_GRAPH;
};

// Returns nullptr instead of asserting. An open that fails after the cut is an expected stop, and
// the scenario then simply returns.
std::unique_ptr<Engine> open_on(const Paths& paths, fs::FileSystem& disk, uint64_t threshold = NO_GRAPH) {
  auto engine =
      Engine::open(paths.engine, {.file_system = disk, .vamana_threshold = threshold, .segment_size = SEGMENT_SIZE});
  return engine ? std::move(*engine) : nullptr;
}

// Setup helper that runs on the real file system and asserts every step, because setup must
// succeed in full. Even seeds get a text, so {51, 52, 53} gives only 52 a text.
void write_seeded(const Paths& paths, Ledger& ledger, std::initializer_list<uint64_t> seeds) {
  auto engine = open_engine(paths.engine, SEGMENT_SIZE, NO_GRAPH);
  ASSERT_NE(engine, nullptr);
  for (uint64_t seed : seeds) {
    auto id = engine->mem_write_pack(loss_pack(seed, seed % 2 == 0));
    ASSERT_TRUE(id.has_value());
    ledger.packs[*id] = seed;
    // The text is rebuilt from the seed so it matches the text the write stored.
    if (seed % 2 == 0) ledger.texts[*id] = *loss_pack(seed, true).text;
  }
}

// Called only after the call it records returned success, so a cut before that return leaves the
// ledger without the entry.
void acknowledge(Ledger& ledger, PackId id, uint64_t seed, bool with_text) {
  ledger.packs[id] = seed;
  if (with_text) ledger.texts[id] = *loss_pack(seed, true).text;
}

// Every run returns at its first failed call. The ledger therefore holds only what was
// acknowledged before the cut.
const Scenario SCENARIOS[] = {
    {"single pack writes", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       for (uint64_t seed : {11, 12, 13}) {
         auto id = engine->mem_write_pack(loss_pack(seed, seed == 12));
         if (!id) return;
         acknowledge(ledger, *id, seed, seed == 12);
       }
     }},
    {"batch pack writes", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       // The batch is acknowledged only once the whole call returns. The ids are taken in request
       // order, seed 21 first.
       auto ids = engine->mem_write_batch_packs(std::vector<PackWriteRequest>{loss_pack(21, true), loss_pack(22)});
       if (!ids) return;
       acknowledge(ledger, (*ids)[0], 21, true);
       acknowledge(ledger, (*ids)[1], 22, false);
     }},
    {"buffered writes then flush", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       // Opens with a write buffer of 8 instead of open_on. An id returned by mem_write_pack is
       // kept in queued and not counted as durable; all three are acknowledged only after flush
       // succeeds.
       auto opened = Engine::open(paths.engine, {.file_system = disk, .write_buffer = WriteBufferSettings{8, 0}});
       if (!opened) return;
       auto& engine = *opened;
       std::vector<std::pair<PackId, uint64_t>> queued;
       for (uint64_t seed : {31, 32, 33}) {
         auto id = engine->mem_write_pack(loss_pack(seed, seed == 33));
         if (!id) return;
         queued.emplace_back(*id, seed);
       }
       if (!engine->flush()) return;
       for (auto [id, seed] : queued) acknowledge(ledger, id, seed, seed == 33);
     }},
    {"pack texts",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {41, 43});
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       std::vector<std::pair<PackId, std::string>> entries;
       // Both setup seeds are odd, so the packs start with no text. After this call, 41 must read
       // "new text 41".
       for (auto [id, seed] : ledger.packs) entries.emplace_back(id, "new text " + std::to_string(seed));
       if (!engine->set_pack_texts(entries)) return;
       for (auto& [id, text] : entries) ledger.texts[id] = text;
     }},
    {"deletes",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {51, 52, 53});
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       // Deletes the first two packs in id order and leaves the third, which must survive every
       // cut.
       const std::vector<PackId> ids = {ledger.packs.begin()->first, std::next(ledger.packs.begin())->first};
       for (PackId id : ids) {
         if (!engine->delete_pack(id)) return;
         ledger.deleted.insert(id);
       }
     }},
    {"compaction",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {61, 62, 63, 64, 65, 66});
       auto engine = open_engine(paths.engine, SEGMENT_SIZE, NO_GRAPH);
       ASSERT_NE(engine, nullptr);
       // With six packs, stepping by two lands exactly on end. It deletes the first, third and
       // fifth, leaving segments with dead packs to compact.
       for (auto it = ledger.packs.begin(); it != ledger.packs.end(); std::advance(it, 2)) {
         ASSERT_TRUE(engine->delete_pack(it->first));
         ledger.deleted.insert(it->first);
       }
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger&) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       auto stats = engine->compact();
       // Stats exist only when compact returned success, which is the only case where the
       // expectation can be checked.
       if (stats) {
         EXPECT_GT(stats->segments_compacted, 0u) << "nothing to compact: the scenario tests nothing";
       }
     }},
    {"trace links",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {71, 72, 73});
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       auto it = ledger.packs.begin();
       // The first three pack ids in ascending order. The links a to b and b to c are each
       // acknowledged as soon as they return.
       const PackId a = it->first, b = (++it)->first, c = (++it)->first;
       for (auto [x, y] : {std::pair{a, b}, std::pair{b, c}}) {
         if (!engine->add_pack_edge(x, y, EdgeType::Follows)) return;
         ledger.links.emplace_back(x, y);
       }
     }},
    {"trace links in a new directory", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       // The open creates the trace log; the first link is appended to it.
       auto engine = open_on(paths, disk);
       if (!engine) return;
       std::vector<PackId> ids;
       for (uint64_t seed : {76, 77}) {
         auto id = engine->mem_write_pack(loss_pack(seed));
         if (!id) return;
         acknowledge(ledger, *id, seed, false);
         ids.push_back(*id);
       }
       // Linked only after both packs were acknowledged, so the check never looks for a link to a
       // pack that is missing.
       if (!engine->add_pack_edge(ids[0], ids[1], EdgeType::Supports)) return;
       ledger.links.emplace_back(ids[0], ids[1]);
     }},
    {"adapter entries", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       // Gives entry ids 1 and 2 with owners 81 and 82. The check loads by owner and looks for an
       // equal entry.
       for (uint64_t id : {1, 2}) {
         cdw_storage::SynapsisEntry entry{.id = id,
                                          .owner = 80 + id,
                                          .lora_a = {1, 2},
                                          .lora_b = {3, 4},
                                          .scale = 5,
                                          .rank = 1,
                                          .d_model = 2,
                                          .last_used = 6,
                                          .quality = 0.5f};
         if (!engine->store_synapsis(entry)) return;
         ledger.synapses.push_back(entry);
       }
     }},
    {"graph file",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {91, 92});
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       // The third cell reaches the threshold: the write builds and saves
       // the graph before it returns.
       auto engine = open_on(paths, disk, 5);
       if (!engine) return;
       auto id = engine->mem_write_pack(loss_pack(93));
       if (!id) return;
       acknowledge(ledger, *id, 93, false);
     },
     5},
    {"schedule saves", nullptr,
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       for (OwnerId owner : {101, 102}) {
         auto id = engine->schedule_evict_draft(owner, 0.5f, cdw_format::SecondsNanos{4000000000, 0});
         if (!id) return;
         ledger.scheduled.insert(*id);
       }
       // The smallest acknowledged id is cancelled. After the check, it must be absent and the
       // other one present.
       const uint64_t first = *ledger.scheduled.begin();
       if (!engine->cancel_scheduled(first)) return;
       ledger.cancelled.insert(first);
     }},
    {"snapshot",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {111, 112});
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       auto engine = open_on(paths, disk);
       if (!engine) return;
       // The check restores this archive to check_0 under the same root.
       const std::string archive = paths.file("archive.tar");
       if (!engine->snapshot(archive)) return;
       ledger.archives.push_back(archive);
     }},
    {"restore",
     [](const Paths& paths, Ledger& ledger) {
       write_seeded(paths, ledger, {121, 122});
       // The setup's snapshot is made on the real file system, so the source archive is durable
       // before the run starts.
       auto engine = open_engine(paths.engine, SEGMENT_SIZE, NO_GRAPH);
       ASSERT_NE(engine, nullptr);
       ASSERT_TRUE(engine->snapshot(paths.file("source.tar")));
     },
     [](const Paths& paths, fs::FileSystem& disk, Ledger& ledger) {
       const std::string target = paths.file("restored");
       // Restores through the cutting disk. After the check, the target must open with the two
       // setup packs.
       if (!Engine::restore_from(paths.file("source.tar"), target, {.file_system = disk})) return;
       ledger.restored_dirs.push_back(target);
     }},
};

// Checks the directory as a reopen after the cut finds it.
void check_after_cut(const Paths& paths, const Ledger& ledger, uint64_t threshold) {
  // Opened without a file_system option, which is the real file system the header describes.
  auto opened = Engine::open(paths.engine, {.vamana_threshold = threshold, .segment_size = SEGMENT_SIZE});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Engine& engine = **opened;
  std::set<PackId> present;
  for (const auto& row : engine.list_packs(std::nullopt)) {
    present.insert(row.pack_id);
    // Acknowledged or not, a pack that is there is whole.
    auto layers = stored_layers(engine, row.pack_id);
    ASSERT_TRUE(layers.has_value()) << "pack " << row.pack_id;
    // Compared against loss_pack(row.owner), because each pack's owner is its seed.
    EXPECT_TRUE(same_layers(*layers, expected_layers(loss_pack(row.owner)))) << "pack " << row.pack_id;
  }
  for (auto [id, seed] : ledger.packs) {
    if (ledger.deleted.contains(id)) {
      EXPECT_FALSE(present.contains(id)) << "deleted pack " << id << " came back";
    } else {
      EXPECT_TRUE(present.contains(id)) << "acknowledged pack " << id << " lost";
    }
  }
  for (const auto& [id, text] : ledger.texts) {
    if (ledger.deleted.contains(id)) continue;
    EXPECT_EQ(engine.text_store()->get(id), text) << "pack " << id;
  }
  for (auto [a, b] : ledger.links) {
    const auto linked = engine.pack_links(a, cdw_core::EDGE_TYPE_ANY);
    EXPECT_NE(std::find(linked.begin(), linked.end(), b), linked.end()) << a << " -> " << b << " lost";
  }
  for (const auto& entry : ledger.synapses) {
    auto stored = engine.synaptic().load_owner(entry.owner);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(std::find(stored->begin(), stored->end(), entry), stored->end()) << "adapter entry " << entry.id;
  }
  std::set<uint64_t> scheduled;
  for (const auto& entry : engine.schedule().entries()) scheduled.insert(entry.id);
  for (uint64_t id : ledger.scheduled) {
    // A scheduled action must be present exactly when its cancel was not acknowledged.
    EXPECT_EQ(scheduled.contains(id), !ledger.cancelled.contains(id)) << "scheduled action " << id;
  }
  for (size_t i = 0; i < ledger.archives.size(); ++i) {
    // A separate target per archive, check_0, check_1 and so on, so restores do not collide.
    auto restored = Engine::restore_from(ledger.archives[i], paths.file("check_" + std::to_string(i)));
    EXPECT_TRUE(restored.has_value()) << ledger.archives[i] << ": " << restored.error().message();
  }
  for (const std::string& dir : ledger.restored_dirs) {
    auto reopened = Engine::open(dir, {.vamana_threshold = NO_GRAPH});
    ASSERT_TRUE(reopened.has_value()) << dir << ": " << reopened.error().message();
    // Two packs are expected because the restore scenario's setup wrote two.
    EXPECT_EQ((*reopened)->list_packs(std::nullopt).size(), 2u) << dir;
  }
}

// The parameter is an index into SCENARIOS.
class PowerLoss : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerLoss, EveryAcknowledgedWriteSurvivesACutAfterAnyOperation) {
  const Scenario& scenario = SCENARIOS[GetParam()];
  // Each call gives a new temp directory with the engine directory inside it. Setup runs before
  // any PowerLossFileSystem exists, so everything setup did counts as durable.
  auto fresh = [&](TempDir& scratch, Ledger& ledger) {
    Paths paths{scratch.path(), scratch.file("engine")};
    if (scenario.setup) scenario.setup(paths, ledger);
    return paths;
  };
  // The run without a cut tells how many operations there are to cut after.
  uint64_t operations = 0;
  {
    TempDir scratch("power");
    Ledger ledger;
    const Paths paths = fresh(scratch, ledger);
    // ASSERTs inside setup return only from the helper, so a setup failure is caught here before
    // the run.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    PowerLossFileSystem disk(paths.root);
    scenario.run(paths, disk, ledger);
    operations = disk.changing_operations();
    // Even without a cut point, applying the cut drops whatever the finished run left unsynced.
    // The uncut run is therefore checked like any other.
    disk.apply_power_cut();
    check_after_cut(paths, ledger, scenario.vamana_threshold);
  }
  // A scenario with no changing operations would have no cut points and would test nothing.
  ASSERT_GT(operations, 0u);
  // Each cut point starts from a fresh directory and a fresh ledger. Cut n means the power goes
  // right after operation n.
  for (uint64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("power cut after operation " + std::to_string(n) + " of " + std::to_string(operations));
    TempDir scratch("power");
    Ledger ledger;
    const Paths paths = fresh(scratch, ledger);
    {
      PowerLossFileSystem disk(paths.root);
      disk.cut_after(n);
      scenario.run(paths, disk, ledger);
      disk.apply_power_cut();
    }
    check_after_cut(paths, ledger, scenario.vamana_threshold);
    // Stops at the first cut that fails, so the output shows one cut's report.
    if (::testing::Test::HasFailure()) break;  // one cut's report is enough
  }
  std::cout << "[ power loss ] " << scenario.name << ": " << operations << " cuts\n";
  RecordProperty("power_cuts", static_cast<int>(operations));
}

// Each test is named from its scenario with spaces replaced by underscores, so "single pack
// writes" becomes single_pack_writes.
INSTANTIATE_TEST_SUITE_P(Paths, PowerLoss, ::testing::Range<size_t>(0, std::size(SCENARIOS)),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                           std::string name = SCENARIOS[param_info.param].name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace cdw_engine
