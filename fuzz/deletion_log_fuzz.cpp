// "deletion_log.bin" with untrusted bytes after its acknowledged ids.
//
// Input: u8 mode, then bytes. The log first records (mode & 15) deletions of
// its own, one id at a time or, when mode & 16, in groups of up to three; the
// bytes follow them as a damaged tail (with none recorded they are the whole
// file).
//
// Properties:
//  - the load takes the ids of whole records only, as the layout says (plain
//    ids, and groups the file holds whole without a word 0), past zero words
//    and zero-holding groups, up to a group head the file cannot hold, and
//    keeps every acknowledged id; the whole records end where the last one
//    taken ends;
//  - an id appended after the damaged tail, and every id loaded before it,
//    survive a reopen, and the append starts where the whole records end.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "storage/deletion_log.h"

namespace {

using cdw_core::PackId;
using cdw_storage::DeletionLog;

constexpr PackId kAppendedId = 0xA11CE;

// The layout, read independently of the loader: the ids of the whole records
// of `file` and where they end.
struct Expected {
  std::unordered_set<PackId> ids;
  uint64_t complete_len = 0;
};

Expected parse(std::span<const uint8_t> file) {
  Expected expected;
  const uint64_t words = file.size() / 8;
  auto word = [&](uint64_t i) { return cdw_core::load_le<uint64_t>(file.data() + i * 8); };
  uint64_t i = 0;
  while (i < words) {
    const uint64_t first = word(i);
    // A zero word names no pack: it is skipped, and whole records after it
    // count (earlier builds kept appending after such a run).
    if (first == 0) {
      ++i;
      continue;
    }
    if (!cdw_storage::is_deletion_group_head(first)) {
      expected.ids.insert(first);
      expected.complete_len = ++i * 8;
      continue;
    }
    const uint64_t count = first & cdw_storage::DELETION_GROUP_MAX;
    if (count == 0 || count > words - i - 1) break;
    // A group holding a zero never reached the disk whole: it logs nothing,
    // but its length is known, so what follows it is read.
    bool whole = true;
    for (uint64_t k = 1; k <= count; ++k) whole = whole && word(i + k) != 0;
    if (whole) {
      for (uint64_t k = 1; k <= count; ++k) expected.ids.insert(word(i + k));
      expected.complete_len = (i + count + 1) * 8;
    }
    i += count + 1;
  }
  return expected;
}

// Whether the loaded table holds exactly the ids of `set`.
bool same_ids(const cdw_storage::DeletedPackIds& table, const std::unordered_set<PackId>& set) {
  return table.size() == set.size() &&
         std::all_of(set.begin(), set.end(), [&](PackId id) { return table.contains(id); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const uint8_t mode = in.take<uint8_t>();
  const size_t count = mode & 15;
  const bool grouped = (mode & 16) != 0;
  const auto tail = in.rest();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("deletion_log");
  const std::string path = dir + "/" + cdw_storage::DELETION_LOG_FILE;

  std::vector<PackId> acknowledged;
  for (size_t i = 0; i < count; ++i) acknowledged.push_back(100 + i * i);
  {
    auto log = DeletionLog::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(log.has_value());
    const size_t step = grouped ? 3 : 1;
    for (size_t i = 0; i < count; i += step) {
      const size_t n = std::min(step, count - i);
      FUZZ_CHECK(log->append_all(std::span(acknowledged).subspan(i, n)).has_value());
    }
  }
  cdw_fuzz::write_file(path, tail, /*append=*/true);
  const auto file = cdw_fuzz::read_file(path);

  auto loaded = DeletionLog::load(path, cdw_core::fs::real_file_system());
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(loaded->file_len == file.size());
  const Expected expected = parse(file);
  FUZZ_CHECK(loaded->complete_len == expected.complete_len);
  FUZZ_CHECK(same_ids(loaded->ids, expected.ids));
  for (PackId id : acknowledged) FUZZ_CHECK(loaded->ids.contains(id));

  {
    auto log = DeletionLog::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(log.has_value());
    const std::vector<PackId> logged = log->ids();
    FUZZ_CHECK(logged.size() == loaded->ids.size());
    for (PackId id : logged) FUZZ_CHECK(loaded->ids.contains(id));
    FUZZ_CHECK(log->append(kAppendedId).has_value());
  }
  auto after = DeletionLog::load(path, cdw_core::fs::real_file_system());
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(after->file_len == loaded->complete_len + 8);
  std::unordered_set<PackId> with_appended = expected.ids;
  with_appended.insert(kAppendedId);
  FUZZ_CHECK(same_ids(after->ids, with_appended));
  return 0;
}
