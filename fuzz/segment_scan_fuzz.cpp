// A segment file with untrusted bytes after its last acknowledged record,
// scanned and indexed by the block pool.
//
// Input: u8 flags, then bytes. With bit 7 set the bytes are the whole file
// "segment_000000.cdw". Otherwise the pool first writes (flags & 7) records
// of its own, and the bytes follow them as a damaged tail.
//
// Properties:
//  - every record the pool acknowledged before the tail reads back
//    identical after the reopen (unless the tail holds a later copy of its
//    id, which wins by the format's rule);
//  - a record appended after the reopen, and every record readable before
//    it, read back identical after another reopen;
//  - every complete record of a scan decodes or is refused, never crashes.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "storage/block_pool.h"

namespace {

using cdw_core::CellId;
using cdw_core::CellRecord;
using cdw_storage::BlockPool;
using cdw_storage::CellParts;

constexpr CellId kAppendedId = 1000;

CellRecord make_record(CellId id, uint32_t seed) {
  CellRecord r;
  r.cell_id = id;
  r.owner = 7;
  r.pack_id = 1;
  r.layer = seed == 0 ? cdw_core::RETRIEVAL_KEY_LAYER : static_cast<uint16_t>(seed);
  r.tier = static_cast<cdw_core::Tier>(seed % 3);
  r.importance = 0.25f * static_cast<float>(seed);
  r.created_at_ns = r.updated_at_ns = 1000 + seed;
  r.key.resize(8);
  for (size_t i = 0; i < r.key.size(); ++i) r.key[i] = static_cast<float>(i) - 3.5f * static_cast<float>(seed);
  r.value.resize(5 * seed);
  for (size_t i = 0; i < r.value.size(); ++i) r.value[i] = 0.125f * static_cast<float>(i);
  return r;
}

// The cell ids of the complete records at or after `from` in the file.
std::set<CellId> ids_from(const std::string& path, uint64_t from) {
  std::set<CellId> ids;
  auto segment = cdw_storage::Segment::open(path, 0, cdw_core::fs::real_file_system());
  if (!segment) return ids;
  auto scan = cdw_storage::scan_segment(*segment);
  if (!scan) return ids;
  for (const auto& r : scan->records) {
    if (r.offset >= from) ids.insert(r.cell_id);
  }
  return ids;
}

// Every record of the file, decoded whole; none may crash the decoder.
void scan_and_decode(const std::string& path) {
  auto segment = cdw_storage::Segment::open(path, 0, cdw_core::fs::real_file_system());
  if (!segment) return;
  cdw_storage::ScanOptions options;
  options.visit = [&](const cdw_storage::ScannedRecord& record, std::span<const uint8_t> bytes) {
    auto decoded = cdw_storage::decode_cell_record(bytes, segment->format_version);
    if (decoded) FUZZ_CHECK(decoded->cell_id == record.cell_id);
  };
  (void)cdw_storage::scan_segment(*segment, options);
}

// What the pool returns for every id it indexes (failures left out).
std::map<CellId, CellRecord> readable_cells(const BlockPool& pool) {
  std::map<CellId, CellRecord> cells;
  for (CellId id : pool.cell_ids()) {
    if (auto r = pool.get(id)) cells.emplace(id, std::move(*r));
  }
  return cells;
}

void check_still_there(const BlockPool& pool, const std::map<CellId, CellRecord>& expected) {
  for (const auto& [id, record] : expected) {
    auto got = pool.get(id);
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(cdw_fuzz::same_record(*got, record));
  }
}

// Appends one record to a pool that opened over the damaged file, then
// reopens: what was readable stays so, and the new record is there.
void check_append_after(const std::string& dir, std::map<CellId, CellRecord> expected) {
  {
    auto pool = BlockPool::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(pool.has_value());
    FUZZ_CHECK((*pool)->append(make_record(kAppendedId, 4)).has_value());
    auto appended = (*pool)->get(kAppendedId);
    FUZZ_CHECK(appended.has_value());
    expected.insert_or_assign(kAppendedId, std::move(*appended));
  }
  auto reopened = BlockPool::open(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(reopened.has_value());
  check_still_there(**reopened, expected);
}

void run_whole_file(const std::string& dir, std::span<const uint8_t> bytes) {
  const std::string path = dir + "/segment_000000.cdw";
  cdw_fuzz::write_file(path, bytes);
  scan_and_decode(path);
  std::map<CellId, CellRecord> readable;
  {
    auto pool = BlockPool::open(dir, cdw_core::fs::real_file_system());
    if (!pool) return;
    readable = readable_cells(**pool);
    (*pool)->for_each_cell(CellParts::all(), [](CellId, cdw_core::Result<CellRecord>&&) { return true; });
  }
  readable.erase(kAppendedId);
  check_append_after(dir, std::move(readable));
}

void run_damaged_tail(const std::string& dir, size_t count, std::span<const uint8_t> tail) {
  std::map<CellId, CellRecord> acknowledged;
  {
    auto pool = BlockPool::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(pool.has_value());
    std::vector<CellRecord> records;
    for (size_t i = 0; i < count; ++i) records.push_back(make_record(i + 1, static_cast<uint32_t>(i)));
    if (!records.empty()) FUZZ_CHECK((*pool)->append_batch(records).has_value());
    acknowledged = readable_cells(**pool);
    FUZZ_CHECK(acknowledged.size() == count);
  }
  const std::string path = dir + "/segment_000000.cdw";
  const uint64_t prefix_end = cdw_fuzz::read_file(path).size();
  cdw_fuzz::write_file(path, tail, /*append=*/true);
  scan_and_decode(path);

  for (CellId id : ids_from(path, prefix_end)) acknowledged.erase(id);
  {
    auto pool = BlockPool::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(pool.has_value());
    check_still_there(**pool, acknowledged);
  }
  acknowledged.erase(kAppendedId);
  check_append_after(dir, std::move(acknowledged));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const uint8_t flags = in.take<uint8_t>();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("segment");
  if ((flags & 0x80) != 0) {
    run_whole_file(dir, in.rest());
  } else {
    run_damaged_tail(dir, flags & 7, in.rest());
  }
  return 0;
}
