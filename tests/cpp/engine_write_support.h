// Helpers of the open and write tests: a temporary engine directory, simple
// deterministic keys and packs, and a look at the files a write leaves.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace cdw_engine::write_test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/cdw_engine_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A key of `dim` floats that is a one-hot at `hot` (plus a small ramp, so
// keys of different seeds never tie).
inline std::vector<float> key_of(size_t dim, size_t hot, float ramp = 0.001f) {
  std::vector<float> key(dim);
  for (size_t i = 0; i < dim; ++i) key[i] = ramp * static_cast<float>(i);
  key[hot % dim] = 1.0f;
  return key;
}

inline PackWriteRequest pack_of(OwnerId owner, std::vector<float> key, size_t layers = 2, float salience = 10.0f,
                                std::optional<std::string> text = std::nullopt) {
  PackWriteRequest request;
  request.owner = owner;
  request.retrieval_key = std::move(key);
  for (size_t l = 0; l < layers; ++l) {
    request.layer_payloads.push_back({static_cast<uint16_t>(l), std::vector<float>(8, static_cast<float>(l + 1))});
  }
  request.salience = salience;
  request.text = std::move(text);
  return request;
}

inline std::unique_ptr<Engine> open_or_die(const std::string& dir, uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD) {
  auto engine = Engine::open(dir, vamana_threshold);
  if (!engine) throw std::runtime_error("open failed: " + engine.error().message());
  return std::move(*engine);
}

inline uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The inode of a file: a file replaced by a rename gets a new one.
inline uint64_t inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace cdw_engine::write_test
