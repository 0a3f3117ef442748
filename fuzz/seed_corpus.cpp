// Writes the seed corpus of every harness with the engine itself, so that
// the seeds always match the formats the engine writes today.
//
//   cdw_fuzz_seeds OUT_DIR
//
// builds a small engine directory (packs of every tier, one keyed by a token
// matrix, cell-level cells with parents, pack links, a deletion, adapter
// entries, scheduled actions, the graph index, two segments), snapshots it,
// and writes OUT_DIR/<harness>/<seed> files laid out the way each harness
// reads its input.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_dir_container.h"
#include "format/tar.h"
#include "fuzz_support.h"
#include "index/vamana/vamana_index.h"
#include "snapshot/snapshot.h"
#include "storage/cell_codec.h"
#include "storage/cut_note.h"
#include "storage/reader_boundary.h"
#include "storage/segment.h"
#include "storage/text_store.h"

namespace {

using cdw_core::CellRecord;
using cdw_engine::Engine;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cdw_fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(T&& result, const char* what) {
  if (!result) die(std::string(what) + " failed: " + result.error().message());
  return std::forward<T>(result);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes first(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

class Corpus {
 public:
  explicit Corpus(std::string root) : root_(std::move(root)) {}

  void add(const std::string& harness, const std::string& name, std::span<const uint8_t> bytes) {
    const std::string dir = root_ + "/" + harness;
    std::filesystem::create_directories(dir);
    cdw_fuzz::write_file(dir + "/" + name, bytes);
    ++count_;
  }
  // A seed for the harnesses that write (count) acknowledged records of
  // their own and take the rest as the tail.
  void add_tail(const std::string& harness, const std::string& name, uint8_t count, const Bytes& tail) {
    add(harness, name, concat({std::span(&count, 1), tail}));
  }
  size_t count() const { return count_; }

 private:
  std::string root_;
  size_t count_ = 0;
};

std::vector<float> key_of(size_t seed) {
  std::vector<float> key(8);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<float>((seed * 7 + i * 3) % 11) - 5.0f;
  return key;
}

// The engine directory every seed comes from.
void build_engine_dir(const std::string& dir, const std::string& archive) {
  auto engine = std::move(*must(Engine::open(dir, {.vamana_threshold = 1000, .segment_size = 1536}), "open"));
  std::vector<cdw_core::PackId> packs;
  const float saliences[] = {10.0f, 70.0f, 90.0f, 30.0f, 65.0f, 50.0f};
  const char* texts[] = {"First note. Second one!", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82 end",
                         "para one\n\npara two",    "",
                         "windows\r\n\r\nbreak",    "question? yes"};
  for (size_t i = 0; i < 6; ++i) {
    cdw_engine::PackWriteRequest request;
    request.owner = 1 + i % 2;
    request.retrieval_key = key_of(i);
    request.layer_payloads.push_back({0, std::vector<float>(40 + i, 0.5f * static_cast<float>(i))});
    request.layer_payloads.push_back({3, std::vector<float>(9, -1.5f)});
    request.salience = saliences[i];
    if (i != 3) request.text = texts[i];
    packs.push_back(*must(engine->mem_write_pack(std::move(request)), "pack write"));
  }
  // A pack keyed by a token matrix: its stored key is the encoded per-token form.
  std::vector<float> tokens(3 * 8);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<float>(i % 5) - 2.0f;
  (void)must(engine->mem_write_pack_tokens(2, tokens, 3, 8, {{0, std::vector<float>(8, 0.5f)}}, 75.0f, "tokens"),
             "token pack write");
  auto parent =
      *must(engine->mem_write(5, 2, key_of(10), std::vector<float>(12, 2.0f), 80.0f, std::nullopt), "cell write");
  (void)must(engine->mem_write(5, 2, key_of(11), std::vector<float>(3, 1.0f), 20.0f, parent), "child write");
  (void)must(engine->add_pack_edge(packs[0], packs[1], cdw_core::EdgeType::Follows), "pack edge");
  (void)must(engine->add_pack_edge(packs[2], packs[4], cdw_core::EdgeType::Supports), "pack edge");
  (void)must(engine->delete_pack(packs[5]), "delete");
  // Two packs of an owner of their own, deleted together: the deletion log
  // then holds a group as well as a plain record.
  for (size_t i = 0; i < 2; ++i) {
    cdw_engine::PackWriteRequest request;
    request.owner = 3;
    request.retrieval_key = key_of(20 + i);
    request.layer_payloads.push_back({0, std::vector<float>(8, 1.0f)});
    request.salience = 40.0f;
    (void)must(engine->mem_write_pack(std::move(request)), "pack write");
  }
  (void)must(engine->delete_owner(3), "owner delete");

  cdw_storage::SynapsisEntry adapter;
  adapter.id = 42;
  adapter.owner = 1;
  adapter.rank = 2;
  adapter.d_model = 3;
  adapter.lora_a = {0x3C00, 0x4000, 0x4200, 0x3800, 0x0000, 0xBC00};
  adapter.lora_b = {0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00};
  adapter.scale = 0x3C00;
  adapter.last_used = 7;
  adapter.quality = 0.75f;
  (void)must(engine->store_synapsis(adapter), "adapter append");
  adapter.id = 43;
  adapter.owner = 2;
  adapter.rank = 0;
  adapter.lora_a.clear();
  adapter.lora_b.clear();
  (void)must(engine->store_synapsis(adapter), "adapter append");

  (void)must(engine->schedule_evict_draft(2, 40.0f, cdw_format::SecondsNanos{1'900'000'000, 5}), "schedule add");
  (void)must(engine->schedule_evict_draft(1, 0.5f, cdw_format::SecondsNanos{1'700'000'000, 0}), "schedule add");
  (void)must(engine->build_vamana_index(), "graph build");  // over every retrieval cell
  (void)must(engine->flush(), "flush");
  (void)must(engine->snapshot(archive), "snapshot");
}

// Each record of a segment file, length field included.
std::vector<Bytes> records_of(const std::string& path) {
  std::vector<Bytes> records;
  auto segment = must(cdw_storage::Segment::open(path, 0, cdw_core::fs::real_file_system()), "segment open");
  cdw_storage::ScanOptions options;
  options.visit = [&](const cdw_storage::ScannedRecord&, std::span<const uint8_t> bytes) {
    records.emplace_back(bytes.begin(), bytes.end());
  };
  (void)must(cdw_storage::scan_segment(*segment, options), "segment scan");
  return records;
}

// A version-2 record without compression in its version-1 form: the codec
// byte after the tier byte is dropped.
Bytes as_version_1(const Bytes& v2) {
  constexpr size_t kCodecAt = 75;
  Bytes v1 = v2;
  v1.erase(v1.begin() + kCodecAt);
  const uint32_t record_len = static_cast<uint32_t>(v1.size() - 4);
  std::memcpy(v1.data(), &record_len, 4);
  return v1;
}

void add_cell_record_seeds(Corpus& corpus, const std::vector<Bytes>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t mode = static_cast<uint8_t>((i % 3) << 1);  // version 2, each choice of parts
    corpus.add_tail("cell_record", "segment_record_" + std::to_string(i), mode, records[i]);
  }
  // Records of every tier through the encoder, and one in version 1.
  cdw_storage::PayloadCompressor compressor;
  for (uint8_t tier = 0; tier < 3; ++tier) {
    CellRecord r;
    r.cell_id = 100 + tier;
    r.owner = 9;
    r.pack_id = 4;
    r.layer = tier == 0 ? cdw_core::RETRIEVAL_KEY_LAYER : tier;
    r.tier = static_cast<cdw_core::Tier>(tier);
    r.key = key_of(tier);
    r.value.assign(70, 0.25f);
    r.aux = {1.0f, -2.0f};
    Bytes encoded;
    (void)must(cdw_storage::encode_cell_record(r, compressor, encoded), "encode");
    corpus.add_tail("cell_record", "encoded_tier_" + std::to_string(tier), 0, encoded);
    if (tier == 0) corpus.add_tail("cell_record", "version_1", 1, as_version_1(encoded));
  }
}

// Seeds for a record file of the harnesses with a damaged-tail mode: the
// whole file alone, the file behind acknowledged records, and a torn copy.
void add_log_seeds(Corpus& corpus, const std::string& harness, const Bytes& file, uint8_t count) {
  corpus.add_tail(harness, "file", 0, file);
  corpus.add_tail(harness, "after_acknowledged", count, file);
  if (file.size() > 5) corpus.add_tail(harness, "torn", count, first(file, file.size() - 5));
}

Bytes small_archive_with_long_names(const std::string& path) {
  {
    auto file = must(cdw_core::fs::real_file_system().create_truncate(path), "archive create");
    cdw_format::tar::TarWriter writer(*file);
    cdw_format::tar::HeaderFields fields;
    fields.mode = 0644;
    fields.uid = 0;
    fields.gid = 0;
    fields.path = "engine_state/" + std::string(120, 'n') + "/text_store.bin";
    const Bytes data = bytes_of("long name entry");
    (void)must(writer.append_entry(fields, data), "archive entry");
    fields.path = "engine_state/sub";
    fields.type = cdw_format::tar::TYPE_DIRECTORY;
    (void)must(writer.append_entry(fields, {}), "archive entry");
    fields.path = "pax";
    fields.type = cdw_format::tar::TYPE_PAX_HEADER;
    const Bytes pax = bytes_of("30 path=engine_state/sub/file\n");
    (void)must(writer.append_entry(fields, pax), "archive entry");
    fields.path = "ignored";
    fields.type = cdw_format::tar::TYPE_REGULAR;
    (void)must(writer.append_entry(fields, data), "archive entry");
    (void)must(writer.finish(), "archive finish");
  }
  return cdw_fuzz::read_file(path);
}

void add_chunk_boundary_seeds(Corpus& corpus) {
  const std::string texts[] = {"One sentence. Another one! A third? Yes", "para one\n\npara two\r\n\r\npara three",
                               "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82\xE6\x96\x87\xEF\xBC\x81 caf\xC3\xA9",
                               "nospaceatall"};
  uint8_t strategy = 0;
  for (const auto& text : texts) {
    for (uint64_t max_pos : {uint64_t{7}, uint64_t{20}, ~uint64_t{0}}) {
      Bytes seed{strategy};
      const auto* p = reinterpret_cast<const uint8_t*>(&max_pos);
      seed.insert(seed.end(), p, p + sizeof max_pos);
      seed.insert(seed.end(), text.begin(), text.end());
      corpus.add("chunk_boundary", "text_" + std::to_string(corpus.count()), seed);
      strategy = static_cast<uint8_t>((strategy + 1) % 3);
    }
  }
}

// A cut note for `length`, as the stores write one: the undo of an append to
// a file that is gone cannot cut it, and so notes the cut.
Bytes cut_note_for(const std::string& work, uint64_t length) {
  const std::string missing = work + "/noted_" + std::to_string(length);
  if (cdw_storage::undo_append(cdw_core::fs::real_file_system(), missing, length) != cdw_storage::UndoOutcome::Noted) {
    die("cut note for " + missing + " not written");
  }
  return cdw_fuzz::read_file(cdw_storage::cut_note_path(missing));
}

// The cut_note harness's input: mode, the note, the record file.
Bytes cut_note_seed(uint8_t mode, const Bytes& note, const Bytes& file) {
  const uint8_t note_size = static_cast<uint8_t>(note.size());
  return concat({std::span(&mode, 1), std::span(&note_size, 1), note, file});
}

void add_cut_note_seeds(Corpus& corpus, const std::string& work, const Bytes& deletions, const Bytes& adapters) {
  const Bytes cuts_last_deletion = cut_note_for(work, deletions.size() - 8);
  corpus.add("cut_note", "deletion_log_cut", cut_note_seed(0, cuts_last_deletion, deletions));
  corpus.add("cut_note", "deletion_log_torn_note", cut_note_seed(0, first(cuts_last_deletion, 15), deletions));
  corpus.add("cut_note", "deletion_log_without_note", cut_note_seed(2, {}, deletions));
  corpus.add("cut_note", "synaptic_cut", cut_note_seed(1, cut_note_for(work, adapters.size() - 3), adapters));
  corpus.add("cut_note", "synaptic_note_past_end", cut_note_seed(5, cut_note_for(work, adapters.size() + 9), adapters));
}

// The boundary a writer session of the engine left: read as the live
// writer's (locked), as a file nobody holds, torn, and replaced by a new
// session.
void add_reader_boundary_seeds(Corpus& corpus, const Bytes& boundary) {
  corpus.add_tail("reader_boundary", "locked", 1, boundary);
  corpus.add_tail("reader_boundary", "unlocked", 0, boundary);
  corpus.add_tail("reader_boundary", "locked_torn", 1, first(boundary, boundary.size() - 5));
  corpus.add_tail("reader_boundary", "republished", 2, boundary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: cdw_fuzz_seeds OUT_DIR");
  const std::string out = argv[1];
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string work = out + "/.work";
  const std::string dir = work + "/engine";
  const std::string archive = work + "/snapshot.tar";
  std::filesystem::create_directories(work);
  build_engine_dir(dir, archive);

  Corpus corpus(out);
  auto file = [&](const char* name) { return cdw_fuzz::read_file(dir + "/" + name); };

  const Bytes segment = file("segment_000000.cdw");
  const auto records = records_of(dir + "/segment_000000.cdw");
  add_cell_record_seeds(corpus, records);
  const Bytes segment_records(segment.begin() + cdw_storage::SEGMENT_HEADER_SIZE, segment.end());
  corpus.add_tail("segment_scan", "whole_file", 0x80, segment);
  corpus.add_tail("segment_scan", "records_after_acknowledged", 3, segment_records);
  corpus.add_tail("segment_scan", "torn_records", 2, first(segment_records, segment_records.size() - 7));

  add_log_seeds(corpus, "text_store", file(cdw_storage::TEXT_STORE_FILE), 3);
  add_log_seeds(corpus, "deletion_log", file(cdw_storage::DELETION_LOG_FILE), 4);
  corpus.add_tail("deletion_log", "after_acknowledged_groups", 4 | 16, file(cdw_storage::DELETION_LOG_FILE));
  add_log_seeds(corpus, "synaptic_file", file(cdw_storage::SYNAPTIC_FILE), 2);
  add_log_seeds(corpus, "trace_wal", file(cdw_trace::TRACE_WAL_FILE_NAME), 3);
  corpus.add("vamana_file", "graph", file(cdw_index::VAMANA_FILE_NAME));
  corpus.add("schedule", "schedule", file(std::string(cdw_schedule::SCHEDULE_FILE_NAME).c_str()));

  const Bytes snapshot = cdw_fuzz::read_file(archive);
  const Bytes long_names = small_archive_with_long_names(work + "/long_names.tar");
  for (const char* harness : {"tar", "restore"}) {
    corpus.add(harness, "snapshot", snapshot);
    corpus.add(harness, "long_names", long_names);
  }
  auto manifest =
      must(cdw_snapshot::snapshot_read_manifest(archive, cdw_core::fs::real_file_system()), "manifest read");
  corpus.add("manifest", "manifest", bytes_of(cdw_snapshot::render_snapshot_manifest(*manifest)));

  Bytes engine_dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const auto known = std::find(cdw_fuzz::ENGINE_DIR_FILES.begin(), cdw_fuzz::ENGINE_DIR_FILES.end(), name);
    if (known == cdw_fuzz::ENGINE_DIR_FILES.end()) {
      std::fprintf(stderr, "cdw_fuzz_seeds: %s is not in ENGINE_DIR_FILES and is left out\n", name.c_str());
      continue;
    }
    const auto index = static_cast<size_t>(known - cdw_fuzz::ENGINE_DIR_FILES.begin());
    cdw_fuzz::pack_engine_file(engine_dir, index, cdw_fuzz::read_file(entry.path().string()));
  }
  corpus.add("engine_dir", "engine", engine_dir);
  // The same directory with notes that cut off the last record of the first
  // segment, of the text store and of the deletion log.
  auto file_index = [](std::string_view name) {
    return static_cast<size_t>(std::find(cdw_fuzz::ENGINE_DIR_FILES.begin(), cdw_fuzz::ENGINE_DIR_FILES.end(), name) -
                               cdw_fuzz::ENGINE_DIR_FILES.begin());
  };
  const Bytes texts = file(cdw_storage::TEXT_STORE_FILE);
  const Bytes deletions = file(cdw_storage::DELETION_LOG_FILE);
  Bytes noted_engine_dir = engine_dir;
  cdw_fuzz::pack_engine_file(noted_engine_dir, file_index("segment_000000.cdw.cut"),
                             cut_note_for(work, segment.size() - records.back().size()));
  cdw_fuzz::pack_engine_file(noted_engine_dir, file_index("text_store.bin.cut"), cut_note_for(work, texts.size() - 1));
  cdw_fuzz::pack_engine_file(noted_engine_dir, file_index("deletion_log.bin.cut"),
                             cut_note_for(work, deletions.size() - 8));
  corpus.add("engine_dir", "engine_with_cut_notes", noted_engine_dir);
  add_cut_note_seeds(corpus, work, deletions, file(cdw_storage::SYNAPTIC_FILE));
  add_reader_boundary_seeds(corpus, file(cdw_storage::READER_BOUNDARY_FILE));
  add_chunk_boundary_seeds(corpus);

  std::filesystem::remove_all(work);
  std::printf("cdw_fuzz_seeds: %zu seeds in %s\n", corpus.count(), out.c_str());
  return 0;
}
