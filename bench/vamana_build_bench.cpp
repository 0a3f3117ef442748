// The graph build that an open runs after writes, side by side with
// hnswlib's multi-threaded build of the same keys, and the single-thread
// speed of each pair kernel against the build as it was before. Plain main;
// a run takes about a minute.
//
//   vamana_build_bench [N ...]      (default: 20000 100000)
//
// Per N (normalised Gaussian keys, D = 128):
//   - our build on every core (build_graph with a machine-sized pool) and
//     hnswlib (M = 16, ef_construction 200) adding the points from as many
//     threads, with the ratios of wall time and of processor time (on a
//     machine shared with other work the wall time says how much of the
//     machine each build got);
// at the smallest N also, single-threaded:
//   - the previous build (8 x 8 tiles, 256-bit, one thread) and our build
//     with each kernel the processor runs, with the speed-up, checking that
//     every build gives the same neighbour lists.
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <stdlib.h>
#include <vector>

#include "core/thread_pool.h"
#include "index/vamana/exact_neighbours.h"
#include "index/vamana/vamana_index.h"
#include "previous_exact_neighbours.h"

namespace {

constexpr size_t kDim = 128;
constexpr size_t kHnswM = 16;
constexpr size_t kHnswEfConstruction = 200;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of the whole process: on a machine shared with other work,
// wall time says how much of the machine the build got; this says how much
// work it did.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall_s;
  double cpu_s;
};

template <typename Work>
Timing timed(Work work) {
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  work();
  return {seconds_since(start), process_cpu_seconds() - cpu_start};
}

std::vector<float> normalised_gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    float* row = v.data() + i * kDim;
    float norm = 0;
    for (size_t d = 0; d < kDim; ++d) {
      row[d] = normal(rng);
      norm += row[d] * row[d];
    }
    for (size_t d = 0; d < kDim; ++d) row[d] /= std::sqrt(norm);
  }
  return v;
}

// The build as an open runs it: the index filled, then build_graph.
Timing time_our_build(const std::vector<float>& keys, size_t n, cdw_core::ThreadPool& pool) {
  cdw_index::VamanaIndex index(kDim, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA);
  for (size_t i = 0; i < n; ++i) index.insert_vector(i, 0, std::span(keys).subspan(i * kDim, kDim));
  return timed([&] { index.build_graph(pool); });
}

Timing time_hnsw_build(const std::vector<float>& keys, size_t n, size_t threads) {
  hnswlib::InnerProductSpace space(kDim);
  return timed([&] {
    hnswlib::HierarchicalNSW<float> hnsw(&space, n, kHnswM, kHnswEfConstruction);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) hnsw.addPoint(keys.data() + i * kDim, i);
      });
    }
    for (auto& w : workers) w.join();
  });
}

void compare_with_hnsw(const std::vector<float>& keys, size_t n, cdw_core::ThreadPool& pool) {
  const Timing ours = time_our_build(keys, n, pool);
  const Timing hnsw = time_hnsw_build(keys, n, pool.threads());
  std::printf(
      "N = %6zu, %zu threads  exact graph (%s): %7.3f s (cpu %7.2f s)   hnswlib M=%zu ef_c=%zu: %7.3f s"
      " (cpu %7.2f s)   hnswlib / ours: wall %.2f, cpu %.2f\n",
      n, pool.threads(), cdw_index::pair_kernel_name(cdw_index::widest_pair_kernel()).data(), ours.wall_s, ours.cpu_s,
      kHnswM, kHnswEfConstruction, hnsw.wall_s, hnsw.cpu_s, hnsw.wall_s / ours.wall_s, hnsw.cpu_s / ours.cpu_s);
  std::fflush(stdout);
}

void compare_single_thread_kernels(const std::vector<float>& keys, size_t n) {
  const size_t k = cdw_index::VAMANA_MAX_DEGREE;
  auto start = Clock::now();
  const auto expected = previous_build::exact_neighbour_lists(keys, n, kDim, k);
  const double previous = seconds_since(start);
  std::printf("N = %6zu  one thread: previous build (8x8 tiles, 256-bit) %7.3f s\n", n, previous);
  cdw_core::ThreadPool one(1);
  for (auto kernel : {cdw_index::PairKernel::Portable, cdw_index::PairKernel::Avx, cdw_index::PairKernel::Avx512,
                      cdw_index::PairKernel::Avx512Bounded}) {
    if (!cdw_index::pair_kernel_runs_here(kernel)) continue;
    start = Clock::now();
    const auto lists = cdw_index::exact_neighbour_lists_with(kernel, keys, n, kDim, k, one);
    const double ours = seconds_since(start);
    std::printf("            one thread: %-8s kernel %7.3f s   speed-up over previous %.2f   lists %s\n",
                cdw_index::pair_kernel_name(kernel).data(), ours, previous / ours,
                lists == expected ? "identical" : "DIFFERENT");
    std::fflush(stdout);
  }
}

// The graph of n nodes saved, then brought forward over n + added: read,
// brought forward and saved, as an open after writes does, beside the full
// build over the same n + added nodes.
void compare_forward_with_build(const std::vector<float>& keys, size_t n, size_t added, cdw_core::ThreadPool& pool) {
  char pattern[] = "/tmp/cdw_forward_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  const std::string dir = pattern;
  {
    cdw_index::VamanaIndex before(kDim, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA);
    for (size_t i = 0; i < n; ++i) before.insert_vector(i, 0, std::span(keys).subspan(i * kDim, kDim));
    before.build_graph(pool);
    if (!before.save(dir, cdw_core::fs::real_file_system())) return;
  }
  cdw_index::VamanaIndex after(kDim, cdw_index::VAMANA_MAX_DEGREE, cdw_index::VAMANA_ALPHA);
  for (size_t i = 0; i < n + added; ++i) after.insert_vector(i, 0, std::span(keys).subspan(i * kDim, kDim));
  bool forwarded = false;
  const Timing forward = timed([&] {
    auto saved = cdw_index::VamanaIndex::read_saved(dir, kDim, cdw_core::fs::real_file_system());
    bool changed = false;
    forwarded = saved && *saved && after.bring_forward(**saved, pool, changed);
    if (forwarded) (void)after.save(dir, cdw_core::fs::real_file_system());
  });
  const Timing full = time_our_build(keys, n + added, pool);
  std::printf(
      "N = %7zu + %6zu  graph brought forward (read, forward, save): %7.3f s (cpu %7.2f s)%s   full build:"
      " %7.3f s (cpu %7.2f s)   ratio wall %.3f, cpu %.3f\n",
      n, added, forward.wall_s, forward.cpu_s, forwarded ? "" : " [FELL BACK]", full.wall_s, full.cpu_s,
      forward.wall_s / full.wall_s, forward.cpu_s / full.cpu_s);
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {20000, 100000};
  cdw_core::ThreadPool pool(cdw_core::ThreadPool::machine_threads());
  // CDW_FORWARD_ONLY: only the graph brought forward after +1,000 and
  // +10,000 nodes, at each N.
  const bool forward_only = std::getenv("CDW_FORWARD_ONLY") != nullptr;
  for (size_t n : sizes) {
    if (forward_only) {
      const auto keys = normalised_gaussian(n + 10000, static_cast<uint32_t>(42 + n));
      for (size_t added : {size_t{1000}, size_t{10000}}) compare_forward_with_build(keys, n, added, pool);
      continue;
    }
    const auto keys = normalised_gaussian(n, static_cast<uint32_t>(42 + n));
    compare_with_hnsw(keys, n, pool);
    if (n == *std::min_element(sizes.begin(), sizes.end())) compare_single_thread_kernels(keys, n);
  }
  return 0;
}
