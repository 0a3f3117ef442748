/*
 * Writes GNU-format tar archives through an appender and reads ustar, GNU and pax archives from a
 * file opened by path. TarWriter tracks the declared size of the current entry and the bytes
 * written into it, so begin_entry, write_data and end_entry must run in that order with exactly
 * that many bytes; paths longer than the name field are preceded by a GNU long-name entry.
 * TarReader walks header blocks from position_, folding long-name and pax headers into the next
 * ordinary entry it returns. Each returned entry records its data offset, so read_data can fetch
 * its bytes later. Both sides pad data to BLOCK_SIZE.
 */
#include "format/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace cdw_format::tar {

using cdw_core::fail_io;
using cdw_core::IoError;
using cdw_core::IoResult;

namespace {

// Header field offsets and widths.
constexpr size_t NAME_AT = 0;
constexpr size_t MODE_AT = 100, MODE_LEN = 8;
constexpr size_t UID_AT = 108, UID_LEN = 8;
constexpr size_t GID_AT = 116, GID_LEN = 8;
constexpr size_t SIZE_AT = 124, SIZE_LEN = 12;
constexpr size_t MTIME_AT = 136, MTIME_LEN = 12;
constexpr size_t CHKSUM_AT = 148, CHKSUM_LEN = 8;
constexpr size_t TYPE_AT = 156;
constexpr size_t MAGIC_AT = 257;
constexpr size_t DEVMAJOR_AT = 329, DEVMINOR_AT = 337, DEV_LEN = 8;
constexpr size_t PREFIX_AT = 345, PREFIX_LEN = 155;
constexpr size_t GNU_IS_EXTENDED_AT = 482;
constexpr size_t SPARSE_EXT_IS_EXTENDED_AT = 504;

// The GNU magic covers both the magic and version fields; the ustar form is compared on its first
// 6 bytes only. The two differ at byte 5, NUL for ustar and a blank for GNU.
constexpr std::string_view GNU_MAGIC{"ustar  \0", 8};
constexpr std::string_view USTAR_MAGIC{"ustar\0", 6};
constexpr std::string_view LONG_LINK_NAME = "././@LongLink";

// Rounds up to the next multiple of BLOCK_SIZE; 0 stays 0.
uint64_t padded(uint64_t size) { return (size + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE; }

// `value` as zero-padded octal filling the field but its last byte (NUL).
// False when it does not fit.
bool put_octal(Block& block, size_t at, size_t len, uint64_t value) {
  // Digits are filled from the right. For example, mode 0644 in an 8-byte field becomes "0000644"
  // followed by NUL. Seven digits hold at most 2097151, and the 11 digits of a 12-byte field hold
  // at most 8589934591.
  const size_t digits = len - 1;
  for (size_t i = digits; i-- > 0;) {
    block[at + i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  block[at + digits] = 0;
  return value == 0;
}

// The GNU base-256 form: a first byte 0x80, then the value big-endian.
void put_base256(Block& block, size_t at, size_t len, uint64_t value) {
  // The field is cleared first, so any bytes the value does not reach stay zero. The value goes
  // into the last len-1 bytes, with its lowest byte last.
  std::memset(block.data() + at, 0, len);
  block[at] = 0x80;
  for (size_t i = len; i-- > 1 && value != 0;) {
    block[at + i] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
}

void put_number(Block& block, size_t at, size_t len, uint64_t value) {
  // Octal is used whenever the value fits, and base-256 only when it does not.
  if (!put_octal(block, at, len, value)) put_base256(block, at, len, value);
}

uint32_t unsigned_checksum(const Block& block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < BLOCK_SIZE; ++i) {
    // The checksum field itself is counted as eight blanks, so the sum does not depend on what the
    // field holds.
    sum += (i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_LEN) ? uint32_t{' '} : block[i];
  }
  return sum;
}

int32_t signed_checksum(const Block& block) {
  int32_t sum = 0;
  for (size_t i = 0; i < BLOCK_SIZE; ++i) {
    // The same sum with each byte read as signed; the reader accepts either sum.
    sum += (i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_LEN) ? int32_t{' '} : static_cast<int8_t>(block[i]);
  }
  return sum;
}

IoError format_error(const std::string& what) { return IoError::invalid_data("malformed tar archive: " + what); }

// A numeric field: octal digits (leading blanks allowed, ended by NUL or a
// blank) or the base-256 form. Empty means 0.
IoResult<uint64_t> parse_number(const Block& block, size_t at, size_t len, const char* field) {
  const uint8_t* p = block.data() + at;
  // Only a first byte of exactly 0x80 is accepted; any other high-bit first byte is rejected.
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return fail_io(format_error(std::string(field) + " field out of range"));
    uint64_t value = 0;
    for (size_t i = 1; i < len; ++i) {
      // The check runs before each shift, so no set bit is ever pushed past 64 bits; in a 12-byte
      // field, the top three of the 11 value bytes must be zero.
      if (value >> 56) return fail_io(format_error(std::string(field) + " field out of range"));
      value = (value << 8) | p[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  uint64_t value = 0;
  for (; i < len && p[i] != 0 && p[i] != ' '; ++i) {
    if (p[i] < '0' || p[i] > '7') return fail_io(format_error(std::string(field) + " field is not a number"));
    // One more octal digit would need more than 64 bits once any of the top three bits is set.
    if (value >> 61) return fail_io(format_error(std::string(field) + " field out of range"));
    value = value * 8 + (p[i] - '0');
  }
  // Only NUL or blank may follow the digits.
  for (; i < len; ++i) {
    if (p[i] != 0 && p[i] != ' ') return fail_io(format_error(std::string(field) + " field is not a number"));
  }
  return value;
}

// A NUL-terminated text field (all `len` bytes when there is no NUL).
std::string text_field(const Block& block, size_t at, size_t len) {
  const auto* begin = reinterpret_cast<const char*>(block.data() + at);
  // strnlen stops at len, so a name that fills the field with no NUL is taken whole.
  return std::string(begin, strnlen(begin, len));
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

// Pax extended records: "<length> <key>=<value>\n", the length counting the
// whole record.
struct PaxRecords {
  // Only the path and size keys are kept; other keys are ignored, and a repeated key keeps its
  // last value.
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

IoResult<PaxRecords> parse_pax(std::string_view data) {
  PaxRecords out;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    // The length must be 1 to 20 decimal digits followed by a space.
    if (space == std::string_view::npos || space == 0 || space > 20) {
      return fail_io(format_error("bad pax record length"));
    }
    uint64_t length = 0;
    for (size_t i = 0; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return fail_io(format_error("bad pax record length"));
      length = length * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    // The length covers the digits, the space, key=value and the newline. For example, "14
    // path=a/b/c\n" gives a record of length 14 - 2 - 2 = 10, which is "path=a/b/c".
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return fail_io(format_error("bad pax record length"));
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return fail_io(format_error("pax record without '='"));
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      uint64_t size = 0;
      // At most 19 digits, so the value stays below 10^19 and fits in 64 bits.
      if (value.empty() || value.size() > 19) return fail_io(format_error("bad pax size"));
      for (char c : value) {
        if (c < '0' || c > '9') return fail_io(format_error("bad pax size"));
        size = size * 10 + static_cast<uint64_t>(c - '0');
      }
      out.size = size;
    }
  }
  return out;
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

Block encode_gnu_header(const HeaderFields& fields) {
  Block block{};
  // Block{} is all zeros, so a path of exactly NAME_FIELD_SIZE bytes is stored without a NUL;
  // text_field on the reading side accepts that.
  std::memcpy(block.data() + NAME_AT, fields.path.data(), std::min(fields.path.size(), NAME_FIELD_SIZE));
  put_octal(block, MODE_AT, MODE_LEN, fields.mode & 07777);
  // An absent uid or gid leaves its field all zeros.
  if (fields.uid) put_number(block, UID_AT, UID_LEN, *fields.uid);
  if (fields.gid) put_number(block, GID_AT, GID_LEN, *fields.gid);
  put_number(block, SIZE_AT, SIZE_LEN, fields.size);
  put_number(block, MTIME_AT, MTIME_LEN, fields.mtime);
  block[TYPE_AT] = static_cast<uint8_t>(fields.type);
  std::memcpy(block.data() + MAGIC_AT, GNU_MAGIC.data(), GNU_MAGIC.size());
  // Device numbers are written only for character and block devices.
  if (fields.type == TYPE_CHAR_DEVICE || fields.type == TYPE_BLOCK_DEVICE) {
    put_number(block, DEVMAJOR_AT, DEV_LEN, fields.dev_major);
    put_number(block, DEVMINOR_AT, DEV_LEN, fields.dev_minor);
  }
  // Six octal digits, NUL, blank: the traditional checksum field.
  const uint32_t sum = unsigned_checksum(block);
  // Digit i takes bits 3·(5-i), so i = 5 is the lowest octal digit.
  for (size_t i = 6; i-- > 0;) block[CHKSUM_AT + i] = static_cast<uint8_t>('0' + ((sum >> (3 * (5 - i))) & 7));
  block[CHKSUM_AT + 6] = 0;
  block[CHKSUM_AT + 7] = ' ';
  return block;
}

IoResult<void> TarWriter::begin_entry(const HeaderFields& fields) {
  // The previous entry's data must be complete. Both counters are 0 between entries.
  if (entry_written_ != entry_size_) return fail_io(IoError::custom("tar entry begun before the last one ended"));
  // A long path goes first into an entry named LONG_LINK_NAME, whose data is the full path plus
  // NUL. The real header that follows carries the path truncated to the name field.
  if (fields.path.size() > NAME_FIELD_SIZE) {
    HeaderFields long_name;
    long_name.path = std::string(LONG_LINK_NAME);
    long_name.mode = 0644;
    long_name.uid = 0;
    long_name.gid = 0;
    long_name.size = fields.path.size() + 1;  // with its NUL
    long_name.type = TYPE_GNU_LONG_NAME;
    std::vector<uint8_t> name(fields.path.begin(), fields.path.end());
    name.push_back(0);
    // LONG_LINK_NAME fits in the name field, so this nested call does not add another long-name
    // entry.
    if (auto r = append_entry(long_name, name); !r) return r;
  }
  const Block header = encode_gnu_header(fields);
  if (auto r = appender_.append(header); !r) return r;
  entry_size_ = fields.size;
  entry_written_ = 0;
  return {};
}

IoResult<void> TarWriter::write_data(std::span<const uint8_t> data) {
  // Comparing against the remaining space cannot underflow, because entry_written_ never exceeds
  // entry_size_.
  if (data.size() > entry_size_ - entry_written_) {
    return fail_io(IoError::custom("tar entry data longer than its header's size"));
  }
  if (auto r = appender_.append(data); !r) return r;
  entry_written_ += data.size();
  return {};
}

IoResult<void> TarWriter::end_entry() {
  if (entry_written_ != entry_size_) return fail_io(IoError::custom("tar entry data shorter than its header's size"));
  static constexpr Block ZEROS{};
  // The padding is always less than BLOCK_SIZE, so it fits inside ZEROS.
  const uint64_t padding = padded(entry_size_) - entry_size_;
  if (auto r = appender_.append(std::span(ZEROS).first(static_cast<size_t>(padding))); !r) return r;
  entry_size_ = 0;
  entry_written_ = 0;
  return {};
}

IoResult<void> TarWriter::append_entry(const HeaderFields& fields, std::span<const uint8_t> data) {
  // The size comes from the data, replacing whatever fields.size held.
  HeaderFields sized = fields;
  sized.size = data.size();
  if (auto r = begin_entry(sized); !r) return r;
  if (auto r = write_data(data); !r) return r;
  return end_entry();
}

IoResult<void> TarWriter::finish() {
  // The archive ends with two zero blocks, after which the appender is finished.
  static constexpr std::array<uint8_t, 2 * BLOCK_SIZE> END{};
  if (auto r = appender_.append(END); !r) return r;
  return appender_.finish();
}

// ---- Reader -------------------------------------------------------------------

IoResult<TarReader> TarReader::open(const std::string& path, cdw_core::fs::FileSystem& fs) {
  // The file size is read once, and every read bound in the reader is checked against it.
  auto file = fs.open_read_following_link(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  return TarReader(std::move(*file), *size);
}

IoResult<Block> TarReader::read_block(uint64_t offset) const {
  Block block;
  if (auto r = file_.read_exact_at(block, offset); !r) return fail_io(r.error());
  return block;
}

IoResult<std::string> TarReader::read_metadata(uint64_t data_offset, uint64_t size) const {
  // The size is checked before the buffer is allocated.
  if (size > METADATA_ENTRY_MAX_BYTES) return fail_io(format_error("metadata entry too large"));
  std::string data(static_cast<size_t>(size), '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(data.data()), data.size());
  if (auto r = file_.read_exact_at(bytes, data_offset); !r) return fail_io(r.error());
  return data;
}

IoResult<std::optional<Entry>> TarReader::next() {
  // These are local to one call, so they apply only to the ordinary entry this call returns.
  std::optional<std::string> long_name;
  std::optional<PaxRecords> pax;
  for (;;) {
    if (ended_) return std::optional<Entry>{};
    const uint64_t left = size_ - position_;
    if (left == 0) {
      if (long_name || pax) return fail_io(format_error("archive ends after an extended header"));
      ended_ = true;
      return std::optional<Entry>{};
    }
    if (left < BLOCK_SIZE) return fail_io(format_error("archive ends inside a header block"));
    auto block = read_block(position_);
    if (!block) return fail_io(block.error());
    // A single zero block ends the archive; the second one is not read.
    if (all_zero(*block)) {
      if (long_name || pax) return fail_io(format_error("archive ends after an extended header"));
      ended_ = true;
      return std::optional<Entry>{};
    }
    auto stored_sum = parse_number(*block, CHKSUM_AT, CHKSUM_LEN, "checksum");
    if (!stored_sum) return fail_io(stored_sum.error());
    if (*stored_sum != unsigned_checksum(*block) &&
        static_cast<int64_t>(*stored_sum) != static_cast<int64_t>(signed_checksum(*block))) {
      return fail_io(format_error("header checksum mismatch at offset " + std::to_string(position_)));
    }
    auto size = parse_number(*block, SIZE_AT, SIZE_LEN, "size");
    if (!size) return fail_io(size.error());
    auto mode = parse_number(*block, MODE_AT, MODE_LEN, "mode");
    if (!mode) return fail_io(mode.error());
    auto mtime = parse_number(*block, MTIME_AT, MTIME_LEN, "mtime");
    if (!mtime) return fail_io(mtime.error());
    const char type = static_cast<char>((*block)[TYPE_AT]);

    // GNU sparse entries carry further descriptor blocks before their data.
    uint64_t data_offset = position_ + BLOCK_SIZE;
    // The GNU sparse flag is byte 482 of the header and byte 504 of each extension block. The
    // blocks are skipped, not interpreted, and data_offset moves past them.
    if (type == TYPE_GNU_SPARSE && (*block)[GNU_IS_EXTENDED_AT] != 0) {
      for (;;) {
        if (size_ - data_offset < BLOCK_SIZE) return fail_io(format_error("archive ends inside a sparse header"));
        auto extension = read_block(data_offset);
        if (!extension) return fail_io(extension.error());
        data_offset += BLOCK_SIZE;
        if ((*extension)[SPARSE_EXT_IS_EXTENDED_AT] == 0) break;
      }
    }
    uint64_t data_size = *size;
    // A pax size applies to the ordinary entry, not to pax headers themselves.
    if (pax && pax->size && type != TYPE_PAX_HEADER && type != TYPE_PAX_GLOBAL) data_size = *pax->size;
    const uint64_t room = size_ - data_offset;
    // The first test also guards the second: a size near 2^64 would overflow padded(), but such a
    // size is already larger than room.
    if (data_size > room || padded(data_size) > room) {
      return fail_io(
          format_error("entry at offset " + std::to_string(position_) + " runs past the end of the archive"));
    }
    // position_ is advanced before the switch, so each continue reads the next header.
    position_ = data_offset + padded(data_size);

    switch (type) {
      case TYPE_GNU_LONG_NAME: {
        auto name = read_metadata(data_offset, data_size);
        if (!name) return fail_io(name.error());
        // The name is cut at its first NUL, which drops the terminator the writer adds.
        long_name = name->substr(0, name->find('\0'));
        continue;
      }
      case TYPE_GNU_LONG_LINK: {
        // A long link name is read, so the size limit still applies, and then dropped.
        auto ignored = read_metadata(data_offset, data_size);
        if (!ignored) return fail_io(ignored.error());
        continue;
      }
      case TYPE_PAX_HEADER: {
        auto data = read_metadata(data_offset, data_size);
        if (!data) return fail_io(data.error());
        auto records = parse_pax(*data);
        if (!records) return fail_io(records.error());
        pax = std::move(*records);
        continue;
      }
      case TYPE_PAX_GLOBAL:
        continue;
      default:
        break;
    }

    Entry entry;
    // The path comes from the pax path if present, then the GNU long name, then the header's own
    // prefix and name.
    if (pax && pax->path) {
      entry.path = *pax->path;
    } else if (long_name) {
      entry.path = *long_name;
    } else {
      entry.path = text_field(*block, NAME_AT, NAME_FIELD_SIZE);
      // The prefix is joined only under the ustar magic, so GNU headers, which use that area for
      // other fields, keep just the name.
      const bool ustar = std::memcmp(block->data() + MAGIC_AT, USTAR_MAGIC.data(), USTAR_MAGIC.size()) == 0;
      if (ustar && (*block)[PREFIX_AT] != 0) entry.path = text_field(*block, PREFIX_AT, PREFIX_LEN) + "/" + entry.path;
    }
    entry.type = type;
    entry.mode = static_cast<uint32_t>(*mode & 07777);
    entry.mtime = *mtime;
    entry.size = data_size;
    entry.data_offset = data_offset;
    return std::optional<Entry>{std::move(entry)};
  }
}

IoResult<void> TarReader::read_data(const Entry& entry, uint64_t offset, std::span<uint8_t> buf) const {
  // The offset is checked first, so the subtraction cannot underflow; a read must lie wholly
  // inside the entry.
  if (offset > entry.size || buf.size() > entry.size - offset) {
    return fail_io(IoError::custom("read beyond the end of a tar entry"));
  }
  return file_.read_exact_at(buf, entry.data_offset + offset);
}

}  // namespace cdw_format::tar
