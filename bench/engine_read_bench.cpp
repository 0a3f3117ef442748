// Pack read latency (k = 10) beside its floor, in one run:
//  - dense reads at 10k and 100k packs (4 layers x 1 KiB, D = 128) against an
//    exact top-k over the same keys (one matrix-vector product, as NumPy's
//    keys @ q, then nth_element as argpartition) plus copying the same
//    payloads out of one flat array (NumPy's take);
//  - per-token reads at 10k packs (8 tokens x 128) against an exact
//    late-interaction scan (one matrix product of every stored token row
//    with the query rows, then the mean of the 5 best pair scores per pack)
//    plus the same payload copies.
// Usage: engine_read_bench [--dense-only] [dense sizes...], default 10000 100000.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/engine.h"
#include "engine/read/read_results.h"

using namespace cdw_engine;
using Clock = std::chrono::steady_clock;

namespace {

// Width of one key row; a per-token key is TOKENS such rows laid end to end.
constexpr size_t D = 128;
constexpr size_t LAYERS = 4;
// 256 floats of 4 bytes is 1 KiB, so each pack carries 4 x 1 KiB of payload.
constexpr size_t LAYER_FLOATS = 256;  // 1 KiB
constexpr size_t K = 10;
constexpr size_t QUERIES = 300;
constexpr size_t TOKENS = 8;
// Number of best pair scores the late-interaction floor averages into each pack's score.
constexpr size_t TOP_M = 5;

// Both arrays are flat and indexed by pack: pack i's key starts at i * key_len, its payload at i *
// LAYERS * LAYER_FLOATS.
struct Corpus {
  std::vector<float> keys;      // n x key_len
  std::vector<float> payloads;  // n x LAYERS x LAYER_FLOATS
  size_t key_len = D;
  size_t n = 0;
};

Corpus make_corpus(size_t n, size_t key_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  Corpus c{std::vector<float>(n * key_len), std::vector<float>(n * LAYERS * LAYER_FLOATS), key_len, n};
  for (float& x : c.keys) x = normal(rng);
  // A key of key_len floats holds key_len / D rows; each row is scaled to unit length, so a dense
  // key is one row and a per-token key of 8 x 128 is eight.
  for (size_t i = 0; i < n; ++i) {  // each D-sized row unit length
    for (size_t r = 0; r < key_len / D; ++r) {
      float* row = &c.keys[i * key_len + r * D];
      float norm = 0.0f;
      for (size_t j = 0; j < D; ++j) norm += row[j] * row[j];
      for (size_t j = 0; j < D; ++j) row[j] /= std::sqrt(norm);
    }
  }
  // Payloads are drawn after the keys from the same generator, so a seed fixes both.
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (float& x : c.payloads) x = uniform(rng);
  return c;
}

// Copies pack i's layers out of the flat array, numbered 0 to LAYERS - 1, into the form a write
// request takes.
std::vector<LayerPayload> layers_of(const Corpus& c, size_t i) {
  std::vector<LayerPayload> layers;
  for (size_t l = 0; l < LAYERS; ++l) {
    const float* p = &c.payloads[(i * LAYERS + l) * LAYER_FLOATS];
    layers.push_back({static_cast<uint16_t>(l), std::vector<float>(p, p + LAYER_FLOATS)});
  }
  return layers;
}

struct Percentiles {
  double p50_us = 0, p99_us = 0;
};

Percentiles percentiles(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  // Index is floor(q * size), clamped to the last element; with 300 queries p50 reads element 150
  // and p99 element 297 of the sorted times.
  auto at = [&](double q) { return seconds[std::min(seconds.size() - 1, size_t(q * double(seconds.size())))] * 1e6; };
  return {at(0.5), at(0.99)};
}

// The floor's payload load: copy the k packs' layers out of the flat array.
double copy_payloads(const Corpus& c, const std::vector<uint32_t>& top, std::vector<float>& out) {
  double sink = 0;
  for (uint32_t id : top) {
    const float* p = &c.payloads[size_t(id) * LAYERS * LAYER_FLOATS];
    // out must hold at least one pack's LAYERS * LAYER_FLOATS floats; adding out[0] to the sum
    // gives each copy a use.
    std::copy(p, p + LAYERS * LAYER_FLOATS, out.begin());
    sink += out[0];
  }
  return sink;
}

std::vector<uint32_t> top_k(std::vector<std::pair<float, uint32_t>>& scored) {
  // nth_element with a descending comparator moves the k highest scores to the front, then only
  // those k are sorted, best first; with fewer than K entries, k shrinks to their count.
  const size_t k = std::min(K, scored.size());
  std::nth_element(scored.begin(), scored.begin() + k, scored.end(),
                   [](auto& a, auto& b) { return a.first > b.first; });
  std::sort(scored.begin(), scored.begin() + k, [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(scored[i].second);
  return ids;
}

std::unique_ptr<Engine> fill_engine(const std::string& dir, const Corpus& c, bool per_token) {
  // Threshold set to the largest uint64_t, the same value the write benchmark names kNoGraph.
  auto opened = Engine::open(dir, {.vamana_threshold = std::numeric_limits<uint64_t>::max()});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  auto engine = std::move(*opened);
  constexpr size_t BATCH = 1000;
  // Writes go in batches of 1000; the last may be short, e.g. n = 10500 gives ten full batches and
  // one of 500.
  for (size_t start = 0; start < c.n; start += BATCH) {
    std::vector<PackWriteRequest> batch;
    for (size_t i = start; i < std::min(c.n, start + BATCH); ++i) {
      std::span<const float> key(&c.keys[i * c.key_len], c.key_len);
      PackWriteRequest r;
      r.owner = 1;
      // Per-token keys are stored through encode_token_matrix with row width D, the same encoding
      // the per-token queries get; dense keys go in unchanged.
      r.retrieval_key = per_token ? encode_token_matrix(key, D) : std::vector<float>(key.begin(), key.end());
      r.layer_payloads = layers_of(c, i);
      r.salience = 10.0f;
      batch.push_back(std::move(r));
    }
    if (auto written = engine->mem_write_batch_packs(std::move(batch)); !written) {
      std::fprintf(stderr, "write: %s\n", written.error().message().c_str());
      std::exit(1);
    }
  }
  return engine;
}

// Queries: stored keys with a little noise, so every read has a true best.
std::vector<std::vector<float>> make_queries(const Corpus& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // Picks uniformly among stored packs; the range is inclusive, so it ends at n - 1.
  std::uniform_int_distribution<size_t> pick(0, c.n - 1);
  std::vector<std::vector<float>> queries;
  for (size_t q = 0; q < QUERIES; ++q) {
    const size_t i = pick(rng);
    std::vector<float> query(&c.keys[i * c.key_len], &c.keys[i * c.key_len] + c.key_len);
    for (float& x : query) x += noise(rng);
    queries.push_back(std::move(query));
  }
  return queries;
}

template <typename Fn>
Percentiles time_each(const std::vector<std::vector<float>>& queries, Fn&& fn) {
  std::vector<double> seconds;
  // Each query is timed alone, so the percentiles are per read and include everything the callback
  // does.
  for (const auto& q : queries) {
    const auto start = Clock::now();
    fn(q);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return percentiles(std::move(seconds));
}

void report(const char* what, size_t n, Percentiles ours, Percentiles floor) {
  // A p50 ratio above 1 means the engine's median read is slower than the floor's.
  std::printf("%-10s n=%-7zu engine p50 %9.1f us p99 %9.1f us | floor p50 %9.1f us p99 %9.1f us | ratio p50 %.2f\n",
              what, n, ours.p50_us, ours.p99_us, floor.p50_us, floor.p99_us, ours.p50_us / floor.p50_us);
}

void dense_run(size_t n) {
  char tmpl[] = "/tmp/cdw_read_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const Corpus c = make_corpus(n, D, 7);
  const auto fill_start = Clock::now();
  auto engine = fill_engine(dir, c, false);
  std::printf("dense      n=%-7zu written in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - fill_start).count());
  const auto queries = make_queries(c, 9);

  size_t hits = 0;
  const Percentiles ours = time_each(queries, [&](const std::vector<float>& q) {
    // Exits with status 2 if a read fails or returns other than exactly K packs; hits counts the
    // packs so the result has a use.
    auto packs = engine->mem_read_pack(q, K, std::nullopt);
    if (!packs || packs->size() != K) std::exit(2);
    hits += packs->size();
  });

  std::vector<float> out(LAYERS * LAYER_FLOATS);
  // Reused across queries; all n entries are overwritten before each top_k, so no earlier ordering
  // carries over.
  std::vector<std::pair<float, uint32_t>> scored(n);
  double sink = 0;
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // Views the stored keys as an n x D row-major matrix without copying, so each floor query is one
  // matrix-vector product into dots.
  const Eigen::Map<const RowMatrix> keys(c.keys.data(), Eigen::Index(n), Eigen::Index(D));
  Eigen::VectorXf dots(n);
  const Percentiles floor = time_each(queries, [&](const std::vector<float>& q) {
    dots.noalias() = keys * Eigen::Map<const Eigen::VectorXf>(q.data(), Eigen::Index(D));
    for (size_t i = 0; i < n; ++i) scored[i] = {dots[Eigen::Index(i)], uint32_t(i)};
    sink += copy_payloads(c, top_k(scored), out);
  });
  report("dense", n, ours, floor);
  // The comparison gives sink and hits a use, so the timed work cannot be dropped.
  if (sink == 1.2345) std::printf("%zu\n", hits);
  engine.reset();
  std::filesystem::remove_all(dir);
}

void per_token_run(size_t n) {
  char tmpl[] = "/tmp/cdw_read_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Seed 13 and key_len TOKENS * D give each pack a key of 8 unit rows of 128.
  const Corpus c = make_corpus(n, TOKENS * D, 13);
  auto engine = fill_engine(dir, c, true);
  auto rows = make_queries(c, 17);
  std::vector<std::vector<float>> queries;
  // Queries get the same encoding the stored per-token keys got in fill_engine.
  for (const auto& r : rows) queries.push_back(encode_token_matrix(r, D));

  const Percentiles ours = time_each(queries, [&](const std::vector<float>& q) {
    auto packs = engine->mem_read_pack(q, K, std::nullopt);
    // Exits with status 3 only on a failed or empty read; unlike the dense run, the count is not
    // checked against K.
    if (!packs || packs->empty()) std::exit(3);
  });

  std::vector<float> out(LAYERS * LAYER_FLOATS);
  std::vector<std::pair<float, uint32_t>> scored(n);
  std::vector<float> pairs(TOKENS * TOKENS);
  double sink = 0;
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // Every stored token row as one (n * TOKENS) x D matrix.
  const Eigen::Map<const RowMatrix> token_rows(c.keys.data(), Eigen::Index(n * TOKENS), Eigen::Index(D));
  // Row-major, so pack i's TOKENS x TOKENS pair scores sit together: rows i * 8 to i * 8 + 7, 64
  // floats starting at i * 64.
  RowMatrix all_pairs(Eigen::Index(n * TOKENS), Eigen::Index(TOKENS));
  const Percentiles floor = time_each(queries, [&](const std::vector<float>& encoded) {
    // Views TOKENS x D floats of the encoded query, starting 64 floats in.
    const Eigen::Map<const RowMatrix> q(encoded.data() + 64, Eigen::Index(TOKENS), Eigen::Index(D));
    all_pairs.noalias() = token_rows * q.transpose();
    for (size_t i = 0; i < n; ++i) {
      std::copy(all_pairs.data() + i * TOKENS * TOKENS, all_pairs.data() + (i + 1) * TOKENS * TOKENS, pairs.begin());
      // Puts the 5 largest of the pack's 64 pair scores first; their mean is the pack's score.
      std::partial_sort(pairs.begin(), pairs.begin() + TOP_M, pairs.end(), std::greater<>());
      float sum = 0.0f;
      for (size_t m = 0; m < TOP_M; ++m) sum += pairs[m];
      scored[i] = {sum / TOP_M, uint32_t(i)};
    }
    sink += copy_payloads(c, top_k(scored), out);
  });
  report("per-token", n, ours, floor);
  if (sink == 1.2345) std::printf("x\n");
  engine.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  bool tokens = true;
  for (int i = 1; i < argc; ++i) {
    // --dense-only skips the per-token run; any other argument is read as a dense corpus size.
    if (std::string(argv[i]) == "--dense-only") {
      tokens = false;
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  // No sizes given: dense runs at 10k and 100k packs.
  if (sizes.empty()) sizes = {10000, 100000};
  for (size_t n : sizes) dense_run(n);
  // The per-token comparison always runs at 10000 packs, whatever dense sizes were given.
  if (tokens) per_token_run(10000);
  return 0;
}
