// The two int8 codecs of retrieval scoring: by groups of 32 values with one
// scale per group (token rows of the per-token store), and per vector with one
// scale (the lookaside cache and the per-token store's eager rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cdw_keys {

inline constexpr size_t INT8_GROUP_SIZE = 32;

struct Int8GroupQuantized {
  std::vector<int8_t> data;   // padded with zeros to a multiple of 32
  std::vector<float> scales;  // one per group of 32
  uint64_t dim = 0;           // length before padding
};

// values.size() must equal dim, else the empty result (no data, no scales,
// dim 0). Per group: m = max |x| ignoring NaNs, starting from 1e-12; scale =
// m / 127; x -> round(x / scale) (halves away from zero) clamped to
// [-127, 127]; NaN -> 0. An infinite value makes its group's scale infinite
// and every code of the group 0.
Int8GroupQuantized int8_group_quantize(uint64_t dim, std::span<const float> values);

// Element i is data[i] * scales[i / 32]; empty when q.dim differs from dim.
std::vector<float> int8_group_dequantize(const Int8GroupQuantized& q, uint64_t dim);

struct Int8Vector {
  std::vector<int8_t> values;  // same length as the input
  float scale = 1.0f;
};

// m = max |x| ignoring NaNs (from 0); scale = m / 127, or 1.0 when m is 0;
// x -> round(x * (1 / scale)) clamped to [-127, 127]; NaN -> 0.
Int8Vector int8_quantize_vector(std::span<const float> values);

}  // namespace cdw_keys
