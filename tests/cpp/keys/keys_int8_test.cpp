#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "keys/int8_group.h"
#include "keys/simd_distance.h"

namespace cdw_keys {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_floats(size_t n, uint32_t seed, float spread = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-spread, spread);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(Int8Group, ZerosAndPadding) {
  const auto zeros = int8_group_quantize(33, std::vector<float>(33, 0.0f));
  EXPECT_EQ(zeros.dim, 33u);
  ASSERT_EQ(zeros.data.size(), 64u);
  ASSERT_EQ(zeros.scales.size(), 2u);
  for (float s : zeros.scales) EXPECT_EQ(s, 1e-12f / 127.0f);
  for (int8_t c : zeros.data) EXPECT_EQ(c, 0);

  auto values = random_floats(33, 1);
  const auto q = int8_group_quantize(33, values);
  for (size_t i = 33; i < 64; ++i) EXPECT_EQ(q.data[i], 0) << "padding byte " << i;
  EXPECT_EQ(int8_group_dequantize(q, 33).size(), 33u);
  EXPECT_TRUE(int8_group_dequantize(q, 32).empty());

  // Length and dim disagree: the empty result.
  const auto wrong = int8_group_quantize(34, values);
  EXPECT_EQ(wrong.dim, 0u);
  EXPECT_TRUE(wrong.data.empty());
  EXPECT_TRUE(wrong.scales.empty());
}

TEST(Int8Group, RoundTripWithinHalfStepPerGroup) {
  for (size_t dim : {1u, 31u, 32u, 100u, 257u}) {
    auto values = random_floats(dim, static_cast<uint32_t>(dim));
    // Give the groups very different magnitudes, so per-group scales matter.
    for (size_t i = 0; i < dim; ++i) values[i] *= static_cast<float>(1 + (i / 32) * 50);
    const auto q = int8_group_quantize(dim, values);
    const auto back = int8_group_dequantize(q, dim);
    ASSERT_EQ(back.size(), dim);
    for (size_t i = 0; i < dim; ++i) {
      const float scale = q.scales[i / 32];
      EXPECT_LE(std::fabs(back[i] - values[i]), 0.5f * scale * 1.0001f) << "dim " << dim << " i " << i;
    }
  }
}

TEST(Int8Group, NonFiniteInputs) {
  // A NaN is skipped by the scale and becomes code 0; the rest of its group
  // keeps its precision.
  std::vector<float> values = {1.0f, kNaN, -2.0f, 0.5f};
  auto q = int8_group_quantize(4, values);
  EXPECT_EQ(q.scales[0], 2.0f / 127.0f);
  EXPECT_EQ(q.data[1], 0);
  EXPECT_EQ(q.data[2], -127);
  EXPECT_EQ(q.data[0], 64);  // 63.5 rounds away from zero

  // An infinity makes its group's scale infinite and every code 0; the other
  // groups are untouched.
  std::vector<float> inf_values(64, 1.0f);
  inf_values[3] = kInf;
  q = int8_group_quantize(64, inf_values);
  EXPECT_TRUE(std::isinf(q.scales[0]));
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(q.data[i], 0);
  EXPECT_EQ(q.scales[1], 1.0f / 127.0f);
  for (size_t i = 32; i < 64; ++i) EXPECT_EQ(q.data[i], 127);
}

TEST(Int8Vector, RoundingClampingAndZeros) {
  const auto zeros = int8_quantize_vector(std::vector<float>(5, 0.0f));
  EXPECT_EQ(zeros.scale, 1.0f);
  EXPECT_EQ(zeros.values, std::vector<int8_t>(5, 0));

  const auto empty = int8_quantize_vector(std::vector<float>{});
  EXPECT_EQ(empty.scale, 1.0f);
  EXPECT_TRUE(empty.values.empty());

  // max 127 -> scale 1, so half steps are exactly representable.
  const auto q = int8_quantize_vector(std::vector<float>{127.0f, 0.5f, -0.5f, 1.5f, -2.5f, kNaN, -127.0f});
  EXPECT_EQ(q.scale, 1.0f);
  EXPECT_EQ(q.values, (std::vector<int8_t>{127, 1, -1, 2, -3, 0, -127}));
}

TEST(Int8Vector, RoundTripAndNonFinite) {
  const auto values = random_floats(200, 7, 10.0f);
  const auto q = int8_quantize_vector(values);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_LE(std::fabs(q.values[i] * q.scale - values[i]), 0.5f * q.scale * 1.0001f);
    EXPECT_GE(q.values[i], -127);
  }

  // An infinity: infinite scale, all codes 0 (inf * 0 is NaN, which maps to
  // 0 rather than reaching an undefined conversion).
  const auto inf = int8_quantize_vector(std::vector<float>{1.0f, -kInf, 3.0f});
  EXPECT_TRUE(std::isinf(inf.scale));
  EXPECT_EQ(inf.values, std::vector<int8_t>(3, 0));

  const auto all_nan = int8_quantize_vector(std::vector<float>{kNaN, kNaN});
  EXPECT_EQ(all_nan.scale, 1.0f);
  EXPECT_EQ(all_nan.values, std::vector<int8_t>(2, 0));
}

// Sum modulo 2^32, computed without any wrap-around in 64 bits.
int32_t reference_dot(const int8_t* a, const int8_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int64_t{a[i]} * int64_t{b[i]};
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

TEST(I8Dot, AllKernelsAgreeAcrossLengthsAndOffsets) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<int8_t> a(4200), b(4200);
  for (auto& x : a) x = static_cast<int8_t>(byte(rng));
  for (auto& x : b) x = static_cast<int8_t>(byte(rng));

  const size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 39, 40, 63, 64, 65, 100, 127, 128, 129, 1000, 1024, 4096, 4100};
  for (size_t offset_a : {0u, 1u, 3u}) {
    for (size_t offset_b : {0u, 5u}) {
      for (size_t n : lengths) {
        std::span<const int8_t> sa(a.data() + offset_a, n);
        std::span<const int8_t> sb(b.data() + offset_b, n);
        const int32_t want = reference_dot(sa.data(), sb.data(), n);
        EXPECT_EQ(i8_dot_portable(sa, sb), want) << "n " << n;
        EXPECT_EQ(i8_dot(sa, sb), want) << "n " << n;
        if (cpu_has_avx2()) {
          EXPECT_EQ(i8_dot_avx2(sa, sb), want) << "n " << n;
        }
      }
    }
  }
}

TEST(I8Dot, LongInputsWrapWithoutOverflow) {
  // 300000 * 16384 exceeds 2^32: the 32-bit sum wraps, identically in every
  // kernel, and (under the sanitizer build) without signed overflow.
  for (int8_t v : {int8_t{-128}, int8_t{127}}) {
    const size_t n = 300003;
    std::vector<int8_t> a(n, v);
    const int32_t want = reference_dot(a.data(), a.data(), n);
    EXPECT_EQ(i8_dot_portable(a, a), want);
    EXPECT_EQ(i8_dot(a, a), want);
    if (cpu_has_avx2()) {
      EXPECT_EQ(i8_dot_avx2(a, a), want);
    }
  }
}

TEST(I8Dot, ReadsOnlyTheFirstLength) {
  const std::vector<int8_t> a = {1, 2, 3};
  const std::vector<int8_t> b = {4, 5, 6, 100, 100};
  EXPECT_EQ(i8_dot(a, b), 32);
}

TEST(F32Dot, AccumulatesInIndexOrder) {
  // 1e8 + 1 - 1e8 is 0 in single precision when summed left to right.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f};
  const std::vector<float> ones = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(f32_dot_in_order(a, ones), 0.0f);
}

}  // namespace
}  // namespace cdw_keys
