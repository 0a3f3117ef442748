#include "storage/synaptic_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/fs.h"
#include "core/numeric.h"
#include "storage/zero_run.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

// length field, id, owner, rank, d_model, scale, last_used, quality
constexpr size_t kHeaderSize = 4 + SYNAPSIS_RECORD_FIXED_SIZE;
// The prefix the scan reads: length field, id, owner, rank, d_model.
constexpr size_t kScanPrefix = 4 + 8 + 8 + 4 + 4;

// The record_len a record with these dimensions must carry, in 64 bits so
// that no product wraps; saturates far above any u32 length.
uint64_t expected_record_len(uint32_t rank, uint32_t d_model) {
  const uint64_t values = uint64_t{rank} * d_model;  // each matrix
  return cdw_core::saturating_add(SYNAPSIS_RECORD_FIXED_SIZE, cdw_core::saturating_mul(values, 4));
}

struct RecordHeader {
  uint32_t record_len;
  uint64_t id;
  uint64_t owner;
  uint32_t rank;
  uint32_t d_model;
  uint16_t scale;
  uint64_t last_used;
  float quality;
};

RecordHeader parse_header(std::span<const uint8_t> bytes) {
  cdw_core::ByteReader r(bytes);
  RecordHeader h;
  h.record_len = r.get<uint32_t>();
  h.id = r.get<uint64_t>();
  h.owner = r.get<uint64_t>();
  h.rank = r.get<uint32_t>();
  h.d_model = r.get<uint32_t>();
  h.scale = r.get<uint16_t>();
  h.last_used = r.get<uint64_t>();
  h.quality = r.get<float>();
  return h;
}

std::vector<uint16_t> halves_from(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> values(bytes.size() / 2);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 2);
  return values;
}

}  // namespace

IoResult<SynapticFile> SynapticFile::open(const std::string& dir, fs::FileSystem& fs, Access access, uint64_t limit) {
  const bool writable = access == Access::ReadWrite;
  if (writable) {
    if (auto made = fs.create_dir_all(dir); !made) return fail_io(made.error());
  }
  SynapticFile file(fs, dir, fs::join(dir, SYNAPTIC_FILE));

  auto existing = fs.file_size(file.path_);
  if (!existing) return fail_io(existing.error());
  if (!writable) {
    if (!existing->has_value()) return file;  // a reader creates nothing: no file, no entries
  } else {
    {
      // Opening for writing also proves the file can take appends.
      auto created = fs.open_read_write(file.path_);
      if (!created) return fail_io(created.error());
    }
    if (!existing->has_value()) {
      if (auto synced = fs.sync_dir(dir); !synced) return fail_io(synced.error());
    }
  }
  if (auto scanned = file.scan(limit); !scanned) return fail_io(scanned.error());
  return file;
}

IoResult<void> SynapticFile::rescan(uint64_t limit) {
  auto size = fs_->file_size(path_);
  if (!size) return fail_io(size.error());
  std::vector<SynapsisIndexEntry> kept = std::move(entries_);
  entries_.clear();
  if (!size->has_value()) return {};
  auto scanned = scan(limit);
  if (!scanned) entries_ = std::move(kept);
  return scanned;
}

IoResult<void> SynapticFile::rescan_appended(uint64_t limit) {
  auto size = fs_->file_size(path_);
  if (!size) return fail_io(size.error());
  if (!size->has_value()) return {};
  const size_t listed = entries_.size();
  auto scanned = scan(limit, tail_.end());
  if (!scanned) entries_.resize(listed);
  return scanned;
}

IoResult<void> SynapticFile::scan(uint64_t limit, uint64_t from) {
  auto file = fs_->open_read(path_);
  if (!file) return fail_io(file.error());
  auto file_size = file->size();
  if (!file_size) return fail_io(file_size.error());
  // Bytes past a reader's boundary, a noted cut, or what a failed append of
  // this handle left are not read.
  auto extent = tail_.read_extent(*fs_, path_, limit);
  if (!extent) return fail_io(extent.error());
  const uint64_t size = std::min(*file_size, extent->limit);

  // A scan from `from` adds to the entries listed before it.
  if (from == 0) entries_.clear();
  uint64_t pos = std::min(from, size);
  uint64_t complete = pos;  // where the last whole record ends
  std::vector<uint8_t> window;
  auto read_window = [&](uint64_t at, size_t want) -> IoResult<std::span<const uint8_t>> {
    window.resize(want);
    auto got = file->read_at(window, at);
    if (!got) return fail_io(got.error());
    return std::span<const uint8_t>(window).first(*got);
  };
  std::array<uint8_t, kScanPrefix> prefix{};
  while (size - pos >= 4) {
    auto got = file->read_at(std::span(prefix).first(std::min<uint64_t>(kScanPrefix, size - pos)), pos);
    if (!got) return fail_io(got.error());
    // The file shrank underneath: what the read left of the prefix holds an
    // earlier record's bytes, no length.
    if (*got < 4) break;
    const uint32_t len = cdw_core::load_le<uint32_t>(prefix.data());
    if (len == 0) {
      // An empty record holds no adapter, and no append writes one: a run of
      // zeros (a file whose length outlived its bytes) reads as empty
      // records, skipped as earlier builds skipped them.
      auto skipped = skip_zero_units(read_window, pos, size, 4);
      if (!skipped) return fail_io(skipped.error());
      pos = std::max(*skipped, pos + 4);
      continue;
    }
    if (*got < kScanPrefix) break;  // a torn tail, or the file shrank underneath
    const auto rank = cdw_core::load_le<uint32_t>(prefix.data() + 20);
    const auto d_model = cdw_core::load_le<uint32_t>(prefix.data() + 24);
    // A length that disagrees with the record's own dimensions is no record
    // the engine wrote: the valid records end here, like at a record that
    // runs past the end (a torn tail).
    if (expected_record_len(rank, d_model) != len || size - pos - 4 < len) break;
    const auto id = cdw_core::load_le<uint64_t>(prefix.data() + 4);
    const auto owner = cdw_core::load_le<uint64_t>(prefix.data() + 12);
    entries_.push_back({id, owner, pos});
    pos += 4 + uint64_t{len};
    complete = pos;
  }
  tail_.adopt(complete, *file_size, extent->noted);
  return {};
}

IoResult<void> SynapticFile::append(const SynapsisEntry& entry) {
  const uint64_t values = uint64_t{entry.rank} * entry.d_model;
  if (entry.lora_a.size() != values || entry.lora_b.size() != values) {
    return fail_io(IoError::custom("adapter matrix length does not match rank x d_model"));
  }
  const uint64_t record_len = expected_record_len(entry.rank, entry.d_model);
  if (record_len > std::numeric_limits<uint32_t>::max()) return fail_io(IoError::custom("record too large"));

  auto file = fs_->open_existing_read_write(path_);
  if (!file) return fail_io(file.error());
  auto start = tail_.start(*fs_, *file, path_);
  if (!start) return fail_io(start.error());
  const uint64_t offset = *start;

  std::vector<uint8_t> header;
  cdw_core::ByteWriter w(header);
  w.put<uint32_t>(static_cast<uint32_t>(record_len));
  w.put<uint64_t>(entry.id);
  w.put<uint64_t>(entry.owner);
  w.put<uint32_t>(entry.rank);
  w.put<uint32_t>(entry.d_model);
  w.put<uint16_t>(entry.scale);
  w.put<uint64_t>(entry.last_used);
  w.put<float>(entry.quality);
  auto as_bytes = [](const std::vector<uint16_t>& v) {
    return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 2);
  };

  fs::BufferedAppender out(*file, offset);
  auto written = out.append(header);
  if (written) written = out.append(as_bytes(entry.lora_a));
  if (written) written = out.append(as_bytes(entry.lora_b));
  if (written) written = out.finish();
  if (!written) {
    file->close();
    tail_.cut_back(*fs_, path_, offset);
    return fail_io(written.error());
  }
  tail_.appended(out.offset());
  entries_.push_back({entry.id, entry.owner, offset});
  return {};
}

IoResult<std::vector<SynapsisEntry>> SynapticFile::load_owner(uint64_t owner) const {
  std::vector<SynapsisEntry> result;
  std::optional<fs::File> file;
  for (const SynapsisIndexEntry& at : entries_) {
    if (at.owner != owner) continue;
    if (!file) {
      auto opened = fs_->open_read(path_);
      if (!opened) return fail_io(opened.error());
      file = std::move(*opened);
    }
    std::array<uint8_t, kHeaderSize> header_bytes{};
    if (auto r = file->read_exact_at(header_bytes, at.offset); !r) return fail_io(r.error());
    const RecordHeader h = parse_header(header_bytes);
    // The scan or the append checked this record; a mismatch means the file
    // changed underneath, and nothing may be sized from its fields then.
    if (h.id != at.id || h.owner != at.owner || h.record_len != expected_record_len(h.rank, h.d_model)) {
      return fail_io(IoError::invalid_data("damaged adapter record at offset " + std::to_string(at.offset)));
    }
    const size_t matrix_bytes = size_t{h.rank} * h.d_model * 2;
    std::vector<uint8_t> body(2 * matrix_bytes);
    if (auto r = file->read_exact_at(body, at.offset + kHeaderSize); !r) return fail_io(r.error());

    SynapsisEntry e;
    e.id = h.id;
    e.owner = h.owner;
    e.lora_a = halves_from(std::span(body).first(matrix_bytes));
    e.lora_b = halves_from(std::span(body).subspan(matrix_bytes));
    e.scale = h.scale;
    e.rank = h.rank;
    e.d_model = h.d_model;
    e.last_used = h.last_used;
    e.quality = h.quality;
    result.push_back(std::move(e));
  }
  return result;
}

}  // namespace cdw_storage
