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
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/read/read_results.h"
#include "engine_admin_support.h"
#include "fault_injecting_file_system.h"
#include "format/tar.h"
#include "forwarding_file_system.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"
#include "snapshot_support.h"

namespace cdw_engine {
namespace {

using namespace cdw_snapshot;
using namespace cdw_snapshot::snapshot_test;
using namespace test_support;
using cdw_core::ErrorKind;

TEST(SnapshotArchive, EmptyDirectoryDigestsTheEmptyInputAndRestoresToAnEmptyEngine) {
  TempDir engine_dir, out_dir;
  const std::string out = out_dir.path() + "/empty.tar";
  auto manifest = snapshot_write_archive(engine_dir.path(), out, 0, 0, cdw_core::fs::real_file_system());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = render_snapshot_manifest(*manifest);
  // The expected size is a 512-byte header and the manifest data padded to whole blocks, then one
  // more 512-byte block, then the 1024-byte tar end marker. An empty directory adds no file data.
  EXPECT_EQ(read_bytes(out).size(), 512 + padded_data(text).size() + 512 + 1024);

  const std::string target = out_dir.path() + "/restored";
  auto restored = snapshot_restore(out, target, cdw_core::fs::real_file_system());
  ASSERT_TRUE(restored) << restored.error().message();
  // The restore returns the manifest it read from the archive, which must equal the one written.
  EXPECT_EQ(*restored, *manifest);
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_TRUE(stdfs::is_empty(target));
  // `restore_from` both restores and opens; over the empty archive it yields an engine with no
  // packs.
  auto engine = Engine::restore_from(out, out_dir.path() + "/opened");
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->status().pack_count, 0u);
}

TEST(SnapshotRestore, ChecksTheManifestBeforeWritingAnything) {
  TempDir work;
  struct Case {
    std::string name;
    std::vector<CraftedEntry> entries;
    ErrorKind kind;
    std::string message;
  };
  // `a` is taken by value, so each case gets its own copy and the shared `STATE` list is never
  // changed.
  auto plus = [](std::vector<CraftedEntry> a, const CraftedEntry& e) {
    a.push_back(e);
    return a;
  };
  // The digest in the mismatch messages is computed over the state files in path order relative to
  // `engine_state`, whatever their order in the archive. In "changed bytes" the archive holds
  // `sub/g` before `f`, yet the digest takes `f` first. An extra file `h` sorts between `f` and
  // `sub/g`.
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
       "snapshot integrity check failed: sha256 mismatch: manifest=" + STATE_DIGEST + ", computed=" +
           sha256_hex(digest_piece("f", "file") + digest_piece("h", "x") + digest_piece("sub/g", "gee"))},
      {"changed bytes",
       with_manifest(manifest_json(STATE_DIGEST), {{"engine_state/sub/g", "GEE"}, {"engine_state/f", "file"}}),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: sha256 mismatch: manifest=" + STATE_DIGEST +
           ", computed=" + sha256_hex(digest_piece("f", "file") + digest_piece("sub/g", "GEE"))},
      {"escaping path", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state/../evil", "x"})),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: unsafe entry path in archive: \"engine_state/../evil\""},
      {"bare state file", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state", "x"})),
       ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: unsafe entry path in archive: \"engine_state\""},
      {"empty component", with_manifest(manifest_json(STATE_DIGEST), plus(STATE, {"engine_state//x", "x"})),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: unsafe entry path in archive: \"engine_state//x\""},
      {"manifest above the cap", with_manifest(manifest_json(STATE_DIGEST) + std::string(MANIFEST_MAX_BYTES, ' ')),
       ErrorKind::SnapshotIntegrity,
       "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string archive = craft(work.path() + "/case.tar", c.entries);
    const std::string target = work.path() + "/target";
    auto r = snapshot_restore(archive, target, cdw_core::fs::real_file_system());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Only the crafted archive may exist afterwards: each check runs before the target directory
    // or any temporary file is created.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"case.tar"}) << c.name;
    // The engine-level restore must refuse each case as well.
    auto engine = Engine::restore_from(archive, target);
    EXPECT_FALSE(engine) << c.name;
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
    // Inside this block the working directory is `here`, so "." names it as the restore target.
    WorkingDirectory cwd(work.path() + "/here");
    auto restored = Engine::restore_from(archive, ".");
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ((*restored)->status().pack_count, 1u);
    EXPECT_EQ((*restored)->load_pack_by_id(1)->text, std::optional<std::string>("kept"));
  }
  // The restored files sit directly in `here` with the same names as the source directory, not in
  // a directory swapped into its place.
  EXPECT_EQ(names_in(work.path() + "/here"), names_in(source_dir.path()));
}

// Reads the snapshot write histogram's observation count from the Prometheus text, parsing the
// number that follows the series name. It returns 0 when no recorder is installed or the series
// has not appeared yet.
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
  // A 16 KiB segment size makes the 40 packs span more than one segment, so the archive carries
  // several segment files.
  auto engine = open_engine(source_dir.path(), /*segment_size=*/16 * 1024);
  ASSERT_TRUE(engine);
  std::map<PackId, PackWriteRequest> written;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    // Owners cycle through `seed % 4` (four owners), layer counts run 1 to 3, and only odd seeds
    // carry a text.
    auto request = seeded_pack(seed, /*owner=*/seed % 4, static_cast<float>(seed * 2), 1 + seed % 3, 40,
                               seed % 2 ? std::optional<std::string>("text " + std::to_string(seed)) : std::nullopt);
    auto id = engine->mem_write_pack(request);
    ASSERT_TRUE(id) << id.error().message();
    written[*id] = request;
  }
  // Deleting the lowest id puts a deletion in the archived state, and `written` drops it so the
  // checks below skip it.
  ASSERT_TRUE(engine->delete_pack(written.begin()->first));
  written.erase(written.begin());
  auto parent = engine->mem_write(9, 3, seeded_floats(500, 0, KEY_DIM), seeded_floats(500, 1, 8), 50.0f, std::nullopt);
  ASSERT_TRUE(parent);
  auto child = engine->mem_write(9, 3, seeded_floats(501, 0, KEY_DIM), seeded_floats(501, 1, 8), 50.0f, *parent);
  ASSERT_TRUE(child);

  // The recorder may be shared with other tests, so the test checks for an increase of exactly one
  // rather than an absolute count.
  const uint64_t snapshots_before = snapshot_histogram_count();
  const std::string archive = out_dir.path() + "/engine.tar";
  auto manifest = engine->snapshot(archive);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(snapshot_histogram_count(), snapshots_before + 1);
  EXPECT_EQ(manifest->stats.pack_count, written.size());
  EXPECT_EQ(manifest->stats.owner_count, 4u);
  // Reading the manifest back from the archive alone must give the same manifest; `value_or` turns
  // a read failure into a default manifest, which fails the comparison.
  EXPECT_EQ(snapshot_read_manifest(archive, cdw_core::fs::real_file_system()).value_or(SnapshotManifest{}), *manifest);

  const std::string target = out_dir.path() + "/restored";
  auto restored = Engine::restore_from(archive, target);
  ASSERT_TRUE(restored) << restored.error().message();
  // The restored directory must hold the same files with the same contents as the source.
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
    // Besides matching the source engine, the stored layers of the restored engine are checked
    // against the layers expected from each original request.
    EXPECT_TRUE(same_layers(*layers, expected_layers(request))) << pack_id;
  }
  // The source stays open and usable.
  EXPECT_TRUE(engine->mem_write_pack(seeded_pack(77, 1, 10.0f)));
}

TEST(SnapshotEngine, QueuedPacksAreWrittenBeforeTheArchive) {
  TempDir source_dir, out_dir;
  // With this write buffer, `mem_write_pack` queues packs instead of writing them at once, so the
  // snapshot must flush them before archiving.
  auto opened = Engine::open(source_dir.path(), {.write_buffer = WriteBufferSettings{100, 0}});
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
    for (uint64_t seed = 1; seed <= 6; ++seed)
      ASSERT_TRUE(engine->mem_write_pack(seeded_pack(seed, 1, 30.0f, 2, 40, "t")));
    ASSERT_TRUE(engine->snapshot(work.path() + "/good.tar"));
  }
  const auto good = read_bytes(work.path() + "/good.tar");
  const auto source_tree = tree_of(source_dir.path());
  const std::string damaged = work.path() + "/damaged.tar";
  const std::string target = work.path() + "/target";
  std::mt19937_64 rng(42);
  // A damaged archive may still restore only if it brings back exactly the source's files. Either
  // way, the work directory must hold only the two archives afterwards. `remove_all` lets the next
  // check start with no target.
  auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    write_all(damaged, text_of(bytes));
    auto r = snapshot_restore(damaged, target, cdw_core::fs::real_file_system());
    if (r) {
      EXPECT_EQ(tree_of(target), source_tree) << what;
      stdfs::remove_all(target);
    }
    EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"damaged.tar", "good.tar"})) << what;
  };
  // Every prefix at 97-byte steps is tried, starting with the empty file at cut 0.
  for (size_t cut = 0; cut < good.size(); cut += 97) {
    check(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), "cut " + std::to_string(cut));
  }
  // 300 single-bit flips at random positions; the fixed seed 42 makes any failure reproducible.
  for (int i = 0; i < 300; ++i) {
    auto bytes = good;
    const size_t at = rng() % bytes.size();
    bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    check(bytes, "flip at " + std::to_string(at));
  }
}

// Runs `during` before a call of a reader's snapshot: the first listing of
// `dir` (the walk of the directory), or, kept armed, every opening of a file
// for archiving.
class ReaderHookFileSystem : public cdw_test::ForwardingFileSystem {
 public:
  ReaderHookFileSystem() : ForwardingFileSystem(cdw_core::fs::real_file_system()) {}
  void before_first_listing(std::string dir, std::function<void()> during) {
    list_dir_ = std::move(dir);
    before_list_ = std::move(during);
  }
  void before_each_archived_open(std::function<void()> during) { before_open_ = std::move(during); }
  int fired() const { return fired_; }

  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    // `std::exchange` clears the hook before calling it, so it runs at most once even if `dir` is
    // listed again. It runs before the forwarded listing, which therefore sees its effects.
    if (before_list_ && path == list_dir_) {
      ++fired_;
      std::exchange(before_list_, nullptr)();
    }
    return ForwardingFileSystem::list_dir(path);
  }
  IoResult<File> open(const std::string& path, OpenMode mode) override {
    // Only opens in `ReadFollowingLink` mode count as archiving opens; this hook stays set and
    // runs before each of them.
    if (before_open_ && mode == OpenMode::ReadFollowingLink) {
      ++fired_;
      before_open_();
    }
    return ForwardingFileSystem::open(path, mode);
  }

 private:
  std::string list_dir_;
  std::function<void()> before_list_;
  std::function<void()> before_open_;
  // Counts how many times either hook ran, so tests can tell a retried snapshot from a single
  // pass.
  int fired_ = 0;
};

PackWriteRequest segment_filling_pack(uint64_t seed, OwnerId owner) {
  return seeded_pack(seed, owner, 10.0f, 4, 2048, "text " + std::to_string(seed));
}

// A writer with packs spread over many small segments, most of them owner
// 2's (deleted here, so that a compaction moves owner 1's), and a reader that
// has read all of that.
struct ReaderOfACompactableStore {
  TempDir dir, out;
  ReaderHookFileSystem reader_disk;
  std::unique_ptr<Engine> writer, reader;

  // Seeds divisible by 4 (4, 8, …, 48) give owner 1 twelve packs, and the other 36 go to owner 2.
  // The reader opens before the delete and refreshes after it, so it sees owner 2 gone while no
  // compaction has run yet.
  ReaderOfACompactableStore() {
    writer = open_engine(dir.path(), /*segment_size=*/64 << 10);
    for (uint64_t seed = 1; seed <= 48; ++seed) {
      EXPECT_TRUE(writer->mem_write_pack(segment_filling_pack(seed, seed % 4 == 0 ? 1 : 2)));
    }
    reader = open_engine(dir.path(), 64 << 10, DEFAULT_VAMANA_THRESHOLD, reader_disk);
    EXPECT_TRUE(writer->delete_owner(2));
    EXPECT_TRUE(reader->refresh());
  }
};

// A compaction while a reader archives moves live records where the
// reader's boundary did not reach and removes the segments they were in. The
// snapshot notices before it publishes and takes the archive again: every
// live pack comes back.
TEST(SnapshotEngine, AReadersSnapshotRacingACompactionKeepsEveryLivePack) {
  ReaderOfACompactableStore store;
  // The compaction runs in the writer just before the reader walks the directory, and must move
  // records out of more than one segment.
  store.reader_disk.before_first_listing(store.dir.path(), [&] {
    auto compacted = store.writer->compact();
    ASSERT_TRUE(compacted) << compacted.error().message();
    ASSERT_GT(compacted->segments_compacted, 1u);
  });
  const std::string archive = store.out.file("raced.tar");
  auto manifest = store.reader->snapshot(archive);
  // The listing hook ran exactly once, so the snapshot's retry did not race again.
  ASSERT_EQ(store.reader_disk.fired(), 1);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Only the published archive is left in `out`; nothing remains of the first, discarded attempt.
  EXPECT_EQ(names_in(store.out.path()), std::vector<std::string>{"raced.tar"});

  auto restored = Engine::restore_from(archive, store.out.file("restored"));
  ASSERT_TRUE(restored) << restored.error().message();
  const auto live = store.writer->pack_directory().pack_ids();
  // Twelve live packs: owner 1's, from seeds 4 to 48 in steps of 4.
  ASSERT_EQ(live.size(), 12u);
  EXPECT_EQ((*restored)->pack_directory().pack_ids(), live);
  EXPECT_EQ(manifest->stats.pack_count, live.size());
  for (PackId pack : live) EXPECT_TRUE((*restored)->load_pack_by_id(pack)) << pack;
}

// A writer that replaces files every time the reader archives them: the
// snapshot gives up with an error after a few attempts and leaves nothing
// beside out_path.
TEST(SnapshotEngine, AWriterThatKeepsReplacingFilesFailsTheReadersSnapshotCleanly) {
  ReaderOfACompactableStore store;
  uint64_t seed = 1000;
  // Before every archiving open, a pack with a text is written, deleted and compacted away, so
  // files keep changing under the reader.
  store.reader_disk.before_each_archived_open([&] {
    // Deleting a pack with a text replaces the text store at compaction.
    auto written = store.writer->mem_write_pack(segment_filling_pack(++seed, 1));
    ASSERT_TRUE(written);
    ASSERT_TRUE(store.writer->delete_pack(*written));
    ASSERT_TRUE(store.writer->compact());
  });
  auto manifest = store.reader->snapshot(store.out.file("never.tar"));
  ASSERT_FALSE(manifest);
  // A count above one shows the snapshot retried before giving up.
  EXPECT_GT(store.reader_disk.fired(), 1);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);
  EXPECT_NE(
      manifest.error().message().find("kept replacing files of " + store.dir.path() + " while this snapshot read them"),
      std::string::npos)
      << manifest.error().message();
  // A failed snapshot leaves `out` empty, with no partial `never.tar`.
  EXPECT_TRUE(names_in(store.out.path()).empty());
}

}  // namespace
}  // namespace cdw_engine
