#include "storage/quantization.h"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace cdw_storage {

using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kZstdChunk = 32 * 1024;

// Quotient to signed level: halves away from zero, saturated in the float
// domain so that no conversion is undefined; NaN is level 0.
int q4_level(float quotient) {
  if (std::isnan(quotient)) return 0;
  float r = std::round(quotient);
  r = std::clamp(r, -128.0f, 127.0f);
  return static_cast<int>(r);
}

uint8_t q4_nibble(float value, float scale) {
  return static_cast<uint8_t>(std::clamp(q4_level(value / scale) + 8, 0, 15));
}

}  // namespace

Q4Block quantize_q4_groups(std::span<const float> values) {
  Q4Block block;
  block.len = values.size();
  block.groups = q4_group_count(values.size());
  block.scales.resize(block.groups);
  block.packed.assign(block.groups * Q4_GROUP_BYTES, Q4_PAD_BYTE);
  for (uint64_t g = 0; g < block.groups; ++g) {
    auto group = values.subspan(g * Q4_GROUP_SIZE, std::min<size_t>(Q4_GROUP_SIZE, values.size() - g * Q4_GROUP_SIZE));
    float absmax = 0.0f;
    for (float x : group) {
      if (!std::isnan(x)) absmax = std::max(absmax, std::fabs(x));
    }
    const float scale = absmax != 0.0f ? absmax / 7.0f : 1.0f;
    block.scales[g] = scale;
    uint8_t* out = block.packed.data() + g * Q4_GROUP_BYTES;
    for (size_t j = 0; j < group.size(); ++j) {
      const uint8_t nibble = q4_nibble(group[j], scale);
      uint8_t& byte = out[j / 2];
      // Bytes start as 0x88, so an odd group's last byte keeps 8 in its high half.
      byte = (j % 2 == 0) ? static_cast<uint8_t>((byte & 0xF0) | nibble)
                          : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
    }
  }
  return block;
}

IoResult<std::vector<float>> dequantize_q4_groups(std::span<const uint8_t> packed, std::span<const float> scales,
                                                  uint64_t len) {
  const uint64_t count = std::min<uint64_t>(len, uint64_t{scales.size()} * Q4_GROUP_SIZE);
  if (count > 0) {
    const uint64_t last = count - 1;
    const uint64_t needed = (last / Q4_GROUP_SIZE) * Q4_GROUP_BYTES + (last % Q4_GROUP_SIZE) / 2 + 1;
    if (packed.size() < needed) {
      return fail_io(IoError::invalid_data("quantized payload of " + std::to_string(packed.size()) +
                                           " bytes is too short for " + std::to_string(count) + " values"));
    }
  }
  std::vector<float> values(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t g = i / Q4_GROUP_SIZE;
    const uint64_t j = i % Q4_GROUP_SIZE;
    const uint8_t byte = packed[g * Q4_GROUP_BYTES + j / 2];
    const int nibble = (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    values[i] = static_cast<float>(nibble - 8) * scales[g];
  }
  return values;
}

IoResult<std::vector<float>> dequantize_q4_groups(const Q4Block& block) {
  return dequantize_q4_groups(block.packed, block.scales, block.len);
}

IoResult<CompressionCodec> parse_compression_byte(uint8_t byte) {
  if (byte == 0) return CompressionCodec::None;
  if (byte == 1) return CompressionCodec::Zstd;
  return fail_io(IoError::invalid_data("unknown compression codec id " + std::to_string(byte)));
}

struct PayloadCompressor::Context {
  ZSTD_CCtx* cctx = nullptr;
  ~Context() { ZSTD_freeCCtx(cctx); }
};

PayloadCompressor::PayloadCompressor() : context_(std::make_unique<Context>()) {}
PayloadCompressor::~PayloadCompressor() = default;

IoResult<std::vector<uint8_t>> PayloadCompressor::zstd(std::span<const uint8_t> data) {
  if (context_->cctx == nullptr) {
    context_->cctx = ZSTD_createCCtx();
    if (context_->cctx == nullptr) return fail_io(IoError::custom("zstd: cannot allocate a compression context"));
  }
  ZSTD_CCtx* cctx = context_->cctx;
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) return fail_io(IoError::custom(ZSTD_getErrorName(rc)));

  std::vector<uint8_t> out;
  uint8_t chunk[kZstdChunk];
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{chunk, sizeof chunk, 0};
    const size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return fail_io(IoError::custom(ZSTD_getErrorName(remaining)));
    out.insert(out.end(), chunk, chunk + ob.pos);
    if (remaining == 0) break;
  }
  return out;
}

IoResult<std::vector<uint8_t>> compress_payload(bool compress, std::span<const uint8_t> data) {
  if (!compress) return std::vector<uint8_t>(data.begin(), data.end());
  PayloadCompressor compressor;
  return compressor.zstd(data);
}

IoResult<std::vector<uint8_t>> decompress_payload(CompressionCodec codec, std::span<const uint8_t> stored,
                                                  uint64_t max_output) {
  if (codec == CompressionCodec::None) return std::vector<uint8_t>(stored.begin(), stored.end());
  if (stored.empty()) return std::vector<uint8_t>{};  // no frame at all: nothing

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return fail_io(IoError::custom("zstd: cannot allocate a decompression context"));

  // The buffer grows with what the stream actually yields, never past the cap.
  std::vector<uint8_t> out(std::min<uint64_t>(max_output, uint64_t{1} << 16));
  size_t produced = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  for (;;) {
    if (produced == out.size() && out.size() < max_output) {
      out.resize(std::min<uint64_t>(max_output, std::max<uint64_t>(4096, uint64_t{out.size()} * 2)));
    }
    // At the cap, decode into a one-byte probe: any output there is too much.
    const bool at_cap = produced == out.size();
    uint8_t probe = 0;
    ZSTD_outBuffer ob = at_cap ? ZSTD_outBuffer{&probe, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), produced};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(ret)) return fail_io(IoError::custom(ZSTD_getErrorName(ret)));
    if (at_cap) {
      if (ob.pos > 0) {
        return fail_io(IoError::invalid_data("decompressed payload exceeds " + std::to_string(max_output) + " bytes"));
      }
    } else {
      produced = ob.pos;
    }
    if (in.pos == in.size) {
      if (ret == 0) break;                                                 // last frame complete
      if (ob.pos < ob.size) return fail_io(IoError::custom("incomplete frame"));  // decoder starved
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace cdw_storage
