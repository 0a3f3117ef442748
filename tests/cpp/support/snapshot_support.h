// Helpers of the snapshot tests: directory trees and their digests, archives
// crafted by hand, and a scoped working directory; for the tests of the
// snapshot room and of the engine's snapshots.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "file_support.h"
#include "format/tar.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"

namespace cdw_snapshot::snapshot_test {

namespace fs = cdw_core::fs;
namespace stdfs = std::filesystem;
using cdw_test::read_bytes;

inline std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

inline void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// relative path -> content of every regular file below dir, but the reader
// boundary: each writer session writes its own (a new session id).
inline std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string relative = stdfs::relative(e.path(), dir).string();
    if (relative == "reader_boundary.bin") continue;
    if (e.is_regular_file()) out[relative] = text_of(read_bytes(e.path().string()));
  }
  return out;
}

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// The digest stream's bytes for one file.
inline std::string digest_piece(const std::string& path, const std::string& content) {
  std::string piece = path + std::string(1, '\0');
  for (int i = 0; i < 8; ++i) piece += static_cast<char>((content.size() >> (8 * i)) & 0xff);
  return piece + content;
}

inline std::string octal(uint64_t value, size_t digits) {
  std::string out(digits, '0');
  for (size_t i = digits; i-- > 0; value >>= 3) out[i] = static_cast<char>('0' + (value & 7));
  return out;
}

inline std::string header_block(const std::string& name, uint32_t mode, bool owner_fields, uint64_t size,
                                uint64_t mtime, char type) {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(100, 8, octal(mode, 7) + '\0');
  if (owner_fields) {
    b.replace(108, 8, octal(0, 7) + '\0');
    b.replace(116, 8, octal(0, 7) + '\0');
  }
  b.replace(124, 12, octal(size, 11) + '\0');
  b.replace(136, 12, octal(mtime, 11) + '\0');
  b[156] = type;
  b.replace(257, 8, std::string("ustar  \0", 8));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<uint8_t>(b[i]);
  b.replace(148, 8, octal(sum, 6) + '\0' + ' ');
  return b;
}

inline std::string padded_data(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

struct CraftedEntry {
  std::string path;
  std::string data;
  char type = cdw_format::tar::TYPE_REGULAR;
};

// An archive of these entries; `{digest}` in the manifest text is replaced by
// the digest of the entries that a correct writer would have covered.
inline std::string craft(const std::string& path, const std::vector<CraftedEntry>& entries) {
  auto file = fs::real_file_system().create_truncate(path);
  EXPECT_TRUE(file);
  cdw_format::tar::TarWriter writer(*file);
  for (const auto& e : entries) {
    cdw_format::tar::HeaderFields h;
    h.path = e.path;
    h.mode = 0644;
    h.type = e.type;
    EXPECT_TRUE(writer.append_entry(h, bytes_of(e.data)));
  }
  EXPECT_TRUE(writer.finish());
  return path;
}

inline std::string manifest_json(const std::string& digest, const std::string& magic = "cdw!", int version = 1,
                                 const std::string& quantization = "q4", const std::string& key = "top5avg") {
  SnapshotManifest m;
  m.magic = magic;
  m.format_version = static_cast<uint8_t>(version);
  m.created_at = "@1";
  m.codecs = {quantization, key};
  m.stats = {99, 98};  // counts are not checked
  m.sha256 = digest;
  return render_snapshot_manifest(m);
}

inline const std::string STATE_DIGEST = sha256_hex(digest_piece("f", "file") + digest_piece("sub/g", "gee"));
inline const std::vector<CraftedEntry> STATE = {
    {"engine_state", "", cdw_format::tar::TYPE_DIRECTORY},
    {"engine_state/sub/g", "gee"},
    {"engine_state/f", "file"},
};

inline std::vector<CraftedEntry> with_manifest(const std::string& manifest, std::vector<CraftedEntry> rest = STATE) {
  rest.insert(rest.begin(), {"manifest.json", manifest, '\0'});
  return rest;
}

// Runs the scope in another working directory and comes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~WorkingDirectory() { stdfs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  stdfs::path previous_;
};

}  // namespace cdw_snapshot::snapshot_test
