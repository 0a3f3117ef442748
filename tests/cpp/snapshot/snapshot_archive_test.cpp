// Snapshot archives and restores on their own: the exact archive of a tiny
// directory, the location check, what the walk takes and refuses, every
// manifest check of a restore, and crash-safe writing and restoring.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "format/tar.h"
#include "forwarding_file_system.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"
#include "snapshot_support.h"

namespace cdw_snapshot {
namespace {

using namespace snapshot_test;
using cdw_core::ErrorKind;
using cdw_test::TempDir;

// Faults meant for an archive's or a restore's own files, not for the owner
// files that claim their temporaries.
bool not_an_owner_file(const std::string& path) { return !path.ends_with(".owner"); }

// Builds a two-file tree and compares the whole archive byte for byte, so any change to header
// fields, entry order, padding or the trailer shows up here.
TEST(SnapshotArchive, TinyDirectoryGivesExactlyTheseBytes) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  write_all(dir + "/a.bin", "hello");
  stdfs::create_directory(dir + "/sub");
  write_all(dir + "/sub/x", "xyz");
  // The file is made 0700, yet its header below says 0755 while a.bin says 0644, so recorded modes
  // are set by the archiver rather than copied from the file's own bits.
  ASSERT_EQ(::chmod((dir + "/sub/x").c_str(), 0700), 0);
  const std::string out = out_dir.path() + "/snap.tar";

  // The 3 and 2 passed in come back unchanged as the manifest's stats.
  auto manifest = snapshot_write_archive(dir, out, 3, 2, cdw_core::fs::real_file_system());
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The digest joins one piece per regular file in path order, a.bin before sub/x, whatever order
  // the archive itself stores them in.
  const std::string expected_digest = sha256_hex(digest_piece("a.bin", "hello") + digest_piece("sub/x", "xyz"));
  EXPECT_EQ(manifest->sha256, expected_digest);
  EXPECT_EQ(manifest->stats, (SnapshotStats{3, 2}));
  const std::string manifest_text = render_snapshot_manifest(*manifest);

  // The walk takes each directory's entries in the reverse of its listing.
  auto listing = fs::real_file_system().list_dir(dir);
  ASSERT_TRUE(listing);
  // The manifest comes first, with mtime 0 and type '\0', then the engine_state directory; every
  // engine_state header carries the same fixed mtime, so the bytes do not depend on when the files
  // were made.
  std::string expected = header_block("manifest.json", 0644, false, manifest_text.size(), 0, '\0') +
                         padded_data(manifest_text) + header_block("engine_state", 0755, true, 0, 1153704088, '5');
  // The listing is walked backwards because the archive takes entries in the reverse of list_dir's
  // order; the else branch is the sub directory, the only other name.
  for (auto name = listing->rbegin(); name != listing->rend(); ++name) {
    if (*name == "a.bin") {
      expected += header_block("engine_state/a.bin", 0644, true, 5, 1153704088, '0') + padded_data("hello");
    } else {
      expected += header_block("engine_state/sub", 0755, true, 0, 1153704088, '5');
      expected += header_block("engine_state/sub/x", 0755, true, 3, 1153704088, '0') + padded_data("xyz");
    }
  }
  // Two 512-byte zero blocks end a tar archive.
  expected += std::string(1024, '\0');
  EXPECT_EQ(text_of(read_bytes(out)), expected);
  // Nothing but the archive is left beside it.
  EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
}

// Every spelling of a path inside engine_dir is refused with the path quoted as given, and nothing
// inside is created or overwritten.
TEST(SnapshotArchive, RefusesAnOutPathInsideTheEngineDirectory) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  stdfs::create_directory(dir + "/sub");
  write_all(dir + "/existing.tar", "keep me");
  // Relative to a directory inside: resolved against the working directory.
  const auto cwd = stdfs::current_path();
  // From dir/sub, "bare.tar" resolves to dir/sub/bare.tar and "dir/sub/../x.tar" to dir/x.tar, so
  // both are inside.
  stdfs::current_path(dir + "/sub");
  const std::vector<std::string> inside = {
      dir + "/existing.tar", dir + "/new.tar", dir + "/sub/new.tar", dir + "/sub/../x.tar", dir, "bare.tar"};
  for (const auto& out : inside) {
    auto r = snapshot_write_archive(dir, out, 0, 0, cdw_core::fs::real_file_system());
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().message(), "snapshot integrity check failed: out_path (" + out + ") is inside engine_dir (" +
                                       dir + "); pick a path outside the engine directory");
  }
  // The working directory is put back before the outside cases, which use absolute paths.
  stdfs::current_path(cwd);
  EXPECT_EQ(text_of(read_bytes(dir + "/existing.tar")), "keep me");
  // dir's own listing gains no new.tar, x.tar or temporary from any refused call.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"existing.tar", "sub"}));

  // Outside, an existing file is replaced; a sibling whose name merely begins
  // with the directory's name is outside.
  write_all(out_dir.path() + "/old.tar", "old");
  // The old file outside is replaced by a readable archive, as the manifest read on the next line
  // shows.
  EXPECT_TRUE(snapshot_write_archive(dir, out_dir.path() + "/old.tar", 0, 0, cdw_core::fs::real_file_system()));
  EXPECT_TRUE(snapshot_read_manifest(out_dir.path() + "/old.tar", cdw_core::fs::real_file_system()));
  // dir + "-sibling.tar" starts with dir's text but is not below it, so the inside check has to
  // compare whole components rather than strings.
  EXPECT_TRUE(snapshot_write_archive(dir, dir + "-sibling.tar", 0, 0, cdw_core::fs::real_file_system()));
  // The sibling lies beside engine_dir, outside both temporary directories, so it is removed by
  // hand.
  stdfs::remove(dir + "-sibling.tar");
}

// Links are followed to their targets, a dangling link is left out entirely, and a FIFO gets a
// header of type '6' but no digest piece and no restored file.
TEST(SnapshotArchive, FollowsLinksSkipsDanglingOnesAndRefusesLoops) {
  TempDir engine_dir, elsewhere, out_dir;
  const std::string dir = engine_dir.path();
  write_all(elsewhere.path() + "/target.bin", "linked content");
  stdfs::create_directory(elsewhere.path() + "/linked_dir");
  write_all(elsewhere.path() + "/linked_dir/inner", "inner");
  stdfs::create_symlink(elsewhere.path() + "/target.bin", dir + "/file_link");
  stdfs::create_directory_symlink(elsewhere.path() + "/linked_dir", dir + "/dir_link");
  stdfs::create_symlink(dir + "/missing", dir + "/dangling");
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  const std::string out = out_dir.path() + "/links.tar";
  auto manifest = snapshot_write_archive(dir, out, 0, 0, cdw_core::fs::real_file_system());
  ASSERT_TRUE(manifest) << manifest.error().message();
  // In path order "dir_link/inner" sorts before "file_link"; the FIFO and the dangling link add no
  // piece.
  EXPECT_EQ(manifest->sha256,
            sha256_hex(digest_piece("dir_link/inner", "inner") + digest_piece("file_link", "linked content")));

  std::map<std::string, char> types;
  auto reader = cdw_format::tar::TarReader::open(out, cdw_core::fs::real_file_system());
  ASSERT_TRUE(reader);
  // Reading stops as soon as either layer of the value next() returns is empty, so an error and
  // the end of the archive both end the loop.
  while (auto entry = reader->next()) {
    if (!*entry) break;
    types[(*entry)->path] = (*entry)->type;
  }
  // There is no key for "dangling": a link to nothing gets no header at all.
  EXPECT_EQ(types, (std::map<std::string, char>{{"manifest.json", '\0'},
                                                {"engine_state", '5'},
                                                {"engine_state/dir_link", '5'},
                                                {"engine_state/dir_link/inner", '0'},
                                                {"engine_state/file_link", '0'},
                                                {"engine_state/fifo", '6'}}));
  // The restore takes the files, not the FIFO.
  const std::string target = out_dir.path() + "/restored";
  ASSERT_TRUE(snapshot_restore(out, target, cdw_core::fs::real_file_system()));
  EXPECT_EQ(tree_of(target),
            (std::map<std::string, std::string>{{"dir_link/inner", "inner"}, {"file_link", "linked content"}}));

  // A link back to an ancestor would never end.
  stdfs::create_directory_symlink(dir, dir + "/loop");
  // The loop link points at engine_dir itself, so following it would descend forever; the walk
  // reports Io instead and leaves no loop.tar at the out path.
  auto looped = snapshot_write_archive(dir, out_dir.path() + "/loop.tar", 0, 0, cdw_core::fs::real_file_system());
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(stdfs::exists(out_dir.path() + "/loop.tar"));
}

// A socket has no tar entry type, so meeting one fails the whole archive before the existing out
// file is replaced.
TEST(SnapshotArchive, ASocketFailsTheArchiveAndLeavesOutPathAsItWas) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  write_all(dir + "/data", "d");
  const std::string socket_path = dir + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strcpy below needs the path and its terminating zero to fit in sun_path.
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string out = out_dir.path() + "/snap.tar";
  write_all(out, "previous archive");
  auto r = snapshot_write_archive(dir, out, 0, 0, cdw_core::fs::real_file_system());
  ::close(fd);
  ASSERT_FALSE(r);
  // The message names the socket's full path.
  EXPECT_EQ(r.error().message(), "storage I/O error: " + socket_path + ": socket can not be archived");
  EXPECT_EQ(text_of(read_bytes(out)), "previous archive");
  // The previous archive is untouched and no temporary is left beside it.
  EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
}

// A write, a sync and a rename each fail once with ENOSPC; every time the old archive stays as it
// was with nothing beside it, and a last run on the real file system succeeds.
TEST(SnapshotArchive, AFailedWriteOrSyncLeavesOutPathAsItWas) {
  TempDir engine_dir, out_dir;
  write_all(engine_dir.path() + "/data", std::string(100000, 'd'));
  const std::string out = out_dir.path() + "/snap.tar";
  write_all(out, "previous archive");
  cdw_test::FaultInjectingFileSystem disk;
  for (auto op : {cdw_test::Op::Write, cdw_test::Op::Sync, cdw_test::Op::Rename}) {
    auto r = [&] {
      // The fault is held by armed, which lives only inside the lambda, so it is gone before the
      // checks and the next op; owner files are spared so that claiming temporaries still works.
      auto armed = disk.inject({.op = op, .os_error = ENOSPC, .path_matches = not_an_owner_file});
      return snapshot_write_archive(engine_dir.path(), out, 0, 0, disk);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(text_of(read_bytes(out)), "previous archive");
    EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
  }
  // Succeeding here shows the failed runs left nothing that blocks a later archive to the same
  // path.
  EXPECT_TRUE(snapshot_write_archive(engine_dir.path(), out, 0, 0, cdw_core::fs::real_file_system()));
}

// Another handle appends to a file after the digest pass has read it: the
// archive holds the bytes the digest covers, so it restores.
TEST(SnapshotArchive, AFileThatGrowsBetweenThePassesIsArchivedAsDigested) {
  // Forwards every call to the real file system, except that the second read-open of one path
  // first appends to that file.
  class GrowingFileSystem : public cdw_test::ForwardingFileSystem {
   public:
    explicit GrowingFileSystem(std::string path)
        : ForwardingFileSystem(fs::real_file_system()), path_(std::move(path)) {}
    IoResult<File> open(const std::string& path, OpenMode mode) override {
      // The condition holds on exactly one call: the first read-open is the digest pass and the
      // second the copying pass, so the append lands between them.
      if (path == path_ && mode == OpenMode::Read && ++reads_ == 2) {
        // The temporary ofstream flushes and closes at the end of the statement, so the appended
        // bytes are in the file before the forwarded open.
        std::ofstream(path_, std::ios::app) << " and more";
      }
      return ForwardingFileSystem::open(path, mode);
    }

   private:
    std::string path_;
    int reads_ = 0;
  };
  TempDir engine_dir, out_dir;
  const std::string log = engine_dir.path() + "/log.bin";
  write_all(log, "first records");
  GrowingFileSystem growing(log);
  const std::string out = out_dir.path() + "/snap.tar";
  // The log holds 13 bytes when digested and 22 when copied; the archive keeps the 13 the digest
  // covers, so the restore's check passes.
  auto manifest = snapshot_write_archive(engine_dir.path(), out, 0, 0, growing);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->sha256, sha256_hex(digest_piece("log.bin", "first records")));
  const std::string target = out_dir.path() + "/restored";
  auto restored = snapshot_restore(out, target, cdw_core::fs::real_file_system());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(tree_of(target), (std::map<std::string, std::string>{{"log.bin", "first records"}}));
}

// Comparing whole components puts "a" and everything below it before "a-b" and "a.txt"; a byte
// compare would not, since '-' and '.' sort before '/'. For "a/b" against "a-b" the first
// components are "a" and "a-b", and "a" is smaller.
TEST(SnapshotFiles, PathsSortComponentByComponent) {
  std::vector<std::string> paths = {"a.txt", "a/b", "a-b", "a", "ab/c", "a/b/c", "a/a"};
  std::stable_sort(paths.begin(), paths.end(), snapshot_path_less);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/a", "a/b", "a/b/c", "a-b", "a.txt", "ab/c"}));
}

// A stale manifest comes first and a good one last, with entries in between that the restore must
// pass over: paths led by "./" or "/", a path outside engine_state, a symlink and a directory
// entry.
TEST(SnapshotRestore, TakesOnlyRegularStateFilesAndTheLastManifest) {
  TempDir work;
  const std::string good = manifest_json(STATE_DIGEST);
  const std::string stale = manifest_json(std::string(64, '0'));
  auto entries = with_manifest(stale);
  entries.push_back({"./engine_state/dot", "not taken"});
  entries.push_back({"/engine_state/abs", "not taken"});
  entries.push_back({"other/file", "not taken"});
  entries.push_back({"engine_state/link", "", cdw_format::tar::TYPE_SYMLINK});
  entries.push_back({"engine_state/d", "", cdw_format::tar::TYPE_DIRECTORY});
  entries.push_back({"manifest.json", good, cdw_format::tar::TYPE_REGULAR});
  const std::string archive = craft(work.path() + "/a.tar", entries);

  // The listing reads the first manifest, the restore the last.
  auto first = snapshot_read_manifest(archive, cdw_core::fs::real_file_system());
  ASSERT_TRUE(first) << first.error().message();
  // The listing stops at the first manifest, so it reports the stale digest.
  EXPECT_EQ(first->sha256, std::string(64, '0'));
  auto restored = snapshot_restore(archive, work.path() + "/t", cdw_core::fs::real_file_system());
  ASSERT_TRUE(restored) << restored.error().message();
  // The restore checks the files against the last manifest's digest and returns that manifest's
  // stats.
  EXPECT_EQ(restored->sha256, STATE_DIGEST);
  EXPECT_EQ(restored->stats, (SnapshotStats{99, 98}));
  // Only the regular files f and sub/g arrive; none of the "not taken" bodies are written.
  EXPECT_EQ(tree_of(work.path() + "/t"), (std::map<std::string, std::string>{{"f", "file"}, {"sub/g", "gee"}}));
}

TEST(SnapshotRestore, AManifestOfExactlyTheCapIsRead) {
  TempDir work;
  std::string text = manifest_json(STATE_DIGEST);
  // Newlines pad the manifest to exactly MANIFEST_MAX_BYTES, showing the cap is inclusive for both
  // the listing read and the restore.
  text += std::string(MANIFEST_MAX_BYTES - text.size(), '\n');
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(text));
  EXPECT_TRUE(snapshot_read_manifest(archive, cdw_core::fs::real_file_system()));
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/t", cdw_core::fs::real_file_system()));
}

// An existing empty directory, even spelled with a trailing slash, and an absent path with absent
// parents are accepted; a non-empty directory or a plain file is refused.
TEST(SnapshotRestore, GoesOnlyIntoAnAbsentOrEmptyTarget) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  stdfs::create_directories(work.path() + "/empty");
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/empty/", cdw_core::fs::real_file_system()));
  // The two entries are the state files f and sub/g.
  EXPECT_EQ(tree_of(work.path() + "/empty").size(), 2u);
  // Neither new nor new/parents exists yet; the restore creates them.
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/new/parents/target", cdw_core::fs::real_file_system()));

  stdfs::create_directories(work.path() + "/full");
  write_all(work.path() + "/full/keep", "mine");
  auto r = snapshot_restore(archive, work.path() + "/full", cdw_core::fs::real_file_system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "invalid argument: target_dir (" + work.path() +
                                     "/full) is not empty; restore into a new or empty directory");
  // The refused directory keeps its own file and gains nothing.
  EXPECT_EQ(tree_of(work.path() + "/full"), (std::map<std::string, std::string>{{"keep", "mine"}}));
  write_all(work.path() + "/plain_file", "x");
  EXPECT_FALSE(snapshot_restore(archive, work.path() + "/plain_file", cdw_core::fs::real_file_system()));
}

// A failure at the first or second write, second mkdir, third sync or first rename leaves the work
// directory holding only the archive: no target, no staging and no owner file.
TEST(SnapshotRestore, AFailedWriteLeavesNoTargetAndNoStaging) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  cdw_test::FaultInjectingFileSystem disk;
  struct Fault {
    cdw_test::Op op;
    uint64_t nth;
  };
  for (const Fault f : {Fault{cdw_test::Op::Write, 1}, Fault{cdw_test::Op::Write, 2}, Fault{cdw_test::Op::Mkdir, 2},
                        Fault{cdw_test::Op::Sync, 3}, Fault{cdw_test::Op::Rename, 1}}) {
    auto r = [&] {
      auto armed = disk.inject({.op = f.op, .nth = f.nth, .os_error = ENOSPC, .path_matches = not_an_owner_file});
      return snapshot_restore(archive, work.path() + "/target", disk);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"a.tar"});
  }
}

// A failed archive or restore whose leftovers cannot be removed either
// leaves them claimed by nobody: the next one beside them, once the failed
// one is gone, removes them.
TEST(SnapshotLeftovers, WhatAFailureCannotRemoveTheNextSweepRemoves) {
  // For an archive and then a restore, a write fails and so does removing what it wrote; the
  // leftover and its owner file stay, and the next successful run of the same kind removes both.
  TempDir engine_dir, work;
  write_all(engine_dir.path() + "/data", std::string(100000, 'd'));
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  // Each restore gets a new target name, so no two runs share a target.
  int restores = 0;
  struct Case {
    const char* name;
    std::function<bool(fs::FileSystem& fs)> succeeds;
  };
  const Case cases[] = {
      {"archive",
       [&](fs::FileSystem& fs) {
         return snapshot_write_archive(engine_dir.path(), work.path() + "/snap.tar", 0, 0, fs).has_value();
       }},
      {"restore",
       [&](fs::FileSystem& fs) {
         return snapshot_restore(archive, work.path() + "/target" + std::to_string(++restores), fs).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names present before the failure are not counted, so a.tar and earlier runs' results are not
    // taken for leftovers.
    const std::vector<std::string> before = names_in(work.path());
    cdw_test::FaultInjectingFileSystem disk;
    {
      // A write fails, and so does the removal of what was written.
      auto write = disk.inject({.op = cdw_test::Op::Write, .os_error = ENOSPC, .path_matches = not_an_owner_file});
      // Unlink fails as well, so the cleanup after the failed write cannot remove its temporary.
      auto removal = disk.inject({.op = cdw_test::Op::Unlink, .path_matches = not_an_owner_file});
      ASSERT_FALSE(c.succeeds(disk));
    }
    std::vector<std::string> left;
    for (const std::string& name : names_in(work.path())) {
      if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
    }
    ASSERT_EQ(left.size(), 2u);  // the leftover and its owner file
    // Relies on names_in's order putting the leftover just before its longer ".owner" name.
    EXPECT_TRUE(left[0] + ".owner" == left[1]) << left[0] << " " << left[1];

    // This runs after the failed call has returned; its sweep finds the unclaimed leftover and
    // removes it with its owner file.
    ASSERT_TRUE(c.succeeds(fs::real_file_system()));
    const std::vector<std::string> after = names_in(work.path());
    for (const std::string& name : left) EXPECT_EQ(std::count(after.begin(), after.end(), name), 0) << name;
  }
}

// What a restore staged can change under it before it is published (a sweep
// by another process, a user): it then fails, naming the file, and leaves no
// target and no staging behind.
TEST(SnapshotRestore, StagedFilesChangedBeforePublishingFailTheRestore) {
  // The change comes after staging has finished but before publication; each case expects
  // SnapshotIntegrity naming "/f", with the work directory back to just the archive.
  struct Case {
    const char* what;
    std::function<void(const std::string& staged)> change;  // of the first staged file, "f"
    const char* message;
  };
  // f holds "file", 4 bytes: cutting it to 2 gives the "2 bytes, not the 4 written" message, while
  // "FILE" keeps the length but changes the bytes, so the restore has to compare contents, not
  // only sizes.
  const std::vector<Case> cases = {
      {"removed", [](const std::string& f) { std::filesystem::remove(f); },
       "/f changed before the restore was published: "},
      {"cut short", [](const std::string& f) { std::filesystem::resize_file(f, 2); },
       "/f changed before the restore was published: it holds 2 bytes, not the 4 written"},
      {"rewritten", [](const std::string& f) { write_all(f, "FILE"); },
       "/f changed before the restore was published: its bytes differ from those written"},
  };
  // Changes the first staged file once the last one is synced.
  class ChangingStagedFiles : public cdw_test::ForwardingFileSystem {
   public:
    ChangingStagedFiles(cdw_core::fs::FileSystem& inner, std::function<void(const std::string&)> change)
        : ForwardingFileSystem(inner), change_(std::move(change)) {}
    // Syncs first and returns that result unchanged, so the restore sees an ordinary sync; only
    // then, for a staged sub/g, is f changed.
    IoResult<void> datasync(File& file) override {
      auto synced = ForwardingFileSystem::datasync(file);
      const std::string last = "/sub/g";
      // Only paths containing ".restore." are staged files, and sub/g is the last one synced, so
      // every staged file is complete when f is changed.
      if (file.path().find(".restore.") != std::string::npos && file.path().ends_with(last)) {
        // Cutting "/sub/g" off the staged path and adding "/f" names f in the same staging root:
        // R/sub/g becomes R/f.
        change_(file.path().substr(0, file.path().size() - last.size()) + "/f");
      }
      return synced;
    }

   private:
    std::function<void(const std::string&)> change_;
  };
  for (const Case& c : cases) {
    TempDir work;
    const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
    ChangingStagedFiles disk(cdw_core::fs::real_file_system(), c.change);
    auto restored = snapshot_restore(archive, work.path() + "/target", disk);
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error().kind(), ErrorKind::SnapshotIntegrity) << c.what;
    EXPECT_NE(restored.error().message().find(c.message), std::string::npos)
        << c.what << ": " << restored.error().message();
    // Nothing is published and the staging is removed, even though f was altered or gone.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"a.tar"}) << c.what;
  }
}

// Every spelling of an existing empty directory is that directory; a target
// that is anything else is refused before anything is written, wherever a
// link points.
TEST(SnapshotRestore, TargetFormsOfAnExistingDirectory) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  const std::map<std::string, std::string> state = {{"f", "file"}, {"sub/g", "gee"}};
  struct Case {
    std::string name;
    std::string target;  // below the case's own directory, or "." from "real"
    bool from_real;      // the working directory is the case's "real"
    bool accepted;
    std::string refusal;  // why a refused target is refused
  };
  const std::vector<Case> cases = {
      {"link to an empty directory", "link", false, true, ""},
      {"directory with /.", "real/.", false, true, ""},
      {"directory with /./", "real/./", false, true, ""},
      {"directory with /", "real/", false, true, ""},
      {"link with /.", "link/.", false, true, ""},
      {"the working directory", ".", true, true, ""},
      {"the working directory by its own name", "../real", true, true, ""},
      {"an absent directory with /.", "new/.", false, true, ""},
      {"link to a non-empty directory", "full_link", false, false, "is not empty"},
      {"the non-empty working directory", ".", false, false, "is not empty"},  // cwd is "full"
      {"dangling link", "dangling", false, false, "is a symbolic link to nothing"},
      {"dangling link with /.", "dangling/.", false, false, "is a symbolic link to nothing"},
      {"link to a file", "file_link", false, false, "is not empty"},
      {"an absent directory's parent", "new/..", false, false, "cannot be created"},
  };
  // Every case gets its own base with an empty real, a non-empty full, links to both, a dangling
  // link and a link to a plain file, so no case sees another's results.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string base = work.path() + "/case" + std::to_string(i);
    stdfs::create_directories(base + "/real");
    stdfs::create_directories(base + "/full");
    write_all(base + "/full/keep", "mine");
    write_all(base + "/plain", "x");
    stdfs::create_directory_symlink(base + "/real", base + "/link");
    stdfs::create_directory_symlink(base + "/full", base + "/full_link");
    stdfs::create_symlink(base + "/elsewhere/missing", base + "/dangling");
    stdfs::create_symlink(base + "/plain", base + "/file_link");
    const std::vector<std::string> before = names_in(base);

    auto r = [&] {
      // The working directory is base/real for from_real cases, base/full when the target is "."
      // otherwise, and base for the rest; the WorkingDirectory object lives only inside the
      // lambda.
      WorkingDirectory cwd(c.from_real ? base + "/real" : (c.target == "." ? base + "/full" : base));
      return snapshot_restore(archive, c.target, cdw_core::fs::real_file_system());
    }();
    // Whatever the outcome, full keeps its file, both links stay links, and the dangling link's
    // target directory is never created.
    EXPECT_EQ(tree_of(base + "/full"), (std::map<std::string, std::string>{{"keep", "mine"}})) << c.name;
    EXPECT_TRUE(stdfs::is_symlink(base + "/link")) << c.name;
    EXPECT_TRUE(stdfs::is_symlink(base + "/dangling")) << c.name;
    EXPECT_FALSE(stdfs::exists(base + "/elsewhere")) << c.name;
    // A refused target leaves base's listing as it was and real still empty, so refusal comes
    // before anything is written.
    if (!c.accepted) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "invalid argument: target_dir (" + c.target + ") " + c.refusal +
                                         "; restore into a new or empty directory")
          << c.name;
      EXPECT_EQ(names_in(base), before) << c.name;
      EXPECT_TRUE(stdfs::is_empty(base + "/real")) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Targets starting with "new" are created as base/new; every other accepted form names
    // base/real, directly, through link, or as the working directory.
    const std::string restored = c.target.starts_with("new") ? base + "/new" : base + "/real";
    EXPECT_EQ(tree_of(restored), state) << c.name;
    EXPECT_EQ(names_in(restored), (std::vector<std::string>{"f", "sub"})) << c.name;  // no staging left inside
    std::vector<std::string> expected = before;
    // Only a "new" target adds a name to base; the list is re-sorted to match names_in's order.
    if (c.target.starts_with("new")) {
      expected.push_back("new");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(names_in(base), expected) << c.name;  // nor beside
  }
}

// A failure while filling or replacing an existing empty directory leaves it
// empty, with nothing beside it.
TEST(SnapshotRestore, AFailedRestoreIntoAnExistingDirectoryLeavesItEmpty) {
  // The same empty directory is reached through the link from work or as "." from inside it; each
  // injected fault must leave real empty and work holding only a.tar, link and real.
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  stdfs::create_directory(work.path() + "/real");
  stdfs::create_directory_symlink(work.path() + "/real", work.path() + "/link");
  cdw_test::FaultInjectingFileSystem disk;
  struct Fault {
    cdw_test::Op op;
    uint64_t nth;
  };
  for (const bool in_place : {false, true}) {
    // Filling in place moves "f" and "sub" up one at a time: the second move
    // failing must put the first back.
    for (const Fault f : {Fault{cdw_test::Op::Write, 2}, Fault{cdw_test::Op::Sync, 2}, Fault{cdw_test::Op::Rename, 1},
                          Fault{cdw_test::Op::Rename, 2}}) {
      // From inside real, the target "." is the directory itself: the in-place case.
      WorkingDirectory cwd(in_place ? work.path() + "/real" : work.path());
      auto r = [&] {
        auto armed = disk.inject({.op = f.op, .nth = f.nth, .os_error = ENOSPC, .path_matches = not_an_owner_file});
        return snapshot_restore(archive, in_place ? "." : "link", disk);
      }();
      // Through the link the restore publishes with a single rename, so there is no second rename
      // to fail and the restore succeeds; real is emptied again for the next fault.
      if (!in_place && f.op == cdw_test::Op::Rename && f.nth == 2) {
        // One rename publishes the whole tree: there is no second one.
        ASSERT_TRUE(r) << r.error().message();
        stdfs::remove_all(work.path() + "/real");
        stdfs::create_directory(work.path() + "/real");
        continue;
      }
      ASSERT_FALSE(r) << in_place << " " << static_cast<int>(f.op) << " " << f.nth;
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"a.tar", "link", "real"}));
      // In place, an undone first move must leave real as empty as before.
      EXPECT_TRUE(stdfs::is_empty(work.path() + "/real")) << in_place << " " << static_cast<int>(f.op) << " " << f.nth;
    }
  }
}

}  // namespace
}  // namespace cdw_snapshot
