// Natural split points in text, for callers that cut long texts into chunks.
// Stateless; safe from any thread. All positions are byte offsets into the
// UTF-8 text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/error.h"

namespace cdw_convert {

enum class ChunkBoundaryStrategy : uint8_t { Whitespace = 0, Sentence = 1, Paragraph = 2 };

// "whitespace", "sentence" or "paragraph", byte for byte; any other text (the
// empty one included) is handed back unchanged (a view of `text`) for the
// caller to report.
std::expected<ChunkBoundaryStrategy, std::string_view> parse_chunk_boundary_strategy(std::string_view text);

// The split position within the prefix text[0, pos), pos = min(max_pos,
// text length); never above pos, and 0 when pos is 0.
//   Whitespace: the last space (U+0020 only) when it is not at offset 0, else
//     pos. The space begins the next chunk.
//   Sentence: just past the last ".", "!", "?", "。", "！" or "？" (the
//     furthest such end), else the whitespace rule.
//   Paragraph: the start of the last "\n\n" when not at offset 0, else of the
//     last "\r\n\r\n" when not at offset 0, else the sentence result when it
//     is below pos, else the whitespace rule.
// A max_pos inside a multi-byte character (before the end of the text) is
// refused with InvalidArgument; the text is otherwise treated as bytes.
cdw_core::Result<uint64_t> find_chunk_boundary(std::string_view text, uint64_t max_pos, ChunkBoundaryStrategy strategy);

}  // namespace cdw_convert
