// The adapter file "synaptic.cdw" with untrusted bytes after its
// acknowledged records.
//
// Input: u8 count, then bytes. The file first receives (count & 7) entries
// of its own; the bytes follow them as a damaged tail (with none written
// they are the whole file).
//
// Properties:
//  - the scan lists every acknowledged entry first, at its offset, and every
//    listed entry loads; the acknowledged ones load exactly as appended;
//  - an entry appended after the damaged tail, and every entry loaded before
//    it, load identical after a reopen.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/synaptic_file.h"

namespace {

using cdw_storage::SynapsisEntry;
using cdw_storage::SynapticFile;

SynapsisEntry make_entry(uint32_t i) {
  SynapsisEntry e;
  e.id = 10 + i;
  e.owner = i % 2;
  e.rank = i % 3;
  e.d_model = 1 + i;
  const size_t values = size_t{e.rank} * e.d_model;
  for (size_t v = 0; v < values; ++v) {
    e.lora_a.push_back(static_cast<uint16_t>(0x3C00 + v));
    e.lora_b.push_back(static_cast<uint16_t>(0xBC00 + i));
  }
  e.scale = 0x3800;
  e.last_used = 1000 + i;
  e.quality = 0.5f * static_cast<float>(i);
  return e;
}

// Every listed entry of every owner, loaded; each owner's in file order.
std::map<uint64_t, std::vector<SynapsisEntry>> load_all(const SynapticFile& file) {
  std::map<uint64_t, std::vector<SynapsisEntry>> by_owner;
  for (const auto& listed : file.entries()) {
    if (by_owner.contains(listed.owner)) continue;
    auto loaded = file.load_owner(listed.owner);
    FUZZ_CHECK(loaded.has_value());
    by_owner[listed.owner] = std::move(*loaded);
  }
  return by_owner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const size_t count = in.take<uint8_t>() & 7;
  const auto tail = in.rest();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("synaptic");
  const std::string path = dir + "/" + cdw_storage::SYNAPTIC_FILE;

  std::vector<SynapsisEntry> appended;
  std::vector<SynapticFile::SynapsisIndexEntry> listed;
  {
    auto file = SynapticFile::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(file.has_value());
    for (size_t i = 0; i < count; ++i) {
      appended.push_back(make_entry(static_cast<uint32_t>(i)));
      FUZZ_CHECK(file->append(appended.back()).has_value());
    }
    listed = file->entries();
  }
  cdw_fuzz::write_file(path, tail, /*append=*/true);

  std::map<uint64_t, std::vector<SynapsisEntry>> before;
  {
    auto file = SynapticFile::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(file.has_value());
    FUZZ_CHECK(file->entries().size() >= count);
    for (size_t i = 0; i < count; ++i) {
      FUZZ_CHECK(file->entries()[i].id == listed[i].id);
      FUZZ_CHECK(file->entries()[i].owner == listed[i].owner);
      FUZZ_CHECK(file->entries()[i].offset == listed[i].offset);
    }
    before = load_all(*file);
    // Each owner's acknowledged entries come first in its list.
    std::map<uint64_t, size_t> seen;
    for (const auto& e : appended) {
      const auto& list = before[e.owner];
      const size_t at = seen[e.owner]++;
      FUZZ_CHECK(at < list.size());
      FUZZ_CHECK(list[at] == e);
    }
    FUZZ_CHECK(file->append(make_entry(5)).has_value());
  }
  before[make_entry(5).owner].push_back(make_entry(5));

  auto reopened = SynapticFile::open(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(reopened.has_value());
  const auto after = load_all(*reopened);
  FUZZ_CHECK(after.size() == before.size());
  for (const auto& [owner, entries] : before) {
    FUZZ_CHECK(after.contains(owner));
    const auto& list = after.at(owner);
    FUZZ_CHECK(list.size() == entries.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // Quality may be any bit pattern in the tail: compare it bit for bit.
      FUZZ_CHECK(list[i].id == entries[i].id && list[i].lora_a == entries[i].lora_a &&
                 list[i].lora_b == entries[i].lora_b && list[i].last_used == entries[i].last_used &&
                 cdw_fuzz::same_bits(list[i].quality, entries[i].quality) && list[i].scale == entries[i].scale);
    }
  }
  return 0;
}
