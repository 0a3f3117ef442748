// Segment files: "segment_" + id (at least six digits) + ".cdw", an 8-byte
// header ("CDWS" + u32 format version) and cell records back to back.
//
// A Segment is a plain value describing one file; the block pool keeps them in
// its published snapshots. Every operation opens and closes its own
// descriptor, except the reads of a segment that holds one (a reader's pool
// keeps its segments open, so that what it indexed stays readable after the
// writer compacts the file away). Errors are OS-level (IoError); the pool
// wraps them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell_record.h"
#include "core/error.h"
#include "core/fs.h"
#include "storage/cell_codec.h"
#include "storage/cell_index.h"
#include "storage/quantization.h"

namespace cdw_storage {

using cdw_core::IoError;

inline constexpr uint64_t SEGMENT_HEADER_SIZE = 8;
inline constexpr uint32_t SEGMENT_FORMAT_VERSION = 2;
inline constexpr std::string_view SEGMENT_MAGIC = "CDWS";

// "segment_000003.cdw"; ids of seven digits or more have no leading zeros.
std::string segment_file_name(uint32_t id);
// The id of a segment file name: "segment_" + decimal digits (an optional
// leading "+") that fit a u32 + ".cdw". Leading zeros are optional.
std::optional<uint32_t> parse_segment_file_name(std::string_view name);

struct SegmentFile {
  uint32_t id;
  std::string name;  // as found in the directory, canonical or not
};
// The segment files of `dir`, ascending by id. Two files naming one id (say
// segment_7.cdw and segment_000007.cdw) are an invalid-data error.
IoResult<std::vector<SegmentFile>> list_segment_files(const std::string& dir, cdw_core::fs::FileSystem& fs);

struct Segment {
  std::string path;
  uint64_t write_offset = 0;  // where the next record goes: the end of the last complete record
  uint32_t id = 0;
  uint32_t format_version = SEGMENT_FORMAT_VERSION;
  cdw_core::fs::FileSystem* fs = nullptr;  // every access to the file
  // The descriptor the reads go through while the segment holds one; shared
  // by every copy of the value and closed with the last.
  std::shared_ptr<const cdw_core::fs::File> held_file;

  // Creates the file exclusively, never truncating an existing one, writes
  // the header and syncs the directory so the new name survives power loss.
  // A file of at most 8 bytes under that name (the header of a roll-over
  // whose call failed) is taken over and given a fresh header.
  static IoResult<Segment> create(const std::string& dir, uint32_t id, cdw_core::fs::FileSystem& fs);
  // Reads the header. A file shorter than 8 bytes is an empty version-2
  // segment whose header is completed before its first record. With
  // `hold_file` the segment keeps the descriptor for its reads.
  static IoResult<Segment> open(const std::string& path, uint32_t id, cdw_core::fs::FileSystem& fs,
                                bool hold_file = false);

  // Reads the record whose length field is at `offset`.
  IoResult<CellRecord> read_record(uint64_t offset, CellParts parts = CellParts::all()) const;
  // Reads a record whose location (and so length) is known: one positioned read.
  IoResult<CellRecord> read_record_at(const CellLocation& location, CellParts parts = CellParts::all()) const;
  // The same read keeping the value in its 4-bit form.
  IoResult<CellWithQuantizedValue> read_record_with_quantized_value_at(const CellLocation& location) const;
  // Cuts the file to `length` (used to undo the bytes of a failed call).
  IoResult<void> truncate_to(uint64_t length) const;
};

struct ScannedRecord {
  CellId cell_id;
  uint64_t offset;
  uint32_t record_len;
};
struct SegmentScan {
  std::vector<ScannedRecord> records;  // file order
  uint64_t end = 0;                    // end of the last complete record (the header's end when none)
  uint64_t file_size = 0;
};
// Called by a scan with each complete record and its bytes (length field
// included, valid only during the call), in file order.
using RecordBytesVisitor = std::function<void(const ScannedRecord& record, std::span<const uint8_t> bytes)>;
struct ScanOptions {
  // Bytes from here on are not part of the segment (what a failed call of
  // this handle wrote and could not cut); the scan stops there.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  // Where the scan begins: a record boundary up to which an earlier scan
  // already read (a reader's refresh reads only what was appended since).
  uint64_t start = 0;
  // When set, the scan reads every record whole and hands it over, so that a
  // caller needing the records gets them from the one sequential pass.
  RecordBytesVisitor visit;
  // A caller that takes every record from `visit` may leave the list empty.
  bool list_records = true;
  size_t window = size_t{1} << 16;  // bytes per read
};
// The records of a segment in file order. Stops silently at a torn tail: a
// length field that does not fit in the file, or a record_len smaller than
// the fixed part. Errors before the first record (open, size, magic) are
// returned, and so is a failed read later on (cutting records because the
// disk hiccuped would lose them).
IoResult<SegmentScan> scan_segment(const Segment& segment, const ScanOptions& options = {});

// Reads records sequentially through a window, so a walk over many records
// costs a few large reads instead of one read per record.
class SegmentReader {
 public:
  static IoResult<SegmentReader> open(const std::string& path, cdw_core::fs::FileSystem& fs,
                                      size_t window = size_t{1} << 16);
  // Through the segment's held descriptor when it has one.
  static IoResult<SegmentReader> open(const Segment& segment, size_t window = size_t{1} << 16);
  // A view of `len` bytes at `offset`, valid until the next call.
  IoResult<std::span<const uint8_t>> bytes(uint64_t offset, size_t len);
  IoResult<uint64_t> size() const { return file_->size(); }

 private:
  SegmentReader(std::shared_ptr<const cdw_core::fs::File> file, size_t window)
      : file_(std::move(file)), window_(window) {}
  std::shared_ptr<const cdw_core::fs::File> file_;
  size_t window_;
  std::vector<uint8_t> buffer_;
  uint64_t buffer_offset_ = 0;
};

struct AppendedRecord {
  CellId cell_id;
  uint64_t offset;
  uint32_t record_len;
};

// One append call to one segment: records go through an 8 KiB buffer after
// the file's last complete record and become durable with a single fdatasync
// at commit.
//
// Before writing, the tail is settled so that the file ends right after a
// complete record: a header shorter than 8 bytes is rewritten; bytes beyond
// `write_offset` are cut at `failed_end` when the caller knows they belong to
// one of its own failed calls, else the complete records there (appended by
// another handle) are kept and only a torn remainder is cut.
class SegmentWriter {
 public:
  static IoResult<SegmentWriter> begin(const Segment& segment, std::optional<uint64_t> failed_end);

  uint64_t base() const { return base_; }  // where this call's first record goes
  // The length a failed call cuts the file back to: base(), or the original
  // length of a file whose header this call completes.
  uint64_t rollback_to() const { return rollback_to_; }
  uint64_t end() const { return appender_.offset(); }
  IoResult<void> put(const CellRecord& record, PayloadCompressor& compressor);
  // A record already encoded in version-2 bytes (length field included).
  IoResult<void> put_encoded(std::span<const uint8_t> record);
  // The same for a record in pieces, which must stay unchanged where they
  // are until commit(): they are written from there, gathered into few
  // writes, not copied.
  IoResult<void> put_encoded_held(const RecordPieces& record);
  IoResult<void> commit();  // write out the buffer, then one fdatasync
  const std::vector<AppendedRecord>& records() const { return records_; }

  SegmentWriter(SegmentWriter&& other) noexcept;
  SegmentWriter& operator=(SegmentWriter&&) = delete;

 private:
  SegmentWriter(std::unique_ptr<cdw_core::fs::File> file, uint64_t header_start, uint64_t base, uint64_t rollback_to);
  void note_record(std::span<const uint8_t> head, uint64_t offset);
  std::unique_ptr<cdw_core::fs::File> file_;  // stable address for the appender
  uint64_t base_;
  uint64_t rollback_to_;
  cdw_core::fs::BufferedAppender appender_;
  std::vector<AppendedRecord> records_;
  std::vector<uint8_t> scratch_;
};

}  // namespace cdw_storage
