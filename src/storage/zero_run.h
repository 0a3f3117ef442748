// Reading past a run of zeros in a record file.
//
// A power cut can leave an append-only file longer than the bytes that
// reached it: the tail reads as zeros, and earlier builds kept appending
// after them. Each log reads such a run as empty records of its own kind
// (naming no pack, holding no adapter) and goes on past it; only a run that
// reaches the end of the file is a damaged tail. A run can be gigabytes (a
// file extended with a hole), so it is skipped in large reads, never record
// by record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace cdw_storage {

inline constexpr size_t ZERO_RUN_WINDOW = size_t{1} << 16;  // bytes per read while skipping

// Where the run of all-zero units of `unit` bytes that starts at `from` ends:
// the first unit holding a byte that is not zero, or where no whole unit
// fits before `end`. `read(offset, len)` returns a view of up to `len` bytes
// at `offset` (an IoResult of a span; fewer only at the end of the file).
template <typename Read>
cdw_core::IoResult<uint64_t> skip_zero_units(Read&& read, uint64_t from, uint64_t end, uint64_t unit) {
  uint64_t pos = from;
  while (pos < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(ZERO_RUN_WINDOW, end - pos));
    auto got = read(pos, want);
    if (!got) return std::unexpected(got.error());
    const std::span<const uint8_t> bytes = *got;
    const auto nonzero = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    if (nonzero != bytes.end()) {
      const uint64_t at = pos + static_cast<uint64_t>(nonzero - bytes.begin());
      return from + (at - from) / unit * unit;
    }
    pos += bytes.size();
    if (bytes.size() < want) break;  // the file shrank underneath
  }
  return from + (std::min(pos, end) - from) / unit * unit;
}

}  // namespace cdw_storage
