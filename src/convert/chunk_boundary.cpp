/*
 * Finds where to cut a text prefix so that a chunk ends at a natural break. find_chunk_boundary
 * clamps max_pos to the text, refuses a cut inside a UTF-8 character, and hands the prefix to one
 * split helper. Each coarser rule falls back on a finer one: paragraph to sentence, sentence to
 * the last space.
 */
#include "convert/chunk_boundary.h"

#include <algorithm>
#include <optional>
#include <string>

namespace cdw_convert {

namespace {

// The three full-width marks take three bytes each in UTF-8, so a split lands past
// terminator.size() bytes rather than one.
constexpr std::string_view SENTENCE_TERMINATORS[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

uint64_t whitespace_split(std::string_view prefix) {
  const size_t space = prefix.rfind(' ');
  // A space at offset 0 would leave an empty chunk, so it counts as none and the whole prefix is
  // kept: "ab cd" gives 2, " abc" gives 4.
  return space != std::string_view::npos && space > 0 ? space : prefix.size();
}

uint64_t sentence_split(std::string_view prefix) {
  size_t best = 0;
  bool found = false;
  for (const std::string_view terminator : SENTENCE_TERMINATORS) {
    const size_t at = prefix.rfind(terminator);
    if (at == std::string_view::npos) continue;
    // The furthest end among all terminators wins: in "a. b! c" the "." ends at 2 and the "!" at
    // 5, so 5.
    best = std::max(best, at + terminator.size());
    found = true;
  }
  return found ? best : whitespace_split(prefix);
}

// The offset of the last occurrence of `separator`, when there is one that
// does not start the prefix.
std::optional<uint64_t> split_before(std::string_view prefix, std::string_view separator) {
  const size_t at = prefix.rfind(separator);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return at;
}

uint64_t paragraph_split(std::string_view prefix) {
  if (auto at = split_before(prefix, "\n\n")) return *at;
  if (auto at = split_before(prefix, "\r\n\r\n")) return *at;
  const uint64_t sentence = sentence_split(prefix);
  // A terminator that ends the prefix gives its full length, which cuts nothing off, so the last
  // space is tried instead.
  if (sentence < prefix.size()) return sentence;
  return whitespace_split(prefix);
}

}  // namespace

std::expected<ChunkBoundaryStrategy, std::string_view> parse_chunk_boundary_strategy(std::string_view text) {
  if (text == "whitespace") return ChunkBoundaryStrategy::Whitespace;
  if (text == "sentence") return ChunkBoundaryStrategy::Sentence;
  if (text == "paragraph") return ChunkBoundaryStrategy::Paragraph;
  return std::unexpected(text);
}

cdw_core::Result<uint64_t> find_chunk_boundary(std::string_view text, uint64_t max_pos,
                                               ChunkBoundaryStrategy strategy) {
  const size_t pos = static_cast<size_t>(std::min<uint64_t>(max_pos, text.size()));
  // pos equal to the text length is accepted; a continuation byte at pos would split a character
  // between two chunks.
  if (pos < text.size() && is_continuation_byte(text[pos])) {
    return cdw_core::fail(cdw_core::EngineError::invalid_argument("max_pos " + std::to_string(max_pos) +
                                                                  " falls inside a multi-byte character of the text"));
  }
  const std::string_view prefix = text.substr(0, pos);
  if (prefix.empty()) return 0;
  switch (strategy) {
    case ChunkBoundaryStrategy::Whitespace:
      return whitespace_split(prefix);
    case ChunkBoundaryStrategy::Sentence:
      return sentence_split(prefix);
    case ChunkBoundaryStrategy::Paragraph:
      return paragraph_split(prefix);
  }
  return whitespace_split(prefix);  // not reached: every strategy is handled above
}

}  // namespace cdw_convert
