#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/bytes.h"
#include "storage/cell_codec.h"
#include "storage/q4_kernels.h"
#include "storage/quantization.h"

using namespace cdw_storage;
using cdw_core::CellRecord;
using cdw_core::Tier;

namespace {

std::vector<uint8_t> pad(std::vector<uint8_t> bytes, size_t to) {
  bytes.resize(to, Q4_PAD_BYTE);
  return bytes;
}

CellRecord sample_record(Tier tier) {
  CellRecord r;
  r.cell_id = 0x0102030405060708ull;
  r.owner = 42;
  r.layer = 3;
  for (int i = 0; i < 70; ++i) r.key.push_back(std::sin(0.3f * i) * 5.0f);
  for (int i = 0; i < 33; ++i) r.value.push_back(static_cast<float>(i % 15 - 7));
  r.aux = {1.5f, -2.25f, std::numeric_limits<float>::infinity()};
  r.created_at_ns = 1700000000123456789ull;
  r.updated_at_ns = 1700000000999999999ull;
  r.importance = 66.5f;
  r.reserved = 0xDEADBEEF;
  r.tier = tier;
  r.pack_id = 9;
  r.view_marker = cdw_core::VIEW_MARKER;
  return r;
}

std::vector<uint8_t> encode(const CellRecord& r) {
  PayloadCompressor compressor;
  std::vector<uint8_t> out;
  auto len = encode_cell_record(r, compressor, out);
  EXPECT_TRUE(len.has_value());
  EXPECT_EQ(*len + 4u, out.size());
  return out;
}

template <typename T>
T field(const std::vector<uint8_t>& bytes, size_t offset) {
  return cdw_core::load_le<T>(bytes.data() + offset);
}

template <typename T>
void set_field(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The vectors a decode must reproduce: the quantised round trip of the input.
std::vector<float> q4_round_trip(const std::vector<float>& values) {
  return *dequantize_q4_groups(quantize_q4_groups(values));
}

// A zstd frame of one raw block holding `content`, without a content size,
// whose header announces a window of 2^window_log bytes: what a decoder
// reserves for it is the announced window, however little the block holds.
std::vector<uint8_t> raw_frame(unsigned window_log, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<uint8_t>((window_log - 10) << 3)};
  const uint32_t block_header = static_cast<uint32_t>(content.size()) << 3 | 1;  // last block, raw
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<uint8_t>(block_header >> (8 * i)));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

}  // namespace

TEST(Q4Codec, EncodesGroupsByteForByte) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> scales;
    std::vector<uint8_t> packed;
    std::vector<float> decoded;
  } cases[] = {
      {"halves away from zero", {7.0f, -7.0f, 3.5f}, {1.0f}, pad({0x1F, 0x8C}, 16), {7.0f, -7.0f, 4.0f}},
      {"negative half", {7.0f, -2.5f}, {1.0f}, pad({0x5F}, 16), {7.0f, -3.0f}},
      {"all zero", {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f}, pad({}, 16), {0.0f, 0.0f, 0.0f, 0.0f}},
      {"NaN ignored by absmax, quantised to zero", {nan, 14.0f}, {2.0f}, pad({0xF8}, 16), {0.0f, 14.0f}},
      {"empty", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Q4Block block = quantize_q4_groups(c.values);
    EXPECT_EQ(block.scales, c.scales);
    EXPECT_EQ(block.packed, c.packed);
    EXPECT_EQ(block.len, c.values.size());
    EXPECT_EQ(*dequantize_q4_groups(block), c.decoded);
  }
}

// The codec written out literally, one value at a time, with the library's
// rounding: the fast path must agree with it bit for bit.
Q4Block reference_q4(const std::vector<float>& values) {
  Q4Block block;
  block.len = values.size();
  block.groups = (values.size() + 31) / 32;
  block.packed.assign(block.groups * 16, 0x88);
  for (size_t g = 0; g < block.groups; ++g) {
    const size_t end = std::min(values.size(), g * 32 + 32);
    float absmax = 0.0f;
    for (size_t i = g * 32; i < end; ++i) {
      if (!std::isnan(values[i])) absmax = std::max(absmax, std::fabs(values[i]));
    }
    const float scale = absmax != 0.0f ? absmax / 7.0f : 1.0f;
    block.scales.push_back(scale);
    for (size_t i = g * 32; i < end; ++i) {
      const float quotient = values[i] / scale;
      const int q = std::isnan(quotient) ? 0 : static_cast<int>(std::clamp(std::round(quotient), -128.0f, 127.0f));
      const uint8_t nibble = static_cast<uint8_t>(std::clamp(q + 8, 0, 15));
      uint8_t& byte = block.packed[g * 16 + (i - g * 32) / 2];
      byte = (i % 2 == 0) ? static_cast<uint8_t>((byte & 0xF0) | nibble)
                          : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
    }
  }
  return block;
}

TEST(Q4Codec, AgreesWithTheLiteralDefinition) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f,   -0.0f,   0.5f,   -0.5f, 1.5f,   -2.5f, 3.5f, 6.5f,          7.0f, -7.0f,
                            1e-45f, -1e-45f, 1e-38f, 3e38f, -3e38f, inf,   -inf, std::nanf(""), 1.0f, 1000.0f};
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick(0, std::size(specials) - 1);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int round = 0; round < 400; ++round) {
    std::vector<float> values(rng() % 100);
    for (auto& v : values) {
      switch (rng() % 4) {
        case 0:
          v = specials[pick(rng)];
          break;
        case 1:
          v = std::round(normal(rng) * 2.0f) / 2.0f;
          break;  // halves
        default:
          v = normal(rng);
          break;
      }
    }
    const Q4Block expected = reference_q4(values);
    const Q4Block got = quantize_q4_groups(values);
    ASSERT_EQ(got.packed, expected.packed) << "round " << round;
    ASSERT_TRUE(
        std::ranges::equal(got.scales, expected.scales,
                           [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); }))
        << "round " << round;
  }
}

TEST(Q4Codec, OddSecondGroupKeepsEightInTheHighNibble) {
  std::vector<float> values(33, 0.0f);
  values[0] = 7.0f;
  values[32] = -3.0f;  // alone in group 2: scale 3/7, q = -7, nibble 1
  Q4Block block = quantize_q4_groups(values);
  ASSERT_EQ(block.groups, 2u);
  ASSERT_EQ(block.packed.size(), 32u);
  EXPECT_EQ(block.packed[0], 0x8F);
  EXPECT_EQ(block.packed[16], 0x81);
  for (size_t i = 17; i < 32; ++i) EXPECT_EQ(block.packed[i], Q4_PAD_BYTE) << i;
}

TEST(Q4Codec, DecodeIsBoundedByScalesAndPayload) {
  Q4Block block = quantize_q4_groups(std::vector<float>(40, 1.0f));
  // One scale for forty values: only the first group decodes.
  auto first = dequantize_q4_groups(block.packed, std::span(block.scales).first(1), 40);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  // A payload one byte short of the last value fails instead of reading past it.
  auto short_payload = dequantize_q4_groups(std::span(block.packed).first(16 + 3), block.scales, 40);
  ASSERT_FALSE(short_payload.has_value());
  EXPECT_EQ(short_payload.error().message(), "quantized payload of 19 bytes is too short for 40 values");
  EXPECT_TRUE(dequantize_q4_groups(std::span(block.packed).first(16 + 4), block.scales, 40).has_value());
}

// The decode rule written out literally: value i is (nibble i - 8) x the scale
// of its group, nibble 2b of a group in the low half of its byte b.
std::vector<float> reference_dequantize(const std::vector<uint8_t>& packed, const std::vector<float>& scales,
                                        size_t len) {
  std::vector<float> values(len);
  for (size_t i = 0; i < len; ++i) {
    const uint8_t byte = packed[(i / 32) * 16 + (i % 32) / 2];
    const int nibble = i % 2 == 0 ? byte & 0x0F : byte >> 4;
    values[i] = static_cast<float>(nibble - 8) * scales[i / 32];
  }
  return values;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return std::ranges::equal(a, b,
                            [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); });
}

TEST(Q4Codec, EveryDecodeKernelAgreesWithTheLiteralRule) {
  const float inf = std::numeric_limits<float>::infinity();
  const float scale_specials[] = {1.0f, 0.0f, -0.0f, 1e-45f, 1e-39f, 3e38f, -2.5f, inf, std::nanf(""), 1.0f / 7.0f};
  std::mt19937 rng(11);
  // Every byte value (so every nibble in both halves) once, then random bytes.
  std::vector<uint8_t> packed(64 * 16);
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = i < 256 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rng());
  std::vector<float> scales(64);
  std::uniform_real_distribution<float> positive(1e-6f, 10.0f);
  for (size_t g = 0; g < scales.size(); ++g)
    scales[g] = g < std::size(scale_specials) ? scale_specials[g] : positive(rng);
  const std::vector<float> expected = reference_dequantize(packed, scales, 64 * 32);

  const auto kernels = supported_q4_kernels();
  ASSERT_GE(kernels.size(), 1u);
  EXPECT_EQ(kernels.back().expand, q4_group_kernel());
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    for (size_t groups : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
      std::vector<float> out(groups * 32 + 1, 42.0f);
      kernel.expand(packed.data(), scales.data(), groups, out.data());
      EXPECT_TRUE(same_bits(std::span(out).first(groups * 32), std::span(expected).first(groups * 32))) << groups;
      EXPECT_EQ(out.back(), 42.0f) << "wrote past " << groups << " groups";
    }
  }

  // The dispatching decode over random lengths: a partial last group whose
  // bytes stop where its values do, and the 0x88 padding of a quantised one.
  for (int round = 0; round < 200; ++round) {
    const size_t len = rng() % 200;
    const size_t groups = (len + 31) / 32;
    std::vector<uint8_t> bytes(packed.begin(), packed.begin() + groups * 16);
    if (len % 32 != 0 && round % 2 == 0) bytes.resize((groups - 1) * 16 + (len % 32 + 1) / 2);
    const std::vector<float> group_scales(scales.begin() + round % 8, scales.begin() + round % 8 + groups);
    ASSERT_EQ(q4_decoded_len(bytes.size(), groups, len).value(), len);
    std::vector<float> out(len);
    dequantize_q4_groups_into(bytes, group_scales, out);
    ASSERT_TRUE(same_bits(out, reference_dequantize(bytes, group_scales, len))) << "round " << round;
  }
  std::vector<float> values(45);
  for (auto& v : values) v = positive(rng) - 5.0f;
  const Q4Block block = quantize_q4_groups(values);
  ASSERT_EQ(block.packed.back(), Q4_PAD_BYTE);
  std::vector<float> out(45);
  dequantize_q4_groups_into(block.packed, block.scales, out);
  EXPECT_TRUE(same_bits(out, reference_dequantize(block.packed, block.scales, 45)));
}

// Values that tell quantisers apart: specials, denormals, exact halves of a
// level, and groups made of nothing but one kind of special.
std::vector<float> awkward_values(size_t n, uint32_t seed) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::nanf("");
  const float specials[] = {nan, inf, -inf, 1e-40f, -1e-45f, -0.0f, 3.4e38f, -3.4e38f, 0.5f, -0.5f, 1.5f, -2.5f};
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t group = i / 32;
    switch (group % 8) {
      case 0:
        values[i] = normal(rng);
        break;
      case 1:
        values[i] = rng() % 5 == 0 ? specials[rng() % std::size(specials)] : normal(rng) * 1e3f;
        break;
      case 2:
        values[i] = nan;
        break;
      case 3:
        values[i] = (i % 3 == 0) ? inf : normal(rng);
        break;
      case 4:
        values[i] = 1e-40f * static_cast<float>(static_cast<int>(rng() % 15) - 7);
        break;  // denormals only
      case 5:
        values[i] = 0.0f;
        break;
      case 6:
        values[i] = static_cast<float>(static_cast<int>(rng() % 15) - 7) * 0.5f;
        break;  // exact halves
      default:
        values[i] = std::ldexp(normal(rng), static_cast<int>(rng() % 200) - 100);
        break;
    }
  }
  return values;
}

// Every quantiser this processor runs must give the scalar reference's scales
// and bytes, bit for bit: records written on any machine stay the same.
TEST(Q4Codec, EveryQuantiserMatchesTheScalarReference) {
  const auto kernels = supported_q4_quantizers();
  ASSERT_GE(kernels.size(), 1u);
  ASSERT_STREQ(kernels.front().name, "scalar");
  EXPECT_EQ(kernels.back().quantize, q4_quantize_kernel());
  const size_t groups = 64;
  const std::vector<float> values = awkward_values(groups * 32, 3);
  std::vector<float> want_scales(groups);
  std::vector<uint8_t> want_packed(groups * 16);
  kernels.front().quantize(values.data(), groups, want_scales.data(), want_packed.data());
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    std::vector<float> scales(groups + 1, 42.0f);
    std::vector<uint8_t> packed(groups * 16 + 1, 0xAB);
    kernel.quantize(values.data(), groups, scales.data(), packed.data());
    EXPECT_TRUE(same_bits(std::span(scales).first(groups), want_scales));
    EXPECT_TRUE(std::equal(want_packed.begin(), want_packed.end(), packed.begin()));
    EXPECT_EQ(scales.back(), 42.0f);
    EXPECT_EQ(packed.back(), 0xAB);
  }

  // The dispatching encoder over ragged lengths: whole groups where they lie,
  // a partial last group padded with zeros, exactly as the reference does.
  for (size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{33}, size_t{95}, size_t{2047}}) {
    SCOPED_TRACE(len);
    const std::vector<float> ragged(values.begin(), values.begin() + len);
    std::vector<float> padded(ragged);
    padded.resize(q4_group_count(len) * 32, 0.0f);
    std::vector<float> scales(q4_group_count(len));
    std::vector<uint8_t> packed(scales.size() * 16);
    kernels.front().quantize(padded.data(), scales.size(), scales.data(), packed.data());
    const Q4Block block = quantize_q4_groups(ragged);
    EXPECT_TRUE(same_bits(block.scales, scales));
    EXPECT_EQ(block.packed, packed);
  }
}

// Groups whose quotients lie where a quantiser that does not divide could
// round differently: one value of +-7s pins the scale to s, and the others
// sit exactly on a half between two levels, (k + 1/2)s, or one or two ulps
// beside it. Every fourth group also holds a NaN, every eighth a -0, and
// every fourth has values of one sign only (a directed rounding then moves
// them all the same way). The scales' significands take `bits` bits after
// the point, so that 7s and (k + 1/2)s are exact.
std::vector<float> half_level_groups(size_t groups, int min_exponent, int max_exponent, int bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> values(groups * 32);
  for (size_t g = 0; g < groups; ++g) {
    const float significand = 1.0f + static_cast<float>(rng() % (1u << bits)) / static_cast<float>(1u << bits);
    const float scale =
        std::ldexp(significand, min_exponent + static_cast<int>(rng() % (max_exponent - min_exponent + 1)));
    float* group = values.data() + g * 32;
    for (size_t j = 0; j < 32; ++j) {
      float v = (static_cast<float>(static_cast<int>(rng() % 14) - 7) + 0.5f) * scale;
      for (int step = static_cast<int>(rng() % 5) - 2; step != 0; step += step > 0 ? -1 : 1)
        v = std::nextafter(v, step > 0 ? std::numeric_limits<float>::infinity() : 0.0f);
      group[j] = v;
    }
    group[rng() % 32] = rng() % 2 ? 7.0f * scale : -7.0f * scale;
    if (g % 4 == 1) group[rng() % 32] = std::nanf("");
    if (g % 8 == 2) group[rng() % 32] = -0.0f;
    if (g % 4 == 3)
      for (size_t j = 0; j < 32; ++j) group[j] = g % 8 == 3 ? std::fabs(group[j]) : -std::fabs(group[j]);
  }
  return values;
}

// Each quantiser gives the reference's bits on those edges, for scales of
// every size: ordinary, near the largest, the smallest normal ones, denormal
// ones whose reciprocal is still finite and smaller ones where it is not (or,
// rounding down, is FLT_MAX). Also groups of the largest floats and of signed
// zeros. In every rounding mode, since the reference divides in the one the
// process is in. The group count is not a multiple of any vector width or
// batch.
TEST(Q4Codec, EveryQuantiserMatchesTheReferenceOnTheHalvesBetweenLevels) {
  const size_t groups = 16 * 8 + 7;
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Case> cases = {
      {"ordinary scales", half_level_groups(groups, -20, 20, 19, 1)},
      {"scales near the largest", half_level_groups(groups, 100, 124, 19, 2)},
      {"the smallest normal scales", half_level_groups(groups, -126, -110, 19, 3)},
      {"denormal scales, finite reciprocal", half_level_groups(groups, -128, -127, 19, 4)},
      {"denormal scales, overflowing reciprocal", half_level_groups(groups, -140, -129, 7, 5)},
  };
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> fraction(-1.0f, 1.0f);
  Case largest{"the largest floats", std::vector<float>(groups * 32)};
  Case zeros{"signed zeros", std::vector<float>(groups * 32)};
  const float max = std::numeric_limits<float>::max();
  for (size_t i = 0; i < largest.values.size(); ++i) {
    largest.values[i] = i % 32 == 5 ? (i % 64 == 5 ? max : -max) : fraction(rng) * max;
    zeros.values[i] = rng() % 2 ? 0.0f : -0.0f;
  }
  cases.push_back(std::move(largest));
  cases.push_back(std::move(zeros));

  const auto kernels = supported_q4_quantizers();
  struct RestoreRounding {
    ~RestoreRounding() { std::fesetround(FE_TONEAREST); }
  } restore;
  for (const int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> want_scales(groups);
      std::vector<uint8_t> want_packed(groups * 16);
      const bool want_finite =
          kernels.front().quantize(c.values.data(), groups, want_scales.data(), want_packed.data());
      for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        std::vector<float> scales(groups);
        std::vector<uint8_t> packed(groups * 16);
        EXPECT_EQ(kernel.quantize(c.values.data(), groups, scales.data(), packed.data()), want_finite);
        EXPECT_TRUE(same_bits(scales, want_scales));
        EXPECT_EQ(packed, want_packed);
      }
    }
  }
}

// Each quantiser tells whether its values were all finite, wherever a NaN or
// an infinity lies among the groups; denormals and the largest floats are
// finite.
TEST(Q4Codec, EveryQuantiserReportsNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const size_t groups = 5;
  std::vector<float> finite = awkward_values(groups * 32, 7);
  for (float& v : finite) v = std::isfinite(v) ? v : 3.4e38f;
  finite[3] = 1e-45f;
  finite[40] = -std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    size_t at;
    float value;
  } cases[] = {{"nan first", 0, std::nanf("")},
               {"inf in the middle", 77, inf},
               {"-inf last", groups * 32 - 1, -inf},
               {"negative nan", 33, -std::nanf("")}};
  for (const auto& kernel : supported_q4_quantizers()) {
    SCOPED_TRACE(kernel.name);
    std::vector<float> scales(groups);
    std::vector<uint8_t> packed(groups * 16);
    EXPECT_TRUE(kernel.quantize(finite.data(), groups, scales.data(), packed.data()));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> values = finite;
      values[c.at] = c.value;
      EXPECT_FALSE(kernel.quantize(values.data(), groups, scales.data(), packed.data()));
    }
  }
  // Through the dispatching encoder, also in a ragged last group.
  std::vector<float> ragged(finite.begin(), finite.begin() + 70);
  std::vector<float> scales(3);
  std::vector<uint8_t> packed(48);
  EXPECT_TRUE(quantize_q4_groups_into(ragged, scales, packed));
  ragged[69] = inf;
  EXPECT_FALSE(quantize_q4_groups_into(ragged, scales, packed));
}

// A stored record of every tier carries the reference's scales and bytes
// (compressed above Draft): what the vector quantiser changes is only speed.
TEST(CellRecordCodec, EveryTierStoresTheReferenceQuantisation) {
  const auto reference = supported_q4_quantizers().front().quantize;
  for (Tier tier : {Tier::Draft, Tier::Validated, Tier::Core}) {
    SCOPED_TRACE(static_cast<int>(tier));
    CellRecord record = sample_record(tier);
    record.key = awkward_values(70, 5);
    record.value = awkward_values(8 * 32 + 7, 9);
    const std::vector<uint8_t> bytes = encode(record);
    auto cell = decode_cell_record_with_quantized_value(bytes, 2);
    ASSERT_TRUE(cell.has_value());
    std::vector<float> padded(record.value);
    padded.resize(9 * 32, 0.0f);
    std::vector<float> scales(9);
    std::vector<uint8_t> packed(9 * 16);
    reference(padded.data(), 9, scales.data(), packed.data());
    EXPECT_TRUE(same_bits(cell->value.scales, scales));
    EXPECT_EQ(cell->value.packed, packed);
  }
}

TEST(PayloadCodec, ZstdRoundTripAndLimits) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 13);
  auto stream = compress_payload_for_test(true, data);
  ASSERT_TRUE(stream.has_value());
  EXPECT_LT(stream->size(), data.size());
  EXPECT_EQ(*decompress_payload(CompressionCodec::Zstd, *stream, data.size()), data);
  EXPECT_EQ(*compress_payload_for_test(false, data), data);

  auto empty = compress_payload_for_test(true, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->empty());  // still a zstd stream
  EXPECT_TRUE(decompress_payload(CompressionCodec::Zstd, *empty, 0)->empty());

  std::vector<uint8_t> two_frames = *stream;
  two_frames.insert(two_frames.end(), stream->begin(), stream->end());
  struct Bad {
    const char* name;
    std::vector<uint8_t> stored;
    uint64_t cap;
    const char* message;
  } bad[] = {
      {"more than the cap", *stream, data.size() - 1, "decompressed payload exceeds 4999 bytes"},
      {"cut inside the frame", std::vector<uint8_t>(stream->begin(), stream->end() - 3), data.size(),
       "incomplete frame"},
      {"not zstd", {1, 2, 3, 4, 5, 6, 7, 8}, 100, "Unknown frame descriptor"},
      // A legacy frame's decoder would size its window from its header alone.
      {"legacy frame", {0x26, 0xB5, 0x2F, 0xFD, 0x4F, 0x88, 0x01, 0x06}, 100, "zstd payload is not one standard frame"},
      {"a second frame after the first", two_frames, 2 * data.size(), "zstd payload is not one standard frame"},
  };
  for (const auto& b : bad) {
    auto r = decompress_payload(CompressionCodec::Zstd, b.stored, b.cap);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().message(), b.message) << b.name;
  }
  EXPECT_EQ(parse_compression_byte(2).error().message(), "unknown compression codec id 2");
}

// The decoder's window is bounded by the output cap (rounded up to a power
// of two, at least 1 KiB): a frame announcing more is refused before the
// decoder reserves it.
TEST(PayloadCodec, FrameWindowIsBoundedByTheCap) {
  const std::vector<uint8_t> content(32, 0x88);
  struct Case {
    unsigned window_log;
    uint64_t cap;
    bool decodes;
  } cases[] = {
      {10, 32, true},                     // the smallest window a frame can announce
      {11, 32, false},  {27, 32, false},  // 128 MiB for 32 bytes
      {12, 4096, true}, {13, 4096, false}, {13, 5000, true}, {14, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("window 2^" + std::to_string(c.window_log) + ", cap " + std::to_string(c.cap));
    auto r = decompress_payload(CompressionCodec::Zstd, raw_frame(c.window_log, content), c.cap);
    if (c.decodes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Frame requires too much memory for decoding");
    }
  }
}

// Every frame the writer makes announces a window its own content fits in,
// so it decodes under its exact size as the cap: small payloads, payloads
// just past a power of two, and payloads beyond the encoder's largest window.
TEST(PayloadCodec, EveryWrittenFrameDecodesUnderItsOwnSize) {
  std::mt19937 random(7);
  for (size_t size : {size_t{0}, size_t{16}, size_t{1008}, size_t{1040}, size_t{4112}, size_t{70000},
                      (size_t{1} << 21) + 16, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(0x80 | (random() % 4));  // compressible nibbles
    auto stream = compress_payload_for_test(true, data);
    ASSERT_TRUE(stream.has_value());
    auto decoded = decompress_payload(CompressionCodec::Zstd, *stream, size);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(CellRecordCodec, DraftLayoutByteForByte) {
  CellRecord r;
  r.cell_id = 5;
  r.owner = 6;
  r.layer = 7;
  r.key = {7.0f, -7.0f, 3.5f};
  r.pack_id = 8;
  r.tier = Tier::Draft;
  r.importance = 12.5f;
  auto bytes = encode(r);
  ASSERT_EQ(bytes.size(), 4u + 88 + 4 + 16);
  EXPECT_EQ(field<uint32_t>(bytes, 0), 108u);
  EXPECT_EQ(field<uint64_t>(bytes, 4), 5u);
  EXPECT_EQ(field<uint64_t>(bytes, 12), 6u);
  EXPECT_EQ(field<uint16_t>(bytes, 20), 7u);
  EXPECT_EQ(field<uint32_t>(bytes, 22), 3u);  // key_len
  EXPECT_EQ(field<uint32_t>(bytes, 26), 0u);  // value_len
  EXPECT_EQ(field<uint64_t>(bytes, 34), 8u);  // pack_id
  EXPECT_EQ(field<float>(bytes, 66), 12.5f);
  EXPECT_EQ(bytes[74], 0);                     // tier
  EXPECT_EQ(bytes[75], 0);                     // codec: none
  EXPECT_EQ(field<uint32_t>(bytes, 76), 1u);   // key_groups
  EXPECT_EQ(field<uint32_t>(bytes, 80), 16u);  // key_bytes
  EXPECT_EQ(field<uint32_t>(bytes, 84), 0u);
  EXPECT_EQ(field<uint32_t>(bytes, 88), 0u);
  EXPECT_EQ(field<float>(bytes, 92), 1.0f);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 96, bytes.end()), pad({0x1F, 0x8C}, 16));
}

TEST(CellRecordCodec, EveryTierRoundTripsEveryField) {
  for (Tier tier : {Tier::Draft, Tier::Validated, Tier::Core}) {
    const CellRecord in = sample_record(tier);
    auto bytes = encode(in);
    EXPECT_EQ(bytes[75], tier == Tier::Draft ? 0 : 1);
    auto out = decode_cell_record(bytes, 2);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->key, q4_round_trip(in.key));
    EXPECT_EQ(out->value, q4_round_trip(in.value));
    EXPECT_EQ(out->aux, in.aux);
    EXPECT_EQ(out->cell_id, in.cell_id);
    EXPECT_EQ(out->owner, in.owner);
    EXPECT_EQ(out->layer, in.layer);
    EXPECT_EQ(out->pack_id, in.pack_id);
    EXPECT_EQ(out->view_marker, in.view_marker);
    EXPECT_EQ(out->created_at_ns, in.created_at_ns);
    EXPECT_EQ(out->updated_at_ns, in.updated_at_ns);
    EXPECT_EQ(out->importance, in.importance);
    EXPECT_EQ(out->reserved, in.reserved);
    EXPECT_EQ(out->tier, tier);
  }
}

TEST(CellRecordCodec, PartialDecodesSkipWhatTheCallerDoesNotNeed) {
  CellRecord layer_cell = sample_record(Tier::Core);
  CellRecord key_cell = layer_cell;
  key_cell.layer = cdw_core::RETRIEVAL_KEY_LAYER;
  for (const auto& [cell, keeps_key] : {std::pair{layer_cell, false}, std::pair{key_cell, true}}) {
    auto keys = decode_cell_record(encode(cell), 2, CellParts::retrieval_keys_only());
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->key.empty(), !keeps_key);
    EXPECT_TRUE(keys->value.empty());
    EXPECT_TRUE(keys->aux.empty());
    EXPECT_EQ(keys->owner, cell.owner);
  }
  auto header = decode_cell_record(encode(key_cell), 2, CellParts::header_only());
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->key.empty());
  EXPECT_EQ(header->pack_id, key_cell.pack_id);
}

TEST(CellRecordCodec, ReadsVersionOneAndTranscodesIt) {
  const CellRecord in = sample_record(Tier::Validated);
  CellRecord draft = in;
  draft.tier = Tier::Draft;  // version-1 payloads are uncompressed
  auto v2 = encode(draft);
  std::vector<uint8_t> v1(v2);
  v1.erase(v1.begin() + 75);  // no codec byte
  set_field<uint32_t>(v1, 0, field<uint32_t>(v2, 0) - 1);
  v1[74] = static_cast<uint8_t>(Tier::Validated);

  auto decoded = decode_cell_record(v1, 1);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->tier, Tier::Validated);
  EXPECT_EQ(decoded->key, q4_round_trip(in.key));
  EXPECT_EQ(decoded->aux, in.aux);

  std::vector<uint8_t> transcoded;
  ASSERT_TRUE(append_as_v2(v1, 1, transcoded).has_value());
  auto again = decode_cell_record(transcoded, 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->key, decoded->key);
  EXPECT_EQ(again->value, decoded->value);
  EXPECT_EQ(again->tier, Tier::Validated);
}

TEST(CellRecordCodec, CorruptRecordsFailCleanly) {
  CellRecord base;
  base.cell_id = 77;
  base.key = std::vector<float>(40, 2.0f);
  base.value = std::vector<float>(10, 1.0f);
  base.tier = Tier::Draft;
  const auto good = encode(base);
  // Draft layout: key scales at 92 (2 groups), key payload at 100 (32 bytes).
  auto bomb_payload = *compress_payload_for_test(true, std::vector<uint8_t>(1 << 20, 0x88));
  auto one_byte_over_payload = *compress_payload_for_test(true, std::vector<uint8_t>(33, 0x88));
  // The key's 32 payload bytes, in a frame that announces a 128 MiB window.
  auto wide_window_payload = raw_frame(27, std::vector<uint8_t>(32, 0x88));
  // The record with codec zstd: `key_payload` as the key's stream, the value's
  // 16 payload bytes (at 136, after its scale) compressed as a writer would.
  auto with_key_payload = [&](std::vector<uint8_t>& b, const std::vector<uint8_t>& key_payload) {
    const auto value_payload = *compress_payload_for_test(true, std::vector<uint8_t>(b.begin() + 136, b.begin() + 152));
    std::vector<uint8_t> rebuilt(b.begin(), b.begin() + 100);
    rebuilt[75] = 1;
    set_field<uint32_t>(rebuilt, 80, static_cast<uint32_t>(key_payload.size()));
    set_field<uint32_t>(rebuilt, 88, static_cast<uint32_t>(value_payload.size()));
    rebuilt.insert(rebuilt.end(), key_payload.begin(), key_payload.end());
    rebuilt.insert(rebuilt.end(), b.begin() + 132, b.begin() + 136);
    rebuilt.insert(rebuilt.end(), value_payload.begin(), value_payload.end());
    rebuilt.insert(rebuilt.end(), b.begin() + 152, b.end());
    set_field<uint32_t>(rebuilt, 0, static_cast<uint32_t>(rebuilt.size() - 4));
    b = rebuilt;
  };
  {
    // The rebuilt record is valid with a frame the key's size allows.
    auto bytes = good;
    with_key_payload(bytes, raw_frame(10, std::vector<uint8_t>(32, 0x88)));
    auto r = decode_cell_record(bytes, 2);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->value, std::vector<float>(10, 1.0f));
  }

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* message;
  } cases[] = {
      {"shorter than the fixed part", [](auto& b) { b.resize(60); },
       "cell record of 60 bytes is shorter than its fixed part"},
      {"length field disagrees with the bytes", [](auto& b) { set_field<uint32_t>(b, 0, 1000); },
       "cell record length 1000 does not match its 148 bytes"},
      {"key groups do not match key_len", [](auto& b) { set_field<uint32_t>(b, 22, 100); },
       "cell 77 has 2 key groups for 100 values"},
      {"value groups do not match value_len", [](auto& b) { set_field<uint32_t>(b, 26, 0); },
       "cell 77 has 1 value groups for 0 values"},
      {"parts overrun record_len", [](auto& b) { set_field<uint32_t>(b, 80, 0xFFFFFFF0u); },
       "cell 77 has record_len 148 but its parts take 4294967396 bytes"},
      {"aux claims more than the record", [](auto& b) { set_field<uint32_t>(b, 30, 1u << 30); },
       "cell 77 has record_len 148 but its parts take 4294967444 bytes"},
      {"unknown codec", [](auto& b) { b[75] = 2; }, "unknown compression codec id 2"},
      {"tier byte out of range", [](auto& b) { b[74] = 3; }, "invalid tier byte 3 in cell 77"},
      {"uncompressed payload too short",
       [](auto& b) {
         // Move 20 key payload bytes into aux so that every size still adds up.
         set_field<uint32_t>(b, 80, 12);
         set_field<uint32_t>(b, 30, 5);
       },
       "quantized payload of 12 bytes is too short for 40 values"},
      {"uncompressed value payload too short",
       [](auto& b) {
         // Move 12 of the 16 value payload bytes into aux.
         set_field<uint32_t>(b, 88, 4);
         set_field<uint32_t>(b, 30, 3);
       },
       "quantized payload of 4 bytes is too short for 10 values"},
      {"zstd stream longer than its groups", [&](auto& b) { with_key_payload(b, one_byte_over_payload); },
       "decompressed payload exceeds 32 bytes"},
      // Its frame announces a window for its whole megabyte.
      {"zstd stream of a megabyte", [&](auto& b) { with_key_payload(b, bomb_payload); },
       "Frame requires too much memory for decoding"},
      {"zstd frame announcing a window far beyond its groups",
       [&](auto& b) { with_key_payload(b, wide_window_payload); }, "Frame requires too much memory for decoding"},
  };
  const CellParts layer_parts{CellParts::Key::None, /*value=*/true, /*aux=*/false};
  for (const auto& c : cases) {
    auto bytes = good;
    c.corrupt(bytes);
    auto r = decode_cell_record(bytes, 2);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Keeping the value quantised refuses exactly what the layer decode refuses.
    auto layer = decode_cell_record(bytes, 2, layer_parts);
    auto quantized = decode_cell_record_with_quantized_value(bytes, 2);
    ASSERT_EQ(quantized.has_value(), layer.has_value()) << c.name;
    if (!layer) {
      EXPECT_EQ(quantized.error().message(), layer.error().message()) << c.name;
    }
  }
}

TEST(CellRecordCodec, QuantizedValueExpandsToTheDecodedValue) {
  CellRecord in = sample_record(Tier::Draft);
  in.value.resize(1000 + 17);  // many groups, the last one partial
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& v : in.value) v = normal(rng);
  for (Tier tier : {Tier::Draft, Tier::Validated, Tier::Core}) {
    in.tier = tier;
    const auto bytes = encode(in);
    auto decoded = decode_cell_record(bytes, 2);
    auto quantized = decode_cell_record_with_quantized_value(bytes, 2);
    ASSERT_TRUE(decoded.has_value() && quantized.has_value());
    EXPECT_EQ(quantized->value.len, in.value.size());
    std::vector<float> expanded(quantized->value.len);
    dequantize_q4_groups_into(quantized->value.packed, quantized->value.scales, expanded);
    EXPECT_TRUE(same_bits(expanded, decoded->value));
    const CellRecord& fields = quantized->record;
    EXPECT_TRUE(fields.key.empty() && fields.value.empty() && fields.aux.empty());
    EXPECT_EQ(std::tie(fields.cell_id, fields.owner, fields.layer, fields.pack_id, fields.tier, fields.importance),
              std::tie(decoded->cell_id, decoded->owner, decoded->layer, decoded->pack_id, decoded->tier,
                       decoded->importance));
  }
}

TEST(CellRecordCodec, RecordLengthLimit) {
  // aux floats filling everything after the fixed part: 2^32 - 88 bytes is one too many.
  const uint64_t max_aux = (uint64_t{std::numeric_limits<uint32_t>::max()} - 88) / 4;
  EXPECT_LE(cell_record_len(0, 0, 0, 0, max_aux), std::numeric_limits<uint32_t>::max());
  EXPECT_GT(cell_record_len(0, 0, 0, 0, max_aux + 1), std::numeric_limits<uint32_t>::max());
}
