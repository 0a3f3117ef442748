// "text_store.bin" with untrusted bytes after its acknowledged records.
//
// Input: u8 count, then bytes. The store first writes (count & 7) texts of
// its own; the bytes follow them as a damaged tail (with no texts written
// they are the whole file).
//
// Properties:
//  - the load keeps every acknowledged text (a complete record in the tail
//    may replace one, by the format's rule, so a text is compared only when
//    the tail held no complete record);
//  - a text written after the damaged tail, and every acknowledged one,
//    survive a reopen.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/text_store.h"

namespace {

using cdw_storage::TextEntry;
using cdw_storage::TextStore;

constexpr cdw_core::PackId kAppendedPack = 999;

std::string text_of(size_t i) {
  // Multi-byte characters too, so UTF-8 checking sees them.
  return "pack " + std::to_string(i) + (i % 2 == 0 ? " caf\xC3\xA9 \xE6\x97\xA5" : "") + std::string(i * 3, 'x');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const size_t count = in.take<uint8_t>() & 7;
  const auto tail = in.rest();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("text_store");
  const std::string path = dir + "/" + cdw_storage::TEXT_STORE_FILE;

  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back(text_of(i));
  {
    auto store = TextStore::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(store.has_value());
    std::vector<TextEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({i + 1, texts[i]});
    FUZZ_CHECK((*store)->put_batch(entries).has_value());
  }
  const uint64_t prefix_len = cdw_fuzz::read_file(path).size();
  cdw_fuzz::write_file(path, tail, /*append=*/true);

  auto loaded = TextStore::load(path, cdw_core::fs::real_file_system());
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(loaded->complete_len >= prefix_len);
  FUZZ_CHECK(loaded->complete_len <= loaded->file_len);
  const bool tail_has_records = loaded->complete_len > prefix_len;
  for (size_t i = 0; i < count; ++i) {
    auto text = loaded->texts->get(i + 1);
    FUZZ_CHECK(text.has_value());
    if (!tail_has_records) FUZZ_CHECK(*text == texts[i]);
  }

  // What the reopened store shows for each acknowledged pack before the
  // append; the append must change none of it.
  std::vector<std::string> before(count);
  {
    auto store = TextStore::open(dir, cdw_core::fs::real_file_system());
    FUZZ_CHECK(store.has_value());
    for (size_t i = 0; i < count; ++i) {
      auto text = (*store)->get(i + 1);
      FUZZ_CHECK(text.has_value());
      before[i] = std::move(*text);
    }
    const std::string appended = "appended after the tail";
    const TextEntry entry{kAppendedPack, appended};
    FUZZ_CHECK((*store)->put_batch(std::span(&entry, 1)).has_value());
  }
  auto store = TextStore::open(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(store.has_value());
  for (size_t i = 0; i < count; ++i) FUZZ_CHECK((*store)->get(i + 1) == before[i]);
  FUZZ_CHECK((*store)->get(kAppendedPack) == "appended after the tail");
  return 0;
}
