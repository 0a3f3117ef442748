#include "storage/payload_compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <string>

#include "core/mutex.h"

namespace cdw_storage {

using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kKeptFrameBytes = size_t{4} << 20;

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

// A library error as ours; its allocation failure is the system's ENOMEM,
// so that a caller tells running short of memory from damaged data.
IoError zstd_error(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return IoError::from_errno(ENOMEM);
  return IoError::custom(ZSTD_getErrorName(code));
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

IoResult<CompressionCodec> parse_compression_byte(uint8_t byte) {
  if (byte == 0) return CompressionCodec::None;
  if (byte == 1) return CompressionCodec::Zstd;
  return fail_io(IoError::invalid_data("unknown compression codec id " + std::to_string(byte)));
}

struct PayloadCompressor::Context {
  ZSTD_CCtx* cctx = nullptr;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> frame;  // room for the worst case, kept from call to call
  ~Context() { ZSTD_freeCCtx(cctx); }
};

PayloadCompressor::PayloadCompressor() : context_(std::make_unique<Context>()) {}
PayloadCompressor::~PayloadCompressor() = default;

std::span<uint8_t> PayloadCompressor::scratch(size_t bytes) {
  if (context_->scratch.size() < bytes) context_->scratch.resize(bytes);
  return std::span(context_->scratch).first(bytes);
}

IoResult<std::vector<uint8_t>> PayloadCompressor::zstd(std::span<const uint8_t> data) {
  if (context_->cctx == nullptr) {
    context_->cctx = ZSTD_createCCtx();
    if (context_->cctx == nullptr) return fail_io(IoError::from_errno(ENOMEM));  // zstd could not allocate it
  }
  ZSTD_CCtx* cctx = context_->cctx;
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) return fail_io(zstd_error(rc));

  // One call with the whole input and room for the worst case: the frame is
  // the one a stream ending in this call makes. The room is kept (fresh
  // pages for every payload cost more than compressing it), and the frame
  // leaves in a vector of its own size.
  // Room for a very large payload is not kept: a compressor may be kept for
  // the life of the process.
  const size_t bound = ZSTD_compressBound(data.size());
  std::vector<uint8_t> once;
  std::vector<uint8_t>& frame = bound <= kKeptFrameBytes ? context_->frame : once;
  if (frame.size() < bound) frame.resize(bound);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{frame.data(), bound, 0};
  const size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
  if (ZSTD_isError(remaining)) return fail_io(zstd_error(remaining));
  if (remaining != 0) return fail_io(IoError::custom("zstd: the frame did not fit its bound"));
  return std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(ob.pos));
}

IoResult<std::vector<uint8_t>> compress_payload_for_test(bool compress, std::span<const uint8_t> data) {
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
    const uint32_t magic =
        uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24;
    if ((magic & 0xFFFFFFF0u) == (ZSTD_MAGICNUMBER & 0xFFFFFFF0u) && magic != ZSTD_MAGICNUMBER) {
      return fail_io(IoError::invalid_data("zstd payload is not one standard frame"));
    }
  }

  ZSTD_DCtx* dctx = decompression_shelf().take();
  if (dctx == nullptr) return fail_io(IoError::from_errno(ENOMEM));  // zstd could not allocate it
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  struct Release {
    ZSTD_DCtx* context;
    ~Release() { decompression_shelf().give_back(context); }
  } release{dctx};
  const size_t bounded = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_for(max_output));
  if (ZSTD_isError(bounded)) return fail_io(zstd_error(bounded));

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
    if (ZSTD_isError(ret)) return fail_io(zstd_error(ret));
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
      if (ret == 0) break;                                                        // last frame complete
      if (ob.pos < ob.size) return fail_io(IoError::custom("incomplete frame"));  // decoder starved
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace cdw_storage
