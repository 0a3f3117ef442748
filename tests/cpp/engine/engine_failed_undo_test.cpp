// A failed write stays failed: its undo (a cut of what it appended) is
// durable before the failure is reported, on every file. A power cut right
// after the failure, a second failure (the cut itself), a release and reopen,
// a reader opened meanwhile, and a later write must all leave the failed
// write absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "power_loss_file_system.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_core::EDGE_TYPE_ANY;
using cdw_core::EdgeType;
using cdw_test::Fault;
using cdw_test::FaultInjectingFileSystem;
using cdw_test::Op;
using cdw_test::path_ends_with;
using cdw_test::PowerLossFileSystem;
namespace fs = cdw_core::fs;

constexpr const char* FAILED_TEXT = "text of the failed write";

// No pack of `engine` carries the failed write's text.
void expect_no_failed_text(const Engine& engine) {
  for (PackId id = 1; id <= 20; ++id) EXPECT_NE(engine.text_store()->get(id), FAILED_TEXT) << "pack " << id;
}

// ---- A power cut right after a failed write with text ---------------------------

struct FailedTextWrite {
  const char* name;
  // Runs the write that fails (its text's data sync fails); returns whether
  // it reported a failure.
  std::function<bool(Engine&)> fail;
};

const FailedTextWrite FAILED_TEXT_WRITES[] = {
    {"BatchWithTexts",
     [](Engine& e) {
       return !e.mem_write_batch_packs({pack_of(1, key_of(8, 5), 2, 10.0f, FAILED_TEXT), pack_of(1, key_of(8, 6), 2)})
                   .has_value();
     }},
    {"SinglePackWithText",
     [](Engine& e) { return !e.mem_write_pack(pack_of(1, key_of(8, 5), 2, 10.0f, FAILED_TEXT)).has_value(); }},
};

class FailedTextWriteTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FailedTextWriteTest, IsAbsentAfterAPowerCut) {
  const FailedTextWrite& c = FAILED_TEXT_WRITES[GetParam()];
  TempDir root;
  const std::string dir = root.file("engine");
  {
    // Two acknowledged packs with texts, durable before the power-loss disk starts.
    auto engine = open_or_die(dir);
    ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 1), 2, 10.0f, "one")).has_value());
    ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 2), 2, 10.0f, "two")).has_value());
  }
  {
    PowerLossFileSystem power(root.path());
    FaultInjectingFileSystem disk(power);
    auto engine = open_or_die(dir, DEFAULT_VAMANA_THRESHOLD, disk);
    {
      auto armed = disk.inject({.op = Op::Sync, .path_matches = path_ends_with("text_store.bin")});
      EXPECT_TRUE(c.fail(*engine));
    }
    EXPECT_EQ(engine->pack_directory().pack_count(), 2u);
    engine.reset();
    power.apply_power_cut();
  }
  auto engine = open_or_die(dir);
  EXPECT_EQ(engine->pack_directory().pack_count(), 2u);
  EXPECT_EQ(engine->text_store()->get(1), "one");
  EXPECT_EQ(engine->text_store()->get(2), "two");
  expect_no_failed_text(*engine);
}

INSTANTIATE_TEST_SUITE_P(Writes, FailedTextWriteTest, ::testing::Range<size_t>(0, std::size(FAILED_TEXT_WRITES)),
                         [](const auto& param) { return std::string(FAILED_TEXT_WRITES[param.param].name); });

// ---- A failed write whose cut fails too ----------------------------------------

// One kind of write, the file it appends to, and how to tell its effect.
struct WriteKind {
  const char* name;
  const char* file;  // the suffix of the file whose append and cut fail
  // The write that fails (on a store holding acknowledged packs 1 to 4).
  std::function<bool(Engine&)> fail;
  // A later write of the same kind that succeeds.
  std::function<bool(Engine&)> next;
  // Checks that the failed write is absent, and the later one present when
  // it ran.
  std::function<void(const Engine&, bool next_ran)> check;
};

const WriteKind WRITE_KINDS[] = {
    {"Segments", ".cdw", [](Engine& e) { return !e.mem_write_pack(pack_of(2, key_of(8, 5))).has_value(); },
     [](Engine& e) { return e.mem_write_pack(pack_of(3, key_of(8, 6))).has_value(); },
     [](const Engine& e, bool next_ran) {
       EXPECT_EQ(e.pack_directory().pack_count(), next_ran ? 5u : 4u);
       EXPECT_TRUE(e.list_packs(OwnerId{2}).empty()) << "the failed pack is back";
       EXPECT_EQ(e.list_packs(OwnerId{3}).size(), next_ran ? 1u : 0u);
     }},
    {"Texts", "text_store.bin",
     [](Engine& e) { return !e.mem_write_pack(pack_of(2, key_of(8, 5), 2, 10.0f, FAILED_TEXT)).has_value(); },
     [](Engine& e) { return e.mem_write_pack(pack_of(3, key_of(8, 6), 2, 10.0f, "next")).has_value(); },
     [](const Engine& e, bool next_ran) {
       EXPECT_EQ(e.pack_directory().pack_count(), next_ran ? 5u : 4u);
       EXPECT_TRUE(e.list_packs(OwnerId{2}).empty());
       expect_no_failed_text(e);
       for (PackId id = 1; id <= 4; ++id) EXPECT_EQ(e.text_store()->get(id), "acknowledged") << id;
       if (next_ran) {
         const auto packs = e.list_packs(OwnerId{3});
         ASSERT_EQ(packs.size(), 1u);
         EXPECT_EQ(e.text_store()->get(packs.front().pack_id), "next");
       }
     }},
    {"Deletions", "deletion_log.bin", [](Engine& e) { return !e.delete_pack(1).has_value(); },
     [](Engine& e) { return e.delete_pack(2).has_value(); },
     [](const Engine& e, bool next_ran) {
       EXPECT_TRUE(e.pack_directory().contains(1)) << "the failed delete took effect";
       EXPECT_EQ(e.pack_directory().contains(2), !next_ran);
     }},
    {"Edges", "trace.wal", [](Engine& e) { return !e.add_pack_edge(1, 2, EdgeType::Supports).has_value(); },
     [](Engine& e) { return e.add_pack_edge(3, 4, EdgeType::Supports).has_value(); },
     [](const Engine& e, bool next_ran) {
       EXPECT_TRUE(e.pack_links(1, EDGE_TYPE_ANY).empty()) << "the failed link is back";
       EXPECT_EQ(e.pack_links(3, EDGE_TYPE_ANY), next_ran ? std::vector<PackId>{4} : std::vector<PackId>{});
     }},
    {"Adapters", "synaptic.cdw", [](Engine& e) { return !e.store_synapsis(adapter_entry(1, 9)).has_value(); },
     [](Engine& e) { return e.store_synapsis(adapter_entry(2, 9)).has_value(); },
     [](const Engine& e, bool next_ran) {
       auto loaded = e.load_synapsis(9);
       ASSERT_TRUE(loaded.has_value());
       std::vector<uint64_t> ids;
       for (const auto& entry : *loaded) ids.push_back(entry.id);
       EXPECT_EQ(ids, next_ran ? std::vector<uint64_t>{2} : std::vector<uint64_t>{}) << "the failed adapter is back";
     }},
};

// What happens after the double failure.
enum class Then { NextWrite, ReleaseAndReopen, ReaderOpens, ReaderAcross };

struct DoubleFailureCase {
  size_t kind;
  Then then;
};

std::vector<DoubleFailureCase> double_failure_cases() {
  std::vector<DoubleFailureCase> cases;
  for (size_t kind = 0; kind < std::size(WRITE_KINDS); ++kind) {
    for (Then then : {Then::NextWrite, Then::ReleaseAndReopen, Then::ReaderOpens, Then::ReaderAcross}) {
      cases.push_back({kind, then});
    }
  }
  return cases;
}

class DoubleFailureTest : public ::testing::TestWithParam<DoubleFailureCase> {
 protected:
  void SetUp() override {
    engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(engine_->mem_write_pack(pack_of(1, key_of(8, i), 2, 10.0f, "acknowledged")).has_value());
    }
  }
  // Runs the kind's failing write with its data sync and its cut both failing.
  void fail_twice(const WriteKind& kind) {
    auto sync = disk_.inject({.op = Op::Sync, .path_matches = path_ends_with(kind.file)});
    auto cut = disk_.inject({.op = Op::Truncate, .path_matches = path_ends_with(kind.file)});
    ASSERT_TRUE(kind.fail(*engine_));
  }

  // A write of another kind than `kind`, which leaves its check as it was:
  // it moves what the writer publishes to readers while the failed write's
  // cut is still owed.
  bool write_of_another_kind(const WriteKind& kind) {
    if (std::string_view(kind.file) == "trace.wal")
      return engine_->mem_write_pack(pack_of(5, key_of(8, 9))).has_value();
    return engine_->add_pack_edge(1, 3, EdgeType::Supports).has_value();
  }
  bool has_cut_note() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".cut") return true;
    }
    return false;
  }

  TempDir dir_;
  FaultInjectingFileSystem disk_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(DoubleFailureTest, LeavesTheFailedWriteAbsent) {
  const WriteKind& kind = WRITE_KINDS[GetParam().kind];
  // A reader that loaded the store before the failure, bound by what the
  // writer publishes.
  std::unique_ptr<Engine> early_reader;
  if (GetParam().then == Then::ReaderAcross) early_reader = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
  fail_twice(kind);
  kind.check(*engine_, false);
  if (GetParam().then == Then::ReaderAcross) {
    ASSERT_TRUE(has_cut_note());
  }
  switch (GetParam().then) {
    case Then::NextWrite:
      ASSERT_TRUE(kind.next(*engine_));
      kind.check(*engine_, true);
      engine_.reset();
      engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
      kind.check(*engine_, true);
      // And the writer after it takes writes as usual.
      ASSERT_TRUE(engine_->mem_write_pack(pack_of(4, key_of(8, 7))).has_value());
      break;
    case Then::ReleaseAndReopen:
      engine_.reset();
      engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
      kind.check(*engine_, false);
      ASSERT_TRUE(kind.next(*engine_));
      engine_.reset();
      engine_ = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
      kind.check(*engine_, true);
      break;
    case Then::ReaderOpens: {
      auto reader = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
      ASSERT_FALSE(reader->is_writer());
      kind.check(*reader, false);
      ASSERT_TRUE(kind.next(*engine_));
      ASSERT_TRUE(reader->refresh().has_value());
      kind.check(*reader, true);
      break;
    }
    case Then::ReaderAcross: {
      ASSERT_FALSE(early_reader->is_writer());
      // The reader reads the stores again while the failed record may still
      // be whole on disk (only the note rules it out), then after the
      // writer's next write of the kind has made the cut.
      ASSERT_TRUE(write_of_another_kind(kind));
      ASSERT_TRUE(early_reader->refresh().has_value());
      kind.check(*early_reader, false);
      ASSERT_TRUE(kind.next(*engine_));
      EXPECT_FALSE(has_cut_note());
      ASSERT_TRUE(early_reader->refresh().has_value());
      kind.check(*early_reader, true);
      auto fresh = open_or_die(dir_.path(), DEFAULT_VAMANA_THRESHOLD, disk_);
      kind.check(*fresh, true);
      break;
    }
  }
}

std::string double_failure_name(const ::testing::TestParamInfo<DoubleFailureCase>& info) {
  static constexpr const char* THEN[] = {"NextWrite", "ReleaseAndReopen", "ReaderOpens", "ReaderAcross"};
  return std::string(WRITE_KINDS[info.param.kind].name) + "Then" + THEN[static_cast<int>(info.param.then)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, DoubleFailureTest, ::testing::ValuesIn(double_failure_cases()), double_failure_name);

// When not even the note of the cut can be written, the handle takes no more
// writes of any kind; a reopen recovers as usual.
TEST(FailedUndoTest, AnUndoThatCannotBeNotedRefusesEveryLaterWrite) {
  TempDir dir;
  FaultInjectingFileSystem disk;
  auto engine = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 1), 2, 10.0f, "one")).has_value());
  ASSERT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 3))).has_value());
  {
    auto sync = disk.inject({.op = Op::Sync, .path_matches = path_ends_with("trace.wal")});
    auto cut = disk.inject({.op = Op::Truncate, .path_matches = path_ends_with("trace.wal")});
    auto note = disk.inject({.op = Op::Rename, .path_matches = path_ends_with("trace.wal.cut")});
    ASSERT_FALSE(engine->add_pack_edge(1, 2, EdgeType::Supports).has_value());
  }
  auto refused = engine->mem_write_pack(pack_of(1, key_of(8, 2)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("could not be undone durably"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(engine->delete_pack(1).has_value());
  EXPECT_EQ(engine->pack_directory().pack_count(), 2u);
  engine.reset();
  engine = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  EXPECT_TRUE(engine->mem_write_pack(pack_of(1, key_of(8, 2))).has_value());
  EXPECT_EQ(engine->pack_directory().pack_count(), 3u);
}

}  // namespace
}  // namespace cdw_engine
