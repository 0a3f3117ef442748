/*
 * Checks the conversions between float and half. Named narrowing cases cover rounding, overflow,
 * subnormals and NaNs. An exhaustive sweep checks round-to-nearest-even at every gap between
 * adjacent finite halves, and an exhaustive round trip checks widening. The F16C kernels must
 * match the portable ones bit for bit. The scalar functions serve as the reference for the span
 * functions, and the fixture skips the F16C tests on processors without that extension.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/half.h"

using namespace cdw_core;

namespace {

// These reinterpret bits without converting them, so NaN payloads, signed zeros and
// single-precision subnormals can be built and compared exactly.
float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Half, NarrowingCases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    uint16_t half;
  } cases[] = {
      {"one", 1.0f, 0x3C00},
      {"minus zero", -0.0f, 0x8000},
      {"large scale", 1e6f, 0x7C00},
      {"largest finite", 65504.0f, 0x7BFF},
      {"midpoint to 2^16 ties to infinity", 65520.0f, 0x7C00},
      {"just below that midpoint", std::nextafter(65520.0f, 0.0f), 0x7BFF},
      {"2^16", 65536.0f, 0x7C00},
      {"minus infinity", -inf, 0xFC00},
      {"smallest normal", 0x1p-14f, 0x0400},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"half the smallest subnormal ties to zero", 0x1p-25f, 0x0000},
      {"just above that", std::nextafter(0x1p-25f, 1.0f), 0x0001},
      {"1.5 units ties to 2", 3 * 0x1p-25f, 0x0002},
      {"subnormal carries into the smallest normal", 1023.5f * 0x1p-24f, 0x0400},
      {"tie above one goes down to even", 1.0f + 0x1p-11f, 0x3C00},
      {"tie above 1+ulp goes up to even", 1.0f + 3 * 0x1p-11f, 0x3C02},
      {"single-precision subnormal", from_bits(0x00000001), 0x0000},
      {"negative single-precision subnormal", from_bits(0x80000001), 0x8000},
      {"quiet NaN", from_bits(0x7FC00000), 0x7E00},
      {"signalling NaN becomes quiet", from_bits(0x7F800001), 0x7E00},
      {"NaN keeps its top fraction bits", from_bits(0x7FA00000), 0x7F00},
      {"negative NaN", from_bits(0xFF800001), 0xFE00},
  };
  // Each case runs through both the scalar and the span entry points, so a span path with its own
  // kernel must agree at every edge.
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.value), c.half) << c.name;
    uint16_t bulk = 0;
    floats_to_halves(std::span(&c.value, 1), std::span(&bulk, 1));
    EXPECT_EQ(bulk, c.half) << c.name << " (span)";
  }
}

// Hardware-independent check of round-to-nearest-even: between every two
// adjacent non-negative halves, the exact midpoint goes to the even one and
// its neighbours to the nearer one.
TEST(Half, EveryMidpointRoundsToEven) {
  // h covers every non-negative finite half. Above the largest, 0x7BFF (65504), the next step is
  // 65536, so that midpoint, 65520, is where rounding reaches infinity.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const float lo = half_to_float(static_cast<uint16_t>(h));
    const float hi = h + 1 == 0x7C00 ? 65536.0f : half_to_float(static_cast<uint16_t>(h + 1));
    const float mid = (lo + hi) / 2;  // exact: halves carry at most 11 significant bits
    // For example, the midpoint between 0x3C00 (1.0) and 0x3C01 goes to 0x3C00, and the one
    // between 0x3C01 and 0x3C02 goes to 0x3C02. For h = 0x7BFF the even neighbour is 0x7C00, which
    // is infinity.
    const uint16_t even = static_cast<uint16_t>((h & 1) ? h + 1 : h);
    ASSERT_EQ(float_to_half(mid), even) << "between " << h << " and " << h + 1;
    // One float step either side of the midpoint is no longer a tie, so it must go to the nearer
    // half.
    ASSERT_EQ(float_to_half(std::nextafter(mid, 0.0f)), h);
    ASSERT_EQ(float_to_half(std::nextafter(mid, 1e9f)), h + 1);
    // Rounding is symmetric in sign, so a negated midpoint differs only by the sign bit.
    ASSERT_EQ(float_to_half(-mid), 0x8000 | even);
  }
}

TEST(Half, WideningIsExactAndRoundTrips) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
  EXPECT_EQ(half_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(bits_of(half_to_float(0x8000)), 0x80000000u);
  EXPECT_EQ(half_to_float(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(bits_of(half_to_float(0x7C01)), 0x7FC02000u) << "NaNs come back quiet";
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    // A half is NaN when its exponent bits are all ones and its fraction is nonzero. 0x7C00 and
    // 0xFC00 are infinities and must round-trip unchanged.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    ASSERT_EQ(std::isnan(f), nan) << h;
    // Every non-NaN half comes back to the same bits. A NaN comes back with the quiet bit set:
    // 0x7C01 widens to 0x7FC02000 and narrows to 0x7E01.
    ASSERT_EQ(float_to_half(f), nan ? (h | 0x0200) : h) << h;
  }
}

// The processor's kernel and the portable one give identical bits.
class HalfKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp covers every test of the fixture, so the F16C kernels are never called on
    // a processor without them.
    if (!half_kernels::f16c_available()) GTEST_SKIP() << "this processor has no F16C";
  }
};

TEST_F(HalfKernels, WideningMatchesForEveryHalf) {
  // All 65,536 bit patterns, NaNs and infinities included, are compared as bits, because NaN
  // floats never compare equal as values.
  std::vector<uint16_t> all(0x10000);
  for (uint32_t h = 0; h <= 0xFFFF; ++h) all[h] = static_cast<uint16_t>(h);
  std::vector<float> hw(all.size()), sw(all.size());
  half_kernels::halves_to_floats_f16c(all, hw);
  half_kernels::halves_to_floats_portable(all, sw);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(bits_of(hw[i]), bits_of(sw[i])) << i;
}

TEST_F(HalfKernels, NarrowingMatchesAcrossExponentsAndRoundingBits) {
  std::vector<float> in;
  // Every sign, exponent and top fraction bits, with low bits around each
  // rounding boundary of the normal and subnormal ranges.
  const uint32_t lows[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x2000,
                           0x3000, 0x7FFF, 0x8000, 0x8001, 0xC000, 0xFFFF};
  // This gives 65,536 × 13 inputs. Narrowing to a normal half drops the low 13 bits, so 0x1000 is
  // the exact tie, 0x0FFF and 0x1001 sit beside it, and 0x2000 is the lowest kept bit.
  for (uint32_t high = 0; high <= 0xFFFF; ++high) {
    for (uint32_t low : lows) in.push_back(from_bits((high << 16) | low));
  }
  // A fixed seed keeps the million random patterns the same on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 1'000'000; ++i) in.push_back(from_bits(static_cast<uint32_t>(rng())));
  // Odd lengths exercise the tail path.
  for (size_t len : {in.size(), size_t{13}, size_t{7}, size_t{1}}) {
    // Each length is a prefix of the same input, so the short runs reuse the first patterns, those
    // whose upper 16 bits are zero.
    std::span<const float> part(in.data(), len);
    std::vector<uint16_t> hw(len), sw(len);
    half_kernels::floats_to_halves_f16c(part, hw);
    half_kernels::floats_to_halves_portable(part, sw);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(hw[i], sw[i]) << std::hex << bits_of(part[i]);
  }
}

TEST(Half, SpanFunctionsConvertEveryElement) {
  std::vector<float> in;
  // This makes 37 values from −5.0 upward in steps of 0.37. Both signs appear, and the count is
  // odd.
  for (int i = 0; i < 37; ++i) in.push_back(static_cast<float>(i) * 0.37f - 5.0f);
  std::vector<uint16_t> halves(in.size());
  floats_to_halves(in, halves);
  std::vector<float> back(in.size());
  halves_to_floats(halves, back);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(halves[i], float_to_half(in[i]));
    EXPECT_EQ(back[i], half_to_float(halves[i]));
  }
  floats_to_halves({}, {});  // empty spans are fine
}

}  // namespace
