// Cell and pack ids at the top of their range: every writer refuses, before
// anything is written, a request whose ids do not fit below 2^64, and no
// writer hands out an id the directory already names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "engine/engine.h"
#include "engine/id_counter.h"
#include "engine/write/auto_link.h"
#include "engine_write_support.h"
#include "storage/block_pool.h"
#include "storage/deletion_log.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_core::ErrorKind;

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
constexpr size_t kDim = 8;

void expect_refused(const Result<uint64_t>& taken) {
  ASSERT_FALSE(taken.has_value()) << "took " << *taken;
  EXPECT_EQ(taken.error().message(), "capacity exceeded: cell ids exhausted");
}

TEST(IdCounterTest, TakesStopAtTheLastIdAndLeaveReservedIdsAlone) {
  IdCounter ids("cell ids", kTop - 4);  // five ids left
  ASSERT_TRUE(ids.reserve(2).has_value());
  expect_refused(ids.take(4));
  EXPECT_EQ(ids.take(3), kTop - 4);
  expect_refused(ids.take(1));
  EXPECT_EQ(ids.take_reserved(2), kTop - 1);
  EXPECT_TRUE(ids.used_up());
  expect_refused(ids.take(1));
  EXPECT_FALSE(ids.reserve(1).has_value());
}

TEST(IdCounterTest, RaisesOnlyGoUpAndARaisePastTheLastIdUsesTheRangeUp) {
  IdCounter ids("cell ids", 5);
  ids.raise_past(3);
  EXPECT_EQ(ids.next(), 5u);
  ids.raise_past(9);
  EXPECT_EQ(ids.next(), 10u);
  ids.raise_past(kTop);
  EXPECT_TRUE(ids.used_up());
  expect_refused(ids.take(1));
  ids.raise_past(0);
  EXPECT_TRUE(ids.used_up()) << "a used-up range stays used up";

  // A raise from another handle's cells can leave fewer ids than were set
  // aside: the reserved take is refused and gives them back.
  IdCounter raised("cell ids", 0);
  ASSERT_TRUE(raised.reserve(3).has_value());
  raised.raise_past(kTop - 1);
  expect_refused(raised.take_reserved(3));
  EXPECT_EQ(raised.take(1), kTop);
}

// Size of every file of the directory, by name.
std::map<std::string, uint64_t> file_sizes(const std::string& dir) {
  std::map<std::string, uint64_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    sizes[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return sizes;
}

// Pack 1 (cells 0, 1, 2, owner 7), then whatever `extra` adds below the engine.
void build_directory(const std::string& dir, const std::function<void(const std::string&)>& extra) {
  {
    auto engine = open_or_die(dir);
    auto pack = engine->mem_write_pack(pack_of(7, key_of(kDim, 0), 2));
    if (!pack || *pack != 1) throw std::runtime_error("the first pack was not pack 1");
  }
  extra(dir);
}

void delete_packs(const std::string& dir, std::initializer_list<PackId> ids) {
  auto log = cdw_storage::DeletionLog::open(dir, cdw_core::fs::real_file_system());
  if (!log) throw std::runtime_error(log.error().message());
  for (PackId id : ids) {
    if (!log->append(id)) throw std::runtime_error("deletion log append failed");
  }
}

// A cell-level cell stored straight through the block pool with the given id.
void store_cell(const std::string& dir, CellId id) {
  auto pool = cdw_storage::BlockPool::open(dir, cdw_core::fs::real_file_system());
  if (!pool) throw std::runtime_error(pool.error().message());
  CellRecord cell;
  cell.cell_id = id;
  cell.owner = 9;
  cell.key = key_of(kDim, 3);
  cell.importance = 10.0f;
  if (!(*pool)->append(cell)) throw std::runtime_error("block pool append failed");
}

// Pack 1 as build_directory wrote it (view keys may follow its cells).
void expect_first_pack_intact(const Engine& engine) {
  auto cells = engine.pack_directory().cells(1);
  ASSERT_TRUE(cells.has_value());
  ASSERT_GE(cells->size(), 3u);
  EXPECT_EQ(std::vector<CellId>(cells->begin(), cells->begin() + 3), (std::vector<CellId>{0, 1, 2}));
  for (CellId id : {0, 1, 2}) {
    auto cell = engine.block_pool().get(id, cdw_storage::CellParts::header_only());
    ASSERT_TRUE(cell.has_value()) << id;
    EXPECT_EQ(cell->pack_id, 1u) << id;
    EXPECT_EQ(cell->owner, 7u) << id;
  }
}

// One kind of write, with the ids it takes.
struct WriteKind {
  const char* name;
  bool buffered;  // runs on an engine opened with a write buffer
  uint64_t packs;
  uint64_t cells;
  std::function<Result<void>(Engine&)> run;
};

template <typename T>
Result<void> done(const Result<T>& r) {
  if (!r) return cdw_core::fail(r.error());
  return {};
}

std::vector<WriteKind> write_kinds() {
  auto cell_request = [](size_t hot) {
    return CellWriteRequest{1, 0, key_of(kDim, hot), std::vector<float>(4, 1.0f), 10.0f, std::nullopt};
  };
  return {
      {"pack", false, 1, 3, [](Engine& e) { return done(e.mem_write_pack(pack_of(1, key_of(kDim, 1), 2))); }},
      {"token pack", false, 1, 1,
       [](Engine& e) {
         return done(e.mem_write_pack_tokens(1, std::vector<float>(2 * kDim, 0.5f), 2, kDim, {}, 10.0f, "t"));
       }},
      {"auto-linked pack", false, 1, 2,
       [](Engine& e) { return done(e.mem_write_pack_with_auto_link(pack_of(7, key_of(kDim, 0), 1), 0.0f)); }},
      {"batch of packs", false, 2, 4,
       [](Engine& e) {
         return done(e.mem_write_batch_packs({pack_of(1, key_of(kDim, 1), 1), pack_of(1, key_of(kDim, 2), 1)}));
       }},
      {"queued pack", true, 1, 2, [](Engine& e) { return done(e.mem_write_pack(pack_of(1, key_of(kDim, 1), 1))); }},
      {"cell", false, 0, 1,
       [](Engine& e) {
         return done(e.mem_write(1, 0, key_of(kDim, 1), std::vector<float>(4, 1.0f), 10.0f, CellId{0}));
       }},
      {"cell batch", false, 0, 3,
       [=](Engine& e) {
         std::vector<CellWriteRequest> requests{cell_request(1), cell_request(2), cell_request(3)};
         return done(e.mem_write_batch(requests));
       }},
      {"view keys", false, 0, 2,
       [](Engine& e) {
         return done(e.add_view_keys(1, std::vector<std::vector<float>>{key_of(kDim, 4), key_of(kDim, 5)}));
       }},
  };
}

std::unique_ptr<Engine> open_for(const WriteKind& kind, const std::string& dir) {
  if (!kind.buffered) return open_or_die(dir);
  auto engine = Engine::open(dir, {.write_buffer = WriteBufferSettings{8, 0}});
  if (!engine) throw std::runtime_error(engine.error().message());
  return std::move(*engine);
}

// A directory built by build_directory and `extra`, and the ids it leaves.
struct Directory {
  const char* name;
  std::function<void(const std::string&)> extra;
  uint64_t packs_left;
  uint64_t cells_left;
};

// One write of `kind` on a fresh copy of `directory`: stored when its ids fit,
// otherwise refused with nothing appended; pack 1 intact either way.
void check_write(const Directory& directory, const WriteKind& kind) {
  TempDir dir("ids");
  build_directory(dir.path(), directory.extra);
  const bool fits = kind.packs <= directory.packs_left && kind.cells <= directory.cells_left;
  {
    auto engine = open_for(kind, dir.path());
    const uint64_t stored_cells = engine->block_pool().len();
    const auto sizes = file_sizes(dir.path());
    auto written = kind.run(*engine);
    if (fits) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      ASSERT_TRUE(engine->flush().has_value());
      EXPECT_EQ(engine->block_pool().len(), stored_cells + kind.cells) << "every new cell has an id of its own";
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), ErrorKind::CapacityExceeded) << written.error().message();
      ASSERT_TRUE(engine->flush().has_value());
      EXPECT_EQ(file_sizes(dir.path()), sizes) << "nothing is appended";
    }
  }
  auto reopened = open_or_die(dir.path());
  expect_first_pack_intact(*reopened);
}

TEST(EngineIdsTest, WritesWhoseIdsDoNotFitAreRefusedBeforeAnythingIsWritten) {
  const Directory directories[] = {
      // The next write used to take the deleted 2^64 - 1, and the one after
      // it pack id 0, the cell-level marker.
      {"deletion log holds the last two pack ids",
       [](auto& d) {
         delete_packs(d, {kTop - 1, kTop});
       },
       0, 1000},
      {"a stored cell holds the last cell id", [](auto& d) { store_cell(d, kTop); }, 1000, 0},
      // A pack's cells used to wrap to 0 and replace pack 1's cells in the
      // pool's index.
      {"two cell ids left", [](auto& d) { store_cell(d, kTop - 2); }, 1000, 2},
  };
  for (const Directory& directory : directories) {
    for (const WriteKind& kind : write_kinds()) {
      SCOPED_TRACE(std::string(directory.name) + " / " + kind.name);
      check_write(directory, kind);
    }
  }
}

TEST(EngineIdsTest, QueuedPacksKeepTheCellIdsTheyWerePromised) {
  TempDir dir("ids");
  build_directory(dir.path(), [](auto& d) { store_cell(d, kTop - 2); });  // two cell ids left
  auto opened = Engine::open(dir.path(), {.write_buffer = WriteBufferSettings{8, 0}});
  ASSERT_TRUE(opened.has_value());
  Engine& engine = **opened;
  auto queued = engine.mem_write_pack(pack_of(1, key_of(kDim, 1), 1));
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  auto cell = engine.mem_write(1, 0, key_of(kDim, 2), std::vector<float>{}, 10.0f, std::nullopt);
  ASSERT_FALSE(cell.has_value()) << "took cell " << *cell;
  EXPECT_EQ(cell.error().kind(), ErrorKind::CapacityExceeded);

  ASSERT_TRUE(engine.flush().has_value());
  auto cells = engine.pack_directory().cells(*queued);
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(std::vector<CellId>(cells->begin(), cells->end()), (std::vector<CellId>{kTop - 1, kTop}));
  expect_first_pack_intact(engine);
}

TEST(EngineIdsTest, PackIdsStayAboveTheDeletedOnesUpToTheLastId) {
  TempDir dir("ids");
  build_directory(dir.path(), [](auto& d) { delete_packs(d, {kTop - 2}); });
  auto engine = open_or_die(dir.path());
  auto below_top = engine->mem_write_pack(pack_of(1, key_of(kDim, 1), 1));
  ASSERT_TRUE(below_top.has_value()) << below_top.error().message();
  EXPECT_EQ(*below_top, kTop - 1);
  auto top = engine->mem_write_batch_packs({pack_of(1, key_of(kDim, 2), 1)});
  ASSERT_TRUE(top.has_value()) << top.error().message();
  EXPECT_EQ(*top, std::vector<PackId>{kTop});
  auto past = engine->mem_write_pack(pack_of(1, key_of(kDim, 3), 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), ErrorKind::CapacityExceeded);

  auto reopened = open_or_die(dir.path());
  EXPECT_TRUE(reopened->pack_directory().contains(kTop - 1));
  EXPECT_TRUE(reopened->pack_directory().contains(kTop));
  EXPECT_FALSE(reopened->pack_directory().contains(0));
  expect_first_pack_intact(*reopened);
}

}  // namespace
}  // namespace cdw_engine
