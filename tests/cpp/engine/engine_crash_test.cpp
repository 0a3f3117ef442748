// Crash test: a child process writes packs (direct, batched, and buffered then
// flushed), deletes some and compacts, reporting every acknowledged operation
// through a pipe; the parent kills it with SIGKILL at a random moment,
// reopens the directory and checks that every acknowledged pack is there with
// its exact layers and text, that no acknowledged delete was undone, that
// every pack found is whole, and that the engine still accepts writes with
// ids never handed out before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_admin.h"
#include "engine_admin_support.h"

namespace cdw_engine {
namespace {

using namespace test_support;

#if defined(__SANITIZE_ADDRESS__)
constexpr int ROUNDS = 24;
#else
constexpr int ROUNDS = 48;
#endif
// A child writes at most this many packs and runs at most this many
// operations before it idles, which bounds the store (and so every reopen)
// over all rounds.
constexpr int PACKS_PER_ROUND = 30;
constexpr int OPS_PER_ROUND = 40;
constexpr uint64_t SEGMENT_SIZE = 8 * 1024;
constexpr uint64_t NO_GRAPH = UINT64_MAX;

// One report of the child. Small enough for one atomic pipe write.
struct Report {
  enum Kind : uint8_t { Ready = 'R', Written = 'W', DeleteBegun = 'd', Deleted = 'D', Compacted = 'C', Failed = 'E' };
  uint8_t kind = 0;
  PackId pack_id = 0;
  uint64_t seed = 0;
  char text[96] = {};
};

// Every field of a pack follows from its seed, and the seed is its owner, so
// any pack found on disk can be checked whole, acknowledged or not.
PackWriteRequest crash_pack(uint64_t seed) {
  std::optional<std::string> text;
  if (seed % 3 != 0) text = "crash pack " + std::to_string(seed) + std::string(seed % 50, 'x');
  return seeded_pack(seed, /*owner=*/seed, static_cast<float>((seed * 37) % 100), 1 + seed % 3, 40, std::move(text));
}

// ---- The child ---------------------------------------------------------------

class Child {
 public:
  Child(int fd, int round, uint64_t rng_seed) : fd_(fd), round_(round), rng_(rng_seed) {}

  [[noreturn]] void run(const std::string& dir) {
    // Rounds cycle through three modes: direct and batched writes; buffered
    // then flushed writes and batches; and a purge of most packs followed by a
    // compaction before the direct and batched writes.
    const int mode = round_ % 3;
    const bool buffered = mode == 1;
    auto opened = buffered ? Engine::open(dir, {.write_buffer = WriteBufferSettings{6, 0}})
                           : Engine::open(dir, {.vamana_threshold = NO_GRAPH, .segment_size = SEGMENT_SIZE});
    if (!opened) fail("open", opened.error());
    engine_ = std::move(*opened);
    for (const auto& row : engine_->list_packs(std::nullopt)) present_.push_back(row.pack_id);
    send({Report::Ready});
    if (mode == 2) {
      for (size_t n = present_.size() * 2 / 3; n > 0; --n) remove_one();
      compact();
    }

    for (int op = 0; op < OPS_PER_ROUND; ++op) {
      // Past its quota of packs the child only deletes and compacts.
      const unsigned roll = written_ < PACKS_PER_ROUND ? rng_() % 10 : rng_() % 5;
      if (roll < 4 && !present_.empty()) {
        remove_one();
      } else if (roll == 4 && !buffered) {
        compact();
      } else if (roll < 7) {
        buffered ? queue_and_flush() : write_direct();
      } else {
        write_batch();
      }
    }
    for (;;) ::pause();  // idle until killed
  }

 private:
  uint64_t next_seed() { return static_cast<uint64_t>(round_) * 1000000 + 1000 + static_cast<uint64_t>(written_++); }

  void write_direct() {
    const uint64_t seed = next_seed();
    auto id = engine_->mem_write_pack(crash_pack(seed));
    if (!id) fail("write", id.error());
    acknowledge(*id, seed);
  }

  void write_batch() {
    std::vector<PackWriteRequest> requests;
    std::vector<uint64_t> seeds;
    for (unsigned n = 1 + rng_() % 5; n > 0; --n) {
      seeds.push_back(next_seed());
      requests.push_back(crash_pack(seeds.back()));
    }
    auto ids = engine_->mem_write_batch_packs(requests);
    if (!ids) fail("batch", ids.error());
    for (size_t i = 0; i < ids->size(); ++i) acknowledge((*ids)[i], seeds[i]);
  }

  // Fewer than the buffer's size, so only the flush writes them; their ids
  // are acknowledged only once it returned.
  void queue_and_flush() {
    std::vector<std::pair<PackId, uint64_t>> queued;
    for (unsigned n = 1 + rng_() % 5; n > 0; --n) {
      const uint64_t seed = next_seed();
      auto id = engine_->mem_write_pack(crash_pack(seed));
      if (!id) fail("queue", id.error());
      queued.emplace_back(*id, seed);
    }
    if (auto flushed = engine_->flush(); !flushed) fail("flush", flushed.error());
    for (const auto& [id, seed] : queued) acknowledge(id, seed);
  }

  void remove_one() {
    const size_t at = rng_() % present_.size();
    const PackId pack = present_[at];
    present_.erase(present_.begin() + static_cast<std::ptrdiff_t>(at));
    send({Report::DeleteBegun, pack});
    if (auto deleted = engine_->delete_pack(pack); !deleted) fail("delete", deleted.error());
    send({Report::Deleted, pack});
  }

  void compact() {
    auto stats = engine_->compact();
    if (!stats) fail("compact", stats.error());
    if (stats->segments_compacted > 0) send({Report::Compacted});
  }

  void acknowledge(PackId id, uint64_t seed) {
    present_.push_back(id);
    send({Report::Written, id, seed});
  }

  void send(Report report) {
    if (::write(fd_, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(4);
  }

  [[noreturn]] void fail(const char* what, const cdw_core::EngineError& error) {
    Report report{Report::Failed};
    std::snprintf(report.text, sizeof report.text, "%s: %s", what, error.message().c_str());
    send(report);
    ::_exit(3);
  }

  int fd_;
  int round_;
  std::mt19937_64 rng_;
  std::unique_ptr<Engine> engine_;
  std::vector<PackId> present_;
  int written_ = 0;
};

// ---- The parent --------------------------------------------------------------

// What the parent knows of each pack id it has heard of.
enum class Fate { Present, DeletePending, Deleted };

struct Ledger {
  std::map<PackId, Fate> packs;
  std::map<PackId, uint64_t> seeds;
  PackId highest_id = 0;  // every id ever reported or found
  // Packs found on disk without having been acknowledged, with their text.
  std::map<PackId, std::optional<std::string>> adopted_texts;

  void apply(const Report& report) {
    switch (report.kind) {
      case Report::Written:
        packs[report.pack_id] = Fate::Present;
        seeds[report.pack_id] = report.seed;
        highest_id = std::max(highest_id, report.pack_id);
        break;
      case Report::DeleteBegun:
        packs[report.pack_id] = Fate::DeletePending;
        break;
      case Report::Deleted:
        packs[report.pack_id] = Fate::Deleted;
        break;
      default:
        break;
    }
  }
};

void sleep_micros(long micros) {
  timespec t{micros / 1000000, (micros % 1000000) * 1000};
  ::nanosleep(&t, nullptr);
}

// Reads whole reports from the pipe into `out`; false at end of file.
bool read_reports(int fd, std::vector<Report>& out, std::string& partial) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  partial.append(buffer, static_cast<size_t>(n));
  while (partial.size() >= sizeof(Report)) {
    Report report;
    std::memcpy(&report, partial.data(), sizeof report);
    out.push_back(report);
    partial.erase(0, sizeof report);
  }
  return true;
}

// Runs one child and kills it: either at a random moment of its open, or a
// random few microseconds after its n-th report, so that the kill lands in
// the middle of a write, a delete or a compaction.
std::vector<Report> run_and_kill(const std::string& dir, int round, std::mt19937_64& rng) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const uint64_t child_seed = rng();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Child(pipe_fds[1], round, child_seed).run(dir);
  }
  ::close(pipe_fds[1]);

  std::vector<Report> reports;
  std::string partial;
  const bool during_open = rng() % 5 == 0;
  const size_t kill_after = 1 + rng() % 60;
  if (during_open) {
    sleep_micros(static_cast<long>(rng() % 3000));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports.size() < kill_after && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && !read_reports(pipe_fds[0], reports, partial)) break;
      if (!reports.empty() && reports.back().kind == Report::Failed) break;
    }
    sleep_micros(static_cast<long>(rng() % 4000));
  }
  ::kill(pid, SIGKILL);
  while (read_reports(pipe_fds[0], reports, partial)) {
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return reports;
}

// True when `found` holds exactly the first found.size() layers of `expected`.
bool leading_layers(const std::map<uint16_t, std::vector<float>>& found,
                    const std::map<uint16_t, std::vector<float>>& expected) {
  if (found.size() > expected.size()) return false;
  auto want = expected.begin();
  for (auto have = found.begin(); have != found.end(); ++have, ++want) {
    if (have->first != want->first) return false;
  }
  std::map<uint16_t, std::vector<float>> prefix(expected.begin(), want);
  return same_layers(found, prefix);
}

// Reopens the directory and holds it against the ledger; then writes one pack
// and checks that its id is new.
void check_and_write(const std::string& dir, Ledger& ledger, uint64_t parent_seed) {
  auto engine = open_engine(dir, SEGMENT_SIZE, NO_GRAPH);
  ASSERT_TRUE(engine);
  const PackDirectory& directory = engine->pack_directory();

  // Every acknowledged pack is whole: its layers and text are exactly those of
  // its seed (its owner). A pack whose write was killed before it was
  // acknowledged may have reached the file only in part (a batch or a
  // roll-over spans several writes); what did reach it is exact: its first
  // layers, in payload order.
  for (const PackId pack : directory.pack_ids()) {
    const auto owner = directory.owner(pack);
    ASSERT_TRUE(owner.has_value()) << "pack " << pack;
    const PackWriteRequest request = crash_pack(*owner);
    const auto layers = stored_layers(*engine, pack);
    ASSERT_TRUE(layers.has_value()) << "pack " << pack << " has an unreadable cell";
    const bool acknowledged = ledger.seeds.contains(pack) && !ledger.adopted_texts.contains(pack);
    if (acknowledged) {
      EXPECT_TRUE(same_layers(*layers, expected_layers(request))) << "acknowledged pack " << pack << " seed " << *owner;
    } else {
      EXPECT_TRUE(leading_layers(*layers, expected_layers(request))) << "pack " << pack << " seed " << *owner;
    }
    const auto text = engine->text_store()->get(pack);
    if (auto adopted = ledger.adopted_texts.find(pack); adopted != ledger.adopted_texts.end()) {
      EXPECT_EQ(text, adopted->second) << "pack " << pack;
    } else if (ledger.packs.contains(pack) && ledger.packs.at(pack) != Fate::DeletePending) {
      EXPECT_EQ(text, request.text) << "pack " << pack;
    } else {
      // A write killed between its data sync and its text sync: the text may
      // be missing, never wrong.
      EXPECT_TRUE(!text || text == request.text) << "pack " << pack;
    }
    if (auto known = ledger.seeds.find(pack); known != ledger.seeds.end()) {
      EXPECT_EQ(known->second, *owner) << "pack " << pack << " holds another pack's data";
    }
    ledger.highest_id = std::max(ledger.highest_id, pack);
  }

  for (auto& [pack, fate] : ledger.packs) {
    const bool found = directory.contains(pack);
    switch (fate) {
      case Fate::Present:
        EXPECT_TRUE(found) << "acknowledged pack " << pack << " is missing";
        break;
      case Fate::Deleted:
        EXPECT_FALSE(found) << "deleted pack " << pack << " came back";
        EXPECT_FALSE(engine->text_store()->get(pack).has_value()) << "deleted pack " << pack << " kept its text";
        break;
      case Fate::DeletePending:
        // The crash settled it one way or the other, for good.
        fate = found ? Fate::Present : Fate::Deleted;
        break;
    }
  }
  // Packs written but never acknowledged are durable now that they were
  // found, with the text (or none) they were found with.
  for (const PackId pack : directory.pack_ids()) {
    if (!ledger.packs.contains(pack)) {
      ledger.packs[pack] = Fate::Present;
      ledger.seeds[pack] = *directory.owner(pack);
      ledger.adopted_texts[pack] = engine->text_store()->get(pack);
    }
  }
  EXPECT_EQ(engine->status().pack_count, directory.pack_count());

  auto id = engine->mem_write_pack(crash_pack(parent_seed));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_GT(*id, ledger.highest_id) << "a pack id was handed out again";
  ledger.apply({Report::Written, *id, parent_seed});
}

TEST(EngineCrashTest, AcknowledgedPacksSurviveSigkillAndDeletesStayDeleted) {
  TempDir dir;
  std::mt19937_64 rng(std::random_device{}());
  // CDW_CRASH_SEED replays a failed run's choices (the kill moments still vary).
  const char* fixed = std::getenv("CDW_CRASH_SEED");
  const uint64_t seed = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : rng();
  SCOPED_TRACE(testing::Message() << "rng seed " << seed);
  rng.seed(seed);

  Ledger ledger;
  size_t acknowledged = 0;
  size_t compactions = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (const Report& report : run_and_kill(dir.path(), round, rng)) {
      ASSERT_NE(report.kind, Report::Failed) << "child failed: " << report.text;
      ledger.apply(report);
      acknowledged += report.kind == Report::Written;
      compactions += report.kind == Report::Compacted;
    }
    check_and_write(dir.path(), ledger, 900000000 + static_cast<uint64_t>(round));
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  // The rounds did real work: most of them got past their open.
  EXPECT_GT(acknowledged, static_cast<size_t>(ROUNDS));
  RecordProperty("acknowledged_packs", static_cast<int>(acknowledged));
  RecordProperty("compactions", static_cast<int>(compactions));
  RecordProperty("unacknowledged_packs_found", static_cast<int>(ledger.adopted_texts.size()));
}

}  // namespace
}  // namespace cdw_engine
