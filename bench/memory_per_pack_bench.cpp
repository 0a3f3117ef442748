// Resident memory per stored pack: fills a fresh store with packs of one small
// layer (64 floats) and a dense retrieval key of D = 128, in batches of 256,
// and prints the growth of the process's resident set per pack written, at
// 20k and at 100k packs (and at $CDW_BENCH_PACKS when set). The floor is the
// key itself: 512 bytes of floats that some structure must hold for an exact
// dense read; the ratio printed is bytes per pack over that floor.
//
// The anonymous part (RssAnon) is the figure that matters: file-backed pages
// of the segment files are the kernel's cache and can be dropped at will.
// Runs in a fresh directory under $CDW_BENCH_DIR (default /tmp).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using cdw_engine::Engine;
using cdw_engine::PackWriteRequest;

constexpr size_t kDim = 128;
constexpr size_t kLayerFloats = 64;
constexpr size_t kBatch = 256;

struct Resident {
  long long total_kb = 0;
  long long anon_kb = 0;
};

Resident resident_now() {
  std::ifstream status("/proc/self/status");
  Resident r;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) r.total_kb = std::atoll(line.c_str() + 6);
    if (line.starts_with("RssAnon:")) r.anon_kb = std::atoll(line.c_str() + 8);
  }
  return r;
}

std::vector<PackWriteRequest> make_batch(std::mt19937_64& rng, size_t count) {
  std::normal_distribution<float> normal;
  std::vector<PackWriteRequest> batch(count);
  for (auto& request : batch) {
    request.owner = 1;
    request.retrieval_key.resize(kDim);
    for (float& v : request.retrieval_key) v = normal(rng);
    std::vector<float> layer(kLayerFloats);
    for (float& v : layer) v = normal(rng);
    request.layer_payloads.push_back({0, std::move(layer)});
    request.salience = 10.0f;
  }
  return batch;
}

}  // namespace

int main() {
  const char* base = std::getenv("CDW_BENCH_DIR");
  const std::string root = std::string(base ? base : "/tmp") + "/cdw_memory_bench_" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);

  std::vector<size_t> checkpoints = {20'000, 100'000};
  if (const char* packs = std::getenv("CDW_BENCH_PACKS")) checkpoints.push_back(std::strtoull(packs, nullptr, 10));

  {
    auto opened = Engine::open(root);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      return 1;
    }
    Engine& engine = **opened;
    std::mt19937_64 rng(7);
    const Resident start = resident_now();
    size_t written = 0;
    for (const size_t target : checkpoints) {
      while (written < target) {
        const size_t count = std::min(kBatch, target - written);
        if (!engine.mem_write_batch_packs(make_batch(rng, count))) {
          std::fprintf(stderr, "write failed\n");
          return 1;
        }
        written += count;
      }
      const Resident now = resident_now();
      const double anon = (now.anon_kb - start.anon_kb) * 1024.0 / static_cast<double>(written);
      const double total = (now.total_kb - start.total_kb) * 1024.0 / static_cast<double>(written);
      std::printf(
          "%7zu packs (D=%zu, one %zu-float layer): %6.0f B/pack anonymous, %6.0f B/pack resident; "
          "key floor %zu B, ratio %.2fx\n",
          written, kDim, kLayerFloats, anon, total, kDim * sizeof(float),
          anon / static_cast<double>(kDim * sizeof(float)));
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
