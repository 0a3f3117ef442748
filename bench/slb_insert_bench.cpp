// Admitting cells into a full SLB (capacity 4096, D = 128): 1M distinct
// cells inserted one by one, each evicting the least recently used, against
// the frozen insert path that found each next victim by scanning every slot.
// Both caches get the same keys and ids.
// Run: build with -DCDW_BUILD_BENCH=ON, then ./slb_insert_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "index/slb.h"
#include "previous_slb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t CAPACITY = cdw_index::DEFAULT_SLB_CAPACITY;
constexpr size_t D = 128;
constexpr size_t INSERTS = 1'000'000;
// Keys are drawn from a pool: quantizing a key costs the same whichever it is.
constexpr size_t KEY_POOL = 1024;

// Fills the cache, then times INSERTS more distinct cells; ns per insert.
template <typename Cache>
double ns_per_insert(Cache& cache, const std::vector<float>& keys) {
  auto key = [&](size_t i) { return std::span<const float>(keys.data() + (i % KEY_POOL) * D, D); };
  for (size_t i = 0; i < CAPACITY; ++i) cache.insert(i, 0, key(i));
  const auto start = Clock::now();
  for (size_t i = CAPACITY; i < CAPACITY + INSERTS; ++i) cache.insert(i, 0, key(i));
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  benchmark::DoNotOptimize(cache.occupancy());
  return ns / static_cast<double>(INSERTS);
}

}  // namespace

int main() {
  const auto keys = random_floats(KEY_POOL * D, 6);

  previous_slb::ScanningSlb scanning(CAPACITY, D);
  cdw_index::SLB heap(CAPACITY, D);
  const double scan_ns = ns_per_insert(scanning, keys);
  const double heap_ns = ns_per_insert(heap, keys);

  // Inserts only: under either rule the survivors are the last CAPACITY ids.
  const auto survivors = heap.search(std::vector<float>(D, 0.0f), CAPACITY + 1);
  size_t newest = 0;
  for (const auto& hit : *survivors) newest += hit.cell_id >= INSERTS;
  std::printf("SLB insert into a full cache (capacity %zu, D=%zu, %zu distinct cells)\n", CAPACITY, D, INSERTS);
  std::printf("  scan for the victim %8.0f ns/insert  heap %8.0f ns/insert  scan/heap %.1fx\n", scan_ns, heap_ns,
              scan_ns / heap_ns);
  std::printf("  cached after the run: %zu cells, %zu of them the last %zu inserted\n", survivors->size(), newest,
              CAPACITY);
  return 0;
}
