// The tar archive format of snapshots: a writer of GNU-form headers and a
// reader of the entries of any common tar dialect.
//
// An archive is a sequence of 512-byte blocks: each entry is a header block,
// then its data zero-padded to a whole block; two zero blocks end it. Numeric
// header fields are zero-padded octal ending in NUL; a size of 8 GiB or more
// is written in the GNU base-256 form. A path longer than the 100-byte name
// field is carried by a GNU long-name entry ('L') in front of its entry.
//
// The reader trusts nothing in the archive: every header's checksum is
// checked, every size is bounded by what is left of the archive file before
// anything is allocated or read, and the metadata entries it consumes itself
// (GNU long names, pax headers) are capped. It applies GNU long names, pax
// "path" and "size" records and ustar name prefixes, skips GNU sparse
// extension blocks, and reports every other entry, whatever its type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_format::tar {

inline constexpr size_t BLOCK_SIZE = 512;
inline constexpr size_t NAME_FIELD_SIZE = 100;
// Cap on the metadata entries the reader consumes itself (long names, pax
// headers): no real path comes near it.
inline constexpr uint64_t METADATA_ENTRY_MAX_BYTES = 1 << 20;

// Type bytes.
inline constexpr char TYPE_OLD_REGULAR = '\0';
inline constexpr char TYPE_REGULAR = '0';
inline constexpr char TYPE_HARD_LINK = '1';
inline constexpr char TYPE_SYMLINK = '2';
inline constexpr char TYPE_CHAR_DEVICE = '3';
inline constexpr char TYPE_BLOCK_DEVICE = '4';
inline constexpr char TYPE_DIRECTORY = '5';
inline constexpr char TYPE_FIFO = '6';
inline constexpr char TYPE_GNU_LONG_NAME = 'L';
inline constexpr char TYPE_GNU_LONG_LINK = 'K';
inline constexpr char TYPE_GNU_SPARSE = 'S';
inline constexpr char TYPE_PAX_HEADER = 'x';
inline constexpr char TYPE_PAX_GLOBAL = 'g';

using Block = std::array<uint8_t, BLOCK_SIZE>;

// The values of one header as the writer emits them.
struct HeaderFields {
  std::string path;
  uint32_t mode = 0;
  // Owner and group ids; absent ones leave their fields as zero bytes.
  std::optional<uint64_t> uid;
  std::optional<uint64_t> gid;
  uint64_t size = 0;
  uint64_t mtime = 0;
  char type = TYPE_REGULAR;
  // Device numbers, written only for device entries.
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
};

// The GNU-form header block of `fields` (magic and version "ustar  \0"), with
// the name field holding the first 100 bytes of the path.
Block encode_gnu_header(const HeaderFields& fields);

// Writes an archive sequentially from the start of `file`, through an 8 KiB
// buffer. An entry is begin_entry, its data in any number of pieces, and
// end_entry, which pads it; the data must add up to the header's size.
class TarWriter {
 public:
  explicit TarWriter(cdw_core::fs::File& file) : appender_(file, 0) {}

  // The header (preceded by a long-name entry when the path needs one).
  cdw_core::IoResult<void> begin_entry(const HeaderFields& fields);
  cdw_core::IoResult<void> write_data(std::span<const uint8_t> data);
  cdw_core::IoResult<void> end_entry();
  // A whole entry whose data is in memory.
  cdw_core::IoResult<void> append_entry(const HeaderFields& fields, std::span<const uint8_t> data);
  // The two zero blocks, then everything is written out and fdatasynced.
  cdw_core::IoResult<void> finish();

 private:
  cdw_core::fs::BufferedAppender appender_;
  uint64_t entry_size_ = 0;
  uint64_t entry_written_ = 0;
};

// One entry as the reader reports it.
struct Entry {
  std::string path;  // long name, pax path or ustar prefix applied
  char type = TYPE_REGULAR;
  uint32_t mode = 0;
  uint64_t mtime = 0;
  uint64_t size = 0;         // bytes of data in the archive
  uint64_t data_offset = 0;  // where the data starts in the archive file

  bool is_regular_file() const { return type == TYPE_REGULAR || type == TYPE_OLD_REGULAR; }
};

class TarReader {
 public:
  static cdw_core::IoResult<TarReader> open(const std::string& path, cdw_core::fs::FileSystem& fs);

  // The next entry, or nullopt at the end of the archive: a zero block, or
  // the end of the file exactly at a block boundary. A header whose checksum
  // fails, a field that is not a number, a size that runs past the end of the
  // file or an archive cut inside a block are errors.
  cdw_core::IoResult<std::optional<Entry>> next();

  // Reads exactly buf.size() bytes of the entry's data from `offset` on; the
  // range must lie within the entry.
  cdw_core::IoResult<void> read_data(const Entry& entry, uint64_t offset, std::span<uint8_t> buf) const;

  // The archive's length in bytes, fixed at open: no entry reaches past it.
  uint64_t archive_size() const { return size_; }

 private:
  TarReader(cdw_core::fs::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  cdw_core::IoResult<Block> read_block(uint64_t offset) const;
  // Reads a metadata entry's data (long name, pax header), capped.
  cdw_core::IoResult<std::string> read_metadata(uint64_t data_offset, uint64_t size) const;

  cdw_core::fs::File file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;  // offset of the next header
  bool ended_ = false;
};

}  // namespace cdw_format::tar
