// Snapshots and restores: the exact archive of a tiny directory, the
// location check, what the walk takes and refuses, every manifest check of a
// restore, crash-safe writing and restoring, damaged archives, and the round
// trip of a whole engine (every pack back, bit for bit).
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
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "engine/engine.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"
#include "format/tar.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"
#include "forwarding_file_system.h"

namespace cdw_engine {
namespace {

using namespace cdw_schedule;
using namespace cdw_snapshot;

using namespace test_support;
using cdw_test::read_bytes;
namespace fs = cdw_core::fs;
namespace stdfs = std::filesystem;
using cdw_core::ErrorKind;

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// relative path -> content of every regular file below dir.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = text_of(read_bytes(e.path().string()));
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// The digest stream's bytes for one file.
std::string digest_piece(const std::string& path, const std::string& content) {
  std::string piece = path + std::string(1, '\0');
  for (int i = 0; i < 8; ++i) piece += static_cast<char>((content.size() >> (8 * i)) & 0xff);
  return piece + content;
}

// ---- A header block written field by field --------------------------------------

std::string octal(uint64_t value, size_t digits) {
  std::string out(digits, '0');
  for (size_t i = digits; i-- > 0; value >>= 3) out[i] = static_cast<char>('0' + (value & 7));
  return out;
}

std::string header_block(const std::string& name, uint32_t mode, bool owner_fields, uint64_t size, uint64_t mtime,
                         char type) {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(100, 8, octal(mode, 7) + '\0');
  if (owner_fields) {
    b.replace(108, 8, octal(0, 7) + '\0');
    b.replace(116, 8, octal(0, 7) + '\0');
  }
  b.replace(124, 12, octal(size, 11) + '\0');
  b.replace(136, 12, octal(mtime, 11) + '\0');
  b[156] = type;
  b.replace(257, 8, std::string("ustar  \0", 8));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<uint8_t>(b[i]);
  b.replace(148, 8, octal(sum, 6) + '\0' + ' ');
  return b;
}

std::string padded_data(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// ---- Writing archives -----------------------------------------------------------

TEST(SnapshotArchive, TinyDirectoryGivesExactlyTheseBytes) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  write_all(dir + "/a.bin", "hello");
  stdfs::create_directory(dir + "/sub");
  write_all(dir + "/sub/x", "xyz");
  ASSERT_EQ(::chmod((dir + "/sub/x").c_str(), 0700), 0);
  const std::string out = out_dir.path() + "/snap.tar";

  auto manifest = snapshot_write_archive(dir, out, 3, 2);
  ASSERT_TRUE(manifest) << manifest.error().message();
  const std::string expected_digest =
      sha256_hex(digest_piece("a.bin", "hello") + digest_piece("sub/x", "xyz"));
  EXPECT_EQ(manifest->sha256, expected_digest);
  EXPECT_EQ(manifest->stats, (SnapshotStats{3, 2}));
  const std::string manifest_text = render_snapshot_manifest(*manifest);

  // The walk takes each directory's entries in the reverse of its listing.
  auto listing = fs::list_dir(dir);
  ASSERT_TRUE(listing);
  std::string expected = header_block("manifest.json", 0644, false, manifest_text.size(), 0, '\0') +
                         padded_data(manifest_text) +
                         header_block("engine_state", 0755, true, 0, 1153704088, '5');
  for (auto name = listing->rbegin(); name != listing->rend(); ++name) {
    if (*name == "a.bin") {
      expected += header_block("engine_state/a.bin", 0644, true, 5, 1153704088, '0') + padded_data("hello");
    } else {
      expected += header_block("engine_state/sub", 0755, true, 0, 1153704088, '5');
      expected += header_block("engine_state/sub/x", 0755, true, 3, 1153704088, '0') + padded_data("xyz");
    }
  }
  expected += std::string(1024, '\0');
  EXPECT_EQ(text_of(read_bytes(out)), expected);
  // Nothing but the archive is left beside it.
  EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
}

TEST(SnapshotArchive, EmptyDirectoryDigestsTheEmptyInputAndRestoresToAnEmptyEngine) {
  TempDir engine_dir, out_dir;
  const std::string out = out_dir.path() + "/empty.tar";
  auto manifest = snapshot_write_archive(engine_dir.path(), out, 0, 0);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = render_snapshot_manifest(*manifest);
  EXPECT_EQ(read_bytes(out).size(), 512 + padded_data(text).size() + 512 + 1024);

  const std::string target = out_dir.path() + "/restored";
  auto restored = snapshot_restore(out, target);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, *manifest);
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_TRUE(stdfs::is_empty(target));
  auto engine = Engine::restore_from(out, out_dir.path() + "/opened");
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->status().pack_count, 0u);
}

TEST(SnapshotArchive, RefusesAnOutPathInsideTheEngineDirectory) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  stdfs::create_directory(dir + "/sub");
  write_all(dir + "/existing.tar", "keep me");
  // Relative to a directory inside: resolved against the working directory.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir + "/sub");
  const std::vector<std::string> inside = {dir + "/existing.tar", dir + "/new.tar", dir + "/sub/new.tar",
                                           dir + "/sub/../x.tar", dir, "bare.tar"};
  for (const auto& out : inside) {
    auto r = snapshot_write_archive(dir, out, 0, 0);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().message(), "snapshot integrity check failed: out_path (" + out + ") is inside engine_dir (" +
                                       dir + "); pick a path outside the engine directory");
  }
  stdfs::current_path(cwd);
  EXPECT_EQ(text_of(read_bytes(dir + "/existing.tar")), "keep me");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"existing.tar", "sub"}));

  // Outside, an existing file is replaced; a sibling whose name merely begins
  // with the directory's name is outside.
  write_all(out_dir.path() + "/old.tar", "old");
  EXPECT_TRUE(snapshot_write_archive(dir, out_dir.path() + "/old.tar", 0, 0));
  EXPECT_TRUE(snapshot_read_manifest(out_dir.path() + "/old.tar"));
  EXPECT_TRUE(snapshot_write_archive(dir, dir + "-sibling.tar", 0, 0));
  stdfs::remove(dir + "-sibling.tar");
}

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
  auto manifest = snapshot_write_archive(dir, out, 0, 0);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->sha256,
            sha256_hex(digest_piece("dir_link/inner", "inner") + digest_piece("file_link", "linked content")));

  std::map<std::string, char> types;
  auto reader = cdw_format::tar::TarReader::open(out);
  ASSERT_TRUE(reader);
  while (auto entry = reader->next()) {
    if (!*entry) break;
    types[(*entry)->path] = (*entry)->type;
  }
  EXPECT_EQ(types, (std::map<std::string, char>{{"manifest.json", '\0'},
                                                {"engine_state", '5'},
                                                {"engine_state/dir_link", '5'},
                                                {"engine_state/dir_link/inner", '0'},
                                                {"engine_state/file_link", '0'},
                                                {"engine_state/fifo", '6'}}));
  // The restore takes the files, not the FIFO.
  const std::string target = out_dir.path() + "/restored";
  ASSERT_TRUE(snapshot_restore(out, target));
  EXPECT_EQ(tree_of(target), (std::map<std::string, std::string>{{"dir_link/inner", "inner"},
                                                                 {"file_link", "linked content"}}));

  // A link back to an ancestor would never end.
  stdfs::create_directory_symlink(dir, dir + "/loop");
  auto looped = snapshot_write_archive(dir, out_dir.path() + "/loop.tar", 0, 0);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(stdfs::exists(out_dir.path() + "/loop.tar"));
}

TEST(SnapshotArchive, ASocketFailsTheArchiveAndLeavesOutPathAsItWas) {
  TempDir engine_dir, out_dir;
  const std::string dir = engine_dir.path();
  write_all(dir + "/data", "d");
  const std::string socket_path = dir + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string out = out_dir.path() + "/snap.tar";
  write_all(out, "previous archive");
  auto r = snapshot_write_archive(dir, out, 0, 0);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage I/O error: " + socket_path + ": socket can not be archived");
  EXPECT_EQ(text_of(read_bytes(out)), "previous archive");
  EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
}

TEST(SnapshotArchive, AFailedWriteOrSyncLeavesOutPathAsItWas) {
  TempDir engine_dir, out_dir;
  write_all(engine_dir.path() + "/data", std::string(100000, 'd'));
  const std::string out = out_dir.path() + "/snap.tar";
  write_all(out, "previous archive");
  cdw_test::FaultInjectingFileSystem disk;
  for (auto op : {fs::Op::Write, fs::Op::Sync, fs::Op::Rename}) {
    auto r = [&] {
      auto armed = disk.inject({.op = op, .os_error = ENOSPC});
      return snapshot_write_archive(engine_dir.path(), out, 0, 0, disk);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(text_of(read_bytes(out)), "previous archive");
    EXPECT_EQ(names_in(out_dir.path()), std::vector<std::string>{"snap.tar"});
  }
  EXPECT_TRUE(snapshot_write_archive(engine_dir.path(), out, 0, 0));
}

// Another handle appends to a file after the digest pass has read it: the
// archive holds the bytes the digest covers, so it restores.
TEST(SnapshotArchive, AFileThatGrowsBetweenThePassesIsArchivedAsDigested) {
  class GrowingFileSystem : public cdw_test::ForwardingFileSystem {
   public:
    explicit GrowingFileSystem(std::string path) : ForwardingFileSystem(fs::real_file_system()), path_(std::move(path)) {}
    IoResult<File> open(const std::string& path, OpenMode mode) override {
      if (path == path_ && mode == OpenMode::Read && ++reads_ == 2) {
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
  auto manifest = snapshot_write_archive(engine_dir.path(), out, 0, 0, growing);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->sha256, sha256_hex(digest_piece("log.bin", "first records")));
  const std::string target = out_dir.path() + "/restored";
  auto restored = snapshot_restore(out, target);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(tree_of(target), (std::map<std::string, std::string>{{"log.bin", "first records"}}));
}

TEST(SnapshotFiles, PathsSortComponentByComponent) {
  std::vector<std::string> paths = {"a.txt", "a/b", "a-b", "a", "ab/c", "a/b/c", "a/a"};
  std::stable_sort(paths.begin(), paths.end(), snapshot_path_less);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/a", "a/b", "a/b/c", "a-b", "a.txt", "ab/c"}));
}

// ---- Crafted archives for the restore checks ---------------------------------

struct CraftedEntry {
  std::string path;
  std::string data;
  char type = cdw_format::tar::TYPE_REGULAR;
};

// An archive of these entries; `{digest}` in the manifest text is replaced by
// the digest of the entries that a correct writer would have covered.
std::string craft(const std::string& path, const std::vector<CraftedEntry>& entries) {
  auto file = fs::File::create_truncate(path);
  EXPECT_TRUE(file);
  cdw_format::tar::TarWriter writer(*file);
  for (const auto& e : entries) {
    cdw_format::tar::HeaderFields h;
    h.path = e.path;
    h.mode = 0644;
    h.type = e.type;
    EXPECT_TRUE(writer.append_entry(h, bytes_of(e.data)));
  }
  EXPECT_TRUE(writer.finish());
  return path;
}

std::string manifest_json(const std::string& digest, const std::string& magic = "cdw!", int version = 1,
                          const std::string& quantization = "q4", const std::string& key = "top5avg") {
  SnapshotManifest m;
  m.magic = magic;
  m.format_version = static_cast<uint8_t>(version);
  m.created_at = "@1";
  m.codecs = {quantization, key};
  m.stats = {99, 98};  // counts are not checked
  m.sha256 = digest;
  return render_snapshot_manifest(m);
}

const std::string STATE_DIGEST = sha256_hex(digest_piece("f", "file") + digest_piece("sub/g", "gee"));
const std::vector<CraftedEntry> STATE = {
    {"engine_state", "", cdw_format::tar::TYPE_DIRECTORY},
    {"engine_state/sub/g", "gee"},
    {"engine_state/f", "file"},
};

std::vector<CraftedEntry> with_manifest(const std::string& manifest, std::vector<CraftedEntry> rest = STATE) {
  rest.insert(rest.begin(), {"manifest.json", manifest, '\0'});
  return rest;
}

TEST(SnapshotRestore, ChecksTheManifestBeforeWritingAnything) {
  TempDir work;
  struct Case {
    std::string name;
    std::vector<CraftedEntry> entries;
    ErrorKind kind;
    std::string message;
  };
  auto plus = [](std::vector<CraftedEntry> a, const CraftedEntry& e) {
    a.push_back(e);
    return a;
  };
  const std::vector<Case> cases = {
      {"no manifest", STATE, ErrorKind::NotASnapshot, "not a Calderwisp snapshot: manifest.json missing"},
      {"manifest in a directory", plus(STATE, {"x/manifest.json", manifest_json(STATE_DIGEST)}),
       ErrorKind::NotASnapshot, "not a Calderwisp snapshot: manifest.json missing"},
      {"unreadable manifest", with_manifest("{\"magic\":1}"), ErrorKind::NotASnapshot,
       "not a Calderwisp snapshot: manifest parse: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"magic differs in case", with_manifest(manifest_json(STATE_DIGEST, "CDW!")), ErrorKind::NotASnapshot,
       "not a Calderwisp snapshot: unexpected magic: \"CDW!\""},
      {"version 2", with_manifest(manifest_json(STATE_DIGEST, "cdw!", 2)), ErrorKind::UnsupportedSnapshotVersion,
       "unsupported snapshot format version 2, supported: 1"},
      {"quantization codec", with_manifest(manifest_json(STATE_DIGEST, "cdw!", 1, "q8", "other")),
       ErrorKind::SnapshotCodecMismatch, "snapshot codec mismatch for quantization: snapshot=q8, engine=q4"},
      {"key codec", with_manifest(manifest_json(STATE_DIGEST, "cdw!", 1, "q4", "other")),
       ErrorKind::SnapshotCodecMismatch, "snapshot codec mismatch for key: snapshot=other, engine=top5avg"},
      {"a file not in the digest", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state/h", "x"})),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: sha256 mismatch: manifest=" + STATE_DIGEST +
           ", computed=" + sha256_hex(digest_piece("f", "file") + digest_piece("h", "x") + digest_piece("sub/g", "gee"))},
      {"changed bytes", with_manifest(manifest_json(STATE_DIGEST), {{"engine_state/sub/g", "GEE"}, {"engine_state/f", "file"}}),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: sha256 mismatch: manifest=" + STATE_DIGEST +
           ", computed=" + sha256_hex(digest_piece("f", "file") + digest_piece("sub/g", "GEE"))},
      {"escaping path", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state/../evil", "x"})),
       ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: unsafe entry path in archive: \"engine_state/../evil\""},
      {"bare state file", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state", "x"})),
       ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: unsafe entry path in archive: \"engine_state\""},
      {"empty component", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state//x", "x"})),
       ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: unsafe entry path in archive: \"engine_state//x\""},
      {"manifest above the cap", with_manifest(manifest_json(STATE_DIGEST) + std::string(MANIFEST_MAX_BYTES, ' ')),
       ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string archive = craft(work.path() + "/case.tar", c.entries);
    const std::string target = work.path() + "/target";
    auto r = snapshot_restore(archive, target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"case.tar"}) << c.name;
    auto engine = Engine::restore_from(archive, target);
    EXPECT_FALSE(engine) << c.name;
  }
}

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
  auto first = snapshot_read_manifest(archive);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->sha256, std::string(64, '0'));
  auto restored = snapshot_restore(archive, work.path() + "/t");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->sha256, STATE_DIGEST);
  EXPECT_EQ(restored->stats, (SnapshotStats{99, 98}));
  EXPECT_EQ(tree_of(work.path() + "/t"), (std::map<std::string, std::string>{{"f", "file"}, {"sub/g", "gee"}}));
}

TEST(SnapshotRestore, AManifestOfExactlyTheCapIsRead) {
  TempDir work;
  std::string text = manifest_json(STATE_DIGEST);
  text += std::string(MANIFEST_MAX_BYTES - text.size(), '\n');
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(text));
  EXPECT_TRUE(snapshot_read_manifest(archive));
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/t"));
}

TEST(SnapshotRestore, GoesOnlyIntoAnAbsentOrEmptyTarget) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  stdfs::create_directories(work.path() + "/empty");
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/empty/"));
  EXPECT_EQ(tree_of(work.path() + "/empty").size(), 2u);
  EXPECT_TRUE(snapshot_restore(archive, work.path() + "/new/parents/target"));

  stdfs::create_directories(work.path() + "/full");
  write_all(work.path() + "/full/keep", "mine");
  auto r = snapshot_restore(archive, work.path() + "/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "invalid argument: target_dir (" + work.path() +
                                     "/full) is not empty; restore into a new or empty directory");
  EXPECT_EQ(tree_of(work.path() + "/full"), (std::map<std::string, std::string>{{"keep", "mine"}}));
  write_all(work.path() + "/plain_file", "x");
  EXPECT_FALSE(snapshot_restore(archive, work.path() + "/plain_file"));
}

TEST(SnapshotRestore, AFailedWriteLeavesNoTargetAndNoStaging) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  cdw_test::FaultInjectingFileSystem disk;
  struct Fault {
    fs::Op op;
    uint64_t nth;
  };
  for (const Fault f : {Fault{fs::Op::Write, 1}, Fault{fs::Op::Write, 2}, Fault{fs::Op::Mkdir, 2},
                        Fault{fs::Op::Sync, 3}, Fault{fs::Op::Rename, 1}}) {
    auto r = [&] {
      auto armed = disk.inject({.op = f.op, .nth = f.nth, .os_error = ENOSPC});
      return snapshot_restore(archive, work.path() + "/target", disk);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"a.tar"});
  }
}

// Runs the scope in another working directory and comes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~WorkingDirectory() { stdfs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  stdfs::path previous_;
};

// Every spelling of an existing empty directory is that directory; a target
// that is anything else is refused before anything is written, wherever a
// link points.
TEST(SnapshotRestore, TargetFormsOfAnExistingDirectory) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  const std::map<std::string, std::string> state = {{"f", "file"}, {"sub/g", "gee"}};
  struct Case {
    std::string name;
    std::string target;   // below the case's own directory, or "." from "real"
    bool from_real;       // the working directory is the case's "real"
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
      WorkingDirectory cwd(c.from_real ? base + "/real" : (c.target == "." ? base + "/full" : base));
      return snapshot_restore(archive, c.target);
    }();
    EXPECT_EQ(tree_of(base + "/full"), (std::map<std::string, std::string>{{"keep", "mine"}})) << c.name;
    EXPECT_TRUE(stdfs::is_symlink(base + "/link")) << c.name;
    EXPECT_TRUE(stdfs::is_symlink(base + "/dangling")) << c.name;
    EXPECT_FALSE(stdfs::exists(base + "/elsewhere")) << c.name;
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
    const std::string restored = c.target.starts_with("new") ? base + "/new" : base + "/real";
    EXPECT_EQ(tree_of(restored), state) << c.name;
    EXPECT_EQ(names_in(restored), (std::vector<std::string>{"f", "sub"})) << c.name;  // no staging left inside
    std::vector<std::string> expected = before;
    if (c.target.starts_with("new")) {
      expected.push_back("new");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(names_in(base), expected) << c.name;  // nor beside
  }
}

// An engine restored into the working directory opens there: the directory
// is filled, not swapped for another one behind the process's back.
TEST(SnapshotRestore, AnEngineRestoredIntoTheWorkingDirectoryOpensThere) {
  TempDir source_dir, work;
  auto engine = open_engine(source_dir.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->mem_write_pack(seeded_pack(1, 7, 20.0f, 2, 40, "kept")));
  const std::string archive = work.path() + "/engine.tar";
  ASSERT_TRUE(engine->snapshot(archive));
  stdfs::create_directory(work.path() + "/here");
  {
    WorkingDirectory cwd(work.path() + "/here");
    auto restored = Engine::restore_from(archive, ".");
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ((*restored)->status().pack_count, 1u);
    EXPECT_EQ((*restored)->load_pack_by_id(1)->text, std::optional<std::string>("kept"));
  }
  EXPECT_EQ(names_in(work.path() + "/here"), names_in(source_dir.path()));
}

// A failure while filling or replacing an existing empty directory leaves it
// empty, with nothing beside it.
TEST(SnapshotRestore, AFailedRestoreIntoAnExistingDirectoryLeavesItEmpty) {
  TempDir work;
  const std::string archive = craft(work.path() + "/a.tar", with_manifest(manifest_json(STATE_DIGEST)));
  stdfs::create_directory(work.path() + "/real");
  stdfs::create_directory_symlink(work.path() + "/real", work.path() + "/link");
  cdw_test::FaultInjectingFileSystem disk;
  struct Fault {
    fs::Op op;
    uint64_t nth;
  };
  for (const bool in_place : {false, true}) {
    // Filling in place moves "f" and "sub" up one at a time: the second move
    // failing must put the first back.
    for (const Fault f :
         {Fault{fs::Op::Write, 2}, Fault{fs::Op::Sync, 2}, Fault{fs::Op::Rename, 1}, Fault{fs::Op::Rename, 2}}) {
      WorkingDirectory cwd(in_place ? work.path() + "/real" : work.path());
      auto r = [&] {
        auto armed = disk.inject({.op = f.op, .nth = f.nth, .os_error = ENOSPC});
        return snapshot_restore(archive, in_place ? "." : "link", disk);
      }();
      if (!in_place && f.op == fs::Op::Rename && f.nth == 2) {
        // One rename publishes the whole tree: there is no second one.
        ASSERT_TRUE(r) << r.error().message();
        stdfs::remove_all(work.path() + "/real");
        stdfs::create_directory(work.path() + "/real");
        continue;
      }
      ASSERT_FALSE(r) << in_place << " " << static_cast<int>(f.op) << " " << f.nth;
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"a.tar", "link", "real"}));
      EXPECT_TRUE(stdfs::is_empty(work.path() + "/real")) << in_place << " " << static_cast<int>(f.op) << " " << f.nth;
    }
  }
}

// ---- Engines ------------------------------------------------------------------

uint64_t snapshot_histogram_count() {
  const auto recorder = cdw_metrics::installed_metrics_recorder_for_test();
  if (!recorder) return 0;
  const std::string text = recorder->render_prometheus_text();
  const std::string key = "cdw_snapshot_write_seconds_count ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

TEST(SnapshotEngine, RoundTripBringsBackEveryPackBitForBit) {
  TempDir source_dir, out_dir;
  auto engine = open_engine(source_dir.path(), /*segment_size=*/16 * 1024);
  ASSERT_TRUE(engine);
  std::map<PackId, PackWriteRequest> written;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    auto request = seeded_pack(seed, /*owner=*/seed % 4, static_cast<float>(seed * 2), 1 + seed % 3, 40,
                               seed % 2 ? std::optional<std::string>("text " + std::to_string(seed)) : std::nullopt);
    auto id = engine->mem_write_pack(request);
    ASSERT_TRUE(id) << id.error().message();
    written[*id] = request;
  }
  ASSERT_TRUE(engine->delete_pack(written.begin()->first));
  written.erase(written.begin());
  auto parent = engine->mem_write(9, 3, seeded_floats(500, 0, KEY_DIM), seeded_floats(500, 1, 8), 50.0f, std::nullopt);
  ASSERT_TRUE(parent);
  auto child = engine->mem_write(9, 3, seeded_floats(501, 0, KEY_DIM), seeded_floats(501, 1, 8), 50.0f, *parent);
  ASSERT_TRUE(child);

  const uint64_t snapshots_before = snapshot_histogram_count();
  const std::string archive = out_dir.path() + "/engine.tar";
  auto manifest = engine->snapshot(archive);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(snapshot_histogram_count(), snapshots_before + 1);
  EXPECT_EQ(manifest->stats.pack_count, written.size());
  EXPECT_EQ(manifest->stats.owner_count, 4u);
  EXPECT_EQ(snapshot_read_manifest(archive).value_or(SnapshotManifest{}), *manifest);

  const std::string target = out_dir.path() + "/restored";
  auto restored = Engine::restore_from(archive, target);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(tree_of(target), tree_of(source_dir.path()));
  const auto before = engine->status();
  const auto after = (*restored)->status();
  EXPECT_EQ(after.pack_count, before.pack_count);
  EXPECT_EQ(after.trace_edges, before.trace_edges);
  EXPECT_EQ(after.cell_count, before.cell_count);
  for (const auto& [pack_id, request] : written) {
    auto original = engine->load_pack_by_id(pack_id);
    auto copy = (*restored)->load_pack_by_id(pack_id);
    ASSERT_TRUE(original && copy) << pack_id;
    EXPECT_EQ(copy->owner, original->owner);
    EXPECT_EQ(copy->text, original->text);
    ASSERT_EQ(copy->layers.size(), original->layers.size());
    for (size_t i = 0; i < copy->layers.size(); ++i) {
      EXPECT_EQ(copy->layers[i].layer_idx, original->layers[i].layer_idx);
      EXPECT_TRUE(same_bits(copy->layers[i].data.to_vector(), original->layers[i].data.to_vector())) << pack_id;
    }
    auto layers = stored_layers(**restored, pack_id);
    ASSERT_TRUE(layers);
    EXPECT_TRUE(same_layers(*layers, expected_layers(request))) << pack_id;
  }
  // The source stays open and usable.
  EXPECT_TRUE(engine->mem_write_pack(seeded_pack(77, 1, 10.0f)));
}

TEST(SnapshotEngine, QueuedPacksAreWrittenBeforeTheArchive) {
  TempDir source_dir, out_dir;
  auto opened = Engine::open_with_write_buffer(source_dir.path(), 100, 0);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& engine = *opened;
  std::vector<PackId> ids;
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    auto id = engine->mem_write_pack(seeded_pack(seed, 1, 20.0f, 2, 40, "queued"));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto manifest = engine->snapshot(out_dir.path() + "/q.tar");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->stats.pack_count, 5u);
  auto restored = Engine::restore_from(out_dir.path() + "/q.tar", out_dir.path() + "/r");
  ASSERT_TRUE(restored) << restored.error().message();
  for (PackId id : ids) {
    auto pack = (*restored)->load_pack_by_id(id);
    ASSERT_TRUE(pack) << id;
    EXPECT_EQ(pack->text, std::optional<std::string>("queued"));
  }
  // Refused inside its own directory, after the buffer was drained.
  auto inside = engine->snapshot(source_dir.path() + "/self.tar");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), ErrorKind::SnapshotIntegrity);
}

// Damaged copies of a real engine archive: every restore either fails with an
// error, leaving nothing behind, or brings back exactly the source's files.
TEST(SnapshotEngine, DamagedArchivesFailCleanly) {
  TempDir source_dir, work;
  {
    auto engine = open_engine(source_dir.path());
    ASSERT_TRUE(engine);
    for (uint64_t seed = 1; seed <= 6; ++seed) ASSERT_TRUE(engine->mem_write_pack(seeded_pack(seed, 1, 30.0f, 2, 40, "t")));
    ASSERT_TRUE(engine->snapshot(work.path() + "/good.tar"));
  }
  const auto good = read_bytes(work.path() + "/good.tar");
  const auto source_tree = tree_of(source_dir.path());
  const std::string damaged = work.path() + "/damaged.tar";
  const std::string target = work.path() + "/target";
  std::mt19937_64 rng(42);
  auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    write_all(damaged, text_of(bytes));
    auto r = snapshot_restore(damaged, target);
    if (r) {
      EXPECT_EQ(tree_of(target), source_tree) << what;
      stdfs::remove_all(target);
    }
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"damaged.tar", "good.tar"})) << what;
  };
  for (size_t cut = 0; cut < good.size(); cut += 97) {
    check(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), "cut " + std::to_string(cut));
  }
  for (int i = 0; i < 300; ++i) {
    auto bytes = good;
    const size_t at = rng() % bytes.size();
    bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    check(bytes, "flip at " + std::to_string(at));
  }
}

}  // namespace
}  // namespace cdw_engine
