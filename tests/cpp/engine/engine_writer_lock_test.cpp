// One writer per directory: a second engine on a directory is a reader that
// reads everything, changes nothing on disk, repairs nothing, and becomes the
// writer at a refresh once the writer is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine/write/auto_link.h"
#include "engine_write_support.h"
#include "fault_injecting_file_system.h"
#include "format/seconds_nanos.h"
#include "snapshot/snapshot_manifest.h"
#include "storage/block_pool.h"
#include "storage/reader_boundary.h"
#include "storage/text_store.h"
#include "storage/writer_lock.h"
#include "wait_support.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_core::ErrorKind;

// Every file of the directory with its bytes: "nothing changed on disk".
using DirectoryState = std::map<std::string, std::vector<uint8_t>>;
DirectoryState directory_state(const std::string& dir) {
  DirectoryState state;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    state[entry.path().filename().string()] = cdw_test::read_bytes(entry.path().string());
  }
  return state;
}

std::vector<std::string> names_of(const DirectoryState& state) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : state) names.push_back(name);
  return names;
}

void append_bytes(const std::string& path, std::vector<uint8_t> tail) {
  auto bytes = cdw_test::read_bytes(path);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  cdw_test::write_bytes(path, bytes);
}

template <typename T>
Result<void> dropped(Result<T> result) {
  if (!result) return cdw_core::fail(std::move(result.error()));
  return {};
}

std::string read_only_message(const std::string& dir) {
  return "storage I/O error: engine directory " + dir +
         " is open for writing by another handle; this handle is read-only";
}

// A writer with two packs of owner 1 (pack 1 with a text, pack 2 a Draft), a
// cell-level cell, a link between the packs, an adapter entry and a due
// scheduled eviction: something for every refused operation to change.
std::unique_ptr<Engine> populated_writer(const std::string& dir) {
  auto writer = open_or_die(dir);
  EXPECT_EQ(writer->mem_write_pack(pack_of(1, key_of(8, 0), 2, 60.0f, "first")).value_or(0), 1u);
  EXPECT_EQ(writer->mem_write_pack(pack_of(1, key_of(8, 1), 2, -50.0f)).value_or(0), 2u);
  EXPECT_TRUE(writer->mem_write(2, 0, key_of(8, 2), std::vector<float>{1.0f}, 10.0f, std::nullopt).has_value());
  EXPECT_TRUE(writer->add_pack_edge(1, 2, cdw_core::EdgeType::Follows).has_value());
  EXPECT_TRUE(writer->store_synapsis(adapter_entry(7, 1)).has_value());
  EXPECT_TRUE(writer->schedule_evict_draft(1, 100.0f, {1, 0}).has_value());
  return writer;
}

TEST(EngineWriterLockTest, TwoHandlesNoLongerLoseAnAcknowledgedPack) {
  TempDir dir;
  {
    auto first = open_or_die(dir.path());
    auto second = open_or_die(dir.path());
    EXPECT_TRUE(first->is_writer());
    EXPECT_FALSE(second->is_writer());
    EXPECT_EQ(first->mem_write_pack(pack_of(1, key_of(8, 0), 2, 10.0f, "acknowledged")).value_or(0), 1u);
    auto refused = second->mem_write_pack(pack_of(2, key_of(8, 1)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    EXPECT_EQ(refused.error().message(), read_only_message(dir.path()));
  }
  auto reopened = open_or_die(dir.path());
  EXPECT_EQ(reopened->pack_directory().pack_count(), 1u);
  EXPECT_EQ(reopened->pack_directory().owner(1), 1u);
  EXPECT_EQ(reopened->text_store()->get(1), "acknowledged");
}

struct RefusedCase {
  const char* operation;
  std::function<Result<void>(Engine&)> call;
};

TEST(EngineWriterLockTest, EveryChangeIsRefusedOnAReaderAndNothingChangesOnDisk) {
  TempDir dir;
  TempDir out;
  auto writer = populated_writer(dir.path());
  auto reader = open_or_die(dir.path());
  ASSERT_FALSE(reader->is_writer());
  const DirectoryState before = directory_state(dir.path());
  const uint64_t next_pack = reader->next_pack_id();
  const uint64_t next_cell = reader->next_cell_id();

  const std::vector<float> tokens(2 * 8, 0.5f);
  const RefusedCase cases[] = {
      {"mem_write",
       [](Engine& e) {
         return dropped(e.mem_write(1, 0, key_of(8, 3), std::vector<float>{1.0f}, 10.0f, std::nullopt));
       }},
      {"mem_write_batch",
       [](Engine& e) {
         const CellWriteRequest requests[] = {{1, 0, key_of(8, 3), {1.0f}, 10.0f, std::nullopt}};
         return dropped(e.mem_write_batch(requests));
       }},
      {"mem_write_pack", [](Engine& e) { return dropped(e.mem_write_pack(pack_of(1, key_of(8, 4)))); }},
      {"mem_write_pack_tokens",
       [&](Engine& e) {
         return dropped(e.mem_write_pack_tokens(1, tokens, 2, 8, {{0, {1.0f}}}, 10.0f, std::nullopt));
       }},
      {"mem_write_batch_packs",
       [](Engine& e) {
         std::vector<PackWriteRequest> requests;
         requests.push_back(pack_of(1, key_of(8, 5)));
         return dropped(e.mem_write_batch_packs(std::move(requests)));
       }},
      {"mem_write_pack_with_auto_link",
       [](Engine& e) { return dropped(e.mem_write_pack_with_auto_link(pack_of(1, key_of(8, 0)), -1.0f)); }},
      {"add_view_keys",
       [](Engine& e) {
         const std::vector<float> view[] = {key_of(8, 6)};
         return dropped(e.add_view_keys(1, view));
       }},
      {"set_pack_texts",
       [](Engine& e) {
         const std::pair<PackId, std::string> texts[] = {{1, "changed"}};
         return e.set_pack_texts(texts);
       }},
      {"set_pack_text", [](Engine& e) { return e.set_pack_text(1, "changed"); }},
      {"store_synapsis", [](Engine& e) { return e.store_synapsis(adapter_entry(8, 1)); }},
      {"delete_pack", [](Engine& e) { return e.delete_pack(1); }},
      {"delete_owner", [](Engine& e) { return dropped(e.delete_owner(1)); }},
      {"evict_draft_packs", [](Engine& e) { return dropped(e.evict_draft_packs(std::nullopt, 100.0f)); }},
      {"compact", [](Engine& e) { return dropped(e.compact()); }},
      {"add_pack_edge", [](Engine& e) { return e.add_pack_edge(1, 2, cdw_core::EdgeType::Supports); }},
      {"schedule_evict_draft",
       [](Engine& e) {
         return dropped(e.schedule_evict_draft(1, 10.0f, {5, 0}));
       }},
      {"cancel_scheduled", [](Engine& e) { return dropped(e.cancel_scheduled(1)); }},
      {"fire_due_scheduled", [](Engine& e) { return dropped(e.fire_due_scheduled(cdw_core::wall_clock_now())); }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.operation);
    auto result = c.call(*reader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(result.error().message(), read_only_message(dir.path()));
  }
  // A reader with a write buffer refuses the pack before queueing it.
  auto buffered = Engine::open(dir.path(), {.write_buffer = WriteBufferSettings{1, 0}});
  ASSERT_TRUE(buffered.has_value());
  EXPECT_FALSE((*buffered)->mem_write_pack(pack_of(1, key_of(8, 7))).has_value());
  EXPECT_TRUE((*buffered)->write_buffer()->empty());
  buffered->reset();

  // What only reads, or changes memory only, works and changes nothing on disk.
  EXPECT_TRUE(reader->refresh().has_value());
  EXPECT_FALSE(reader->is_writer()) << "the writer still holds the lock";
  EXPECT_TRUE(reader->flush().has_value());
  EXPECT_TRUE(reader->snapshot(out.file("reader.tar")).has_value());
  EXPECT_EQ(reader->mem_read_pack(key_of(8, 0), 2, std::nullopt).value_or(std::vector<PackReadResult>{}).size(), 2u);
  EXPECT_TRUE(reader->mem_read(key_of(8, 2), 1, std::nullopt).has_value());
  reader->advance_days(3.0f);

  EXPECT_EQ(directory_state(dir.path()), before);
  EXPECT_EQ(reader->next_pack_id(), next_pack);
  EXPECT_EQ(reader->next_cell_id(), next_cell);
  EXPECT_EQ(reader->pack_directory().pack_count(), 2u);
  EXPECT_EQ(reader->schedule().entries().size(), 1u);
  EXPECT_EQ(reader->synaptic().entries().size(), 1u);
  EXPECT_EQ(reader->trace_graph().edge_count(), 2u);
}

TEST(EngineWriterLockTest, AReaderLeavesTornTailsInPlaceAndReadsAroundThem) {
  TempDir dir;
  auto writer = populated_writer(dir.path());
  ASSERT_TRUE(writer->delete_pack(2).has_value());
  // The writer's appends in flight, as a reader may meet them: each file ends
  // in a few bytes that are not a whole record.
  for (const char* name : {"segment_000000.cdw", "text_store.bin", "deletion_log.bin", "synaptic.cdw", "trace.wal"}) {
    append_bytes(dir.file(name), {0x11, 0x22, 0x33});
  }
  const DirectoryState before = directory_state(dir.path());

  auto reader = open_or_die(dir.path());
  ASSERT_TRUE(reader->refresh().has_value());
  ASSERT_TRUE(reader->flush().has_value());
  EXPECT_EQ(directory_state(dir.path()), before);
  // Everything whole was read.
  EXPECT_EQ(reader->block_pool().len(), writer->block_pool().len());
  EXPECT_EQ(reader->pack_directory().pack_count(), 1u);
  EXPECT_EQ(reader->text_store()->get(1), "first");
  EXPECT_TRUE(reader->deletion_log().contains(2));
  EXPECT_EQ(reader->synaptic().entries().size(), 1u);
  EXPECT_EQ(reader->trace_graph().edge_count(), 2u);
}

TEST(EngineWriterLockTest, AReaderCreatesNothingAndTheReaderThatTakesOverCreatesWhatAWriterOpens) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  // As found while the writer is still opening: none of its files exist yet.
  for (const char* name : {"segment_000000.cdw", "synaptic.cdw", "trace.wal", "reader_boundary.bin"}) {
    ASSERT_TRUE(std::filesystem::remove(dir.file(name)));
  }
  auto reader = open_or_die(dir.path());
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_TRUE(directory_state(dir.path()).empty());
  EXPECT_TRUE(reader->block_pool().segments()->empty());

  writer.reset();
  ASSERT_TRUE(reader->refresh().has_value());
  ASSERT_TRUE(reader->is_writer());
  EXPECT_EQ(names_of(directory_state(dir.path())),
            (std::vector<std::string>{"reader_boundary.bin", "segment_000000.cdw", "synaptic.cdw", "trace.wal"}));
  EXPECT_EQ(reader->mem_write_pack(pack_of(1, key_of(8, 0))).value_or(0), 1u);
  EXPECT_TRUE(reader->store_synapsis(adapter_entry(1, 1)).has_value());
  EXPECT_TRUE(reader->mem_write(1, 0, key_of(8, 1), std::vector<float>{}, 10.0f, CellId{0}).has_value());
}

TEST(EngineWriterLockTest, AReadersGraphIndexStaysInMemoryUntilItIsTheWriter) {
  TempDir dir;
  auto writer = open_or_die(dir.path());
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(writer->mem_write_pack(pack_of(1, key_of(8, i))).has_value());
  auto reader = Engine::open(dir.path(), {.vamana_threshold = 0});
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE((*reader)->vamana_active());
  EXPECT_FALSE(std::filesystem::exists(dir.file("vamana.idx")));

  writer.reset();
  ASSERT_TRUE((*reader)->refresh().has_value());
  ASSERT_TRUE((*reader)->is_writer());
  EXPECT_TRUE(std::filesystem::exists(dir.file("vamana.idx")));
}

TEST(EngineWriterLockTest, RefreshMakesAReaderTheWriterOnceTheWriterIsGone) {
  TempDir dir;
  auto writer = populated_writer(dir.path());
  auto reader = open_or_die(dir.path());
  EXPECT_EQ(writer->mem_write_pack(pack_of(3, key_of(8, 3))).value_or(0), 3u);
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_FALSE(reader->is_writer());
  EXPECT_TRUE(reader->pack_directory().contains(3)) << "a refresh shows what the writer acknowledged";
  // Written after the reader opened: only the new writer's own stores know them.
  ASSERT_TRUE(writer->store_synapsis(adapter_entry(8, 1)).has_value());
  ASSERT_TRUE(writer->schedule_evict_draft(1, 10.0f, {5, 0}).has_value());

  writer.reset();
  ASSERT_TRUE(reader->refresh().has_value());
  ASSERT_TRUE(reader->is_writer());
  EXPECT_EQ(reader->mem_write_pack(pack_of(4, key_of(8, 4))).value_or(0), 4u);
  EXPECT_EQ(reader->schedule_evict_draft(1, 10.0f, {6, 0}).value_or(0), 3u) << "the schedule was read again";
  ASSERT_TRUE(reader->store_synapsis(adapter_entry(9, 1)).has_value());
  EXPECT_EQ(reader->synaptic().entries().size(), 3u);
  EXPECT_FALSE(open_or_die(dir.path())->is_writer());

  reader.reset();
  auto reopened = open_or_die(dir.path());
  EXPECT_EQ(reopened->pack_directory().pack_count(), 4u);
  EXPECT_EQ(reopened->schedule().entries().size(), 3u);
  EXPECT_EQ(reopened->synaptic().entries().size(), 3u);
}

// Forks two children that keep copies of the parent's descriptors until the
// parent is done, the first after running `release_in_child` on its copies;
// runs `check` in the parent while both live, then reaps them.
void with_two_forked_holders(const std::function<void()>& release_in_child, const std::function<void()>& check) {
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  std::vector<pid_t> children;
  for (const bool release_copy : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cdw_test::die_at_deadline_in_child();
      if (release_copy) release_in_child();
      char byte = 1;
      const bool told = ::write(ready[1], &byte, 1) == 1;
      ::close(finish[1]);
      (void)::read(finish[0], &byte, 1);  // until the parent is done (or gone)
      ::_exit(told ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char bytes[2] = {};
  ASSERT_EQ(::read(ready[0], &bytes[0], 1), 1);
  ASSERT_EQ(::read(ready[0], &bytes[1], 1), 1);
  check();
  ::close(finish[1]);
  ::close(ready[0]);
  for (const pid_t child : children) EXPECT_TRUE(cdw_test::exited_cleanly(cdw_test::reap_within_deadline(child)));
}

// Forked children share the lock's open file description with their parent.
// One child releasing its copy (as its objects are released, or at its exit)
// leaves the parent the writer; the parent's release ends the lock although
// another child still holds its copy.
TEST(EngineWriterLockTest, AForkedChildNeitherKeepsNorEndsTheParentsLock) {
  TempDir dir;
  auto& fs = cdw_core::fs::real_file_system();
  auto lock = cdw_storage::WriterLock::try_take(dir.path(), fs);
  ASSERT_TRUE(lock && lock->held());
  with_two_forked_holders(
      [&] { lock->release(); },
      [&] {
        EXPECT_FALSE(cdw_storage::WriterLock::try_take(dir.path(), fs).value().held()) << "a child ended the lock";
        lock->release();
        EXPECT_TRUE(cdw_storage::WriterLock::try_take(dir.path(), fs).value().held()) << "a child kept the lock";
      });
}

// The same for the lock of the reader boundary, which tells readers that
// its writer session lives: a child's copy neither ends the parent's
// session for readers nor keeps a session the parent ended alive, where
// readers would trust a boundary nobody moves any more.
TEST(EngineWriterLockTest, AForkedChildNeitherKeepsNorEndsTheBoundarysLock) {
  TempDir dir;
  auto& fs = cdw_core::fs::real_file_system();
  auto publisher = cdw_storage::BoundaryPublisher::start(dir.path(), fs, cdw_storage::ReadLimits{});
  ASSERT_TRUE(publisher) << publisher.error().message();
  auto session_lives = [&] { return cdw_storage::read_published_boundary(dir.path(), fs).value().has_value(); };
  ASSERT_TRUE(session_lives());
  with_two_forked_holders([&] { publisher = cdw_core::fail_io(cdw_core::IoError::custom("released in the child")); },
                          [&] {
                            EXPECT_TRUE(session_lives()) << "a child ended the session";
                            publisher = cdw_core::fail_io(cdw_core::IoError::custom("released"));
                            EXPECT_FALSE(session_lives()) << "a child kept the session";
                          });
}

TEST(EngineWriterLockTest, ATakeoverWhoseRefreshFailsLetsTheLockGo) {
  TempDir dir;
  auto writer = populated_writer(dir.path());
  cdw_test::FaultInjectingFileSystem disk;
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, disk);
  writer.reset();

  auto failed = [&] {
    auto armed = disk.inject({.op = cdw_test::Op::ReadDir});  // the block pool's reload
    return reader->refresh();
  }();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(reader->is_writer());
  EXPECT_FALSE(reader->mem_write_pack(pack_of(1, key_of(8, 5))).has_value());
  {
    auto other = open_or_die(dir.path());
    EXPECT_TRUE(other->is_writer()) << "the lock was let go";
  }
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_TRUE(reader->is_writer());
  EXPECT_EQ(reader->mem_write_pack(pack_of(1, key_of(8, 5))).value_or(0), 3u);
}

}  // namespace
}  // namespace cdw_engine
