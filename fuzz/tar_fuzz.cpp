// The tar reader over untrusted archives, and the writer's round trip.
//
// Input: an archive. It is read as it is, then again with the checksum of
// every ustar header repaired, so that mutated header fields get past the
// checksum and reach the code behind it. The same bytes also give the
// entries of an archive to write.
//
// Properties:
//  - reading ends in entries or an error, and every reported entry's data
//    lies within the archive and reads back;
//  - entries written with the writer read back with the same path, type,
//    mode, modification time and data.
#include <cstdint>
#include <string>
#include <vector>

#include "format/tar.h"
#include "fuzz_support.h"
#include "tar_checksums.h"

namespace {

namespace tar = cdw_format::tar;

void read_all(const std::string& path) {
  auto reader = tar::TarReader::open(path, cdw_core::fs::real_file_system());
  FUZZ_CHECK(reader.has_value());
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) return;
    const tar::Entry& entry = **next;
    FUZZ_CHECK(entry.data_offset <= reader->archive_size());
    FUZZ_CHECK(entry.size <= reader->archive_size() - entry.data_offset);
    for (uint64_t offset = 0; offset < entry.size; offset += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), entry.size - offset));
      FUZZ_CHECK(reader->read_data(entry, offset, std::span(buf).first(n)).has_value());
    }
    FUZZ_CHECK(!reader->read_data(entry, entry.size, std::span(buf).first(1)).has_value());
  }
}

struct WrittenEntry {
  tar::HeaderFields fields;
  std::vector<uint8_t> data;
};

std::vector<WrittenEntry> entries_from(cdw_fuzz::Input in) {
  static constexpr char kTypes[] = {tar::TYPE_REGULAR,   tar::TYPE_OLD_REGULAR, tar::TYPE_HARD_LINK,
                                    tar::TYPE_SYMLINK,   tar::TYPE_CHAR_DEVICE, tar::TYPE_BLOCK_DEVICE,
                                    tar::TYPE_DIRECTORY, tar::TYPE_FIFO};
  std::vector<WrittenEntry> entries(in.take<uint8_t>() % 5);
  for (auto& e : entries) {
    const size_t path_len = 1 + size_t{in.take<uint8_t>()} * 2;  // up to 511: long names too
    e.fields.path = in.take_string(path_len);
    if (e.fields.path.empty()) e.fields.path = "e";
    for (char& c : e.fields.path) {
      if (c == '\0') c = 'z';  // a path never holds NUL
    }
    e.fields.type = kTypes[in.take<uint8_t>() % sizeof kTypes];
    e.fields.mode = in.take<uint16_t>() & 07777;
    e.fields.mtime = in.take<uint64_t>();
    e.fields.uid = 0;
    e.fields.gid = 0;
    const auto data = in.take_bytes(in.take<uint16_t>() % 2048);
    e.data.assign(data.begin(), data.end());
  }
  return entries;
}

void check_writer_round_trip(const std::string& path, const std::vector<WrittenEntry>& entries) {
  {
    auto file = cdw_core::fs::real_file_system().create_truncate(path);
    FUZZ_CHECK(file.has_value());
    tar::TarWriter writer(*file);
    for (const auto& e : entries) FUZZ_CHECK(writer.append_entry(e.fields, e.data).has_value());
    FUZZ_CHECK(writer.finish().has_value());
  }
  auto reader = tar::TarReader::open(path, cdw_core::fs::real_file_system());
  FUZZ_CHECK(reader.has_value());
  for (const auto& e : entries) {
    auto next = reader->next();
    FUZZ_CHECK(next.has_value() && next->has_value());
    const tar::Entry& got = **next;
    FUZZ_CHECK(got.path == e.fields.path);
    FUZZ_CHECK(got.type == e.fields.type);
    FUZZ_CHECK(got.mode == e.fields.mode);
    FUZZ_CHECK(got.mtime == e.fields.mtime);
    FUZZ_CHECK(got.size == e.data.size());
    std::vector<uint8_t> data(e.data.size());
    FUZZ_CHECK(reader->read_data(got, 0, data).has_value());
    FUZZ_CHECK(data == e.data);
  }
  auto end = reader->next();
  FUZZ_CHECK(end.has_value() && !end->has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = cdw_fuzz::Scratch::get().fresh("tar");
  const std::string path = dir + "/archive.tar";
  const std::span<const uint8_t> archive(data, size);

  cdw_fuzz::write_file(path, archive);
  read_all(path);
  cdw_fuzz::write_file(path, cdw_fuzz::with_repaired_checksums(archive));
  read_all(path);

  check_writer_round_trip(path, entries_from(cdw_fuzz::Input(data, size)));
  return 0;
}
