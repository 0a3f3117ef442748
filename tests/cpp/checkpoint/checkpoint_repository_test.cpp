// The checkpoint repository: numbering per label, the names that count, the
// listing and its failures, latest and restore_latest, and the labels and
// sequences a save refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/read/read_results.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"
#include "snapshot/snapshot.h"

namespace cdw_checkpoint {
namespace {

using namespace cdw_engine::test_support;
using cdw_engine::Engine;
namespace stdfs = std::filesystem;
using cdw_core::ErrorKind;

// Directory iteration order is unspecified, so the names are sorted to let a test compare a whole
// directory with one vector literal.
std::vector<std::string> file_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reduces entries to (label, seq) pairs so that a listing's order can be checked against one
// literal without comparing manifests or paths.
std::vector<std::pair<std::string, uint32_t>> labels_and_seqs(const std::vector<CheckpointEntry>& entries) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& e : entries) out.emplace_back(e.label, e.seq);
  return out;
}

// Each test gets a fresh engine holding one pack whose text is "first", and a second temporary
// directory for the repository. Keeping the two apart matters: a root inside the engine directory
// is refused (see ARootInsideTheEngineDirectoryIsRefusedBySnapshot).
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_engine(engine_dir_.path());
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(1, 7, 20.0f, 2, 40, "first")));
  }
  // Only a path: nothing creates "repo" until a save does.
  std::string root() const { return work_.path() + "/repo"; }

  TempDir engine_dir_, work_;
  std::unique_ptr<Engine> engine_;
};

// Names are zero-padded to four digits and simply grow past them. Parsing takes a stem of decimal
// digits, optionally led by one '+', that fits in uint32, followed by exactly ".tar" in lower
// case. For example, 4294967296 is one past UINT32_MAX and is refused, as are signs other than a
// single '+', spaces and any extra suffix.
TEST(CheckpointNames, SequenceAndFileNames) {
  EXPECT_EQ(checkpoint_file_name(1), "0001.tar");
  EXPECT_EQ(checkpoint_file_name(42), "0042.tar");
  EXPECT_EQ(checkpoint_file_name(9999), "9999.tar");
  EXPECT_EQ(checkpoint_file_name(10000), "10000.tar");
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"0001.tar", 1},
      {"1.tar", 1},
      {"+1.tar", 1},
      {"0000.tar", 0},
      {"4294967295.tar", UINT32_MAX},
      {"00000000000000000007.tar", 7},
      {"4294967296.tar", {}},
      {"0003.tar.bak", {}},
      {"x.tar", {}},
      {".tar", {}},
      {"-1.tar", {}},
      {"+.tar", {}},
      {"++1.tar", {}},
      {"1.TAR", {}},
      {"1.tar.", {}},
      {"1", {}},
      {"1 .tar", {}},
      {"a.1.tar", {}},
  };
  for (const auto& [name, seq] : cases) EXPECT_EQ(checkpoint_seq_of(name), seq) << name;
}

// Sequences count from 1 for each label on its own. An unfiltered listing is ordered by label,
// then by sequence, so "alpha" comes first even though it was saved last.
TEST_F(CheckpointTest, SavesNumberPerLabelAndListInOrder) {
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  EXPECT_FALSE(stdfs::exists(root()));  // nothing happens at construction
  auto first = repo.save(*engine_, "beta");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->label, "beta");
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->path, root() + "/beta/0001.tar");
  EXPECT_EQ(first->manifest.stats.pack_count, 1u);
  ASSERT_TRUE(engine_->mem_write_pack(seeded_pack(2, 8, 20.0f)));
  auto second = repo.save(*engine_, "beta");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->path, root() + "/beta/0002.tar");
  EXPECT_EQ(second->manifest.stats.pack_count, 2u);
  ASSERT_TRUE(repo.save(*engine_, "alpha"));

  auto all = repo.list(std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(labels_and_seqs(*all),
            (std::vector<std::pair<std::string, uint32_t>>{{"alpha", 1}, {"beta", 1}, {"beta", 2}}));
  // The listed entry equals the one the save returned, manifest included.
  EXPECT_EQ((*all)[2], *second);
  auto beta = repo.list("beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->size(), 2u);
  // The outer result is the lookup's success, and the inner optional is whether any checkpoint
  // exists.
  auto latest = repo.latest("beta");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, *second);

  // The latest checkpoint comes back as an engine.
  auto restored = repo.restore_latest("beta", work_.path() + "/restored");
  // Two packs, because the second save came after the second pack was written.
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ((*restored)->status().pack_count, 2u);
  EXPECT_EQ((*restored)->load_pack_by_id(1)->text, std::optional<std::string>("first"));
}

// The next sequence is one past the highest name that parses: 7.tar counts, so the save makes
// 0008.tar. The decoys neither count nor appear in the listing, and their contents are never read
// as archives.
TEST_F(CheckpointTest, NumberingFollowsTheNamesThatCount) {
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(repo.save(*engine_, "l"));  // 0001.tar
  const std::string dir = root() + "/l";
  // A real archive is copied so that listing 7.tar, which reads its manifest, succeeds.
  stdfs::copy_file(dir + "/0001.tar", dir + "/7.tar");
  for (const char* ignored : {"0003.tar.bak", "x.tar", ".tar", "-1.tar", "99.tar.tmp"}) {
    std::ofstream(dir + "/" + ignored) << "not an archive";
  }
  auto eighth = repo.save(*engine_, "l");
  ASSERT_TRUE(eighth) << eighth.error().message();
  EXPECT_EQ(eighth->path, dir + "/0008.tar");
  auto listed = repo.list("l");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(labels_and_seqs(*listed), (std::vector<std::pair<std::string, uint32_t>>{{"l", 1}, {"l", 7}, {"l", 8}}));

  // With 9999.tar present, the next name is 10000.tar: the padding is a minimum width, not a
  // limit.
  stdfs::copy_file(dir + "/0001.tar", dir + "/9999.tar");
  auto next = repo.save(*engine_, "l");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, dir + "/10000.tar");
  EXPECT_EQ(next->seq, 10000u);
}

// 0001.tar and 1.tar both parse to sequence 1. The listing keeps scan_label's order for such ties
// (the pair's second member is the path), and latest returns the last of them.
TEST_F(CheckpointTest, EqualSequencesKeepTheListingOrder) {
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(repo.save(*engine_, "l"));
  const std::string dir = root() + "/l";
  stdfs::copy_file(dir + "/0001.tar", dir + "/1.tar");
  auto scanned = CheckpointRepository::scan_label(dir, cdw_core::fs::real_file_system());
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 2u);
  auto listed = repo.list("l");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, (*scanned)[0].second);
  EXPECT_EQ((*listed)[1].path, (*scanned)[1].second);
  auto latest = repo.latest("l");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->path, (*scanned)[1].second);
}

// A missing root or label lists as empty and has no latest, without error. restore_latest then
// fails with the label quoted and its inner quotes escaped, and creates no target directory.
TEST_F(CheckpointTest, MissingRootsAndLabelsAreEmpty) {
  const CheckpointRepository repo(work_.path() + "/no/such/root", cdw_core::fs::real_file_system());
  auto all = repo.list(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto latest = repo.latest("x");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
  auto restored = repo.restore_latest("we \"said\"", work_.path() + "/t");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "snapshot integrity check failed: no checkpoint found for label \"we \\\"said\\\"\"");
  EXPECT_FALSE(stdfs::exists(work_.path() + "/t"));

  const CheckpointRepository existing(root(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(existing.save(*engine_, "a"));
  auto other = existing.list("b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// A broken archive fails every listing that reaches it: the unfiltered one and that label's
// latest. A listing filtered to another label still succeeds.
TEST_F(CheckpointTest, ABrokenArchiveOrLabelFailsOnlyTheListingsThatReachIt) {
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(repo.save(*engine_, "good"));
  stdfs::create_directories(root() + "/bad");
  // 1024 zero bytes are two zero 512-byte tar blocks, which is the archive's end marker and
  // nothing else.
  std::ofstream(root() + "/bad/0001.tar") << std::string(1024, '\0');  // an empty archive: no manifest
  auto all = repo.list(std::nullopt);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "not a Calderwisp snapshot: manifest.json missing");
  EXPECT_TRUE(repo.list("good"));
  EXPECT_FALSE(repo.latest("bad"));

  stdfs::remove_all(root() + "/bad");
  // A label directory whose name is not valid UTF-8 fails the unfiltered listing; the message
  // shows the bad byte as U+FFFD (EF BF BD).
  stdfs::create_directories(root() + "/l\xff");
  auto non_utf8 = repo.list(std::nullopt);
  ASSERT_FALSE(non_utf8);
  EXPECT_EQ(non_utf8.error().message(),
            "snapshot integrity check failed: non-UTF8 checkpoint label directory: " + root() + "/l\xEF\xBF\xBD");
  auto filtered = repo.list("good");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
}

// Labels that are empty, "." or "..", contain a slash or a NUL, or are not valid UTF-8 are refused
// before anything is created, so neither the root nor an escaped path appears.
TEST_F(CheckpointTest, RefusesLabelsOutsideTheRootAndExhaustedSequences) {
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  for (const std::string& label :
       std::vector<std::string>{"", ".", "..", "a/b", "/abs", "../escape", std::string("n\0l", 3), "\xff"}) {
    auto r = repo.save(*engine_, label);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().kind(), ErrorKind::SnapshotIntegrity) << label;
    EXPECT_NE(r.error().message().find("invalid checkpoint label"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(stdfs::exists(root()));
  EXPECT_FALSE(stdfs::exists(work_.path() + "/escape"));

  // When a name holding UINT32_MAX is already present, no next sequence exists: the save fails and
  // the label directory is left with only that file.
  stdfs::create_directories(root() + "/full");
  std::ofstream(root() + "/full/4294967295.tar") << "x";
  auto exhausted = repo.save(*engine_, "full");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(),
            "snapshot integrity check failed: checkpoint sequence exhausted for label \"full\"");
  EXPECT_EQ(file_names(root() + "/full"), std::vector<std::string>{"4294967295.tar"});
}

// The label directory is made before the snapshot refuses the path, so it remains, empty.
TEST_F(CheckpointTest, ARootInsideTheEngineDirectoryIsRefusedBySnapshot) {
  const CheckpointRepository repo(engine_dir_.path() + "/checkpoints", cdw_core::fs::real_file_system());
  auto r = repo.save(*engine_, "l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SnapshotIntegrity);
  // Named after the archive the save would have made, not its temporary.
  EXPECT_EQ(r.error().message(), "snapshot integrity check failed: out_path (" + engine_dir_.path() +
                                     "/checkpoints/l/0001.tar) is inside engine_dir (" + engine_->dir() +
                                     "); pick a path outside the engine directory");
  EXPECT_TRUE(stdfs::is_directory(engine_dir_.path() + "/checkpoints/l"));
  EXPECT_TRUE(stdfs::is_empty(engine_dir_.path() + "/checkpoints/l"));
}

// A save that fails and cannot remove its temporary either leaves it to the
// next save into the label, which removes it.
TEST_F(CheckpointTest, ATemporaryAFailedSaveCannotRemoveIsRemovedByTheNextSave) {
  // Each injected fault fails one matching call. ".owner" files are excluded so that only the
  // archive's temporary is affected.
  cdw_test::FaultInjectingFileSystem disk;
  const std::string label_dir = root() + "/l";
  {
    const CheckpointRepository failing(root(), disk);
    const auto not_an_owner_file = [](const std::string& path) { return !path.ends_with(".owner"); };
    // The move to the numbered name fails, and so do both removals of the
    // temporary (the move's own and the save's): each fault fails one call.
    auto rename = disk.inject({.op = cdw_test::Op::Rename, .path_matches = not_an_owner_file});
    auto removal = disk.inject({.op = cdw_test::Op::Unlink, .path_matches = not_an_owner_file});
    auto second_removal = disk.inject({.op = cdw_test::Op::Unlink, .path_matches = not_an_owner_file});
    ASSERT_FALSE(failing.save(*engine_, "l"));
  }
  // Sorting puts the temporary directly before its ".owner" companion, which is what the check on
  // the two names relies on.
  const auto left = file_names(label_dir);
  ASSERT_EQ(left.size(), 2u) << "the temporary and its owner file";
  EXPECT_EQ(left[0] + ".owner", left[1]);

  // With working calls, the next save clears both leftovers. The temporary never counted as a
  // sequence, so the archive is still 0001.tar.
  const CheckpointRepository repo(root(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(repo.save(*engine_, "l"));
  EXPECT_EQ(file_names(label_dir), std::vector<std::string>{"0001.tar"});
}

// One process of the concurrent-save test: waits until `go` reaches its end,
// then saves its own engine `saves` times, a new pack before each save, so
// that every archive's digest is its own. Writes "<path> <sha256>" per save
// to `results`; the exit status is 0 only when every save succeeded.
int save_from_child(const CheckpointRepository& repo, const std::string& engine_dir, uint64_t seed, int saves, int go,
                    const std::string& results) {
  // The engine is opened before waiting, so the opening stays out of the race. Return codes 2 to 5
  // tell the parent which step failed.
  auto engine = Engine::open(engine_dir);
  if (!engine) return 2;
  char byte;
  while (::read(go, &byte, 1) > 0) {
  }
  std::ofstream out(results);
  for (int i = 0; i < saves; ++i) {
    // With seed 1 to 4 and i below 15, seed * 1000 + i never repeats, so no two archives share a
    // digest.
    if (!(*engine)->mem_write_pack(seeded_pack(seed * 1000 + static_cast<uint64_t>(i), 1, 20.0f))) return 3;
    auto saved = repo.save(**engine, "shared");
    if (!saved) {
      out << "error " << saved.error().message() << "\n";
      return 4;
    }
    out << saved->path << " " << saved->manifest.sha256 << "\n";
  }
  return out.good() ? 0 : 5;
}

// Each child has its own engine directory, so the only thing the processes share is the label
// "shared".
TEST(CheckpointConcurrency, SavesOfOneLabelFromSeveralProcessesEachKeepTheirOwnArchive) {
  constexpr int PROCESSES = 4;
  constexpr int SAVES_EACH = 15;
  TempDir work;
  const CheckpointRepository repo(work.path() + "/repo", cdw_core::fs::real_file_system());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const std::string results = work.path() + "/results" + std::to_string(p);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit leaves the child without running the exit handlers it inherited from the parent's test
    // process.
    if (pid == 0) {
      ::close(go[1]);
      ::_exit(save_from_child(repo, work.path() + "/engine" + std::to_string(p), p + 1, SAVES_EACH, go[0], results));
    }
    children.push_back(pid);
  }
  // Closing the pipe releases every child at once.
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  // A distinct path for every save, with the manifest at that path matching the digest reported
  // for it, shows that no save's archive was replaced by another's.
  std::set<std::string> paths;
  size_t saves = 0;
  for (int p = 0; p < PROCESSES; ++p) {
    std::ifstream in(work.path() + "/results" + std::to_string(p));
    std::string path, digest;
    while (in >> path >> digest) {
      ++saves;
      paths.insert(path);
      // The file behind a returned path holds the archive of that save.
      auto manifest = cdw_snapshot::snapshot_read_manifest(path, cdw_core::fs::real_file_system());
      ASSERT_TRUE(manifest) << path << ": " << manifest.error().message();
      EXPECT_EQ(manifest->sha256, digest) << path;
    }
  }
  EXPECT_EQ(saves, size_t{PROCESSES * SAVES_EACH});
  EXPECT_EQ(paths.size(), saves);
  // The sequence still grows by one per save, and nothing else is left.
  std::vector<std::string> expected;
  // 4 × 15 = 60 saves must yield exactly 0001.tar to 0060.tar: no gaps, no duplicates and no
  // temporaries or owner files left behind.
  for (uint32_t seq = 1; seq <= PROCESSES * SAVES_EACH; ++seq) expected.push_back(checkpoint_file_name(seq));
  EXPECT_EQ(file_names(work.path() + "/repo/shared"), expected);
}

}  // namespace
}  // namespace cdw_checkpoint
