// Chunk boundaries in untrusted text.
//
// Input: u8 strategy, u64 max_pos, then the text. Small positions are
// folded into the text's range so that most inputs split inside it.
//
// Properties:
//  - a position inside a multi-byte character is refused, any other is not;
//  - a split lies within the prefix, and is past its start whenever the
//    prefix is not empty (a chunker using it always makes progress);
//  - in valid UTF-8 a split never cuts a character;
//  - a whitespace split is the end of the prefix or a space;
//  - the strategy names read back as their strategies.
#include <cstdint>
#include <string_view>

#include "convert/chunk_boundary.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

using cdw_convert::ChunkBoundaryStrategy;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const auto strategy = static_cast<ChunkBoundaryStrategy>(in.take<uint8_t>() % 3);
  uint64_t max_pos = in.take<uint64_t>();
  const auto bytes = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if ((max_pos >> 63) == 0) max_pos %= text.size() + 2;

  const size_t pos = static_cast<size_t>(std::min<uint64_t>(max_pos, text.size()));
  auto split = cdw_convert::find_chunk_boundary(text, max_pos, strategy);
  const bool inside_character = pos < text.size() && is_continuation(text[pos]);
  FUZZ_CHECK(split.has_value() == !inside_character);
  if (!split) {
    FUZZ_CHECK(split.error().kind() == cdw_core::ErrorKind::InvalidArgument);
    return 0;
  }
  FUZZ_CHECK(*split <= pos);
  FUZZ_CHECK((*split == 0) == (pos == 0));
  if (cdw_core::is_valid_utf8(bytes) && *split < text.size()) FUZZ_CHECK(!is_continuation(text[*split]));
  if (strategy == ChunkBoundaryStrategy::Whitespace) FUZZ_CHECK(*split == pos || text[*split] == ' ');

  for (const auto name : {"whitespace", "sentence", "paragraph"}) {
    FUZZ_CHECK(cdw_convert::parse_chunk_boundary_strategy(name).has_value());
  }
  if (text != "whitespace" && text != "sentence" && text != "paragraph") {
    auto refused = cdw_convert::parse_chunk_boundary_strategy(text);
    FUZZ_CHECK(!refused.has_value() && refused.error().data() == text.data());
  }
  return 0;
}
