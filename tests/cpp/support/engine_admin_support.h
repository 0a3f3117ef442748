// Small helpers shared by the tests of deletes, compaction, status and the
// crash test: a temporary directory, deterministic packs, and the layers a
// stored pack decodes to.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cell_record.h"
#include "engine/engine.h"
#include "file_support.h"
#include "storage/block_pool.h"
#include "storage/quantization.h"

namespace cdw_engine::test_support {

using cdw_test::TempDir;

// Deterministic pseudo-random floats in [-1, 1) for a seed and a stream.
inline std::vector<float> seeded_floats(uint64_t seed, uint64_t stream, size_t n) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull + 1;
  std::vector<float> out(n);
  for (auto& v : out) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    v = static_cast<float>(static_cast<double>(x >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return out;
}

inline constexpr size_t KEY_DIM = 16;

// A pack whose every field follows from its seed.
inline PackWriteRequest seeded_pack(uint64_t seed, OwnerId owner, float salience, size_t layers = 2,
                                    size_t layer_len = 40, std::optional<std::string> text = std::nullopt) {
  PackWriteRequest request;
  request.owner = owner;
  request.retrieval_key = seeded_floats(seed, 0, KEY_DIM);
  for (size_t l = 0; l < layers; ++l) {
    request.layer_payloads.push_back({static_cast<uint16_t>(l), seeded_floats(seed, l + 1, layer_len)});
  }
  request.salience = salience;
  request.text = std::move(text);
  return request;
}

// What a vector reads back as once stored: the 4-bit group codec's round trip.
inline std::vector<float> stored_form(const std::vector<float>& values) {
  auto decoded = cdw_storage::dequantize_q4_groups(cdw_storage::quantize_q4_groups(values));
  if (!decoded) throw std::runtime_error("q4 round trip failed");
  return *decoded;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Every field of two records, floats compared bit for bit.
inline bool same_record(const cdw_core::CellRecord& a, const cdw_core::CellRecord& b) {
  return same_bits(a.key, b.key) && same_bits(a.value, b.value) && same_bits(a.aux, b.aux) &&
         a.created_at_ns == b.created_at_ns && a.updated_at_ns == b.updated_at_ns &&
         std::memcmp(&a.importance, &b.importance, sizeof(float)) == 0 && a.reserved == b.reserved &&
         a.tier == b.tier && a.cell_id == b.cell_id && a.owner == b.owner && a.pack_id == b.pack_id &&
         a.view_marker == b.view_marker && a.layer == b.layer;
}

// The stored layers of a pack (layer index -> values), read from the block
// pool through the pack directory; nullopt when the pack is unknown or a cell
// cannot be read.
inline std::optional<std::map<uint16_t, std::vector<float>>> stored_layers(const Engine& engine, PackId pack) {
  const auto cells = engine.pack_directory().cells(pack);
  if (!cells) return std::nullopt;
  std::map<uint16_t, std::vector<float>> layers;
  for (CellId cell : *cells) {
    auto record = engine.block_pool().get(cell);
    if (!record) return std::nullopt;
    if (record->layer == cdw_core::RETRIEVAL_KEY_LAYER) continue;
    layers[record->layer] = std::move(record->value);
  }
  return layers;
}

// The layers a request must read back as.
inline std::map<uint16_t, std::vector<float>> expected_layers(const PackWriteRequest& request) {
  std::map<uint16_t, std::vector<float>> layers;
  for (const auto& payload : request.layer_payloads) layers[payload.layer_idx] = stored_form(payload.data);
  return layers;
}

inline bool same_layers(const std::map<uint16_t, std::vector<float>>& a,
                        const std::map<uint16_t, std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [layer, values] : a) {
    auto it = b.find(layer);
    if (it == b.end() || !same_bits(values, it->second)) return false;
  }
  return true;
}

inline std::unique_ptr<Engine> open_engine(const std::string& dir, std::optional<uint64_t> segment_size = std::nullopt,
                                           uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD,
                                           cdw_core::fs::FileSystem& fs = cdw_core::fs::real_file_system()) {
  auto engine =
      Engine::open(dir, {.file_system = fs, .vamana_threshold = vamana_threshold, .segment_size = segment_size});
  if (!engine) {
    ADD_FAILURE() << "open failed: " << engine.error().message();
    return nullptr;
  }
  return std::move(*engine);
}

}  // namespace cdw_engine::test_support
