#include "storage/reader_boundary.h"

#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/stable_hash.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

constexpr uint32_t kVersion = 1;
constexpr size_t kBodySize = 72;
constexpr size_t kFileSize = kBodySize + 8;
// A read that keeps meeting a rewrite in progress tries this many times.
constexpr int kTornReadAttempts = 1000;

std::array<uint8_t, kFileSize> encode(uint64_t session, uint64_t generation, const ReadLimits& limits) {
  std::vector<uint8_t> out;
  out.reserve(kFileSize);
  cdw_core::ByteWriter w(out);
  w.put_bytes(std::span(reinterpret_cast<const uint8_t*>("CDWB"), 4));
  w.put<uint32_t>(kVersion);
  w.put<uint64_t>(session);
  w.put<uint64_t>(generation);
  w.put<uint32_t>(limits.active_segment);
  w.put<uint32_t>(0);
  w.put<uint64_t>(limits.active_segment_length);
  w.put<uint64_t>(limits.text_store_length);
  w.put<uint64_t>(limits.deletion_log_length);
  w.put<uint64_t>(limits.trace_log_length);
  w.put<uint64_t>(limits.adapter_file_length);
  w.put<uint64_t>(cdw_core::stable_hash(out));
  std::array<uint8_t, kFileSize> bytes{};
  std::memcpy(bytes.data(), out.data(), kFileSize);
  return bytes;
}

// Whether the body's checksum is the one written after it.
bool checksum_holds(std::span<const uint8_t, kFileSize> bytes) {
  return cdw_core::stable_hash(bytes.first(kBodySize)) == cdw_core::load_le<uint64_t>(bytes.data() + kBodySize);
}

// nullopt for bytes a rewrite tore; an error for a file that is not ours.
IoResult<std::optional<PublishedBoundary>> decode(std::span<const uint8_t, kFileSize> bytes, const std::string& path) {
  if (std::memcmp(bytes.data(), "CDWB", 4) != 0) {
    if (!checksum_holds(bytes)) return std::nullopt;
    return fail_io(IoError::invalid_data("invalid reader boundary magic in " + path));
  }
  if (!checksum_holds(bytes)) return std::nullopt;
  const auto version = cdw_core::load_le<uint32_t>(bytes.data() + 4);
  if (version != kVersion) {
    return fail_io(IoError::invalid_data("reader boundary " + path + " has unsupported version " +
                                         std::to_string(version) + " (written by a newer build)"));
  }
  PublishedBoundary boundary;
  boundary.session = cdw_core::load_le<uint64_t>(bytes.data() + 8);
  boundary.generation = cdw_core::load_le<uint64_t>(bytes.data() + 16);
  boundary.limits.active_segment = cdw_core::load_le<uint32_t>(bytes.data() + 24);
  boundary.limits.active_segment_length = cdw_core::load_le<uint64_t>(bytes.data() + 32);
  boundary.limits.text_store_length = cdw_core::load_le<uint64_t>(bytes.data() + 40);
  boundary.limits.deletion_log_length = cdw_core::load_le<uint64_t>(bytes.data() + 48);
  boundary.limits.trace_log_length = cdw_core::load_le<uint64_t>(bytes.data() + 56);
  boundary.limits.adapter_file_length = cdw_core::load_le<uint64_t>(bytes.data() + 64);
  return boundary;
}

uint64_t new_session() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

BoundaryPublisher::BoundaryPublisher(fs::File file, uint64_t session, const ReadLimits& limits)
    : file_(std::move(file)), session_(session), limits_(limits) {}

IoResult<BoundaryPublisher> BoundaryPublisher::start(const std::string& dir, fs::FileSystem& fs,
                                                     const ReadLimits& limits) {
  const std::string path = fs::join(dir, READER_BOUNDARY_FILE);
  // Whatever holds the name must be a file of ours to replace: a link, a
  // FIFO or a directory planted there is refused by name, as for every store.
  if (auto existing = fs.open_read(path); !existing && !existing.error().is_not_found()) {
    return fail_io(existing.error());
  }
  CDW_ASSIGN_OR_RETURN(fs::FileSystem::Temporary created, fs.create_temporary_beside(path));
  const std::string temporary = std::move(created.path);
  // Locked before it takes the name: a reader that finds the file under its
  // name finds it locked while this session lives.
  IoResult<bool> locked = created.file.try_lock_exclusive();
  if (locked && !*locked) locked = fail_io(IoError::custom("reader boundary " + temporary + " is locked elsewhere"));
  BoundaryPublisher publisher(std::move(created.file), new_session(), limits);
  IoResult<void> started = locked ? publisher.write() : IoResult<void>(std::unexpected(locked.error()));
  // No sync: after a crash the next writer starts a new file.
  if (started) started = fs.rename(temporary, path);
  if (!started) {
    (void)fs.unlink(temporary);
    return fail_io(started.error());
  }
  return publisher;
}

IoResult<void> BoundaryPublisher::write() {
  const auto bytes = encode(session_, generation_, limits_);
  auto written = file_.file().write_all_at(bytes, 0);
  stale_ = !written;
  return written;
}

void BoundaryPublisher::publish(const ReadLimits& limits) {
  if (limits == limits_ && !stale_) return;
  limits_ = limits;
  (void)write();
}

void BoundaryPublisher::publish_replacing(const ReadLimits& limits) {
  ++generation_;
  limits_ = limits;
  (void)write();
}

IoResult<std::optional<PublishedBoundary>> read_published_boundary(const std::string& dir, fs::FileSystem& fs) {
  const std::string path = fs::join(dir, READER_BOUNDARY_FILE);
  auto file = fs.open_read(path);
  if (!file) {
    if (file.error().is_not_found()) return std::nullopt;
    return fail_io(file.error());
  }
  // Free: no writer session holds it, so it describes nobody's writes.
  // Closing the descriptor lets the lock just taken go again.
  CDW_ASSIGN_OR_RETURN(const bool unheld, file->try_lock_exclusive());
  if (unheld) return std::nullopt;
  std::array<uint8_t, kFileSize> bytes{};
  for (int attempt = 0; attempt < kTornReadAttempts; ++attempt) {
    CDW_ASSIGN_OR_RETURN(const size_t got, file->read_at(bytes, 0));
    if (got == kFileSize) {
      CDW_ASSIGN_OR_RETURN(auto boundary, decode(bytes, path));
      if (boundary) return boundary;
    }
    // Short or torn: the writer is rewriting it right now.
    std::this_thread::yield();
  }
  return fail_io(IoError::invalid_data("reader boundary " + path + " stays damaged"));
}

}  // namespace cdw_storage
