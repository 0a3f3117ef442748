// Retrieval kernels side by side with their peers, in one run:
//   - int8 dot product, AVX2 and portable kernels, ns per call;
//   - exact flat search (N = 10k and 100k, D = 128, k = 10, one thread)
//     against FAISS IndexFlatIP on the same vectors, queries per second;
//   - SLB search over 4096 x 128 against FAISS IndexFlatIP and our flat index
//     over the same keys in float32;
//   - the flat search read through the 8-bit codes against the exact scan
//     of every float (N = 100k and 1M, D = 128, k = 10, the process's
//     thread pool), us per search; the hits must be the same.
// Run: build with -DCDW_BUILD_BENCH=ON, then ./retrieval_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include "bench_data.h"
#include "index/flat_index.h"
#include "index/slb.h"
#include "keys/simd_distance.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of five timed rounds, each at least ~0.1 s, after a warm-up.
template <typename F>
double ns_per_call(F&& call) {
  // Calibration starts at one call and doubles the count until one whole run takes over 100 ms.
  // For example, at 1 µs per call the counts go 1, 2, 4, … up to 131072, which takes about 131 ms
  // and ends the loop. This pass also serves as the warm-up.
  size_t iterations = 1;
  for (;;) {
    const auto start = Clock::now();
    for (size_t i = 0; i < iterations; ++i) call(i);
    if (Clock::now() - start > std::chrono::milliseconds(100)) break;
    iterations *= 2;
  }
  // Each of the five rounds reuses the calibrated count. The fastest per-call average is kept, so
  // one slow round from other work on the machine does not raise the figure.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    // The loop index goes to the callee, so callers can rotate through several inputs instead of
    // repeating one.
    for (size_t i = 0; i < iterations; ++i) call(i);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(iterations));
  }
  return best;
}

void bench_i8_dot() {
  std::printf("int8 dot product (ns per call)\n");
  std::printf("  %6s %10s %10s %8s\n", "D", "portable", "avx2", "speedup");
  std::mt19937 rng(1);
  // Values are drawn from [-127, 127], so -128 never appears in either operand.
  std::uniform_int_distribution<int> byte(-127, 127);
  for (size_t d : {64u, 128u, 1024u, 4096u}) {
    // Several vector pairs so that one pair's result cannot be hoisted.
    constexpr size_t PAIRS = 64;
    // All 64 pairs sit in two flat buffers. At d = 4096 each buffer is 64 × 4096 = 256 KiB, and
    // pair p starts at offset p × d.
    std::vector<int8_t> a(PAIRS * d), b(PAIRS * d);
    for (auto& x : a) x = static_cast<int8_t>(byte(rng));
    for (auto& x : b) x = static_cast<int8_t>(byte(rng));
    auto run = [&](auto kernel) {
      return ns_per_call([&](size_t i) {
        const size_t p = i % PAIRS;
        int32_t r = kernel(std::span<const int8_t>(a.data() + p * d, d), std::span<const int8_t>(b.data() + p * d, d));
        benchmark::DoNotOptimize(r);
      });
    };
    // The portable kernel is timed on every machine. The AVX2 kernel is timed only when the CPU
    // reports support, so the speedup column exists only in that case.
    const double portable = run(cdw_keys::i8_dot_portable);
    if (cdw_keys::cpu_has_avx2()) {
      const double avx2 = run(cdw_keys::i8_dot_avx2);
      // Speedup is portable time over AVX2 time. For example, 40 ns against 10 ns prints 4.00x.
      std::printf("  %6zu %10.1f %10.1f %7.2fx\n", d, portable, avx2, portable / avx2);
    } else {
      std::printf("  %6zu %10.1f %10s\n", d, portable, "n/a");
    }
  }
}

void bench_flat(size_t n, size_t d, size_t k) {
  const auto data = random_floats(n * d, 2);
  constexpr size_t QUERIES = 64;
  const auto queries = random_floats(QUERIES * d, 3);

  cdw_index::FlatIndex ours;
  // Row i is inserted under cell id i. This makes our ids directly comparable with FAISS labels,
  // which are positions in add order.
  for (size_t i = 0; i < n; ++i) ours.insert(i, 0, std::span<const float>(data.data() + i * d, d));
  faiss::IndexFlatIP peer(static_cast<faiss::Index::idx_t>(d));
  peer.add(static_cast<faiss::Index::idx_t>(n), data.data());

  // Sanity: both return the same top-k (ties aside).
  size_t agree = 0, total = 0;
  // These output buffers are sized for one query of k results and are reused by the check and by
  // the FAISS timing loop.
  std::vector<float> distances(k);
  std::vector<faiss::Index::idx_t> labels(k);
  for (size_t qi = 0; qi < QUERIES; ++qi) {
    const float* q = queries.data() + qi * d;
    const auto hits = ours.search(std::span<const float>(q, d), k, std::nullopt);
    peer.search(1, q, static_cast<faiss::Index::idx_t>(k), distances.data(), labels.data());
    // Each of our hits counts as agreeing if it appears anywhere in FAISS's top-k. Order within
    // the top-k is ignored, and total counts the hits we actually returned.
    for (size_t j = 0; j < hits.size(); ++j) {
      agree +=
          std::find(labels.begin(), labels.end(), static_cast<faiss::Index::idx_t>(hits[j].cell_id)) != labels.end();
      ++total;
    }
  }

  const double ours_ns = ns_per_call([&](size_t i) {
    const float* q = queries.data() + (i % QUERIES) * d;
    auto hits = ours.search(std::span<const float>(q, d), k, std::nullopt);
    benchmark::DoNotOptimize(hits.data());
  });
  const double peer_ns = ns_per_call([&](size_t i) {
    const float* q = queries.data() + (i % QUERIES) * d;
    peer.search(1, q, static_cast<faiss::Index::idx_t>(k), distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  });
  // Rates are 1e9 / ns per query. The ratio peer_ns / ours_ns equals our rate over FAISS's rate:
  // 200 µs for us and 300 µs for FAISS gives 5000 and 3333 q/s, ratio 1.50.
  std::printf(
      "  N=%-7zu D=%zu k=%zu  ours %9.0f q/s  FAISS IndexFlatIP %9.0f q/s  ratio %.2f  (top-k agreement %zu/%zu)\n", n,
      d, k, 1e9 / ours_ns, 1e9 / peer_ns, peer_ns / ours_ns, agree, total);
}

void bench_slb() {
  constexpr size_t N = 4096, D = 128;
  const auto data = random_floats(N * D, 4);
  constexpr size_t QUERIES = 64;
  const auto queries = random_floats(QUERIES * D, 5);

  cdw_index::SLB slb(N, D);
  cdw_index::FlatIndex flat;
  faiss::IndexFlatIP peer(D);
  // The SLB and our flat index receive identical keys under ids 0 to 4095, and FAISS gets the same
  // rows in the same order.
  for (size_t i = 0; i < N; ++i) {
    std::span<const float> key(data.data() + i * D, D);
    slb.insert(i, 0, key);
    flat.insert(i, 0, key);
  }
  peer.add(N, data.data());

  std::printf("SLB search over %zu x %zu (us per search)\n", N, D);
  for (size_t k : {10u, 20u}) {
    const double slb_ns = ns_per_call([&](size_t i) {
      auto hits = slb.search(std::span<const float>(queries.data() + (i % QUERIES) * D, D), k);
      benchmark::DoNotOptimize(hits->data());
    });
    const double flat_ns = ns_per_call([&](size_t i) {
      auto hits = flat.search(std::span<const float>(queries.data() + (i % QUERIES) * D, D), k, std::nullopt);
      benchmark::DoNotOptimize(hits.data());
    });
    // FAISS output buffers are resized per k, because k changes between iterations of the loop.
    std::vector<float> distances(k);
    std::vector<faiss::Index::idx_t> labels(k);
    const double peer_ns = ns_per_call([&](size_t i) {
      peer.search(1, queries.data() + (i % QUERIES) * D, static_cast<faiss::Index::idx_t>(k), distances.data(),
                  labels.data());
      benchmark::DoNotOptimize(labels.data());
    });
    // Times are printed in µs (ns / 1e3). A FAISS/SLB value above 1 means the SLB search was
    // faster.
    std::printf("  k=%-3zu SLB (int8) %7.1f  flat index (f32) %7.1f  FAISS IndexFlatIP %7.1f  FAISS/SLB %.2f\n", k,
                slb_ns / 1e3, flat_ns / 1e3, peer_ns / 1e3, peer_ns / slb_ns);
  }
}

void bench_flat_codes(size_t n, size_t d, size_t k) {
  using Scan = cdw_index::FlatIndex::Scan;
  const auto data = random_floats(n * d, 6);
  constexpr size_t QUERIES = 64;
  // Near stored keys, as a read for something once written is.
  auto queries = random_floats(QUERIES * d, 7);
  for (size_t qi = 0; qi < QUERIES; ++qi) {
    // Each query becomes stored row (qi × 7919 mod n) plus 0.3 times its own random draw; for
    // example, qi = 3 with n = 100000 takes row 23757. Each element is read as noise before it is
    // overwritten.
    for (size_t i = 0; i < d; ++i) queries[qi * d + i] = data[(qi * 7919 % n) * d + i] + 0.3f * queries[qi * d + i];
  }
  cdw_index::FlatIndex flat;
  for (size_t i = 0; i < n; ++i) flat.insert(i, 0, std::span<const float>(data.data() + i * d, d));

  size_t same = 0;
  for (size_t qi = 0; qi < QUERIES; ++qi) {
    const std::span<const float> q(queries.data() + qi * d, d);
    const auto exact = flat.search_dense(q, k, std::nullopt, Scan::Exact);
    const auto coded = flat.search_dense(q, k, std::nullopt, Scan::Prefiltered);
    // A query counts as the same only if both lists have equal length and match position by
    // position in id and in score, with scores compared exactly.
    same += std::equal(exact.begin(), exact.end(), coded.begin(), coded.end(),
                       [](const auto& a, const auto& b) { return a.cell_id == b.cell_id && a.score == b.score; });
  }
  auto time = [&](Scan scan) {
    return ns_per_call([&](size_t i) {
      auto hits =
          flat.search_dense(std::span<const float>(queries.data() + (i % QUERIES) * d, d), k, std::nullopt, scan);
      benchmark::DoNotOptimize(hits.data());
    });
  };
  const double exact_ns = time(Scan::Exact);
  const double coded_ns = time(Scan::Prefiltered);
  // The ratio is codes time over exact time, so a value below 1 means the prefiltered scan was
  // faster.
  std::printf("  N=%-8zu D=%zu k=%zu  through the codes %9.1f  exact scan %9.1f  ratio %.2f  (same hits %zu/%zu)\n", n,
              d, k, coded_ns / 1e3, exact_ns / 1e3, coded_ns / exact_ns, same, QUERIES);
}

}  // namespace

int main() {
  // This limits OpenMP parallel regions from here on, for every benchmark that follows.
  omp_set_num_threads(1);  // single-threaded comparison
  std::printf("AVX2 %s\n\n", cdw_keys::cpu_has_avx2() ? "available (dispatched kernel: avx2)" : "not available");
  bench_i8_dot();
  std::printf("\nflat search, one thread (ratio = ours / FAISS rate)\n");
  bench_flat(10000, 128, 10);
  bench_flat(100000, 128, 10);
  std::printf("\n");
  bench_slb();
  std::printf("\nflat search through the 8-bit codes, thread pool (us per search; ratio = codes / exact)\n");
  bench_flat_codes(100000, 128, 10);
  bench_flat_codes(1000000, 128, 10);
  return 0;
}
