#include "storage/q4_kernels.h"

// SSE2 is part of every x86-64 processor; AVX2 is checked at run time.
#if defined(__SSE2__)
#include <immintrin.h>
#define CDW_Q4_X86 1
#endif

namespace cdw_storage {
namespace {

constexpr size_t kGroupBytes = 16;
constexpr size_t kGroupValues = 32;

// Byte b of a group holds value 2b in its low nibble and value 2b + 1 in its
// high nibble.
void expand_scalar(const uint8_t* packed, const float* scales, size_t groups, float* out) {
  for (size_t g = 0; g < groups; ++g, packed += kGroupBytes, out += kGroupValues) {
    const float scale = scales[g];
    for (size_t b = 0; b < kGroupBytes; ++b) {
      out[2 * b] = static_cast<float>((packed[b] & 0x0F) - 8) * scale;
      out[2 * b + 1] = static_cast<float>((packed[b] >> 4) - 8) * scale;
    }
  }
}

#if defined(CDW_Q4_X86)

// The sixteen levels (nibble - 8, as signed bytes) of a group's values
// 0..15 in `first` and 16..31 in `second`: the low and the high nibbles are
// split, then interleaved back into value order.
inline void group_levels(const uint8_t* packed, __m128i& first, __m128i& second) {
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i eight = _mm_set1_epi8(8);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i even = _mm_and_si128(bytes, low_nibbles);
  const __m128i odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
  first = _mm_sub_epi8(_mm_unpacklo_epi8(even, odd), eight);
  second = _mm_sub_epi8(_mm_unpackhi_epi8(even, odd), eight);
}

// Sixteen levels to sixteen values. Each byte is sign-extended by placing it
// in the high half of a wider lane and shifting back arithmetically.
inline void expand16_sse2(__m128i levels, __m128 scale, float* out) {
  const __m128i low16 = _mm_srai_epi16(_mm_unpacklo_epi8(levels, levels), 8);
  const __m128i high16 = _mm_srai_epi16(_mm_unpackhi_epi8(levels, levels), 8);
  const __m128i words[4] = {
      _mm_srai_epi32(_mm_unpacklo_epi16(low16, low16), 16), _mm_srai_epi32(_mm_unpackhi_epi16(low16, low16), 16),
      _mm_srai_epi32(_mm_unpacklo_epi16(high16, high16), 16), _mm_srai_epi32(_mm_unpackhi_epi16(high16, high16), 16)};
  for (int i = 0; i < 4; ++i) _mm_storeu_ps(out + 4 * i, _mm_mul_ps(_mm_cvtepi32_ps(words[i]), scale));
}

void expand_sse2(const uint8_t* packed, const float* scales, size_t groups, float* out) {
  for (size_t g = 0; g < groups; ++g, packed += kGroupBytes, out += kGroupValues) {
    __m128i first, second;
    group_levels(packed, first, second);
    const __m128 scale = _mm_set1_ps(scales[g]);
    expand16_sse2(first, scale, out);
    expand16_sse2(second, scale, out + 16);
  }
}

__attribute__((target("avx2"))) inline void expand8_avx2(__m128i levels, __m256 scale, float* out) {
  _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(levels)), scale));
}

__attribute__((target("avx2"))) void expand_avx2(const uint8_t* packed, const float* scales, size_t groups,
                                                 float* out) {
  for (size_t g = 0; g < groups; ++g, packed += kGroupBytes, out += kGroupValues) {
    __m128i first, second;
    group_levels(packed, first, second);
    const __m256 scale = _mm256_set1_ps(scales[g]);
    expand8_avx2(first, scale, out);
    expand8_avx2(_mm_srli_si128(first, 8), scale, out + 8);
    expand8_avx2(second, scale, out + 16);
    expand8_avx2(_mm_srli_si128(second, 8), scale, out + 24);
  }
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif

}  // namespace

std::vector<NamedQ4Kernel> supported_q4_kernels() {
  std::vector<NamedQ4Kernel> kernels{{"scalar", expand_scalar}};
#if defined(CDW_Q4_X86)
  kernels.push_back({"sse2", expand_sse2});
  if (cpu_has_avx2()) kernels.push_back({"avx2", expand_avx2});
#endif
  return kernels;
}

Q4GroupKernel q4_group_kernel() {
  static const Q4GroupKernel kernel = supported_q4_kernels().back().expand;
  return kernel;
}

}  // namespace cdw_storage
