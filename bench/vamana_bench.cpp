// The graph index side by side with hnswlib (M = 8, searched at ef 32 and 64)
// on the same synthetic data: build time, recall@10 against exact search and
// single-threaded queries per second. Plain main; a short run.
//
//   vamana_bench [N ...]      (default: 10000 50000)
#include <hnswlib/hnswlib.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/vamana/vamana_index.h"

namespace {

constexpr size_t kDim = 128;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
constexpr size_t kClusters = 64;
constexpr float kClusterSpread = 0.5f;
constexpr size_t kHnswM = 8;
constexpr size_t kHnswEfConstruction = 200;  // the library's default

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void normalise_rows(RowMatrix& m) {
  // Rows are scaled to unit length, so dot product equals cosine similarity. This holds for both
  // libraries, which both rank by inner product.
  for (Eigen::Index i = 0; i < m.rows(); ++i) m.row(i).normalize();
}

// Normalising isotropic Gaussian draws gives directions spread uniformly over the unit sphere.
RowMatrix gaussian(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  RowMatrix m(n, kDim);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
  normalise_rows(m);
  return m;
}

// Points around kClusters unit centres, noise of norm about kClusterSpread.
RowMatrix clustered(size_t n, const RowMatrix& centres, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<size_t> pick(0, centres.rows() - 1);
  // Per-coordinate scale is 0.5 / √128 ≈ 0.0442, so the 128-coordinate noise vector has norm near
  // √(128 × 0.0442²) ≈ 0.5.
  const float scale = kClusterSpread / std::sqrt(static_cast<float>(kDim));
  RowMatrix m(n, kDim);
  for (size_t i = 0; i < n; ++i) {
    m.row(i) = centres.row(pick(rng));
    for (size_t d = 0; d < kDim; ++d) m(i, d) += scale * normal(rng);
  }
  // Points are renormalised after noise, so clustered data is on the unit sphere like the Gaussian
  // set.
  normalise_rows(m);
  return m;
}

// Exact top-k by dot product for every query.
std::vector<std::vector<uint64_t>> exact_top_k(const RowMatrix& data, const RowMatrix& queries) {
  // This builds the full query-by-data score matrix in one product. At 1000 queries and N = 50000
  // that is 1000 × 50000 floats, 200 MB.
  const RowMatrix scores = queries * data.transpose();
  std::vector<std::vector<uint64_t>> truth(queries.rows());
  std::vector<uint64_t> order(data.rows());
  for (Eigen::Index q = 0; q < queries.rows(); ++q) {
    // The order vector is reset per query because partial_sort permutes it. It needs N ≥ kK; ties
    // among equal scores land in unspecified order.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                      [&](uint64_t a, uint64_t b) { return scores(q, a) > scores(q, b); });
    truth[q].assign(order.begin(), order.begin() + kK);
  }
  return truth;
}

double recall(const std::vector<std::vector<uint64_t>>& found, const std::vector<std::vector<uint64_t>>& truth) {
  size_t hits = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    // Recall ignores position: each returned id present in the true top-k scores one hit. The
    // denominator is queries × kK, so short result lists lower recall; 9 of 10 on each of 1000
    // queries gives 0.900.
    for (uint64_t id : found[q]) hits += std::count(truth[q].begin(), truth[q].end(), id);
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size() * kK);
}

// The machine may be shared: the best of a few passes is the figure.
constexpr int kPasses = 3;

template <typename SearchAll>
double best_queries_per_second(size_t queries, SearchAll search_all) {
  double best = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = Clock::now();
    search_all();
    // The fastest pass sets the rate, queries divided by that pass's seconds.
    best = std::max(best, static_cast<double>(queries) / seconds_since(start));
  }
  return best;
}

struct Row {
  std::string name;
  double build_s;
  double recall;
  double qps;
};

void print_row(const Row& r, const Row& ours) {
  // Build time and rate are shown as ratios to our row, so our own row prints x1.00 in both.
  std::printf("  %-22s build %8.3f s (x%6.2f)  recall@10 %.3f  %9.0f q/s (x%5.2f)\n", r.name.c_str(), r.build_s,
              r.build_s / ours.build_s, r.recall, r.qps, r.qps / ours.qps);
}

Row run_vamana(const RowMatrix& data, const RowMatrix& queries, const std::vector<std::vector<uint64_t>>& truth) {
  const auto start = Clock::now();
  cdw_index::VamanaIndex index(kDim, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA);
  for (Eigen::Index i = 0; i < data.rows(); ++i) {
    // Row index is used as cell id, matching the ids in the exact truth.
    index.insert_vector(i, 0, std::span<const float>(data.row(i).data(), kDim));
  }
  // Build time covers both the insertions and build_graph.
  index.build_graph();
  const double build_s = seconds_since(start);

  std::vector<std::vector<uint64_t>> found(queries.rows());
  const double qps = best_queries_per_second(queries.rows(), [&] {
    for (Eigen::Index q = 0; q < queries.rows(); ++q) {
      // Results are cleared each pass, so recall uses only the last pass's answers.
      found[q].clear();
      for (const auto& hit : index.search(std::span<const float>(queries.row(q).data(), kDim), kK, std::nullopt)) {
        found[q].push_back(hit.cell_id);
      }
    }
  });
  return {"graph index (beam 32)", build_s, recall(found, truth), qps};
}

std::vector<Row> run_hnsw(const RowMatrix& data, const RowMatrix& queries,
                          const std::vector<std::vector<uint64_t>>& truth) {
  hnswlib::InnerProductSpace space(kDim);
  const auto start = Clock::now();
  // Capacity equals the row count. The clock covers construction and every addPoint, but not the
  // space object.
  hnswlib::HierarchicalNSW<float> hnsw(&space, data.rows(), kHnswM, kHnswEfConstruction);
  for (Eigen::Index i = 0; i < data.rows(); ++i) hnsw.addPoint(data.row(i).data(), i);
  const double build_s = seconds_since(start);

  std::vector<Row> rows;
  // One graph serves both ef settings, so both rows report the same build time.
  for (size_t ef : {32, 64}) {
    hnsw.setEf(ef);
    std::vector<std::vector<uint64_t>> found(queries.rows());
    const double qps = best_queries_per_second(queries.rows(), [&] {
      for (Eigen::Index q = 0; q < queries.rows(); ++q) {
        found[q].clear();
        auto result = hnsw.searchKnn(queries.row(q).data(), kK);
        // Labels are drained from the result queue; their order does not matter because recall
        // ignores position.
        while (!result.empty()) {
          found[q].push_back(result.top().second);
          result.pop();
        }
      }
    });
    rows.push_back({"hnswlib M=8 ef=" + std::to_string(ef), build_s, recall(found, truth), qps});
  }
  return rows;
}

void run(const char* dataset, const RowMatrix& data, const RowMatrix& queries) {
  std::printf("%s, N = %td, D = %zu, %zu queries, k = %zu\n", dataset, data.rows(), kDim, kQueries, kK);
  // Exact truth is computed once per dataset and shared by every row.
  const auto truth = exact_top_k(data, queries);
  const Row ours = run_vamana(data, queries, truth);
  print_row(ours, ours);
  for (const Row& r : run_hnsw(data, queries, truth)) print_row(r, ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 50000};
  std::printf("(x: ratio to the graph index; hnswlib ef_construction %zu, single thread)\n", kHnswEfConstruction);
  for (size_t n : sizes) {
    // Seeding with 42 + n makes each size reproducible. Data, queries and centres all draw from
    // this one generator.
    std::mt19937 rng(42 + n);
    run("normalised Gaussian", gaussian(n, rng), gaussian(kQueries, rng));
    // Data and queries share these centres, so queries fall near the same clusters as the stored
    // points.
    const RowMatrix centres = gaussian(kClusters, rng);
    run("clustered mixture", clustered(n, centres, rng), clustered(kQueries, centres, rng));
  }
  return 0;
}
