// A whole engine directory from untrusted bytes, opened by the engine.
//
// Input: the directory's files (engine_dir_container.h). Cut notes among
// them bound the loads of every open. When the input holds
// "reader_boundary.bin", a reader opens first, while this harness holds the
// writer lock and the boundary's flock as a live writer would, so that the
// reader reads within the (untrusted) boundary.
//
// Properties:
//  - open succeeds or returns an error; so do the reads, the refresh and
//    the compaction after it, and a reader's open, reads and refresh;
//  - an engine that opened takes a pack write, and after a compaction and a
//    close it opens again with every pack it listed, their texts, and the
//    new pack.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/read/read_results.h"
#include "engine_dir_container.h"
#include "fuzz_support.h"
#include "storage/block_pool.h"
#include "storage/reader_boundary.h"
#include "storage/text_store.h"
#include "storage/writer_lock.h"

namespace {

using cdw_engine::Engine;
using cdw_engine::PackWriteRequest;

constexpr uint64_t kVamanaThreshold = 4;
constexpr size_t kMaxPacksVisited = 32;

void exercise_reads(Engine& engine, size_t dim) {
  (void)engine.status();
  (void)engine.owners();
  const std::vector<float> query(dim, 0.25f);
  (void)engine.mem_read_pack(query, 4, std::nullopt);
  (void)engine.mem_read(query, 4, std::nullopt);
  (void)engine.schedule().list_sorted();
  size_t visited = 0;
  for (const auto& listing : engine.list_packs(std::nullopt)) {
    if (++visited > kMaxPacksVisited) break;
    (void)engine.load_pack_by_id(listing.pack_id);
    (void)engine.pack_links(listing.pack_id, cdw_core::EDGE_TYPE_ANY);
  }
}

struct Listed {
  std::vector<cdw_engine::PackListing> packs;
  std::map<cdw_core::PackId, std::optional<std::string>> texts;
};

Listed listed(const Engine& engine) {
  Listed out;
  out.packs = engine.list_packs(std::nullopt);
  for (const auto& p : out.packs) out.texts[p.pack_id] = engine.text_store()->get(p.pack_id);
  return out;
}

// A reader's open under a boundary this harness holds as a live writer
// session does: the writer lock taken, and the boundary file flocked by a
// descriptor of its own.
void exercise_reader(const std::string& dir) {
  auto& fs = cdw_core::fs::real_file_system();
  const std::string boundary = dir + "/" + cdw_storage::READER_BOUNDARY_FILE;
  if (!std::filesystem::is_regular_file(boundary)) return;
  auto writer = cdw_storage::WriterLock::try_take(dir, fs);
  FUZZ_CHECK(writer.has_value() && writer->held());
  auto holder = fs.open_read(boundary);
  FUZZ_CHECK(holder.has_value());
  auto locked = holder->try_lock_exclusive();
  FUZZ_CHECK(locked.has_value() && *locked);
  auto engine = Engine::open(dir, {.vamana_threshold = kVamanaThreshold});
  if (!engine) return;
  FUZZ_CHECK(!(*engine)->is_writer());
  exercise_reads(**engine, static_cast<size_t>((*engine)->key_dim().value_or(8)));
  (void)(*engine)->refresh();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = cdw_fuzz::Scratch::get().fresh("engine");
  cdw_fuzz::unpack_engine_dir(std::span(data, size), dir);
  exercise_reader(dir);

  Listed before;
  cdw_core::PackId written = 0;
  {
    auto engine = Engine::open(dir, {.vamana_threshold = kVamanaThreshold});
    if (!engine) return 0;
    const size_t dim = static_cast<size_t>((*engine)->key_dim().value_or(8));
    exercise_reads(**engine, dim);

    PackWriteRequest request;
    request.owner = 3;
    request.retrieval_key.assign(dim, 0.5f);
    request.layer_payloads.push_back({0, std::vector<float>(16, 1.0f)});
    request.salience = 0.5f;
    request.text = "written after open";
    auto id = (*engine)->mem_write_pack(std::move(request));
    // A directory whose stored or deleted ids reach the top of the range
    // refuses new packs rather than wrapping; nothing else may refuse one.
    if (!id && id.error().kind() == cdw_core::ErrorKind::CapacityExceeded) return 0;
    FUZZ_CHECK(id.has_value());
    written = *id;
    before = listed(**engine);
    (void)(*engine)->refresh();
    (void)(*engine)->compact();
  }

  auto reopened = Engine::open(dir, {.vamana_threshold = kVamanaThreshold});
  if (!reopened) std::fprintf(stderr, "reopen failed: %s\n", reopened.error().message().c_str());
  FUZZ_CHECK(reopened.has_value());
  const Listed after = listed(**reopened);
  for (const auto& pack : before.packs) {
    FUZZ_CHECK(after.texts.contains(pack.pack_id));
    FUZZ_CHECK(after.texts.at(pack.pack_id) == before.texts.at(pack.pack_id));
  }
  FUZZ_CHECK(after.texts.contains(written));
  FUZZ_CHECK(after.texts.at(written) == "written after open");
  return 0;
}
