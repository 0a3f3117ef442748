// Engine open and write figures, each beside its floor in the same run:
//  - single pack writes per second (4 layers x 4 KiB, D = 128) against a
//    plain pwrite + fdatasync loop of the same bytes per pack;
//  - batches of 64 packs in MB/s against the same loop per batch;
//  - p50 single-write latency at 10k and at 100k stored packs (must stay flat);
//  - open time at 10k and 100k packs against a sequential read of the files.
//
// Runs in a fresh directory under $CDW_BENCH_DIR (default /tmp), which must
// be on a real disk for the sync figures to mean anything. Plain main: prints
// a table; a minute or two in all.

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using cdw_engine::Engine;
using cdw_engine::PackWriteRequest;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 128;
constexpr size_t kLayers = 4;
constexpr size_t kLayerFloats = 1024;  // 4 KiB per layer
constexpr uint64_t kNoGraph = ~uint64_t{0};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class PackSource {
 public:
  PackSource() : rng_(42) {
    std::normal_distribution<float> normal;
    for (auto& payload : payloads_) {
      payload.resize(kLayerFloats);
      for (float& v : payload) v = normal(rng_);
    }
  }
  PackWriteRequest next(uint64_t owner) {
    std::normal_distribution<float> normal;
    PackWriteRequest request;
    request.owner = owner;
    request.retrieval_key.resize(kDim);
    for (float& v : request.retrieval_key) v = normal(rng_);
    for (size_t l = 0; l < kLayers; ++l) {
      request.layer_payloads.push_back({static_cast<uint16_t>(l), payloads_[(counter_ + l) % payloads_.size()]});
    }
    ++counter_;
    request.salience = 10.0f;
    return request;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::vector<float>> payloads_ = std::vector<std::vector<float>>(16);
  size_t counter_ = 0;
};

uint64_t directory_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("segment_")) total += entry.file_size();
  }
  return total;
}

// The physical floor: `rounds` appends of `bytes` each, one fdatasync per round.
double write_sync_loop_seconds(const std::string& path, uint64_t bytes, size_t rounds) {
  std::vector<char> buffer(bytes, 'x');
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::abort();
  const auto start = Clock::now();
  uint64_t offset = 0;
  for (size_t i = 0; i < rounds; ++i) {
    if (::pwrite(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
      std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    offset += bytes;
  }
  const double elapsed = seconds_since(start);
  ::close(fd);
  std::filesystem::remove(path);
  return elapsed;
}

double sequential_read_seconds(const std::string& dir) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("segment_")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return seconds_since(start);
}

std::unique_ptr<Engine> open_engine(const std::string& dir, uint64_t threshold = kNoGraph) {
  auto engine = Engine::open(dir, {.vamana_threshold = threshold});
  if (!engine) {
    std::fprintf(stderr, "open failed: %s\n", engine.error().message().c_str());
    std::exit(1);
  }
  return std::move(*engine);
}

void fill_to(Engine& engine, PackSource& source, size_t packs) {
  while (engine.pack_directory().pack_count() < packs) {
    const size_t n = std::min<size_t>(256, packs - engine.pack_directory().pack_count());
    std::vector<PackWriteRequest> batch;
    for (size_t i = 0; i < n; ++i) batch.push_back(source.next(i % 8));
    if (!engine.mem_write_batch_packs(std::move(batch))) std::abort();
  }
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Latency {
  std::vector<double> wall_us, cpu_us;
  static double p50(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

void timed_single_write(Engine& engine, PackWriteRequest request, Latency& latency) {
  const double cpu = thread_cpu_seconds();
  const auto start = Clock::now();
  if (!engine.mem_write_pack(std::move(request))) std::abort();
  latency.wall_us.push_back(seconds_since(start) * 1e6);
  latency.cpu_us.push_back((thread_cpu_seconds() - cpu) * 1e6);
}

}  // namespace

int main() {
  const char* base = std::getenv("CDW_BENCH_DIR");
  const std::string root = std::string(base ? base : "/tmp") + "/cdw_engine_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(root);
  PackSource source;
  const double raw_pack_bytes = kLayers * kLayerFloats * sizeof(float);

  // Single pack writes, interleaved with the floor in rounds so that both see
  // the same state of the device.
  {
    const std::string dir = root + "/single";
    auto engine = open_engine(dir);
    constexpr size_t kRounds = 8, kPerRound = 250;
    double engine_seconds = 0, floor_seconds = 0;
    std::vector<double> round_ratios;
    uint64_t per_pack = 0;
    for (size_t round = 0; round < kRounds; ++round) {
      std::vector<PackWriteRequest> requests;
      for (size_t i = 0; i < kPerRound; ++i) requests.push_back(source.next(i % 8));
      const uint64_t before = directory_bytes(dir);
      const auto start = Clock::now();
      for (auto& request : requests) {
        if (!engine->mem_write_pack(std::move(request))) std::abort();
      }
      const double round_engine = seconds_since(start);
      per_pack = (directory_bytes(dir) - before) / kPerRound;
      const double round_floor = write_sync_loop_seconds(root + "/floor.bin", per_pack, kPerRound);
      engine_seconds += round_engine;
      floor_seconds += round_floor;
      round_ratios.push_back(round_floor / round_engine);
    }
    const double writes = kRounds * kPerRound;
    std::printf(
        "single pack writes (4 x 4 KiB, D=128): %.0f packs/s, floor %.0f/s (%llu B + fdatasync), "
        "ratio %.2f (median of %zu rounds %.2f)\n",
        writes / engine_seconds, writes / floor_seconds, static_cast<unsigned long long>(per_pack),
        floor_seconds / engine_seconds, round_ratios.size(), Latency::p50(round_ratios));
  }

  // Batches of 64 packs.
  {
    const std::string dir = root + "/batched";
    auto engine = open_engine(dir);
    constexpr size_t kBatches = 100, kBatch = 64;
    std::vector<std::vector<PackWriteRequest>> batches(kBatches);
    for (auto& batch : batches) {
      for (size_t i = 0; i < kBatch; ++i) batch.push_back(source.next(i % 8));
    }
    const uint64_t before = directory_bytes(dir);
    const auto start = Clock::now();
    for (auto& batch : batches) {
      if (!engine->mem_write_batch_packs(std::move(batch))) std::abort();
    }
    const double engine_seconds = seconds_since(start);
    const uint64_t per_batch = (directory_bytes(dir) - before) / kBatches;
    const double floor_seconds = write_sync_loop_seconds(root + "/floor.bin", per_batch, kBatches);
    const double raw_mb = kBatches * kBatch * raw_pack_bytes / 1e6;
    std::printf(
        "batched writes (64 packs): %.1f MB/s of payload, floor %.1f MB/s (%llu B + fdatasync per batch), ratio %.2f\n",
        raw_mb / engine_seconds, raw_mb / floor_seconds, static_cast<unsigned long long>(per_batch),
        floor_seconds / engine_seconds);
  }

  // Latency at 10k and 100k packs, then the open time of both stores.
  {
    const std::string dir10k = root + "/store10k";
    const std::string dir100k = root + "/store100k";
    {
      // Both stores stay open and take turns, so that both see the same
      // state of the device; the thread's CPU time per write isolates the
      // engine's own work from the sync.
      auto small = open_engine(dir10k);
      auto large = open_engine(dir100k);
      fill_to(*small, source, 10000);
      fill_to(*large, source, 100000);
      Latency at_small, at_large;
      for (size_t i = 0; i < 400; ++i) {
        timed_single_write(*small, source.next(i % 8), at_small);
        timed_single_write(*large, source.next(i % 8), at_large);
      }
      const double wall_small = Latency::p50(at_small.wall_us), wall_large = Latency::p50(at_large.wall_us);
      const double cpu_small = Latency::p50(at_small.cpu_us), cpu_large = Latency::p50(at_large.cpu_us);
      std::printf(
          "p50 single write: %.0f us at 10k packs, %.0f us at 100k packs, ratio %.2f "
          "(engine CPU %.1f us vs %.1f us, ratio %.2f)\n",
          wall_small, wall_large, wall_large / wall_small, cpu_small, cpu_large, cpu_large / cpu_small);
    }

    for (const auto& [name, dir] : {std::pair{"10k", dir10k}, std::pair{"100k", dir100k}}) {
      const double read_seconds = sequential_read_seconds(dir);  // also warms the page cache for both
      const auto start = Clock::now();
      auto engine = open_engine(dir);
      const double open_seconds = seconds_since(start);
      const double read_again = sequential_read_seconds(dir);
      std::printf("open at %s packs (%.0f MB): %.3f s, sequential read of the files %.3f s, ratio %.1f\n", name,
                  directory_bytes(dir) / 1e6, open_seconds, std::min(read_seconds, read_again),
                  open_seconds / std::min(read_seconds, read_again));
    }
  }

  std::filesystem::remove_all(root);
  return 0;
}
