// The 4-bit group quantisers over 2 MiB of float32 (16384 groups) and over
// 128 KiB (one part of a small pack, which stays in the core's cache): every
// kernel this processor runs, the scalar reference first. Two inputs:
// standard-normal floats, and the same rounded to bfloat16 (eight significant
// bits, as the key/value caches of many models are), where a quotient that
// lands exactly on a half is common enough to show what the dividing
// fallback of the reciprocal kernel costs. Prints ns per value for each and
// its ratio to the scalar reference and to the dividing AVX-512 kernel.
// Run: build with -DCDW_BUILD_BENCH=ON, then ./q4_quantize_bench
#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "storage/q4_kernels.h"

namespace {

constexpr size_t kLargest = (2u << 20) / sizeof(float);

std::vector<float> bfloat16_rounded(std::vector<float> values) {
  for (float& v : values) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    v = std::bit_cast<float>((bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u);  // to nearest, ties even
  }
  return values;
}

// Keeps each run's time per value, by input and kernel, for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> ns_per_value;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for them all.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      const size_t slash = name.find('/');
      ns_per_value[name.substr(0, slash)][name.substr(slash + 1)] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9 /
          static_cast<double>(run.counters.at("values").value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<float> normal = random_floats(kLargest, 1);
  const std::vector<float> bfloat16 = bfloat16_rounded(normal);
  const std::vector<cdw_storage::NamedQ4Quantizer> kernels = cdw_storage::supported_q4_quantizers();
  std::vector<float> scales(kLargest / 32);
  std::vector<uint8_t> packed(kLargest / 2);
  struct Input {
    const char* name;
    const std::vector<float>* values;
    size_t count;
  };
  const Input inputs[] = {{"normal_2MiB", &normal, kLargest},
                          {"bfloat16_2MiB", &bfloat16, kLargest},
                          {"normal_128KiB", &normal, (128u << 10) / sizeof(float)}};
  for (const Input& input : inputs) {
    for (const auto& kernel : kernels) {
      benchmark::RegisterBenchmark(
          (std::string(input.name) + "/" + kernel.name).c_str(),
          [&, input, quantize = kernel.quantize](benchmark::State& state) {
            const size_t groups = input.count / 32;
            for (auto _ : state) {
              benchmark::DoNotOptimize(quantize(input.values->data(), groups, scales.data(), packed.data()));
              benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.count * 4));
            state.counters["values"] = static_cast<double>(input.count);
          });
    }
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-14s %-18s %9s %10s %10s\n", "input", "kernel", "ns/value", "vs scalar", "vs avx512");
  for (const auto& [input, by_kernel] : reporter.ns_per_value) {
    const double scalar = by_kernel.at("scalar");
    const auto avx512 = by_kernel.find("avx512");
    for (const auto& kernel : kernels) {
      const auto it = by_kernel.find(kernel.name);
      if (it == by_kernel.end()) continue;
      std::printf("%-14s %-18s %9.3f %9.2fx", input.c_str(), kernel.name, it->second, scalar / it->second);
      if (avx512 != by_kernel.end()) std::printf(" %9.2fx", avx512->second / it->second);
      std::printf("\n");
    }
  }
  return 0;
}
