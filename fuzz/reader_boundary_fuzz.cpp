// "reader_boundary.bin" from untrusted bytes, read as a reader in another
// handle reads it.
//
// Input: u8 mode, then bytes: the file. With mode & 1 a second descriptor
// of this harness holds the file's flock, as a live writer session does.
// With mode & 2 a publisher session starts over the file instead, taking
// the boundary it first publishes from the first 44 bytes (the rest of the
// input, reversed, is the second).
//
// Properties:
//  - a file nobody holds locked is ignored (nullopt), whatever it holds;
//  - a locked file decodes exactly when its first 80 bytes have the layout
//    (checksum, magic "CDWB", version 1), to the fields they hold; any other
//    locked file is an error;
//  - what a publisher publishes, a reader reads back (its generation
//    raised by a replacing publish); once the session ends the file it
//    leaves is ignored.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "storage/reader_boundary.h"

namespace {

namespace fs = cdw_core::fs;
using cdw_storage::PublishedBoundary;
using cdw_storage::ReadLimits;

constexpr size_t kBodySize = 72;
constexpr size_t kFileSize = kBodySize + 8;

// The layout, read independently of the reader: the boundary, or nullopt
// for bytes a reader must refuse.
std::optional<PublishedBoundary> parse(std::span<const uint8_t> file) {
  if (file.size() < kFileSize) return std::nullopt;
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < kBodySize; ++i) hash = (hash ^ file[i]) * 0x100000001b3ull;
  if (hash != cdw_core::load_le<uint64_t>(file.data() + kBodySize)) return std::nullopt;
  if (std::memcmp(file.data(), "CDWB", 4) != 0 || cdw_core::load_le<uint32_t>(file.data() + 4) != 1) {
    return std::nullopt;
  }
  auto u64 = [&](size_t at) { return cdw_core::load_le<uint64_t>(file.data() + at); };
  PublishedBoundary b;
  b.session = u64(8);
  b.generation = u64(16);
  b.limits.active_segment = cdw_core::load_le<uint32_t>(file.data() + 24);
  b.limits.active_segment_length = u64(32);
  b.limits.text_store_length = u64(40);
  b.limits.deletion_log_length = u64(48);
  b.limits.trace_log_length = u64(56);
  b.limits.adapter_file_length = u64(64);
  return b;
}

ReadLimits limits_from(cdw_fuzz::Input& in) {
  ReadLimits limits;
  limits.active_segment = in.take<uint32_t>();
  limits.active_segment_length = in.take<uint64_t>();
  limits.text_store_length = in.take<uint64_t>();
  limits.deletion_log_length = in.take<uint64_t>();
  limits.trace_log_length = in.take<uint64_t>();
  limits.adapter_file_length = in.take<uint64_t>();
  return limits;
}

std::optional<PublishedBoundary> read_ok(const std::string& dir) {
  auto read = cdw_storage::read_published_boundary(dir, fs::real_file_system());
  FUZZ_CHECK(read.has_value());
  return *read;
}

void publish_and_read_back(const std::string& dir, std::span<const uint8_t> bytes) {
  cdw_fuzz::Input in(bytes.data(), bytes.size());
  const ReadLimits first = limits_from(in);
  std::vector<uint8_t> reversed(bytes.rbegin(), bytes.rend());
  cdw_fuzz::Input back(reversed.data(), reversed.size());
  const ReadLimits second = limits_from(back);
  {
    auto publisher = cdw_storage::BoundaryPublisher::start(dir, fs::real_file_system(), first);
    FUZZ_CHECK(publisher.has_value());
    const auto started = read_ok(dir);
    FUZZ_CHECK(started.has_value() && started->limits == first && started->generation == 0);
    publisher->publish(second);
    const auto published = read_ok(dir);
    FUZZ_CHECK(published.has_value() && published->limits == second && published->same_files_as(*started));
    publisher->publish_replacing(first);
    const auto replacing = read_ok(dir);
    FUZZ_CHECK(replacing.has_value() && replacing->limits == first && replacing->generation == 1 &&
               replacing->session == started->session);
  }
  FUZZ_CHECK(!read_ok(dir).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const uint8_t mode = in.take<uint8_t>();
  const auto bytes = in.rest();
  const std::string dir = cdw_fuzz::Scratch::get().fresh("reader_boundary");
  const std::string path = dir + "/" + cdw_storage::READER_BOUNDARY_FILE;
  cdw_fuzz::write_file(path, bytes);

  if ((mode & 2) != 0) {
    publish_and_read_back(dir, bytes);
    return 0;
  }
  if ((mode & 1) == 0) {
    FUZZ_CHECK(!read_ok(dir).has_value());
    return 0;
  }
  // flock locks belong to the open file description: this descriptor's lock
  // stops the reader's own, as another process's would.
  auto holder = fs::real_file_system().open_read(path);
  FUZZ_CHECK(holder.has_value());
  auto locked = holder->try_lock_exclusive();
  FUZZ_CHECK(locked.has_value() && *locked);
  const auto read = cdw_storage::read_published_boundary(dir, fs::real_file_system());
  const auto expected = parse(bytes);
  FUZZ_CHECK(read.has_value() == expected.has_value());
  if (expected) FUZZ_CHECK(*read == expected);
  return 0;
}
