#include "storage/quantization.h"

#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/mutex.h"
#include "storage/q4_kernels.h"

namespace cdw_storage {

using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kZstdChunk = 32 * 1024;

// One group, padded to 32 values with zeros (a zero is nibble 8, exactly what
// the padding bytes hold). Per value: the quotient is clamped to [-128, 127]
// in the float domain (the bounds are integers, so clamping before rounding
// gives the same level), which keeps the integer conversion defined; the
// rounding then takes halves away from zero without a library call, and a NaN
// quotient is level 0. The absmax skips NaNs because a NaN never compares
// greater. SSE2 is part of every x86-64 processor; the scalar code is the
// same computation for other targets.
#if defined(__SSE2__)

float group_absmax(const float* values) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 absmax = _mm_setzero_ps();
  for (size_t j = 0; j < Q4_GROUP_SIZE; j += 4) {
    // max_ps(a, b) is a > b ? a : b, so a NaN in a keeps b.
    absmax = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(values + j)), absmax);
  }
  absmax = _mm_max_ps(absmax, _mm_movehl_ps(absmax, absmax));
  absmax = _mm_max_ss(absmax, _mm_shuffle_ps(absmax, absmax, 1));
  return _mm_cvtss_f32(absmax);
}

// Levels of four values, as 32-bit integers in [-128, 127].
__m128i quantize4(const float* values, __m128 scale) {
  const __m128 quotient = _mm_div_ps(_mm_loadu_ps(values), scale);
  // max_ps/min_ps return their second operand for a NaN; the ordered mask then zeroes it.
  __m128 clamped = _mm_min_ps(_mm_max_ps(quotient, _mm_set1_ps(-128.0f)), _mm_set1_ps(127.0f));
  clamped = _mm_and_ps(clamped, _mm_cmpord_ps(quotient, quotient));
  const __m128i truncated = _mm_cvttps_epi32(clamped);
  const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(truncated));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));    // -1 where true
  const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));  // -1 where true
  return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
}

// Sixteen values to sixteen nibbles (one per byte), each level + 8 clamped to [0, 15].
__m128i nibbles16(const float* values, __m128 scale) {
  const __m128i eight = _mm_set1_epi16(8);
  __m128i lo = _mm_packs_epi32(quantize4(values, scale), quantize4(values + 4, scale));
  __m128i hi = _mm_packs_epi32(quantize4(values + 8, scale), quantize4(values + 12, scale));
  lo = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(lo, eight), _mm_setzero_si128()), _mm_set1_epi16(15));
  hi = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(hi, eight), _mm_setzero_si128()), _mm_set1_epi16(15));
  return _mm_packus_epi16(lo, hi);
}

void quantize_group(const float* values, float scale, uint8_t* out) {
  const __m128 s = _mm_set1_ps(scale);
  // Each 16-bit lane holds nibble 2b in its low byte and nibble 2b+1 in its
  // high byte; lane | lane >> 4 puts both into the low byte.
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  __m128i first = nibbles16(values, s);
  __m128i second = nibbles16(values + 16, s);
  first = _mm_and_si128(_mm_or_si128(first, _mm_srli_epi16(first, 4)), low_byte);
  second = _mm_and_si128(_mm_or_si128(second, _mm_srli_epi16(second, 4)), low_byte);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(first, second));
}

#else

float group_absmax(const float* values) {
  float absmax = 0.0f;
  for (size_t j = 0; j < Q4_GROUP_SIZE; ++j) {
    const float a = std::fabs(values[j]);
    absmax = a > absmax ? a : absmax;
  }
  return absmax;
}

void quantize_group(const float* values, float scale, uint8_t* out) {
  uint8_t nibbles[Q4_GROUP_SIZE];
  for (size_t j = 0; j < Q4_GROUP_SIZE; ++j) {
    const float quotient = values[j] / scale;
    float clamped = std::min(std::max(quotient, -128.0f), 127.0f);
    clamped = quotient == quotient ? clamped : 0.0f;
    const int truncated = static_cast<int>(clamped);
    const float fraction = clamped - static_cast<float>(truncated);  // exact
    const int level = truncated + (fraction >= 0.5f) - (fraction <= -0.5f);
    nibbles[j] = static_cast<uint8_t>(std::clamp(level + 8, 0, 15));
  }
  for (size_t b = 0; b < Q4_GROUP_BYTES; ++b) {
    out[b] = static_cast<uint8_t>(nibbles[2 * b] | (nibbles[2 * b + 1] << 4));
  }
}

#endif

// Creating a decompression context costs more than decoding a small payload,
// so finished contexts are kept for the next decode, on whichever thread it
// runs. A context carries nothing from one call to the next (each use starts
// with a session reset), and one whose buffers grew on a large frame is
// dropped rather than kept. The contexts are kept in one shelf under a mutex
// and not per thread: a thread-local object of a loaded module is allocated by
// the C library on the thread's first touch, and that allocation aborts the
// process instead of failing when memory is short.
constexpr size_t kKeptContextBytes = size_t{1} << 20;
constexpr size_t kKeptContexts = 64;  // more than the threads that decode at once

class DecompressionShelf {
 public:
  // A kept context, or a new one; null when none can be allocated.
  ZSTD_DCtx* take() {
    {
      cdw_core::MutexLock lock(mutex_);
      if (!kept_.empty()) {
        ZSTD_DCtx* context = kept_.back();
        kept_.pop_back();
        return context;
      }
    }
    return ZSTD_createDCtx();
  }
  void give_back(ZSTD_DCtx* context) {
    if (ZSTD_sizeof_DCtx(context) <= kKeptContextBytes) {
      cdw_core::MutexLock lock(mutex_);
      if (kept_.size() < kept_.capacity()) {  // never allocates here
        kept_.push_back(context);
        return;
      }
    }
    ZSTD_freeDCtx(context);
  }

 private:
  cdw_core::Mutex mutex_;
  std::vector<ZSTD_DCtx*> kept_ CDW_GUARDED_BY(mutex_) = reserved_shelf();

  static std::vector<ZSTD_DCtx*> reserved_shelf() {
    std::vector<ZSTD_DCtx*> shelf;
    shelf.reserve(kKeptContexts);
    return shelf;
  }
};

// Never destroyed: a thread still decoding while the process exits must not
// find its shelf gone.
DecompressionShelf& decompression_shelf() {
  static DecompressionShelf* const shelf = new DecompressionShelf;
  return *shelf;
}

// The decoder reserves the window a frame announces before it yields a byte,
// so a frame of a few bytes announcing 128 MiB (or, with the limit raised, 2
// GiB) would cost that much per read and per reading thread. A writer's frame
// never announces more than its own content rounded up to a power of two
// (small contents get the 1 KiB floor), and the content is within the cap, so
// the window is bounded by the cap and a frame announcing more is refused.
int window_log_for(uint64_t max_output) {
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const int needed = max_output <= 1 ? 0 : static_cast<int>(std::bit_width(max_output - 1));
  return std::clamp(needed, bounds.lowerBound, bounds.upperBound);
}

}  // namespace

Q4Block quantize_q4_groups(std::span<const float> values) {
  Q4Block block;
  block.len = values.size();
  block.groups = q4_group_count(values.size());
  block.scales.resize(block.groups);
  block.packed.resize(block.groups * Q4_GROUP_BYTES);
  float padded[Q4_GROUP_SIZE];
  for (uint64_t g = 0; g < block.groups; ++g) {
    const size_t first = g * Q4_GROUP_SIZE;
    const float* group = values.data() + first;
    if (values.size() - first < Q4_GROUP_SIZE) {
      std::fill(std::begin(padded), std::end(padded), 0.0f);
      std::copy(group, values.data() + values.size(), padded);
      group = padded;
    }
    const float absmax = group_absmax(group);
    const float scale = absmax != 0.0f ? absmax / 7.0f : 1.0f;
    block.scales[g] = scale;
    quantize_group(group, scale, block.packed.data() + g * Q4_GROUP_BYTES);
  }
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
  // The writer stores exactly one standard frame. The library also decodes
  // the legacy formats (magic numbers just below the standard one), whose
  // decoders size their window from the header and ignore the bound below:
  // those are refused before anything decodes.
  if (stored.size() >= 4) {
    const uint32_t magic = uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 |
                           uint32_t{stored[3]} << 24;
    if ((magic & 0xFFFFFFF0u) == (ZSTD_MAGICNUMBER & 0xFFFFFFF0u) && magic != ZSTD_MAGICNUMBER) {
      return fail_io(IoError::invalid_data("zstd payload is not one standard frame"));
    }
  }

  ZSTD_DCtx* dctx = decompression_shelf().take();
  if (dctx == nullptr) return fail_io(IoError::custom("zstd: cannot allocate a decompression context"));
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  struct Release {
    ZSTD_DCtx* context;
    ~Release() { decompression_shelf().give_back(context); }
  } release{dctx};
  const size_t bounded = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_for(max_output));
  if (ZSTD_isError(bounded)) return fail_io(IoError::custom(ZSTD_getErrorName(bounded)));

  // Sized by the frame's own claim when it is within the cap (so zstd can
  // decode in one pass), else grown with what the stream actually yields;
  // never past the cap either way.
  const unsigned long long claimed = ZSTD_getFrameContentSize(stored.data(), stored.size());
  const uint64_t initial = (claimed <= max_output) ? claimed : std::min<uint64_t>(max_output, uint64_t{1} << 16);
  std::vector<uint8_t> out(initial);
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
    const size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(ret)) return fail_io(IoError::custom(ZSTD_getErrorName(ret)));
    if (ret == 0 && in.pos < in.size) {
      return fail_io(IoError::invalid_data("zstd payload is not one standard frame"));
    }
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
