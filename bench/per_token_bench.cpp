// Per-token (late-interaction) read throughput of the per-token store, side by
// side with a NumPy reference of the same scoring in the same run.
//
// Corpus: N cells of 32 token rows x 128 dims, each cell's tokens scattered
// around a centre of its own; a query is 32 fresh tokens around one cell's
// centre, so that cell is the one to find. The store runs as the engine builds
// it (tier layout, int8 tier of 32768 cells, decoded-row cache of 512, top-5
// mean, prefilter above 512 cells); rows missing from the tier come from an
// in-memory "storage" through the key fetcher.
//
// Reported per N, for k = 10 (the prefilter keeps max(256, 64 k) cells):
//   ours        search_with_fetch, queries per second
//   numpy same  the same pipeline in NumPy: dense prefilter on the cell means,
//               then Q x C^T and the top-5 mean over the kept cells
//   numpy all   exhaustive late interaction over every cell (the exact floor
//               the prefilter approximates)
// and how often the query's own cell is in the top 10 of each.
//
// Usage: per_token_bench [N ...] [--queries Q] [--no-numpy]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "index/per_token/per_token.h"
#include "index/per_token/per_token_environment.h"
#include "keys/key_view.h"

namespace {

using cdw_index::CellId;
using cdw_index::IndexHit;
using cdw_index::KeyFetcher;
using cdw_index::PerTokenStore;

constexpr size_t TOKENS = 32;
constexpr size_t DIM = 128;
constexpr size_t ROW_FLOATS = TOKENS * DIM;
constexpr size_t K = 10;

struct Corpus {
  size_t cells = 0;
  std::vector<float> rows;      // cells x TOKENS x DIM
  std::vector<float> queries;   // queries x TOKENS x DIM
  std::vector<CellId> sources;  // the cell each query was drawn around
};

Corpus make_corpus(size_t cells, size_t queries, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Corpus corpus;
  corpus.cells = cells;
  std::vector<float> centres(cells * DIM);
  for (float& x : centres) x = normal(rng);
  corpus.rows.resize(cells * ROW_FLOATS);
  for (size_t c = 0; c < cells; ++c) {
    for (size_t t = 0; t < TOKENS; ++t) {
      for (size_t i = 0; i < DIM; ++i) {
        corpus.rows[c * ROW_FLOATS + t * DIM + i] = centres[c * DIM + i] + 0.8f * normal(rng);
      }
    }
  }
  std::uniform_int_distribution<size_t> pick(0, cells - 1);
  corpus.queries.resize(queries * ROW_FLOATS);
  for (size_t q = 0; q < queries; ++q) {
    const size_t source = pick(rng);
    corpus.sources.push_back(source);
    for (size_t t = 0; t < TOKENS; ++t) {
      for (size_t i = 0; i < DIM; ++i) {
        corpus.queries[q * ROW_FLOATS + t * DIM + i] = centres[source * DIM + i] + 0.8f * normal(rng);
      }
    }
  }
  return corpus;
}

std::vector<float> encode(const float* rows) {
  std::vector<float> key(cdw_keys::ENCODING_HEADER_SIZE + ROW_FLOATS, 0.0f);
  key[0] = cdw_keys::ENCODING_SENTINEL;
  key[cdw_keys::ENCODING_DIM_IDX] = static_cast<float>(DIM);
  std::copy(rows, rows + ROW_FLOATS, key.begin() + cdw_keys::ENCODING_HEADER_SIZE);
  return key;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_file(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// The NumPy side: the same prefilter and scoring, and the exhaustive floor.
constexpr const char* NUMPY_REFERENCE = R"PY(
import sys, time
import numpy as np
rows_path, queries_path, ours_path, n, nq, tokens, dim, k = sys.argv[1:9]
n, nq, tokens, dim, k = int(n), int(nq), int(tokens), int(dim), int(k)
exhaustive_queries = min(nq, int(sys.argv[9]))
C = np.memmap(rows_path, dtype=np.float32, mode='r', shape=(n, tokens, dim))
Q = np.fromfile(queries_path, dtype=np.float32).reshape(nq, tokens, dim)
ours = np.fromfile(ours_path, dtype=np.int64).reshape(nq, k)
flat = np.ascontiguousarray(C).reshape(n * tokens, dim)
means = flat.reshape(n, tokens, dim).mean(axis=1)
s = np.float32(1.0 / np.sqrt(dim))

def top5_mean(pairs):  # pairs: cells x (tokens*tokens)
    m = min(5, pairs.shape[1])
    best = -np.partition(-pairs, m - 1, axis=1)[:, :m]
    return best.mean(axis=1)

def late_interaction(cells, q):
    rows = flat.reshape(n, tokens, dim)[cells].reshape(-1, dim)
    pairs = (rows @ q.T).reshape(len(cells), -1) * s
    return top5_mean(pairs)

def same_pipeline(q):
    if n > 512:
        keep = min(max(256, 64 * k), n)
        dense = means @ q.mean(axis=0)
        cells = np.argpartition(-dense, keep - 1)[:keep]
    else:
        cells = np.arange(n)
    scores = late_interaction(cells, q)
    top = np.argsort(-scores, kind='stable')[:k]
    return cells[top]

def exhaustive(q):
    scores = late_interaction(np.arange(n), q)
    return np.argsort(-scores, kind='stable')[:k]

same_pipeline(Q[0])
t = time.perf_counter()
same = [same_pipeline(q) for q in Q]
same_qps = nq / (time.perf_counter() - t)
t = time.perf_counter()
exact = [exhaustive(q) for q in Q[:exhaustive_queries]]
all_qps = exhaustive_queries / (time.perf_counter() - t)
overlap = np.mean([len(set(a) & set(b)) / k for a, b in zip(ours[:exhaustive_queries], exact)])
same_overlap = np.mean([len(set(a) & set(b)) / k for a, b in zip(ours, same)])
print(f"numpy same {same_qps:.1f} numpy_all {all_qps:.2f} "
      f"overlap_same {same_overlap:.3f} overlap_exact {overlap:.3f} "
      f"found_same {np.mean([src in set(r) for src, r in zip(SRC, same)]):.3f}")
)PY";

void run(size_t cells, size_t queries, bool with_numpy) {
  const Corpus corpus = make_corpus(cells, queries, static_cast<uint32_t>(cells));
  PerTokenStore store(true, cdw_index::PerTokenConfig{}, cdw_index::DECODED_ROW_CACHE_CAPACITY,
                      cdw_index::DEFAULT_INT8_TIER_CAPACITY, false);
  const auto insert_start = std::chrono::steady_clock::now();
  for (size_t c = 0; c < cells; ++c) store.insert(c, 1, encode(&corpus.rows[c * ROW_FLOATS]));
  const double insert_seconds = seconds_since(insert_start);

  size_t fetches = 0;
  const KeyFetcher fetch = [&](CellId id) -> std::optional<std::vector<float>> {
    ++fetches;
    if (id >= corpus.cells) return std::nullopt;
    return encode(&corpus.rows[id * ROW_FLOATS]);
  };

  std::vector<std::vector<float>> query_keys;
  for (size_t q = 0; q < queries; ++q) query_keys.push_back(encode(&corpus.queries[q * ROW_FLOATS]));
  for (size_t q = 0; q < std::min<size_t>(queries, 5); ++q) {
    store.search_with_fetch(query_keys[q], K, std::nullopt, nullptr, fetch);  // warm-up
  }
  fetches = 0;
  std::vector<int64_t> ours(queries * K, -1);
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t q = 0; q < queries; ++q) {
    const auto hits = store.search_with_fetch(query_keys[q], K, std::nullopt, nullptr, fetch);
    for (size_t i = 0; i < hits.size(); ++i) {
      ours[q * K + i] = static_cast<int64_t>(hits[i].cell_id);
      if (hits[i].cell_id == corpus.sources[q]) ++found;
    }
  }
  const double elapsed = seconds_since(start);
  const double qps = static_cast<double>(queries) / elapsed;
  std::printf("cells %6zu  insert %.2f s  ours %8.1f q/s  (scored %llu cells/query, %.1f fetches/query, found %.3f)\n",
              cells, insert_seconds, qps, static_cast<unsigned long long>(store.last_scored()),
              static_cast<double>(fetches) / static_cast<double>(queries),
              static_cast<double>(found) / static_cast<double>(queries));
  std::fflush(stdout);
  if (!with_numpy) return;

  const std::string dir = "/tmp/cdw_per_token_bench_" + std::to_string(getpid());
  const std::string mkdir = "mkdir -p " + dir;
  if (std::system(mkdir.c_str()) != 0) return;
  write_file(dir + "/rows.f32", corpus.rows.data(), corpus.rows.size() * sizeof(float));
  write_file(dir + "/queries.f32", corpus.queries.data(), corpus.queries.size() * sizeof(float));
  write_file(dir + "/ours.i64", ours.data(), ours.size() * sizeof(int64_t));
  std::string script = NUMPY_REFERENCE;
  std::string sources = "SRC = [";
  for (CellId s : corpus.sources) sources += std::to_string(s) + ",";
  script = sources + "]\n" + script;
  write_file(dir + "/reference.py", script.data(), script.size());
  const size_t exhaustive_queries = cells >= 50000 ? 3 : cells >= 10000 ? 10 : queries;
  const std::string command = "/usr/bin/python3 " + dir + "/reference.py " + dir + "/rows.f32 " + dir +
                              "/queries.f32 " + dir + "/ours.i64 " + std::to_string(cells) + " " +
                              std::to_string(queries) + " " + std::to_string(TOKENS) + " " + std::to_string(DIM) + " " +
                              std::to_string(K) + " " + std::to_string(exhaustive_queries);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  double same_qps = 0, all_qps = 0, overlap_same = 0, overlap_exact = 0, found_same = 0;
  const int parsed = std::fscanf(pipe, "numpy same %lf numpy_all %lf overlap_same %lf overlap_exact %lf found_same %lf",
                                 &same_qps, &all_qps, &overlap_same, &overlap_exact, &found_same);
  pclose(pipe);
  const std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (parsed != 5) {
    std::printf("  numpy reference failed\n");
    return;
  }
  std::printf("              numpy same pipeline %8.1f q/s (ours/numpy %.2fx, top-10 overlap %.3f, found %.3f)\n",
              same_qps, qps / same_qps, overlap_same, found_same);
  std::printf("              numpy exhaustive    %8.2f q/s (ours/numpy %.1fx, top-10 overlap with exact %.3f)\n",
              all_qps, qps / all_qps, overlap_exact);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  size_t queries = 50;
  bool with_numpy = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queries" && i + 1 < argc) {
      queries = std::stoul(argv[++i]);
    } else if (arg == "--no-numpy") {
      with_numpy = false;
    } else {
      sizes.push_back(std::stoul(arg));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  std::printf("per-token search: %zu tokens x %zu dims per cell and query, k = %zu, %zu queries\n", TOKENS, DIM, K,
              queries);
  for (size_t cells : sizes) run(cells, queries, with_numpy);
  return 0;
}
