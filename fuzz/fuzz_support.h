// What every harness shares: a property check that stops the run, a cursor
// over the input that seed files can be laid out for, and scratch
// directories for the readers that take a path.
//
// A harness is a program of its own, so a failed property aborts: libFuzzer
// reports the abort as a crash and keeps the input that caused it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/cell_record.h"

namespace cdw_fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "\n== property failed at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) ::cdw_fuzz::property_failed(__FILE__, __LINE__, #condition); \
  } while (0)

// Bytes consumed from the front, so a seed is its parameters followed by the
// payload. Reads past the end give zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data, size) {}

  template <typename T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof(T), data_.size());
    if (n > 0) std::memcpy(&value, data_.data(), n);
    data_ = data_.subspan(n);
    return value;
  }
  std::span<const uint8_t> take_bytes(size_t n) {
    const auto piece = data_.first(std::min(n, data_.size()));
    data_ = data_.subspan(piece.size());
    return piece;
  }
  std::string take_string(size_t n) {
    const auto piece = take_bytes(n);
    return std::string(piece.begin(), piece.end());
  }
  std::span<const uint8_t> rest() {
    const auto all = data_;
    data_ = {};
    return all;
  }
  size_t remaining() const { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

inline bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

inline bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// Every field but the vectors, floats compared bit for bit.
inline bool same_header(const cdw_core::CellRecord& a, const cdw_core::CellRecord& b) {
  return a.cell_id == b.cell_id && a.owner == b.owner && a.layer == b.layer && a.pack_id == b.pack_id &&
         a.view_marker == b.view_marker && a.created_at_ns == b.created_at_ns && a.updated_at_ns == b.updated_at_ns &&
         same_bits(a.importance, b.importance) && a.reserved == b.reserved && a.tier == b.tier;
}

inline bool same_record(const cdw_core::CellRecord& a, const cdw_core::CellRecord& b) {
  return same_header(a, b) && same_bits(a.key, b.key) && same_bits(a.value, b.value) && same_bits(a.aux, b.aux);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::string& path, std::span<const uint8_t> bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) property_failed(__FILE__, __LINE__, ("cannot write scratch file " + path).c_str());
}

// Every path below `dir`, relative to it, sorted; symbolic links are listed,
// not followed.
inline std::vector<std::string> list_tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir, ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The scratch area of one harness process: a directory under
// $CDW_FUZZ_SCRATCH (else /dev/shm, whose syncs cost nothing, else /tmp),
// removed when the process ends normally. fresh() hands out an empty
// directory for one input, clearing what the previous input left.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }

  std::string fresh(const std::string& name) {
    const std::string path = root_ + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path, ec);
    if (ec) property_failed(__FILE__, __LINE__, ("cannot create scratch directory " + path).c_str());
    return path;
  }

  const std::string& root() const { return root_; }

  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Scratch() {
    std::string base = "/tmp";
    if (const char* env = ::getenv("CDW_FUZZ_SCRATCH"); env != nullptr && *env != '\0') {
      base = env;
    } else if (std::filesystem::is_directory("/dev/shm")) {
      base = "/dev/shm";
    }
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string pattern = base + "/cdw_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) property_failed(__FILE__, __LINE__, "mkdtemp failed");
    root_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
};

}  // namespace cdw_fuzz
