/*
 * Computes int8 dot products with a portable kernel and an AVX2 kernel that give the same wrapped
 * 32-bit sum, and computes an in-order float dot product. Runtime CPU feature checks pick the
 * kernel once. The span entry points cut both inputs to the shorter length before calling a
 * raw-pointer kernel. i8_dot_kernel returns the chosen pointer, so a scoring loop can skip the
 * dispatch on every vector. The feature checks and the kernel choice each sit in a function-local
 * static, which is initialised once even when first calls race.
 */
#include "keys/simd_distance.h"

#include <algorithm>

#include <immintrin.h>

namespace cdw_keys {
namespace {

// Products are at most 2^14 in magnitude; summing them in uint32 wraps
// modulo 2^32 exactly like a 32-bit register would, without signed overflow.
// The final uint32 -> int32 conversion is modular (C++20).
int32_t i8_dot_portable_impl(const int8_t* a, const int8_t* b, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  // The loop takes eight products per outer step, then single bytes. The grouping cannot change
  // the result, because modular addition does not depend on order.
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      sum += static_cast<uint32_t>(int32_t{a[i + j]} * int32_t{b[i + j]});
    }
  }
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

// Widen 32 bytes to two 16-lane halves and multiply-add adjacent pairs into
// 32-bit lanes (a pair sums to at most 2^15, so the madd itself never
// saturates); lane additions wrap in hardware. Then 8-byte steps, then bytes.
__attribute__((target("avx2"))) int32_t i8_dot_avx2_impl(const int8_t* a, const int8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Sign extension to 16 bits keeps negative codes negative, so each 16-bit product equals the
    // int8 product.
    const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
    // madd multiplies 16 lane pairs and adds neighbours into 8 int32 lanes, so the two calls cover
    // all 32 byte products of the step.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  __m128i tail = _mm_setzero_si128();
  // loadl reads exactly 8 bytes, so these steps touch nothing past n.
  for (; i + 8 <= n; i += 8) {
    const __m128i va = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    const __m128i vb = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    tail = _mm_add_epi32(tail, _mm_madd_epi16(va, vb));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  alignas(16) uint32_t tail_lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(tail_lanes), tail);
  // The lanes are summed as uint32, so this reduction wraps the same way the portable loop does,
  // and the result is bit for bit the same.
  uint32_t sum = 0;
  for (uint32_t lane : lanes) sum += lane;
  for (uint32_t lane : tail_lanes) sum += lane;
  // Fewer than 8 bytes remain at this point.
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

size_t common_length(size_t a, size_t b) { return std::min(a, b); }

}  // namespace

bool cpu_has_avx2() {
  static const bool has = [] {
    // Initialises the processor feature data that the __builtin_cpu_supports queries read.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_avx512_vnni() {
  static const bool has = [] {
    __builtin_cpu_init();
    // All four features must be present. Missing any one gives false.
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return has;
}

I8DotKernel i8_dot_kernel() {
  // AVX2 is the only accelerated choice here. Without it, the portable kernel is used.
  static const I8DotKernel kernel = cpu_has_avx2() ? i8_dot_avx2_impl : i8_dot_portable_impl;
  return kernel;
}

int32_t i8_dot(std::span<const int8_t> a, std::span<const int8_t> b) {
  // The kernel reads min(a.size(), b.size()) bytes, so a shorter b shortens the sum instead of
  // overrunning it.
  return i8_dot_kernel()(a.data(), b.data(), common_length(a.size(), b.size()));
}

int32_t i8_dot_portable(std::span<const int8_t> a, std::span<const int8_t> b) {
  return i8_dot_portable_impl(a.data(), b.data(), common_length(a.size(), b.size()));
}

int32_t i8_dot_avx2(std::span<const int8_t> a, std::span<const int8_t> b) {
  return i8_dot_avx2_impl(a.data(), b.data(), common_length(a.size(), b.size()));
}

float f32_dot_in_order(std::span<const float> a, std::span<const float> b) {
  const size_t n = common_length(a.size(), b.size());
  float sum = 0.0f;
  // Strict index order from 0.0 makes the result reproducible. For example, {1,2}·{3,4} is 0+3=3,
  // then 3+8=11.
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace cdw_keys
