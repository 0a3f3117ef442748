// "deletion_log.bin" with untrusted bytes after its acknowledged ids.
//
// Input: u8 count, then bytes. The log first records (count & 15) deletions
// of its own; the bytes follow them as a damaged tail (with none recorded
// they are the whole file).
//
// Properties:
//  - the load keeps every acknowledged id and reads whole words only, up to
//    the first word 0 (no pack's id: a damaged tail);
//  - an id appended after the damaged tail, and every id loaded before it,
//    survive a reopen, and the append starts on a word boundary.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "storage/deletion_log.h"

namespace {

using cdw_storage::DeletionLog;

constexpr cdw_core::PackId kAppendedId = 0xA11CE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const size_t count = in.take<uint8_t>() & 15;
  const auto tail = in.rest();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("deletion_log");
  const std::string path = dir + "/" + cdw_storage::DELETION_LOG_FILE;

  {
    auto log = DeletionLog::open(dir);
    FUZZ_CHECK(log.has_value());
    for (size_t i = 0; i < count; ++i) FUZZ_CHECK(log->append(100 + i * i).has_value());
  }
  cdw_fuzz::write_file(path, tail, /*append=*/true);

  auto loaded = DeletionLog::load(path);
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(loaded->file_len == count * 8 + tail.size());
  uint64_t valid_end = count * 8;
  while (valid_end + 8 <= loaded->file_len &&
         cdw_core::load_le<uint64_t>(tail.data() + (valid_end - count * 8)) != 0) {
    valid_end += 8;
  }
  FUZZ_CHECK(loaded->complete_len == valid_end);
  for (size_t i = 0; i < count; ++i) FUZZ_CHECK(loaded->ids.contains(100 + i * i));

  {
    auto log = DeletionLog::open(dir);
    FUZZ_CHECK(log.has_value());
    FUZZ_CHECK(log->ids() == loaded->ids);
    FUZZ_CHECK(log->append(kAppendedId).has_value());
  }
  auto after = DeletionLog::load(path);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(after->file_len == loaded->complete_len + 8);
  std::unordered_set<cdw_core::PackId> expected = loaded->ids;
  expected.insert(kAppendedId);
  FUZZ_CHECK(after->ids == expected);
  return 0;
}
