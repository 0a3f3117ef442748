// A cut note "<file>.cut" from untrusted bytes, beside a record file from
// untrusted bytes, read by the note's reader and by the loads that honour it.
//
// Input: u8 mode, u8 note length (& 31), the note's bytes, then the record
// file's bytes. The file is "deletion_log.bin", or "synaptic.cdw" when
// mode & 1. With mode & 2 no note is written; with mode & 4 the note's first
// eight bytes are made a valid magic and version, so that most inputs reach
// the loads that honour a note.
//
// Properties:
//  - read_cut_note gives a length exactly when the note has the layout
//    ("CDWCUT", u16 version 1, u64 length: 16 bytes), the length the note
//    holds; any other note is an error naming it; no note is nullopt;
//  - a store opened beside a valid note lists what the same store lists
//    when its file is cut to the noted length and there is no note; beside
//    an invalid note it refuses to open;
//  - one append to each of the two leaves identical files, and no note: the
//    note never stands in front of the acknowledged record.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "storage/cut_note.h"
#include "storage/deletion_log.h"
#include "storage/synaptic_file.h"

namespace {

namespace fs = cdw_core::fs;
using cdw_storage::DeletionLog;
using cdw_storage::SynapsisEntry;
using cdw_storage::SynapticFile;

constexpr size_t kNoteSize = 16;
constexpr cdw_core::PackId kAppendedId = 0xC07;

// The note's layout, read independently of its reader.
std::optional<uint64_t> parse_note(std::span<const uint8_t> note) {
  static constexpr uint8_t kHead[8] = {'C', 'D', 'W', 'C', 'U', 'T', 1, 0};
  if (note.size() != kNoteSize || std::memcmp(note.data(), kHead, sizeof kHead) != 0) return std::nullopt;
  return cdw_core::load_le<uint64_t>(note.data() + 8);
}

SynapsisEntry appended_entry() {
  SynapsisEntry e;
  e.id = 77;
  e.owner = 4;
  e.rank = 1;
  e.d_model = 2;
  e.lora_a = {0x3C00, 0x4000};
  e.lora_b = {0xBC00, 0x3800};
  e.scale = 0x3C00;
  e.last_used = 9;
  e.quality = 0.25f;
  return e;
}

// What a store in `dir` lists: the deletion log's ids, or the adapter
// file's entries (id, owner, offset) and every owner's loaded entries; an
// error when it does not open.
struct Listing {
  std::vector<cdw_core::PackId> ids;
  std::vector<std::array<uint64_t, 3>> entries;
  std::vector<SynapsisEntry> loaded;
};

// Quality may be any bit pattern, NaN too: compared bit for bit.
bool same_listing(const Listing& a, const Listing& b) {
  auto same_entry = [](const SynapsisEntry& x, const SynapsisEntry& y) {
    SynapsisEntry x_aside = x;
    SynapsisEntry y_aside = y;
    x_aside.quality = y_aside.quality = 0.0f;
    return x_aside == y_aside && cdw_fuzz::same_bits(x.quality, y.quality);
  };
  return a.ids == b.ids && a.entries == b.entries &&
         std::equal(a.loaded.begin(), a.loaded.end(), b.loaded.begin(), b.loaded.end(), same_entry);
}

std::optional<Listing> list_store(const std::string& dir, bool synaptic) {
  Listing listing;
  if (!synaptic) {
    auto log = DeletionLog::open(dir, fs::real_file_system());
    if (!log) return std::nullopt;
    listing.ids = log->ids();
    return listing;
  }
  auto file = SynapticFile::open(dir, fs::real_file_system());
  if (!file) return std::nullopt;
  std::vector<uint64_t> owners;
  for (const auto& e : file->entries()) {
    listing.entries.push_back({e.id, e.owner, e.offset});
    if (std::find(owners.begin(), owners.end(), e.owner) == owners.end()) owners.push_back(e.owner);
  }
  for (uint64_t owner : owners) {
    auto loaded = file->load_owner(owner);
    FUZZ_CHECK(loaded.has_value());
    listing.loaded.insert(listing.loaded.end(), loaded->begin(), loaded->end());
  }
  return listing;
}

// One append to the store of `dir`.
bool append_one(const std::string& dir, bool synaptic) {
  if (!synaptic) {
    auto log = DeletionLog::open(dir, fs::real_file_system());
    return log && log->append(kAppendedId).has_value();
  }
  auto file = SynapticFile::open(dir, fs::real_file_system());
  return file && file->append(appended_entry()).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const uint8_t mode = in.take<uint8_t>();
  const bool synaptic = (mode & 1) != 0;
  const bool noted = (mode & 2) == 0;
  std::vector<uint8_t> note;
  {
    const auto bytes = in.take_bytes(in.take<uint8_t>() & 31);
    note.assign(bytes.begin(), bytes.end());
  }
  if ((mode & 4) != 0 && note.size() >= 8) std::memcpy(note.data(), "CDWCUT\x01\x00", 8);
  const auto file = in.rest();

  const std::string name = synaptic ? cdw_storage::SYNAPTIC_FILE : cdw_storage::DELETION_LOG_FILE;
  const std::string noted_dir = cdw_fuzz::Scratch::get().fresh("cut_note_noted");
  const std::string noted_path = noted_dir + "/" + name;
  const std::string note_path = cdw_storage::cut_note_path(noted_path);
  cdw_fuzz::write_file(noted_path, file);
  if (noted) cdw_fuzz::write_file(note_path, note);

  const auto read = cdw_storage::read_cut_note(fs::real_file_system(), noted_path);
  const std::optional<uint64_t> expected = noted ? parse_note(note) : std::nullopt;
  if (noted && !expected) {
    FUZZ_CHECK(!read.has_value());
    FUZZ_CHECK(read.error().message().find(note_path) != std::string::npos);
    FUZZ_CHECK(!list_store(noted_dir, synaptic).has_value());
    return 0;
  }
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(*read == expected);

  // The same file cut where the note says, without a note.
  const std::string cut_dir = cdw_fuzz::Scratch::get().fresh("cut_note_cut");
  const std::string cut_path = cut_dir + "/" + name;
  const size_t cut_length = static_cast<size_t>(std::min<uint64_t>(expected.value_or(UINT64_MAX), file.size()));
  cdw_fuzz::write_file(cut_path, file.first(cut_length));

  const auto listed_noted = list_store(noted_dir, synaptic);
  const auto listed_cut = list_store(cut_dir, synaptic);
  FUZZ_CHECK(listed_noted.has_value() == listed_cut.has_value());
  if (!listed_noted) return 0;
  FUZZ_CHECK(same_listing(*listed_noted, *listed_cut));

  const bool appended_noted = append_one(noted_dir, synaptic);
  const bool appended_cut = append_one(cut_dir, synaptic);
  FUZZ_CHECK(appended_noted == appended_cut);
  if (!appended_noted) return 0;
  FUZZ_CHECK(!std::filesystem::exists(note_path));
  FUZZ_CHECK(cdw_fuzz::read_file(noted_path) == cdw_fuzz::read_file(cut_path));
  return 0;
}
