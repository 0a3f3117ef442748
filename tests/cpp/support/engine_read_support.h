// Helpers of the read tests: a temporary engine directory, keys whose scores
// are easy to reason about, pack requests, and a look at the metrics text.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "engine/read/read_results.h"
#include "file_support.h"
#include "metrics/metrics.h"

namespace cdw_engine::read_test {

using cdw_test::TempDir;

inline constexpr size_t DIM = 16;

// `scale` times the unit vector along axis `axis`.
inline std::vector<float> axis_key(size_t axis, float scale = 1.0f, size_t dim = DIM) {
  std::vector<float> key(dim, 0.0f);
  key[axis % dim] = scale;
  return key;
}

// Random unit vectors: distinct keys whose dot products with each other stay
// far below their dot product with themselves.
class KeySource {
 public:
  explicit KeySource(uint32_t seed, size_t dim = DIM) : rng_(seed), dim_(dim) {}
  std::vector<float> next() {
    std::normal_distribution<float> normal;
    std::vector<float> key(dim_);
    float norm = 0.0f;
    for (float& x : key) {
      x = normal(rng_);
      norm += x * x;
    }
    for (float& x : key) x /= std::sqrt(norm);
    return key;
  }
  // A token matrix of `rows` such keys, row after row.
  std::vector<float> matrix(size_t rows) {
    std::vector<float> out;
    for (size_t r = 0; r < rows; ++r) {
      const auto row = next();
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  size_t dim_;
};

// A pack whose layers are given in the order listed, each holding its layer
// index repeated `width` times.
inline PackWriteRequest pack_of(OwnerId owner, std::vector<float> key, float salience = 10.0f,
                                std::vector<uint16_t> layers = {0, 1}, std::optional<std::string> text = std::nullopt,
                                size_t width = 4) {
  PackWriteRequest request;
  request.owner = owner;
  request.retrieval_key = std::move(key);
  for (const uint16_t layer : layers) {
    request.layer_payloads.push_back({layer, std::vector<float>(width, static_cast<float>(layer))});
  }
  request.salience = salience;
  request.text = std::move(text);
  return request;
}

inline std::unique_ptr<Engine> open_engine(const std::string& dir) {
  auto engine = Engine::open(dir);
  if (!engine) throw std::runtime_error("open failed: " + engine.error().message());
  return std::move(*engine);
}

inline PackId write_or_die(Engine& engine, PackWriteRequest request) {
  auto id = engine.mem_write_pack(std::move(request));
  if (!id) throw std::runtime_error("write failed: " + id.error().message());
  return *id;
}

// The ids of read packs, in the order the read returned them.
inline std::vector<PackId> ids_of(const std::vector<PackReadResult>& packs) {
  std::vector<PackId> ids;
  for (const auto& pack : packs) ids.push_back(pack.pack_id);
  return ids;
}

// The importance of a pack's retrieval-key cell.
inline float importance_of(const Engine& engine, PackId pack) {
  return pack_importance(engine.pack_directory(), engine.governance(), pack).value_or(-1.0f);
}

// The score the lookaside cache gives `cell` for `query` (what a dense read of
// a small store scores it with before recency and boost).
inline std::optional<float> slb_score(const Engine& engine, const std::vector<float>& query, CellId cell) {
  auto hits = engine.slb().search(query, engine.slb().occupancy());
  if (!hits) return std::nullopt;
  for (const auto& hit : *hits) {
    if (hit.cell_id == cell) return hit.score;
  }
  return std::nullopt;
}

// The value of one series line ("name{labels} value") in the metrics text; 0
// when the line is absent.
inline uint64_t metric_value(const std::string& series) {
  const auto recorder = cdw_metrics::installed_metrics_recorder_for_test();
  if (!recorder) return 0;
  const std::string text = recorder->render_prometheus_text();
  const std::string prefix = series + " ";
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stoull(text.substr(at + prefix.size()));
    at += prefix.size();
  }
  return 0;
}

}  // namespace cdw_engine::read_test
