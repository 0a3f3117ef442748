// The 4-bit group codec that shrinks the key and value vectors of cell
// records. Pure functions. (The zstd stream that compresses them for tiers
// above Draft is in payload_compression.h, included here for the records'
// users.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "storage/payload_compression.h"

namespace cdw_storage {

using cdw_core::IoResult;

inline constexpr size_t Q4_GROUP_SIZE = 32;   // values per group, one scale each
inline constexpr size_t Q4_GROUP_BYTES = 16;  // packed bytes per group, padded
inline constexpr uint8_t Q4_PAD_BYTE = 0x88;  // two zero nibbles

// A vector quantised to 4 bits per value by groups of 32.
struct Q4Block {
  std::vector<uint8_t> packed;  // 16 bytes per group
  std::vector<float> scales;    // one per group
  uint64_t groups = 0;
  uint64_t len = 0;  // number of values before quantisation
};

inline uint64_t q4_group_count(uint64_t values) { return (values + Q4_GROUP_SIZE - 1) / Q4_GROUP_SIZE; }

Q4Block quantize_q4_groups(std::span<const float> values);
// The same into memory the caller provides (and may reuse): `scales` holds
// q4_group_count(values.size()) floats and `packed` 16 bytes per group.
// Returns whether every value was finite (the quantisation is made either way).
bool quantize_q4_groups_into(std::span<const float> values, std::span<float> scales, std::span<uint8_t> packed);

// Decodes `len` values (or 32 per scale when fewer scales are given). Packed
// bytes too short for the values to decode are invalid data, never read past.
IoResult<std::vector<float>> dequantize_q4_groups(std::span<const uint8_t> packed, std::span<const float> scales,
                                                  uint64_t len);
IoResult<std::vector<float>> dequantize_q4_groups(const Q4Block& block);

// How many values dequantize_q4_groups decodes from these parts, or its
// invalid-data error when the packed bytes are too short for them.
IoResult<uint64_t> q4_decoded_len(size_t packed_bytes, size_t scale_count, uint64_t len);
// The same decode into memory the caller provides: `out` holds exactly the
// q4_decoded_len values of parts that passed that check, and every element
// is written (nothing needs clearing first).
void dequantize_q4_groups_into(std::span<const uint8_t> packed, std::span<const float> scales, std::span<float> out);

}  // namespace cdw_storage
