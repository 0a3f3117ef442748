// Helpers of the open and write tests: a temporary engine directory, simple
// deterministic keys and packs, and a look at the files a write leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "file_support.h"
#include "storage/synaptic_file.h"

namespace cdw_engine::write_test {

using cdw_test::inode_of;
using cdw_test::TempDir;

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

inline std::unique_ptr<Engine> open_or_die(const std::string& dir, uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD,
                                           cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system()) {
  auto engine = Engine::open(dir, {.file_system = fs, .vamana_threshold = vamana_threshold});
  if (!engine) throw std::runtime_error("open failed: " + engine.error().message());
  return std::move(*engine);
}

inline uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A rank-1 adapter entry over a model of width 2: the smallest one stored.
inline cdw_storage::SynapsisEntry adapter_entry(uint64_t id, uint64_t owner = 1) {
  cdw_storage::SynapsisEntry entry;
  entry.id = id;
  entry.owner = owner;
  entry.rank = 1;
  entry.d_model = 2;
  entry.lora_a = {1, 2};
  entry.lora_b = {3, 4};
  return entry;
}

}  // namespace cdw_engine::write_test
