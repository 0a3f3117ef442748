// The file layer as an object: faults injected into one file or one thread,
// the atomic replacement helper, and the power-loss file system the
// durability tests rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "power_loss_file_system.h"

namespace fs = cdw_core::fs;
using cdw_test::Fault;
using cdw_test::FaultInjectingFileSystem;
using cdw_test::path_ends_with;
using cdw_test::PowerLossFileSystem;
using cdw_test::TempDir;

namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string content(const std::string& path) {
  auto bytes = cdw_test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Writes text as the whole file through `system`, synced when asked.
cdw_core::IoResult<void> write_file(fs::FileSystem& system, const std::string& path, const std::string& text,
                                    bool synced) {
  auto file = system.create_truncate(path);
  if (!file) return cdw_core::fail_io(file.error());
  if (auto r = file->write_all_at(bytes_of(text), 0); !r) return r;
  if (synced) return file->datasync();
  return {};
}

TEST(FaultInjectingFileSystem, FailsOnlyTheChosenFileAndOnlyWhileArmed) {
  TempDir dir("fault");
  FaultInjectingFileSystem system;
  {
    auto armed = system.inject(Fault{.op = cdw_test::Op::Write, .nth = 2, .path_matches = path_ends_with("/b")});
    EXPECT_TRUE(write_file(system, dir.file("a"), "1", false));  // another file: does not count
    EXPECT_TRUE(write_file(system, dir.file("b"), "1", false));  // first write of b
    EXPECT_TRUE(write_file(system, dir.file("a"), "2", false));
    auto failed = write_file(system, dir.file("b"), "2", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), EIO);
    EXPECT_TRUE(write_file(system, dir.file("b"), "3", false));  // a fault fires once
  }
  {
    auto armed = system.inject(Fault{.op = cdw_test::Op::Sync, .nth = 1, .os_error = ENOSPC});
  }  // disarmed by scope before any call
  EXPECT_TRUE(write_file(system, dir.file("b"), "4", true));
  EXPECT_EQ(system.injected_count(), 1u);
  EXPECT_EQ(content(dir.file("b")), "4");
}

TEST(FaultInjectingFileSystem, FailsOnlyOnTheChosenThread) {
  TempDir dir("fault");
  FaultInjectingFileSystem system;
  std::thread other([&] {
    auto armed = system.inject(Fault{.op = cdw_test::Op::Open, .nth = 1, .thread = std::this_thread::get_id()});
    // The main thread's opens do not count, whatever the interleaving: this
    // thread's first open is the one that fails.
    std::thread main_side([&] { EXPECT_TRUE(write_file(system, dir.file("main"), "m", false)); });
    main_side.join();
    EXPECT_FALSE(write_file(system, dir.file("mine"), "x", false));
    EXPECT_TRUE(write_file(system, dir.file("mine"), "x", false));
  });
  other.join();
  EXPECT_EQ(system.injected_count(), 1u);
}

// A replacement that fails at any step leaves the old file whole; one that
// gets past the rename leaves the new one whole. No temporary is left.
TEST(ReplaceFile, LeavesTheOldOrTheNewFileWholeWhicheverStepFails) {
  struct Case {
    const char* name;
    cdw_test::Op op;
    uint64_t nth;
    const char* expected;
  };
  const Case cases[] = {
      {"create", cdw_test::Op::Open, 1, "old"},         {"write", cdw_test::Op::Write, 1, "old"},
      {"file sync", cdw_test::Op::Sync, 1, "old"},      {"rename", cdw_test::Op::Rename, 1, "old"},
      {"directory open", cdw_test::Op::Open, 2, "new"}, {"directory sync", cdw_test::Op::Sync, 2, "new"},
  };
  for (const Case& c : cases) {
    TempDir dir("replace");
    const std::string path = dir.file("state.json");
    cdw_test::write_bytes(path, {'o', 'l', 'd'});
    FaultInjectingFileSystem system;
    auto armed = system.inject(Fault{.op = c.op, .nth = c.nth});
    auto replaced = system.replace_file(path, [](fs::File& file) { return file.write_all_at(bytes_of("new"), 0); });
    EXPECT_FALSE(replaced) << c.name;
    EXPECT_EQ(content(path), c.expected) << c.name;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(fs::is_temporary_name(entry.path().filename().string())) << c.name;
    }
  }
}

TEST(PowerLossFileSystem, KeepsOnlyWhatWasSynced) {
  TempDir dir("power");
  cdw_test::write_bytes(dir.file("before"), {'b'});
  ASSERT_TRUE(fs::real_file_system().create_dir(dir.file("sub")));
  {
    PowerLossFileSystem system(dir.path());
    // Synced data in a file whose name was durable before: kept; bytes
    // written after the sync: dropped.
    auto before = system.open_existing_read_write(dir.file("before"));
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->write_all_at(bytes_of("B1"), 0));
    ASSERT_TRUE(before->datasync());
    ASSERT_TRUE(before->write_all_at(bytes_of("-lost"), 2));
    before->close();
    // A synced file whose directory was never synced: gone.
    ASSERT_TRUE(write_file(system, dir.file("sub/unnamed"), "data", true));
    // A synced file made durable by its directory: kept.
    ASSERT_TRUE(write_file(system, dir.file("named"), "kept", true));
    ASSERT_TRUE(system.sync_dir(dir.path()));
    // An unlink and a rename without a directory sync: undone.
    ASSERT_TRUE(system.unlink(dir.file("named")));
    ASSERT_TRUE(write_file(system, dir.file("moved.tmp"), "moved", true));
    ASSERT_TRUE(system.rename(dir.file("moved.tmp"), dir.file("before")));
    system.apply_power_cut();
  }
  EXPECT_EQ(content(dir.file("before")), "B1");
  EXPECT_FALSE(exists(dir.file("sub/unnamed")));
  EXPECT_TRUE(exists(dir.file("sub")));
  EXPECT_EQ(content(dir.file("named")), "kept");
  EXPECT_FALSE(exists(dir.file("moved.tmp")));
}

// Directories create_dir_all makes are durable when it returns: a file
// synced inside one survives a cut.
TEST(PowerLossFileSystem, DirectoriesCreatedByCreateDirAllSurviveACut) {
  TempDir dir("power");
  {
    PowerLossFileSystem system(dir.path());
    ASSERT_TRUE(system.create_dir_all(dir.file("a/b")));
    ASSERT_TRUE(write_file(system, dir.file("a/b/data"), "kept", true));
    ASSERT_TRUE(system.sync_dir(dir.file("a/b")));
    system.apply_power_cut();
  }
  EXPECT_EQ(content(dir.file("a/b/data")), "kept");
}

// The helper's contract under power loss: wherever the power goes, the file
// holds the old or the new text whole, and the new one once it returned.
TEST(PowerLossFileSystem, ReplaceFileSurvivesACutAfterEveryOperation) {
  uint64_t cuts = 0;
  for (uint64_t n = 1;; ++n) {
    TempDir dir("power");
    const std::string path = dir.file("state.json");
    cdw_test::write_bytes(path, {'o', 'l', 'd'});
    bool acknowledged = false;
    bool cut = false;
    {
      PowerLossFileSystem system(dir.path());
      system.cut_after(n);
      acknowledged = system
                         .replace_file(path,
                                       [](fs::File& file) {
                                         if (auto r = file.write_all_at(bytes_of("ne"), 0); !r) return r;
                                         return file.write_all_at(bytes_of("w"), 2);
                                       })
                         .has_value();
      cut = system.power_is_off();
      system.apply_power_cut();
    }
    const std::string after = content(path);
    if (acknowledged) {
      EXPECT_EQ(after, "new") << "cut after operation " << n;
    } else {
      EXPECT_TRUE(after == "old" || after == "new") << "cut after operation " << n << ": " << after;
    }
    if (!cut) break;
    ++cuts;
  }
  EXPECT_GE(cuts, 5u);  // create, two writes, sync, rename, directory sync
}

}  // namespace
