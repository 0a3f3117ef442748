// The tar writer and reader: exact GNU header bytes, round trips through the
// reader (long names, empty and block-sized data, special entries), archives
// written by the system's tar program (GNU and pax dialects) and damaged
// archives that must fail cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_support.h"
#include "format/tar.h"

namespace cdw_format::tar {
namespace {

namespace fs = cdw_core::fs;

using cdw_test::read_bytes;
using cdw_test::TempDir;
using cdw_test::write_bytes;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A header written field by field, the way the format defines it.
Block handmade_header(const std::string& name, const char* mode, const char* uid, const char* gid, const char* size,
                      const char* mtime, char type) {
  // Zero-initialising the block leaves every field not copied below as NUL bytes, so a null uid or
  // gid yields an all-zero field, which is what the manifest case expects when its uid and gid are
  // left empty.
  Block b{};
  std::memcpy(b.data(), name.data(), name.size());
  std::memcpy(b.data() + 100, mode, 8);
  if (uid) std::memcpy(b.data() + 108, uid, 8);
  if (gid) std::memcpy(b.data() + 116, gid, 8);
  std::memcpy(b.data() + 124, size, 12);
  std::memcpy(b.data() + 136, mtime, 12);
  b[156] = static_cast<uint8_t>(type);
  // The GNU magic is "ustar " followed by the version " \0", eight bytes from offset 257, which is
  // what sets these headers apart from POSIX ustar ones.
  std::memcpy(b.data() + 257, "ustar  \0", 8);
  unsigned sum = 0;
  // The checksum is the plain byte sum with its own eight-byte field counted as spaces, since the
  // field cannot hold its value while being summed.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  char chk[9];
  // The largest possible sum is 512 * 255 = 130560, below 8^6 = 262144, so six octal digits always
  // suffice; the GNU layout then puts a NUL and a space after them.
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(b.data() + 148, chk, 6);
  b[154] = 0;
  b[155] = ' ';
  return b;
}

TEST(TarHeader, GnuHeaderBytesAreExact) {
  HeaderFields manifest;
  manifest.path = "manifest.json";
  manifest.mode = 0644;
  manifest.size = 5;
  manifest.mtime = 0;
  // uid and gid stay unset here, so the expected header has zero bytes in those fields rather than
  // octal zeros.
  manifest.type = TYPE_OLD_REGULAR;
  EXPECT_EQ(encode_gnu_header(manifest),
            handmade_header("manifest.json", "0000644\0", nullptr, nullptr, "00000000005\0", "00000000000\0", '\0'));

  HeaderFields dir;
  dir.path = "engine_state";
  dir.mode = 0755;
  dir.uid = 0;
  dir.gid = 0;
  // 1153704088 in octal is 10461020230, the eleven digits the expected mtime field holds.
  dir.mtime = 1153704088;
  dir.type = TYPE_DIRECTORY;
  EXPECT_EQ(encode_gnu_header(dir), handmade_header("engine_state", "0000755\0", "0000000\0", "0000000\0",
                                                    "00000000000\0", "10461020230\0", '5'));
}

TEST(TarHeader, SizesFromEightGibibytesUseBase256) {
  HeaderFields big;
  big.path = "big";
  big.size = (uint64_t{1} << 33) + 5;  // one past the octal range is 8^11
  // In base-256 form the first size byte is 0x80 and the value fills the following eleven bytes
  // big-endian; 2^33 + 5 puts 0x02 in byte 131 (the 2^32 place) and 0x05 in byte 135.
  const Block b = encode_gnu_header(big);
  EXPECT_EQ(b[124], 0x80);
  for (size_t i = 125; i < 131; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[131], 0x02);
  EXPECT_EQ(b[135], 0x05);
  // 2^33 - 1 is eleven octal sevens, the largest size the octal field holds.
  big.size = (uint64_t{1} << 33) - 1;
  const Block octal = encode_gnu_header(big);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(octal.data() + 124), 12), std::string("77777777777\0", 12));
}

struct WrittenEntry {
  HeaderFields fields;
  std::vector<uint8_t> data;
};

// Each call truncates out.tar in the directory, so a test may call it more than once; failures are
// recorded with EXPECT and the path is still returned.
std::string write_archive(const TempDir& dir, const std::vector<WrittenEntry>& entries) {
  const std::string path = dir.file("out.tar");
  auto file = fs::real_file_system().create_truncate(path);
  EXPECT_TRUE(file);
  TarWriter writer(*file);
  for (const auto& e : entries) EXPECT_TRUE(writer.append_entry(e.fields, e.data));
  EXPECT_TRUE(writer.finish());
  return path;
}

std::vector<std::pair<Entry, std::vector<uint8_t>>> read_archive(const std::string& path) {
  auto reader = TarReader::open(path, cdw_core::fs::real_file_system());
  EXPECT_TRUE(reader);
  std::vector<std::pair<Entry, std::vector<uint8_t>>> out;
  // next() yields an empty optional at the end of the archive, which ends the loop; an error also
  // ends it after being recorded.
  for (;;) {
    auto entry = reader->next();
    EXPECT_TRUE(entry) << entry.error().message();
    if (!entry || !*entry) break;
    std::vector<uint8_t> data(static_cast<size_t>((*entry)->size));
    EXPECT_TRUE(reader->read_data(**entry, 0, data));
    out.emplace_back(**entry, std::move(data));
  }
  return out;
}

TEST(TarRoundTrip, ReaderSeesWhatTheWriterWrote) {
  TempDir dir;
  const std::string long_path = "engine_state/" + std::string(150, 'd') + "/file.bin";
  const std::string path_of_100 = std::string(100, 'p');
  std::vector<uint8_t> block_sized(512, 7), odd(513);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 31);
  // Every size given here is 0 while the data is not; the round trip below reads the data back
  // whole, so the entry size follows the data passed to append_entry. The 172-character path
  // exceeds the 100-byte name field and needs a long-name entry, while the 100-character one fills
  // the field exactly without one.
  std::vector<WrittenEntry> entries = {
      {{"manifest.json", 0644, {}, {}, 0, 0, TYPE_OLD_REGULAR}, bytes_of("{}")},
      {{"engine_state", 0755, 0, 0, 0, 1153704088, TYPE_DIRECTORY}, {}},
      {{long_path, 0755, 0, 0, 0, 1153704088, TYPE_REGULAR}, odd},
      {{path_of_100, 0644, 0, 0, 0, 1, TYPE_REGULAR}, block_sized},
      {{"empty", 0644, 0, 0, 0, 1, TYPE_REGULAR}, {}},
      {{"fifo", 0644, 0, 0, 0, 1, TYPE_FIFO}, {}},
  };
  const std::string path = write_archive(dir, entries);
  const auto archive = read_bytes(path);
  // manifest 2 blocks, dir 1, long name 1 + 1 then header 1 + data 2,
  // 100-byte 1 + 1, empty 1, fifo 1, end 2.
  EXPECT_EQ(archive.size(), 512u * 14);

  const auto read = read_archive(path);
  ASSERT_EQ(read.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].first.path, entries[i].fields.path) << i;
    EXPECT_EQ(read[i].first.type, entries[i].fields.type) << i;
    EXPECT_EQ(read[i].first.mode, entries[i].fields.mode) << i;
    EXPECT_EQ(read[i].first.mtime, entries[i].fields.mtime) << i;
    EXPECT_EQ(read[i].second, entries[i].data) << i;
  }
}

TEST(TarRoundTrip, WriterRefusesDataThatDoesNotMatchTheHeader) {
  TempDir dir;
  auto file = fs::real_file_system().create_truncate(dir.file("x.tar"));
  ASSERT_TRUE(file);
  TarWriter writer(*file);
  HeaderFields fields;
  fields.path = "f";
  fields.size = 3;
  ASSERT_TRUE(writer.begin_entry(fields));
  // Four bytes exceed the declared size of 3 and are refused.
  EXPECT_FALSE(writer.write_data(bytes_of("four")));
  ASSERT_TRUE(writer.write_data(bytes_of("ab")));
  // One byte is still owed, so the entry cannot close, and the writer then refuses to start
  // another.
  EXPECT_FALSE(writer.end_entry());
  EXPECT_FALSE(writer.begin_entry(fields));
}

// std::system returns 0 only when the probe command exits with status 0.
bool have_system_tar() { return std::system("tar --version >/dev/null 2>&1") == 0; }

TEST(TarInterop, ReadsGnuAndPaxArchivesOfTheSystemTar) {
  if (!have_system_tar()) GTEST_SKIP() << "no tar program";
  TempDir dir;
  const std::string deep = std::string(120, 'n');
  std::filesystem::create_directories(dir.file("src/" + deep));
  write_bytes(dir.file("src/" + deep + "/" + std::string(90, 'f')), bytes_of("long one"));
  write_bytes(dir.file("src/short"), std::vector<uint8_t>(1000, 'x'));
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    const std::string archive = dir.file(format + ".tar");
    // Only the short file goes into the ustar archive; the other formats also carry the
    // 215-character path.
    const std::string names = format == "ustar" ? "src/short" : "src";
    const std::string cmd = "tar --format=" + format + " -cf " + archive + " -C " + dir.path() + " " + names;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::map<std::string, std::vector<uint8_t>> files;
    for (auto& [entry, data] : read_archive(archive)) {
      // Only regular files are kept, so directory entries stay out of the map; operator[] below
      // yields an empty vector for a missing file, which fails the comparison instead of throwing.
      if (entry.is_regular_file()) files[entry.path] = data;
    }
    EXPECT_EQ(files["src/short"], std::vector<uint8_t>(1000, 'x')) << format;
    if (format != "ustar") {
      EXPECT_EQ(files["src/" + deep + "/" + std::string(90, 'f')], bytes_of("long one")) << format;
    }
  }
}

TEST(TarInterop, SystemTarListsOurArchive) {
  if (!have_system_tar()) GTEST_SKIP() << "no tar program";
  TempDir dir;
  const std::string long_path = "engine_state/" + std::string(150, 'd');
  const std::string path =
      write_archive(dir, {{{"manifest.json", 0644, {}, {}, 0, 0, TYPE_OLD_REGULAR}, bytes_of("{}")},
                          {{"engine_state", 0755, 0, 0, 0, 1153704088, TYPE_DIRECTORY}, {}},
                          {{long_path, 0644, 0, 0, 0, 1153704088, TYPE_REGULAR}, bytes_of("abc")}});
  const std::string listing = dir.file("listing.txt");
  // Standard error is redirected into the listing too, so any complaint from tar breaks the
  // equality below.
  ASSERT_EQ(std::system(("tar -tf " + path + " > " + listing + " 2>&1").c_str()), 0);
  const auto text = read_bytes(listing);
  EXPECT_EQ(std::string(text.begin(), text.end()), "manifest.json\nengine_state\n" + long_path + "\n");
}

// Every damage fails with an error (or reads fewer, intact entries); nothing
// is allocated from a header's claims.
TEST(TarDamage, DamagedArchivesFailCleanly) {
  TempDir dir;
  // The layout is: first header at block 0 and its 700 bytes in blocks 1-2, long-name header and
  // data at blocks 3-4, second header at 5, data at 6, and the end marker at 7-8.
  const std::string path =
      write_archive(dir, {{{"a", 0644, 0, 0, 0, 1, TYPE_REGULAR}, std::vector<uint8_t>(700, 'a')},
                          {{std::string(130, 'b'), 0644, 0, 0, 0, 1, TYPE_REGULAR}, bytes_of("bee")}});
  const auto good = read_bytes(path);

  auto walk = [&](const std::vector<uint8_t>& bytes) -> std::optional<std::string> {
    write_bytes(dir.file("bad.tar"), bytes);
    auto reader = TarReader::open(dir.file("bad.tar"), cdw_core::fs::real_file_system());
    if (!reader) return reader.error().message();
    for (;;) {
      auto entry = reader->next();
      if (!entry) return entry.error().message();
      if (!*entry) return std::nullopt;
      std::vector<uint8_t> data(static_cast<size_t>((*entry)->size));
      if (auto r = reader->read_data(**entry, 0, data); !r) return r.error().message();
    }
  };

  // Cut inside a header or inside data.
  for (size_t cut : {100ul, 512ul + 100, 512ul + 700, 512ul * 4 + 10}) {
    auto bytes = good;
    bytes.resize(cut);
    EXPECT_TRUE(walk(bytes).has_value()) << cut;
  }
  // Cut exactly after an entry: a clean, shorter archive.
  {
    auto bytes = good;
    // 1536 bytes end exactly after the first entry's padded data, with no end-of-archive blocks,
    // and the walk reads that as a normal end.
    bytes.resize(512 * 3);
    EXPECT_FALSE(walk(bytes).has_value());
  }
  // A flipped header byte breaks the checksum.
  for (size_t at : {0ul, 130ul, 156ul, 300ul, 512ul * 3 + 5}) {
    auto bytes = good;
    bytes[at] ^= 0x40;
    auto error = walk(bytes);
    ASSERT_TRUE(error.has_value()) << at;
    EXPECT_NE(error->find("checksum"), std::string::npos) << *error;
  }
  // A size far beyond the file, octal and base-256, with a valid checksum.
  for (uint64_t size : {uint64_t{07777777777}, uint64_t{1} << 40, uint64_t{1} << 62}) {
    HeaderFields fields;
    fields.path = "huge";
    fields.size = size;
    const Block header = encode_gnu_header(fields);
    auto bytes = good;
    // The encoded header replaces block 0, so its checksum is valid and only the size claim is at
    // fault.
    std::copy(header.begin(), header.end(), bytes.begin());
    auto error = walk(bytes);
    ASSERT_TRUE(error.has_value()) << size;
    EXPECT_NE(error->find("runs past the end"), std::string::npos) << *error;
  }
  // A long-name entry larger than the cap (its data is present).
  {
    TempDir big_dir;
    HeaderFields fields;
    fields.path = "x";
    fields.type = TYPE_GNU_LONG_NAME;
    // The oversized long-name data is written in full, so the error can only come from the size
    // cap and not from a truncated archive.
    const std::string big_path = write_archive(
        big_dir, {{fields, std::vector<uint8_t>(METADATA_ENTRY_MAX_BYTES + 1, 'n')}, {{"y"}, bytes_of("z")}});
    auto error = walk(read_bytes(big_path));
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("metadata entry too large"), std::string::npos) << *error;
  }
  // Every single-byte corruption either fails or leaves a readable archive.
  for (size_t at = 0; at < good.size(); at += 7) {
    auto bytes = good;
    // Each seventh byte is incremented and the outcome is ignored; the walk only has to return.
    bytes[at] = static_cast<uint8_t>(bytes[at] + 1);
    (void)walk(bytes);
  }
}

}  // namespace
}  // namespace cdw_format::tar
