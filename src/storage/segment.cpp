/*
 * Names, lists, creates, opens, reads, scans and appends the numbered segment files that hold cell
 * records after a fixed header. walk_records is the one rule for where valid records end:
 * scan_segment reports its result as the scan's end, and SegmentWriter::begin cuts the file back
 * to it. A Segment may carry a shared read descriptor that every read reuses; without one, each
 * read opens the path on its own. A writer is obtained from begin, fed through put, put_encoded or
 * put_encoded_held, which also record each record's cell id, offset and length, and finished with
 * commit.
 */
#include "storage/segment.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/bytes.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::load_le;

namespace {

constexpr std::string_view kPrefix = "segment_";
constexpr std::string_view kSuffix = ".cdw";
constexpr size_t kScanHead = RECORD_LEN_FIELD_SIZE + sizeof(CellId);  // length field + cell id

std::string dec(uint64_t v) { return std::to_string(v); }

// The magic fills the first four bytes, the current format version the next four, and every other
// header byte is zero; begin compares a whole existing header against these bytes.
std::array<uint8_t, SEGMENT_HEADER_SIZE> header_bytes() {
  std::array<uint8_t, SEGMENT_HEADER_SIZE> header{};
  std::memcpy(header.data(), SEGMENT_MAGIC.data(), 4);
  const uint32_t version = SEGMENT_FORMAT_VERSION;
  std::memcpy(header.data() + 4, &version, 4);
  return header;
}

IoError bad_magic(const std::string& path) { return IoError::invalid_data("invalid segment magic in " + path); }

// Only the magic is compared here; Segment::open checks the version separately.
bool magic_matches(std::span<const uint8_t> header) {
  return std::memcmp(header.data(), SEGMENT_MAGIC.data(), SEGMENT_MAGIC.size()) == 0;
}

// Walks whole records from `start` while they fit in `size`. A length field
// that runs past the end, or a record_len too small for the fixed part, is a
// torn tail and ends the walk; a failed read is an error, not a tail (cutting
// records because the disk hiccuped would lose them).
IoResult<uint64_t> walk_records(SegmentReader& reader, uint64_t start, uint64_t size, uint32_t format_version,
                                std::vector<ScannedRecord>* out, const RecordBytesVisitor* visit = nullptr) {
  // The fixed part of a record depends on the format version, so the smallest acceptable
  // record_len differs between versions.
  const uint32_t fixed = cell_record_fixed_size(format_version);
  uint64_t pos = start;
  // At least a whole length field must remain; fewer trailing bytes are a torn tail.
  while (pos < size && size - pos >= RECORD_LEN_FIELD_SIZE) {
    CDW_ASSIGN_OR_RETURN(auto head, reader.bytes(pos, static_cast<size_t>(std::min<uint64_t>(kScanHead, size - pos))));
    const uint32_t record_len = load_le<uint32_t>(head.data());
    if (record_len < fixed) break;
    // Written as a subtraction so a huge record_len cannot overflow: with 50 bytes left after pos,
    // any record_len above 50 minus the field size ends the walk.
    if (record_len > size - pos - RECORD_LEN_FIELD_SIZE) break;
    const ScannedRecord record{load_le<CellId>(head.data() + RECORD_LEN_FIELD_SIZE), pos, record_len};
    if (visit != nullptr) {
      // The length was checked against the file above, so the buffer it sizes is bounded by the file.
      CDW_ASSIGN_OR_RETURN(auto bytes, reader.bytes(pos, RECORD_LEN_FIELD_SIZE + size_t{record_len}));
      (*visit)(record, bytes);
    }
    if (out != nullptr) out->push_back(record);
    pos += RECORD_LEN_FIELD_SIZE + record_len;
  }
  // The end of the last whole record, which is also where any torn tail begins.
  return pos;
}

}  // namespace

std::string segment_file_name(uint32_t id) {
  char name[32];
  // Zero-padded to six digits and wider beyond: 42 gives segment_000042.cdw, 1234567 gives
  // segment_1234567.cdw; 32 bytes hold any uint32 id.
  std::snprintf(name, sizeof name, "segment_%06u.cdw", id);
  return name;
}

// Accepts more spellings than segment_file_name writes (an optional '+', any number of leading
// zeros), so segment_42.cdw and segment_000042.cdw both parse to 42.
std::optional<uint32_t> parse_segment_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the value never exceeds ten times the uint32 maximum plus nine
    // and cannot wrap the uint64.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

IoResult<std::vector<SegmentFile>> list_segment_files(const std::string& dir, fs::FileSystem& fs) {
  CDW_ASSIGN_OR_RETURN(const std::vector<std::string> names, fs.list_dir(dir));
  std::vector<SegmentFile> files;
  for (const auto& name : names) {
    if (auto id = parse_segment_file_name(name)) files.push_back({*id, name});
  }
  // Sorting by id and then by name puts files naming the same id next to each other, so one pass
  // finds them and the error names both in a fixed order.
  std::sort(files.begin(), files.end(),
            [](const SegmentFile& a, const SegmentFile& b) { return a.id != b.id ? a.id < b.id : a.name < b.name; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].id == files[i - 1].id) {
      return fail_io(IoError::invalid_data("two segment files name segment " + dec(files[i].id) + ": " +
                                           files[i - 1].name + " and " + files[i].name));
    }
  }
  return files;
}

IoResult<Segment> Segment::create(const std::string& dir, uint32_t id, fs::FileSystem& fs) {
  const std::string path = fs::join(dir, segment_file_name(id));
  // Exclusive creation keeps an existing segment from being overwritten.
  auto file = fs.create_exclusive(path);
  if (!file) {
    if (file.error().os_code() != EEXIST) return fail_io(file.error());
    // Only the bare header of a roll-over whose call failed may be taken
    // over; anything longer holds records and is never touched.
    CDW_ASSIGN_OR_RETURN(const std::optional<uint64_t> size, fs.file_size(path));
    // An unknown size or any size past the header returns the original already-exists error.
    if (!size || *size > SEGMENT_HEADER_SIZE) return fail_io(file.error());
    file = fs.open_existing_read_write(path);
    if (!file) return fail_io(file.error());
  }
  const auto header = header_bytes();
  CDW_TRY(file->write_all_at(header, 0));
  file->close();
  // The directory sync makes the new file's name persist.
  CDW_TRY(fs.sync_dir(dir));
  return Segment{path, SEGMENT_HEADER_SIZE, id, SEGMENT_FORMAT_VERSION, &fs};
}

IoResult<Segment> Segment::open(const std::string& path, uint32_t id, fs::FileSystem& fs, bool hold_file) {
  CDW_ASSIGN_OR_RETURN(fs::File file, fs.open_read(path));
  CDW_ASSIGN_OR_RETURN(const uint64_t size, file.size());
  Segment segment{path, size, id, SEGMENT_FORMAT_VERSION, &fs};
  // A file shorter than the header is accepted unchecked and keeps SEGMENT_FORMAT_VERSION; only a
  // file with a full header has its magic and version (1 or 2) checked.
  if (size >= SEGMENT_HEADER_SIZE) {
    std::array<uint8_t, SEGMENT_HEADER_SIZE> header{};
    CDW_TRY(file.read_exact_at(header, 0));
    if (!magic_matches(header)) return fail_io(bad_magic(path));
    segment.format_version = load_le<uint32_t>(header.data() + 4);
    if (segment.format_version != 1 && segment.format_version != 2) {
      return fail_io(
          IoError::invalid_data("segment " + path + " has unsupported format version " + dec(segment.format_version)));
    }
  }
  // The descriptor is shared, so copies of this Segment all read through the same one.
  if (hold_file) segment.held_file = std::make_shared<const fs::File>(std::move(file));
  return segment;
}

namespace {

// The descriptor one read goes through: the segment's held one, or `opened`,
// opened for this read alone.
IoResult<const fs::File*> file_for_reading(const Segment& segment, fs::File& opened) {
  // Without a held descriptor the file opens into the caller's `opened`, so the returned pointer
  // is valid only while that object lives.
  if (segment.held_file) return segment.held_file.get();
  CDW_ASSIGN_OR_RETURN(opened, segment.fs->open_read(segment.path));
  return &opened;
}

}  // namespace

IoResult<CellRecord> Segment::read_record(uint64_t offset, CellParts parts) const {
  fs::File opened;
  CDW_ASSIGN_OR_RETURN(const fs::File* read_from, file_for_reading(*this, opened));
  const fs::File& file = *read_from;
  uint8_t len_field[RECORD_LEN_FIELD_SIZE];
  CDW_TRY(file.read_exact_at(len_field, offset));
  const uint32_t record_len = load_le<uint32_t>(len_field);
  // The length comes from the file: check it against the file before sizing a buffer by it.
  CDW_ASSIGN_OR_RETURN(const uint64_t size, file.size());
  // Testing size < offset first keeps the subtraction from wrapping.
  if (size < offset || size - offset < uint64_t{RECORD_LEN_FIELD_SIZE} + record_len) {
    return fail_io(IoError::unexpected_eof());
  }
  std::vector<uint8_t> bytes(RECORD_LEN_FIELD_SIZE + size_t{record_len});
  CDW_TRY(file.read_exact_at(bytes, offset));
  return decode_cell_record(bytes, format_version, parts);
}

namespace {

// The bytes of a record whose location is known, in one positioned read into
// a buffer that is not cleared first (a layer record can be megabytes).
struct RecordBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> span() const { return {data.get(), size}; }
};

// The length comes from the location, not from the file; a file too short for it makes
// read_exact_at fail.
IoResult<RecordBytes> read_record_bytes(const Segment& segment, const CellLocation& location) {
  fs::File opened;
  CDW_ASSIGN_OR_RETURN(const fs::File* file, file_for_reading(segment, opened));
  RecordBytes bytes;
  bytes.size = RECORD_LEN_FIELD_SIZE + size_t{location.record_len};
  // The uninitialised buffer is either filled completely by read_exact_at or discarded with the
  // error.
  bytes.data = std::make_unique_for_overwrite<uint8_t[]>(bytes.size);
  CDW_TRY(file->read_exact_at({bytes.data.get(), bytes.size}, location.offset));
  return bytes;
}

}  // namespace

IoResult<CellRecord> Segment::read_record_at(const CellLocation& location, CellParts parts) const {
  CDW_ASSIGN_OR_RETURN(const RecordBytes bytes, read_record_bytes(*this, location));
  return decode_cell_record(bytes.span(), format_version, parts);
}

IoResult<CellWithQuantizedValue> Segment::read_record_with_quantized_value_at(const CellLocation& location) const {
  CDW_ASSIGN_OR_RETURN(const RecordBytes bytes, read_record_bytes(*this, location));
  return decode_cell_record_with_quantized_value(bytes.span(), format_version);
}

IoResult<void> Segment::truncate_to(uint64_t length) const {
  // The held descriptor is read-only, so truncation opens its own read-write handle.
  CDW_ASSIGN_OR_RETURN(fs::File file, fs->open_existing_read_write(path));
  return file.truncate(length);
}

IoResult<SegmentReader> SegmentReader::open(const std::string& path, fs::FileSystem& fs, size_t window) {
  CDW_ASSIGN_OR_RETURN(fs::File file, fs.open_read(path));
  return SegmentReader(std::make_shared<const fs::File>(std::move(file)), window);
}

IoResult<SegmentReader> SegmentReader::open(const Segment& segment, size_t window) {
  if (segment.held_file) return SegmentReader(segment.held_file, window);
  return open(segment.path, *segment.fs, window);
}

IoResult<std::span<const uint8_t>> SegmentReader::bytes(uint64_t offset, size_t len) {
  // A request wholly inside the buffer is served from it: with the buffer at offset 4096 holding
  // 65536 bytes, offset 8000 and len 100 give subspan(3904, 100). The returned span is valid only
  // until the next call.
  if (offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_.size() &&
      len <= buffer_.size() - (offset - buffer_offset_)) {
    return std::span<const uint8_t>(buffer_).subspan(offset - buffer_offset_, len);
  }
  // A miss refills at least a whole window starting at the requested offset, so later nearby reads
  // hit.
  buffer_.resize(std::max(len, window_));
  buffer_offset_ = offset;
  auto got = file_->read_at(buffer_, offset);
  if (!got) {
    // buffer_offset_ has already moved, so the buffer is emptied to keep later calls from matching
    // stale bytes.
    buffer_.clear();
    return fail_io(got.error());
  }
  // A short read near the file's end keeps only the bytes that exist; the request fails only if
  // they fall short of len.
  buffer_.resize(*got);
  if (*got < len) return fail_io(IoError::unexpected_eof());
  return std::span<const uint8_t>(buffer_).first(len);
}

IoResult<SegmentScan> scan_segment(const Segment& segment, const ScanOptions& options) {
  CDW_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment, options.window));
  SegmentScan scan;
  CDW_ASSIGN_OR_RETURN(scan.file_size, reader.size());
  // A file too short for a header has no records; the scan ends at its size.
  if (scan.file_size < SEGMENT_HEADER_SIZE) {
    scan.end = scan.file_size;
    return scan;
  }
  // A scan that begins past the header follows an earlier one, which
  // checked it: reading it again would fill a window from the file's start.
  if (options.start <= SEGMENT_HEADER_SIZE) {
    CDW_ASSIGN_OR_RETURN(auto header, reader.bytes(0, SEGMENT_HEADER_SIZE));
    if (!magic_matches(header)) return fail_io(bad_magic(segment.path));
  }
  // The limit is raised to the header and capped at the file size: a limit of 0 walks nothing, and
  // one beyond the file walks to its end.
  const uint64_t end = std::min(scan.file_size, std::max(options.limit, SEGMENT_HEADER_SIZE));
  CDW_ASSIGN_OR_RETURN(
      scan.end, walk_records(reader, std::clamp(options.start, SEGMENT_HEADER_SIZE, end), end, segment.format_version,
                             options.list_records ? &scan.records : nullptr, options.visit ? &options.visit : nullptr));
  return scan;
}

SegmentWriter::SegmentWriter(std::unique_ptr<fs::File> file, uint64_t header_start, uint64_t base, uint64_t rollback_to)
    : file_(std::move(file)), base_(base), rollback_to_(rollback_to), appender_(*file_, header_start) {}

SegmentWriter::SegmentWriter(SegmentWriter&& other) noexcept = default;

IoResult<SegmentWriter> SegmentWriter::begin(const Segment& segment, std::optional<uint64_t> failed_end) {
  auto file = std::make_unique<fs::File>();
  CDW_ASSIGN_OR_RETURN(*file, segment.fs->open_existing_read_write(segment.path));
  CDW_ASSIGN_OR_RETURN(const uint64_t size, file->size());

  // write_offset is where this handle's indexed records end; anything past it was not acknowledged
  // through this segment.
  uint64_t expected_end = segment.write_offset;
  if (expected_end < SEGMENT_HEADER_SIZE) {
    if (size < SEGMENT_HEADER_SIZE) {
      // The header never reached the disk: write it whole before the first
      // record; undoing this call restores the short file.
      SegmentWriter writer(std::move(file), 0, SEGMENT_HEADER_SIZE, size);
      CDW_TRY(writer.appender_.append(header_bytes()));
      return writer;
    }
    // Someone completed the header since we looked; accept only our format.
    std::array<uint8_t, SEGMENT_HEADER_SIZE> header{};
    CDW_TRY(file->read_exact_at(header, 0));
    // The whole header must equal ours, including its zero bytes and version.
    if (header != header_bytes()) {
      return fail_io(IoError::invalid_data("segment " + segment.path + " has an unexpected header"));
    }
    expected_end = SEGMENT_HEADER_SIZE;
  }
  if (size < expected_end) {
    return fail_io(IoError::invalid_data("segment " + segment.path + " is shorter (" + dec(size) +
                                         " bytes) than its indexed length " + dec(expected_end)));
  }
  uint64_t base = expected_end;
  if (size > expected_end) {
    if (failed_end) {
      // Bytes of one of our own failed calls: they were never acknowledged.
      base = std::clamp(*failed_end, expected_end, size);
    } else {
      // Complete records beyond our end were appended by another handle and
      // are kept; only a torn remainder is cut.
      CDW_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment.path, *segment.fs));
      // Walking from expected_end keeps every whole record another handle appended and stops at
      // the first torn one.
      CDW_ASSIGN_OR_RETURN(base, walk_records(reader, expected_end, size, segment.format_version, nullptr));
    }
    // The file is truncated only when there is something past base to cut.
    if (base < size) CDW_TRY(file->truncate(base));
  }
  // Appending and rollback both start from base.
  return SegmentWriter(std::move(file), base, base, base);
}

IoResult<void> SegmentWriter::put(const CellRecord& record, PayloadCompressor& compressor) {
  // scratch_ is reused across calls, so its capacity survives between records.
  scratch_.clear();
  CDW_ASSIGN_OR_RETURN(const uint32_t record_len, encode_cell_record(record, compressor, scratch_));
  // The offset is taken before appending, so records_ points at the record's length field.
  const uint64_t offset = appender_.offset();
  CDW_TRY(appender_.append(scratch_));
  records_.push_back({record.cell_id, offset, record_len});
  return {};
}

IoResult<void> SegmentWriter::put_encoded(std::span<const uint8_t> record) {
  const uint64_t offset = appender_.offset();
  CDW_TRY(appender_.append(record));
  note_record(record, offset);
  return {};
}

IoResult<void> SegmentWriter::put_encoded_held(const RecordPieces& record) {
  const uint64_t offset = appender_.offset();
  // The pieces go out back to back, head first, forming one record at offset.
  for (std::span<const uint8_t> piece : {record.head, record.value_scales, record.value_payload}) {
    CDW_TRY(appender_.append_held(piece));
  }
  note_record(record.head, offset);
  return {};
}

void SegmentWriter::note_record(std::span<const uint8_t> head, uint64_t offset) {
  // The head must hold at least the length field and the cell id that follows it.
  records_.push_back({load_le<CellId>(head.data() + RECORD_LEN_FIELD_SIZE), offset, load_le<uint32_t>(head.data())});
}

IoResult<void> SegmentWriter::commit() { return appender_.finish(); }

}  // namespace cdw_storage
