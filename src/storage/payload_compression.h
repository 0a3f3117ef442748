// The zstd stream that compresses the 4-bit payloads of cell records for
// tiers above Draft, and its reading back within the bounds a record allows.
// Pure functions apart from the compressor's reusable context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace cdw_storage {

using cdw_core::IoResult;

enum class CompressionCodec : uint8_t { None = 0, Zstd = 1 };

// 0 and 1 are codecs; any other byte is "unknown compression codec id {}".
IoResult<CompressionCodec> parse_compression_byte(uint8_t byte);

// zstd at level 3, written in one pass into an output sized for the worst
// case. Holds one compression context, a scratch buffer for the 4-bit form
// of what it is about to compress and the room its frame is written into,
// so that a writer compressing many payloads allocates (and faults in) them
// once.
class PayloadCompressor {
 public:
  PayloadCompressor();
  ~PayloadCompressor();
  PayloadCompressor(const PayloadCompressor&) = delete;
  PayloadCompressor& operator=(const PayloadCompressor&) = delete;

  // One zstd stream of `data` (also for empty input).
  IoResult<std::vector<uint8_t>> zstd(std::span<const uint8_t> data);
  // A buffer of `bytes` bytes, kept from call to call; its contents are the
  // caller's until the next call.
  std::span<uint8_t> scratch(size_t bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// zstd level 3 when `compress` is set, else a copy. Only tests call it: the
// write path compresses through a PayloadCompressor.
IoResult<std::vector<uint8_t>> compress_payload_for_test(bool compress, std::span<const uint8_t> data);

// Codec 1 decompresses the whole stored payload, codec 0 copies it. Output
// beyond `max_output` bytes is invalid data, and so is a frame announcing a
// window larger than `max_output` rounded up to a power of two (at least
// 1 KiB): a stored stream can never make the reader allocate more than the
// record's own fields allow.
IoResult<std::vector<uint8_t>> decompress_payload(CompressionCodec codec, std::span<const uint8_t> stored,
                                                  uint64_t max_output);

}  // namespace cdw_storage
