#include "storage/quantization.h"

#include <algorithm>
#include <string>

#include "storage/q4_kernels.h"

namespace cdw_storage {

using cdw_core::fail_io;
using cdw_core::IoError;

bool quantize_q4_groups_into(std::span<const float> values, std::span<float> scales, std::span<uint8_t> packed) {
  // Whole groups go through the vector kernel where they lie; a last, partial
  // group is padded to 32 values with zeros (a zero is nibble 8, exactly
  // what the padding bytes hold) and quantised the same way.
  const size_t whole = values.size() / Q4_GROUP_SIZE;
  const Q4QuantizeKernel quantize = q4_quantize_kernel();
  const bool finite = quantize(values.data(), whole, scales.data(), packed.data());
  if (whole * Q4_GROUP_SIZE == values.size()) return finite;
  float padded[Q4_GROUP_SIZE] = {};
  std::copy(values.begin() + whole * Q4_GROUP_SIZE, values.end(), padded);
  return quantize(padded, 1, scales.data() + whole, packed.data() + whole * Q4_GROUP_BYTES) && finite;
}

Q4Block quantize_q4_groups(std::span<const float> values) {
  Q4Block block;
  block.len = values.size();
  block.groups = q4_group_count(values.size());
  block.scales.resize(block.groups);
  block.packed.resize(block.groups * Q4_GROUP_BYTES);
  quantize_q4_groups_into(values, block.scales, block.packed);
  return block;
}

IoResult<uint64_t> q4_decoded_len(size_t packed_bytes, size_t scale_count, uint64_t len) {
  const uint64_t count = std::min<uint64_t>(len, uint64_t{scale_count} * Q4_GROUP_SIZE);
  if (count > 0) {
    const uint64_t last = count - 1;
    const uint64_t needed = (last / Q4_GROUP_SIZE) * Q4_GROUP_BYTES + (last % Q4_GROUP_SIZE) / 2 + 1;
    if (packed_bytes < needed) {
      return fail_io(IoError::invalid_data("quantized payload of " + std::to_string(packed_bytes) +
                                           " bytes is too short for " + std::to_string(count) + " values"));
    }
  }
  return count;
}

void dequantize_q4_groups_into(std::span<const uint8_t> packed, std::span<const float> scales, std::span<float> out) {
  // Whole groups go through the vector kernel; the values of a last, partial
  // group (whose packed bytes may stop short of 16) one at a time.
  const size_t whole = out.size() / Q4_GROUP_SIZE;
  q4_group_kernel()(packed.data(), scales.data(), whole, out.data());
  for (size_t i = whole * Q4_GROUP_SIZE; i < out.size(); ++i) {
    const size_t j = i % Q4_GROUP_SIZE;
    const uint8_t byte = packed[whole * Q4_GROUP_BYTES + j / 2];
    const int nibble = (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    out[i] = static_cast<float>(nibble - 8) * scales[whole];
  }
}

IoResult<std::vector<float>> dequantize_q4_groups(std::span<const uint8_t> packed, std::span<const float> scales,
                                                  uint64_t len) {
  CDW_ASSIGN_OR_RETURN(const uint64_t count, q4_decoded_len(packed.size(), scales.size(), len));
  std::vector<float> values(count);
  dequantize_q4_groups_into(packed, scales, values);
  return values;
}

IoResult<std::vector<float>> dequantize_q4_groups(const Q4Block& block) {
  return dequantize_q4_groups(block.packed, block.scales, block.len);
}

}  // namespace cdw_storage
