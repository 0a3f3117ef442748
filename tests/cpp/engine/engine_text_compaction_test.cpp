// Compaction takes the texts of deleted packs off the disk: the text store is
// rewritten with the live texts only, crash-safe, and a reader that loaded
// the old file keeps serving until its refresh.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine_write_support.h"
#include "forwarding_file_system.h"
#include "power_loss_file_system.h"
#include "snapshot/snapshot_manifest.h"
#include "storage/reader_boundary.h"
#include "storage/text_store.h"
#include "wait_support.h"

namespace cdw_engine {
namespace {

using namespace write_test;
using cdw_test::PowerLossFileSystem;
namespace fs = cdw_core::fs;

constexpr PackId PACKS = 6;
bool is_deleted(PackId id) { return id % 2 == 0; }
std::string text_of(PackId id) { return (is_deleted(id) ? "secret " : "live ") + std::to_string(id); }

// Packs 1-6 with texts, the even ones deleted.
void write_store(const std::string& dir) {
  auto engine = open_or_die(dir);
  for (PackId id = 1; id <= PACKS; ++id) {
    ASSERT_EQ(*engine->mem_write_pack(pack_of(1, key_of(8, id), 2, 10.0f, text_of(id))), id);
  }
  for (PackId id = 2; id <= PACKS; id += 2) ASSERT_TRUE(engine->delete_pack(id).has_value());
}

std::string text_file(const std::string& dir) {
  auto bytes = *fs::real_file_system().read_file(dir + "/" + cdw_storage::TEXT_STORE_FILE);
  return std::string(bytes.begin(), bytes.end());
}

void expect_live_texts(const Engine& engine) {
  for (PackId id = 1; id <= PACKS; ++id) {
    if (is_deleted(id)) {
      EXPECT_FALSE(engine.text_store()->get(id).has_value()) << id;
    } else {
      EXPECT_EQ(engine.text_store()->get(id), text_of(id)) << id;
    }
  }
}

TEST(TextCompactionTest, DeletedTextsLeaveTheFileAndLiveOnesStayAcrossReopenAndAReader) {
  TempDir dir;
  write_store(dir.path());
  ASSERT_NE(text_file(dir.path()).find("secret"), std::string::npos);
  auto writer = open_or_die(dir.path());
  auto reader = open_or_die(dir.path());
  ASSERT_FALSE(reader->is_writer());
  const uint64_t inode_before = inode_of(dir.file(cdw_storage::TEXT_STORE_FILE));

  ASSERT_TRUE(writer->compact().has_value());
  const std::string bytes = text_file(dir.path());
  EXPECT_EQ(bytes.find("secret"), std::string::npos) << "a deleted text is still on disk";
  for (PackId id = 1; id <= PACKS; id += 2) EXPECT_NE(bytes.find(text_of(id)), std::string::npos);
  EXPECT_NE(inode_of(dir.file(cdw_storage::TEXT_STORE_FILE)), inode_before) << "replaced, not rewritten in place";
  expect_live_texts(*writer);
  // An archive made now carries no deleted text, and restores the live ones.
  TempDir archives;
  const std::string archive = archives.file("after.tar");
  ASSERT_TRUE(writer->snapshot(archive).has_value());
  const auto archived = *fs::real_file_system().read_file(archive);
  EXPECT_EQ(std::string(archived.begin(), archived.end()).find("secret"), std::string::npos);
  auto restored = Engine::restore_from(archive, archives.file("restored"));
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  expect_live_texts(**restored);
  // The reader serves what it loaded, then what the new file holds.
  expect_live_texts(*reader);
  ASSERT_TRUE(reader->refresh().has_value());
  expect_live_texts(*reader);

  // Later writes append to the new file; a second compaction has nothing to drop.
  ASSERT_TRUE(writer->mem_write_pack(pack_of(1, key_of(8, 7), 2, 10.0f, "live 7")).has_value());
  const auto length = text_file(dir.path()).size();
  ASSERT_TRUE(writer->compact().has_value());
  EXPECT_EQ(text_file(dir.path()).size(), length);
  writer.reset();
  reader.reset();
  auto reopened = open_or_die(dir.path());
  expect_live_texts(*reopened);
  EXPECT_EQ(reopened->text_store()->get(7), "live 7");
}

// Readers read the text store as far as the writer publishes: after the
// rewrite, that is the new file's length, so a reader across the compaction
// and the writes after it holds what a fresh open holds.
TEST(TextCompactionTest, AReaderAcrossTheRewriteSeesWhatAFreshOpenSees) {
  TempDir dir;
  write_store(dir.path());
  auto writer = open_or_die(dir.path());
  auto reader = open_or_die(dir.path());
  ASSERT_FALSE(reader->is_writer());
  const auto published_text_length = [&] {
    auto boundary = cdw_storage::read_published_boundary(dir.path(), fs::real_file_system());
    EXPECT_TRUE(boundary.has_value() && boundary->has_value());
    return boundary && *boundary ? (*boundary)->limits.text_store_length : 0;
  };
  const auto expect_as_fresh_open = [&](const Engine& engine) {
    auto fresh = open_or_die(dir.path());
    ASSERT_FALSE(fresh->is_writer());
    for (PackId id = 1; id <= PACKS + 2; ++id) {
      EXPECT_EQ(engine.text_store()->get(id), fresh->text_store()->get(id)) << id;
    }
  };

  ASSERT_TRUE(writer->compact().has_value());
  EXPECT_EQ(published_text_length(), text_file(dir.path()).size()) << "readers are bound by the old file's length";
  ASSERT_TRUE(reader->refresh().has_value());
  expect_live_texts(*reader);
  expect_as_fresh_open(*reader);

  ASSERT_TRUE(writer->mem_write_pack(pack_of(1, key_of(8, 7), 2, 10.0f, "live 7")).has_value());
  EXPECT_EQ(published_text_length(), text_file(dir.path()).size());
  ASSERT_TRUE(reader->refresh().has_value());
  EXPECT_EQ(reader->text_store()->get(7), "live 7");
  expect_as_fresh_open(*reader);
}

// A flag one thread raises and another waits for, under the test deadline.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, cdw_test::WAIT_DEADLINE, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Runs a hook, once, before the first call of a kind that names a path
// ending in the text store's name; the hook returns whether the call fails.
class TextStoreHooks : public cdw_test::ForwardingFileSystem {
 public:
  TextStoreHooks() : ForwardingFileSystem(fs::real_file_system()) {}
  std::function<bool()> on_rename, on_datasync, on_stat;

  IoResult<void> rename(const std::string& from, const std::string& to) override {
    if (fire(on_rename, to)) return std::unexpected(cdw_core::IoError::from_errno(EIO));
    return ForwardingFileSystem::rename(from, to);
  }
  IoResult<void> datasync(File& file) override {
    if (fire(on_datasync, file.path())) return std::unexpected(cdw_core::IoError::from_errno(EIO));
    return ForwardingFileSystem::datasync(file);
  }
  IoResult<std::optional<fs::FileStat>> stat(const std::string& path) override {
    if (fire(on_stat, path)) return std::unexpected(cdw_core::IoError::from_errno(EIO));
    return ForwardingFileSystem::stat(path);
  }

 private:
  static bool fire(std::function<bool()>& hook, const std::string& path) {
    if (!hook || !path.ends_with(cdw_storage::TEXT_STORE_FILE)) return false;
    return std::exchange(hook, nullptr)();
  }
};

// A reader whose refresh reads the boundary while the text store is being
// replaced (read to its end) and again once the compaction has ended must
// read again: meanwhile the writer may have begun a text write, which the
// first reading let it take, though that write then fails.
TEST(TextCompactionTest, AReaderThatReadTheBoundaryDuringTheRewriteReadsAgain) {
  TempDir dir;
  write_store(dir.path());
  TextStoreHooks writer_disk;
  TextStoreHooks reader_disk;
  auto writer = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, writer_disk);
  auto reader = open_or_die(dir.path(), DEFAULT_VAMANA_THRESHOLD, reader_disk);
  ASSERT_FALSE(reader->is_writer());

  Signal rewriting, rewrite_may_end, late_write_in_flight, late_write_may_fail;
  // The writer stops as it is about to move the rewritten file into place;
  // then writes a text whose sync waits, then fails.
  writer_disk.on_rename = [&] {
    rewriting.raise();
    EXPECT_TRUE(rewrite_may_end.wait());
    return false;
  };
  writer_disk.on_datasync = [&] {
    late_write_in_flight.raise();
    EXPECT_TRUE(late_write_may_fail.wait());
    return true;
  };
  std::thread writing([&] {
    EXPECT_TRUE(writer->compact().has_value());
    EXPECT_FALSE(writer->set_pack_text(1, "late").has_value());
  });
  // The reader has read the boundary (during the rewrite) when it first
  // looks at the text store; it goes on once the compaction is over and the
  // late write is in the file.
  reader_disk.on_stat = [&] {
    rewrite_may_end.raise();
    EXPECT_TRUE(late_write_in_flight.wait());
    return false;
  };
  const bool in_rewrite = rewriting.wait();
  EXPECT_TRUE(in_rewrite);
  auto refreshed = in_rewrite ? reader->refresh() : Result<void>{};
  const auto seen = reader->text_store()->get(1);
  rewrite_may_end.raise();
  late_write_may_fail.raise();
  writing.join();

  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(seen, text_of(1)) << "the reader took a text whose write had not completed";
  ASSERT_TRUE(reader->refresh().has_value());
  expect_live_texts(*reader);
}

// A power cut after every changing operation of the compaction: the store
// opens with every live text, whichever file (old or new) survived.
TEST(TextCompactionTest, APowerCutAnywhereInTheRewriteLeavesEveryLiveText) {
  TempDir root;
  const std::string template_dir = root.file("template");
  write_store(template_dir);
  bool completed = false;
  for (uint64_t cut = 1; !completed && cut < 200; ++cut) {
    SCOPED_TRACE("cut after operation " + std::to_string(cut));
    const std::string dir = root.file("run" + std::to_string(cut));
    std::filesystem::copy(template_dir, dir, std::filesystem::copy_options::recursive);
    {
      PowerLossFileSystem power(root.path());
      {
        auto engine = Engine::open(dir, {.file_system = power});
        ASSERT_TRUE(engine.has_value());
        power.cut_after(cut);
        completed = (*engine)->compact().has_value() && !power.power_is_off();
      }
      power.apply_power_cut();
    }
    auto engine = open_or_die(dir);
    expect_live_texts(*engine);
    if (completed) {
      EXPECT_EQ(text_file(dir).find("secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace cdw_engine
