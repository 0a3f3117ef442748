// Which temporary and staging entries a sweep removes: only those the engine
// made (its naming and a marked owner file) whose owner lock it can take and
// that are still the ones named once it has it. And a claim holds for its
// writer's life, in this process or a forked child.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/temporaries.h"
#include "core/temporary_names.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "forwarding_file_system.h"
#include "wait_support.h"

namespace cdw_core::fs {
namespace {

namespace stdfs = std::filesystem;
using cdw_test::TempDir;

std::vector<uint8_t> marker() { return {OWNER_MARKER.begin(), OWNER_MARKER.end()}; }

bool exists(const std::string& path) { return stdfs::exists(stdfs::symlink_status(path)); }

// Whether another open description of `path` could take its lock now.
bool lockable(const std::string& path) {
  auto file = real_file_system().open_read(path);
  return file && file->try_lock_exclusive().value_or(false);
}

bool ours(std::string_view name) { return is_claimed_name(name, "a.tar", TEMPORARY_ENDING); }

TEST(TemporariesTest, ASweepRemovesOnlyMarkedEntriesWhoseOwnerLockIsFree) {
  struct Case {
    const char* what;
    const char* entry;
    bool directory;
    std::vector<uint8_t> owner;  // nothing: no owner file
    bool lock_owner;             // another open description holds the owner's lock
    bool link_owner;             // the owner's name is a link to a marked file
    bool removed;
  };
  const std::vector<uint8_t> none;
  const std::vector<Case> cases = {
      {"abandoned file", "a.tar.7.1.tmp", false, marker(), false, false, true},
      {"abandoned tree", "a.tar.7.2.tmp", true, marker(), false, false, true},
      {"claimed beside a claimed one", "a.tar.7.3.tmp.8.1.tmp", false, marker(), false, false, true},
      {"live writer", "a.tar.7.4.tmp", false, marker(), true, false, false},
      {"no owner file (a user's, an earlier build's)", "a.tar.7.5.tmp", true, none, false, false, false},
      {"owner file without the marker", "a.tar.7.6.tmp", false, {'x', '\n'}, false, false, false},
      {"owner file with more than the marker", "a.tar.7.7.tmp", false,
       [] {
         auto bytes = marker();
         bytes.push_back('x');
         return bytes;
       }(),
       false, false, false},
      {"owner name is a link", "a.tar.7.8.tmp", false, marker(), false, true, false},
      {"not our naming", "b.tar.7.1.tmp", false, marker(), false, false, false},
      {"not our naming either", "a.tar.7.1.bak", false, marker(), false, false, false},
  };
  TempDir dir("temporaries");
  std::vector<File> holders;
  for (const Case& c : cases) {
    const std::string entry = dir.file(c.entry);
    if (c.directory) {
      stdfs::create_directories(entry + "/inner");
      cdw_test::write_bytes(entry + "/inner/data", {1, 2});
    } else {
      cdw_test::write_bytes(entry, {1, 2});
    }
    if (c.owner.empty()) continue;
    const std::string owner = dir.file(owner_file_name(c.entry));
    if (c.link_owner) {
      cdw_test::write_bytes(owner + ".target", c.owner);
      stdfs::create_symlink(owner + ".target", owner);
    } else {
      cdw_test::write_bytes(owner, c.owner);
    }
    if (c.lock_owner) {
      auto holder = real_file_system().open_read(owner);
      ASSERT_TRUE(holder && holder->try_lock_exclusive().value_or(false));
      holders.push_back(std::move(*holder));
    }
  }
  // An owner file whose entry has gone already (a sweep cut short).
  cdw_test::write_bytes(dir.file(owner_file_name("a.tar.7.9.tmp")), marker());

  remove_abandoned_entries(real_file_system(), dir.path(), ours);

  for (const Case& c : cases) {
    EXPECT_EQ(exists(dir.file(c.entry)), !c.removed) << c.what;
    if (!c.owner.empty()) {
      EXPECT_EQ(exists(dir.file(owner_file_name(c.entry))), !c.removed) << c.what;
    }
  }
  EXPECT_FALSE(exists(dir.file(owner_file_name("a.tar.7.9.tmp"))));
}

// Between the sweep's open of an owner file and its lock, the writer may
// finish (removing the owner file) and another take the same name: the lock
// the sweep then holds is on a file no longer named, and nothing goes.
TEST(TemporariesTest, AnOwnerFileReplacedBeforeItIsLockedIsNotTakenForAbandoned) {
  class ReplacingBeforeLock : public cdw_test::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    IoResult<bool> try_lock_exclusive(File& file) override {
      if (file.path().ends_with(OWNER_FILE_SUFFIX)) {
        cdw_test::write_bytes(file.path() + ".new", marker());
        stdfs::rename(file.path() + ".new", file.path());
      }
      return ForwardingFileSystem::try_lock_exclusive(file);
    }
  };
  TempDir dir("temporaries");
  cdw_test::write_bytes(dir.file("a.tar.7.1.tmp"), {1});
  cdw_test::write_bytes(dir.file("a.tar.7.1.tmp.owner"), marker());
  ReplacingBeforeLock fs(real_file_system());
  remove_abandoned_entries(fs, dir.path(), ours);
  EXPECT_TRUE(exists(dir.file("a.tar.7.1.tmp")));
  EXPECT_TRUE(exists(dir.file("a.tar.7.1.tmp.owner")));
}

TEST(TemporariesTest, AClaimHoldsUntilReleasedAndSkipsNamesItDidNotMake) {
  TempDir dir("temporaries");
  FileSystem& fs = real_file_system();
  const std::string target = dir.file("a.tar");
  // The first names the claim would try hold entries nobody owns.
  std::vector<std::string> unowned;
  for (uint64_t n = 1; n <= 64; ++n) unowned.push_back(dir.file(claimed_name("a.tar", n, TEMPORARY_ENDING)));
  for (const auto& path : unowned) cdw_test::write_bytes(path, {9});

  auto claim = claim_temporary_beside(fs, target);
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  const std::string owner = claim->path() + std::string(OWNER_FILE_SUFFIX);
  EXPECT_EQ(cdw_test::read_bytes(claim->path()), std::vector<uint8_t>{});
  EXPECT_EQ(cdw_test::read_bytes(owner), marker());
  EXPECT_FALSE(lockable(owner));

  // Another claim beside the same name sweeps first: the live one stays.
  auto second = claim_temporary_beside(fs, target);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->path(), claim->path());
  EXPECT_TRUE(exists(claim->path()));
  for (const auto& path : unowned) EXPECT_EQ(cdw_test::read_bytes(path), std::vector<uint8_t>{9}) << path;

  ASSERT_TRUE(fs.rename(claim->path(), target));  // published
  claim->release();
  EXPECT_FALSE(exists(owner));
  EXPECT_TRUE(exists(target));
}

// A file system without flock (some network and user-space ones): a claim
// holds without its lock, and a sweep, which cannot take one either, removes
// nothing.
TEST(TemporariesTest, WithoutLocksAClaimHoldsAndASweepRemovesNothing) {
  TempDir dir("temporaries");
  cdw_test::FaultInjectingFileSystem disk;
  auto claim = [&] {
    auto armed = disk.inject({.op = cdw_test::Op::Lock, .os_error = EOPNOTSUPP});
    return claim_temporary_beside(disk, dir.file("a.tar"));
  }();
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  const std::string owner = claim->path() + std::string(OWNER_FILE_SUFFIX);
  EXPECT_EQ(cdw_test::read_bytes(owner), marker());
  {
    auto armed = disk.inject({.op = cdw_test::Op::Lock, .os_error = EOPNOTSUPP});
    remove_abandoned_entries(disk, dir.path(), ours);
  }
  EXPECT_TRUE(exists(claim->path()));
  EXPECT_TRUE(exists(owner));
  claim->release();
  EXPECT_FALSE(exists(owner));
}

// A forked child holds copies of its parent's descriptors: releasing its copy
// of a claim must leave the parent's claim (its owner file and its lock)
// whole.
TEST(TemporariesTest, AForkedChildReleasingItsCopyLeavesTheParentsClaim) {
  TempDir dir("temporaries");
  auto claim = claim_temporary_beside(real_file_system(), dir.file("a.tar"));
  ASSERT_TRUE(claim.has_value());
  const std::string owner = claim->path() + std::string(OWNER_FILE_SUFFIX);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cdw_test::die_at_deadline_in_child();
    claim->release();
    ::_exit(0);
  }
  ASSERT_TRUE(cdw_test::exited_cleanly(cdw_test::reap_within_deadline(child)));
  EXPECT_TRUE(exists(owner));
  EXPECT_FALSE(lockable(owner));
  remove_abandoned_entries(real_file_system(), dir.path(), ours);
  EXPECT_TRUE(exists(claim->path()));
}

}  // namespace
}  // namespace cdw_core::fs
