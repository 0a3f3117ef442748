// Key/value layout converters against their floor: the same output buffers
// allocated and filled with one memcpy per part (what any converter must at
// least do). Prints the median time of each and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "convert/layout_convert.h"

namespace {

template <typename Fn>
double median_ms(Fn&& fn, int runs = 15) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Each timed lambda stores a result here; being volatile, the stores and the work feeding them
// stay.
volatile float sink;

void run(uint64_t seq_len, uint64_t heads, uint64_t head_dim, uint64_t block_size) {
  // flat holds the K part then the V part, each seq_len * kv_dim floats.
  const uint64_t kv_dim = heads * head_dim;
  const uint64_t part = seq_len * kv_dim;
  // Rounds seq_len up to whole blocks: 4001 with block 256 gives 16 blocks, 4096 rows of kv_dim
  // floats.
  const uint64_t padded = (seq_len + block_size - 1) / block_size * block_size * kv_dim;
  std::vector<float> flat(2 * part);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i % 977);

  const double to_paged = median_ms([&] {
    auto paged = cdw_convert::flat_to_paged(flat, heads, head_dim, block_size);
    sink = paged->k_blocks.back() + paged->v_blocks.back();
  });
  // The floor allocates padded K and V and fills each with one memcpy of its part, leaving the
  // padding as allocated.
  const double to_paged_floor = median_ms([&] {
    std::vector<float> k(padded), v(padded);
    std::memcpy(k.data(), flat.data(), part * sizeof(float));
    std::memcpy(v.data(), flat.data() + part, part * sizeof(float));
    sink = k.back() + v.back();
  });

  // Built once outside the timing, as input for paged_to_flat.
  const auto paged = *cdw_convert::flat_to_paged(flat, heads, head_dim, block_size);
  const double to_flat = median_ms([&] {
    auto back = cdw_convert::paged_to_flat(paged.k_blocks, paged.v_blocks, seq_len, heads, head_dim);
    sink = back->back();
  });
  const double to_flat_floor = median_ms([&] {
    std::vector<float> back(2 * part);
    // Copies the first `part` floats of each block array straight into the flat output.
    std::memcpy(back.data(), paged.k_blocks.data(), part * sizeof(float));
    std::memcpy(back.data() + part, paged.v_blocks.data(), part * sizeof(float));
    sink = back.back();
  });

  std::printf(
      "seq_len %6lu, %lu x %lu, block %3lu (%6.1f MiB flat): flat_to_paged %7.3f ms, floor %7.3f ms, "
      "ratio %.2f | paged_to_flat %7.3f ms, floor %7.3f ms, ratio %.2f\n",
      static_cast<unsigned long>(seq_len), static_cast<unsigned long>(heads), static_cast<unsigned long>(head_dim),
      static_cast<unsigned long>(block_size), static_cast<double>(flat.size() * sizeof(float)) / (1 << 20), to_paged,
      to_paged_floor, to_paged / to_paged_floor, to_flat, to_flat_floor, to_flat / to_flat_floor);
}

}  // namespace

int main() {
  // At 8 x 128, kv_dim is 1024; 4001 with block 256 leaves the last block mostly empty, and 32000
  // gives 250 MiB of flat input.
  run(100, 8, 128, 16);
  run(4000, 8, 128, 16);
  run(4001, 8, 128, 256);
  run(32000, 8, 128, 16);
  return 0;
}
