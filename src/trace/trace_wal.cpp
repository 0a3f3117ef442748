#include "trace/trace_wal.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/bytes.h"
#include "core/fs.h"
#include "storage/cut_note.h"

namespace cdw_trace {

using cdw_core::fail_io;
using cdw_core::IoResult;
namespace fs = cdw_core::fs;

namespace {
// Replay reads this many records per read call.
constexpr uint64_t kReplayChunkRecords = 4096;
}  // namespace

TraceRecordBytes encode_trace_record(const TraceEdge& edge) {
  std::vector<uint8_t> out;
  out.reserve(TRACE_RECORD_SIZE);
  cdw_core::ByteWriter w(out);
  w.put<uint8_t>(TRACE_RECORD_TAG);
  w.put<uint64_t>(edge.src_cell);
  w.put<uint64_t>(edge.dst_cell);
  w.put<uint8_t>(static_cast<uint8_t>(edge.edge_type));
  w.put<uint64_t>(edge.timestamp_ns);
  TraceRecordBytes bytes;
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

std::optional<TraceEdge> decode_trace_record(std::span<const uint8_t, TRACE_RECORD_SIZE> bytes) {
  if (bytes[0] != TRACE_RECORD_TAG) return std::nullopt;
  TraceEdge edge;
  edge.src_cell = cdw_core::load_le<uint64_t>(&bytes[1]);
  edge.dst_cell = cdw_core::load_le<uint64_t>(&bytes[9]);
  // Any byte is a value of the enum (its underlying type is uint8_t); the
  // graph drops the ones that are not edge types.
  edge.edge_type = static_cast<EdgeType>(bytes[17]);
  edge.timestamp_ns = cdw_core::load_le<uint64_t>(&bytes[18]);
  return edge;
}

IoResult<TraceWal> TraceWal::open(const std::string& dir, fs::FileSystem& fs, cdw_storage::Access access) {
  std::string path = fs::join(dir, TRACE_WAL_FILE_NAME);
  if (access == cdw_storage::Access::ReadOnly) return TraceWal(fs, std::move(path), access);
  if (auto made = fs.create_dir_all(dir); !made) return fail_io(made.error());
  auto existing = fs.file_size(path);
  if (!existing) return fail_io(existing.error());
  auto file = fs.open_read_write(path);
  if (!file) return fail_io(file.error());
  // A log this open creates must keep its name through a power cut, or the
  // links later synced into it go with it.
  if (!existing->has_value()) {
    if (auto synced = fs.sync_dir(dir); !synced) return fail_io(synced.error());
  }
  // Replay stops at the first record that is not whole and valid, and at a
  // cut note; an edge appended after such a tail would be acknowledged and
  // then never seen again. The writer cuts the tail off before its first
  // append, durably, and only then lets the note go.
  auto size = file->size();
  if (!size) return fail_io(size.error());
  auto noted = cdw_storage::read_cut_note(fs, path);
  if (!noted) return fail_io(noted.error());
  auto valid_end = scan_records(*file, std::min(*size, noted->value_or(*size)), nullptr);
  if (!valid_end) return fail_io(valid_end.error());
  if (*valid_end < *size) {
    if (auto cut = file->truncate(*valid_end); !cut) return fail_io(cut.error());
    if (auto synced = file->sync(); !synced) return fail_io(synced.error());
  }
  if (*noted) {
    if (auto made = cdw_storage::make_noted_cut(fs, *file, path, *valid_end); !made) return fail_io(made.error());
  }
  return TraceWal(fs, std::move(path), access, *valid_end);
}

IoResult<uint64_t> TraceWal::scan_records(const fs::File& file, uint64_t size, std::vector<TraceEdge>* edges,
                                          uint64_t first) {
  const uint64_t records = size / TRACE_RECORD_SIZE;  // a torn tail is ignored
  std::vector<uint8_t> chunk;
  for (; first < records;) {
    const uint64_t count = std::min(kReplayChunkRecords, records - first);
    chunk.resize(count * TRACE_RECORD_SIZE);
    auto got = file.read_at(chunk, first * TRACE_RECORD_SIZE);
    if (!got) return fail_io(got.error());
    const uint64_t complete = *got / TRACE_RECORD_SIZE;  // fewer only if the file shrank
    for (uint64_t i = 0; i < complete; ++i) {
      std::span<const uint8_t, TRACE_RECORD_SIZE> bytes(chunk.data() + i * TRACE_RECORD_SIZE, TRACE_RECORD_SIZE);
      auto edge = decode_trace_record(bytes);
      if (!edge) return (first + i) * TRACE_RECORD_SIZE;  // bad tag: the valid records end here
      if (edges != nullptr) edges->push_back(*edge);
    }
    if (complete < count) return (first + complete) * TRACE_RECORD_SIZE;
    first += count;
  }
  return records * TRACE_RECORD_SIZE;
}

IoResult<void> TraceWal::append(std::span<const TraceEdge> edges) {
  auto file = fs_->open_existing_read_write(path_);
  if (!file) return fail_io(file.error());
  // A failed append's cut that could not be made durably is made first.
  auto start = tail_.start(*fs_, *file, path_);
  if (!start) return fail_io(start.error());
  // Records are fixed-size and the file has no header, so a length that is
  // not a multiple of the record size can only end in a torn record. Left in
  // place, it would shift every later record off its boundary.
  const uint64_t whole = *start - *start % TRACE_RECORD_SIZE;
  if (whole != *start) {
    if (auto cut = file->truncate(whole); !cut) return fail_io(cut.error());
  }
  fs::BufferedAppender appender(*file, whole);
  IoResult<void> written;
  for (const TraceEdge& edge : edges) {
    const TraceRecordBytes record = encode_trace_record(edge);
    written = appender.append(record);
    if (!written) break;
  }
  if (written) written = appender.finish();
  if (!written) {
    // The caller reports the edges as not logged: no half-written or
    // unsynced record may turn up at the next replay. The cut is synced (or
    // noted) before the failure is reported.
    unsynced_ = true;
    file->close();
    tail_.cut_back(*fs_, path_, whole);
    return fail_io(written.error());
  }
  tail_.appended(whole + edges.size() * TRACE_RECORD_SIZE);
  return {};
}

IoResult<std::vector<TraceEdge>> TraceWal::replay(uint64_t limit, uint64_t from) const {
  auto file = fs_->open_read(path_);
  if (!file) {
    // Until the writer creates the log, a reader has nothing to replay.
    if (file.error().is_not_found() && access_ == cdw_storage::Access::ReadOnly) return std::vector<TraceEdge>{};
    return fail_io(file.error());
  }
  auto size = file->size();
  if (!size) return fail_io(size.error());
  // Bytes past a reader's boundary, a cut note, or what a failed append of
  // this handle left are not part of the log.
  auto extent = tail_.read_extent(*fs_, path_, limit);
  if (!extent) return fail_io(extent.error());
  const uint64_t readable = std::min(*size, extent->limit);
  std::vector<TraceEdge> edges;
  if (auto scanned = scan_records(*file, readable, &edges, from / TRACE_RECORD_SIZE); !scanned) {
    return fail_io(scanned.error());
  }
  return edges;
}

IoResult<void> TraceWal::sync() {
  if (access_ == cdw_storage::Access::ReadOnly) return {};
  if (!unsynced_) {
    // Nothing to make durable, but a log that is gone is still an error.
    auto size = fs_->file_size(path_);
    if (!size) return fail_io(size.error());
    if (!size->has_value()) return fail_io(cdw_core::IoError::from_errno(ENOENT).at_path(path_));
    return {};
  }
  auto file = fs_->open_existing_read_write(path_);
  if (!file) return fail_io(file.error());
  if (auto synced = file->sync(); !synced) return fail_io(synced.error());
  unsynced_ = false;
  return {};
}

}  // namespace cdw_trace
