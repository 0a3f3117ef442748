#include "storage/q4_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

// SSE2 is part of every x86-64 processor; AVX2 and AVX-512 are checked at run
// time.
#if defined(__SSE2__)
// GCC 12 warns that the "undefined" vectors inside its AVX-512 intrinsics may
// be used uninitialised; they are placeholders the instructions overwrite.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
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

// ---- Quantisers --------------------------------------------------------------

float scale_for(float absmax) { return absmax != 0.0f ? absmax / 7.0f : 1.0f; }

// A value whose exponent bits are all set is a NaN or an infinity; as the
// bits of a magnitude, exactly those exceed the largest finite float, and
// of those the NaNs' exceed this pattern itself (an infinity's).
constexpr uint32_t kExponentBits = 0x7f800000u;
constexpr int32_t kLargestFinite = 0x7f7fffff;

// The largest magnitude of a group. A NaN never compares greater, so it is
// skipped.
float absmax_skipping_nan(const float* values) {
  float absmax = 0.0f;
  for (size_t j = 0; j < kGroupValues; ++j) {
    const float a = std::fabs(values[j]);
    absmax = a > absmax ? a : absmax;
  }
  return absmax;
}

// The reference. Per value the quotient is clamped to [-128, 127] in the
// float domain (the bounds are integers, so clamping before rounding gives
// the same level), which keeps the integer conversion defined; the rounding
// then takes halves away from zero without a library call, and a NaN
// quotient is level 0.
bool quantize_scalar(const float* values, size_t groups, float* scales, uint8_t* packed) {
  uint32_t non_finite = 0;
  for (size_t g = 0; g < groups; ++g, values += kGroupValues, packed += kGroupBytes) {
    for (size_t j = 0; j < kGroupValues; ++j)
      non_finite |= (std::bit_cast<uint32_t>(values[j]) & kExponentBits) == kExponentBits;
    const float scale = scale_for(absmax_skipping_nan(values));
    scales[g] = scale;
    uint8_t nibbles[kGroupValues];
    for (size_t j = 0; j < kGroupValues; ++j) {
      const float quotient = values[j] / scale;
      float clamped = std::min(std::max(quotient, -128.0f), 127.0f);
      clamped = quotient == quotient ? clamped : 0.0f;
      const int truncated = static_cast<int>(clamped);
      const float fraction = clamped - static_cast<float>(truncated);  // exact
      const int level = truncated + (fraction >= 0.5f) - (fraction <= -0.5f);
      nibbles[j] = static_cast<uint8_t>(std::clamp(level + 8, 0, 15));
    }
    for (size_t b = 0; b < kGroupBytes; ++b)
      packed[b] = static_cast<uint8_t>(nibbles[2 * b] | (nibbles[2 * b + 1] << 4));
  }
  return non_finite == 0;
}

#if defined(CDW_Q4_X86)

// The vector quantisers compute the reference's steps lane by lane. Their
// max/min return the second operand when either is a NaN: a NaN magnitude
// keeps the running absmax, a NaN quotient is clamped to -128 and then zeroed
// by the ordered mask.

// Thirty-two nibbles (one per byte, value order) to sixteen packed bytes:
// each 16-bit lane holds nibble 2b in its low byte and 2b+1 in its high one,
// and lane | lane >> 4 brings both into the low byte.
inline __m128i pair_nibbles(__m128i first, __m128i second) {
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  first = _mm_and_si128(_mm_or_si128(first, _mm_srli_epi16(first, 4)), low_byte);
  second = _mm_and_si128(_mm_or_si128(second, _mm_srli_epi16(second, 4)), low_byte);
  return _mm_packus_epi16(first, second);
}

// Also marks, in the lanes of `non_finite`, the magnitudes that are not finite.
float absmax_sse2(const float* values, __m128i& non_finite) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128i largest = _mm_set1_epi32(kLargestFinite);
  __m128 absmax = _mm_setzero_ps();
  for (size_t j = 0; j < kGroupValues; j += 4) {
    const __m128 magnitude = _mm_andnot_ps(sign, _mm_loadu_ps(values + j));
    non_finite = _mm_or_si128(non_finite, _mm_cmpgt_epi32(_mm_castps_si128(magnitude), largest));
    absmax = _mm_max_ps(magnitude, absmax);
  }
  absmax = _mm_max_ps(absmax, _mm_movehl_ps(absmax, absmax));
  absmax = _mm_max_ss(absmax, _mm_shuffle_ps(absmax, absmax, 1));
  return _mm_cvtss_f32(absmax);
}

// Levels of four values, as 32-bit integers in [-128, 127].
inline __m128i levels4_sse2(const float* values, __m128 scale) {
  const __m128 quotient = _mm_div_ps(_mm_loadu_ps(values), scale);
  __m128 clamped = _mm_min_ps(_mm_max_ps(quotient, _mm_set1_ps(-128.0f)), _mm_set1_ps(127.0f));
  clamped = _mm_and_ps(clamped, _mm_cmpord_ps(quotient, quotient));
  const __m128i truncated = _mm_cvttps_epi32(clamped);
  const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(truncated));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));     // -1 where true
  const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));  // -1 where true
  return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
}

// Sixteen values to sixteen nibbles (one per byte), each level + 8 clamped to [0, 15].
inline __m128i nibbles16_sse2(const float* values, __m128 scale) {
  const __m128i eight = _mm_set1_epi16(8);
  __m128i lo = _mm_packs_epi32(levels4_sse2(values, scale), levels4_sse2(values + 4, scale));
  __m128i hi = _mm_packs_epi32(levels4_sse2(values + 8, scale), levels4_sse2(values + 12, scale));
  lo = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(lo, eight), _mm_setzero_si128()), _mm_set1_epi16(15));
  hi = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(hi, eight), _mm_setzero_si128()), _mm_set1_epi16(15));
  return _mm_packus_epi16(lo, hi);
}

bool quantize_sse2(const float* values, size_t groups, float* scales, uint8_t* packed) {
  __m128i non_finite = _mm_setzero_si128();
  for (size_t g = 0; g < groups; ++g, values += kGroupValues, packed += kGroupBytes) {
    const float scale = scale_for(absmax_sse2(values, non_finite));
    scales[g] = scale;
    const __m128 s = _mm_set1_ps(scale);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed),
                     pair_nibbles(nibbles16_sse2(values, s), nibbles16_sse2(values + 16, s)));
  }
  return _mm_movemask_epi8(non_finite) == 0;
}

// Eight values to eight nibbles as 32-bit integers.
__attribute__((target("avx2"))) inline __m256i nibbles8_avx2(const float* values, __m256 scale) {
  const __m256 quotient = _mm256_div_ps(_mm256_loadu_ps(values), scale);
  __m256 clamped = _mm256_min_ps(_mm256_max_ps(quotient, _mm256_set1_ps(-128.0f)), _mm256_set1_ps(127.0f));
  clamped = _mm256_and_ps(clamped, _mm256_cmp_ps(quotient, quotient, _CMP_ORD_Q));
  const __m256i truncated = _mm256_cvttps_epi32(clamped);
  const __m256 fraction = _mm256_sub_ps(clamped, _mm256_cvtepi32_ps(truncated));
  const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
  const __m256i level = _mm256_add_epi32(_mm256_sub_epi32(truncated, up), down);
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(level, _mm256_set1_epi32(8)), _mm256_setzero_si256()),
                          _mm256_set1_epi32(15));
}

__attribute__((target("avx2"))) bool quantize_avx2(const float* values, size_t groups, float* scales, uint8_t* packed) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256i magnitudes = _mm256_setzero_si256();  // the largest bits of any magnitude
  // After the two in-lane packs, the 32-bit words hold values 0-3, 8-11,
  // 16-19, 24-27, 4-7, 12-15, 20-23, 28-31: this puts them back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (size_t g = 0; g < groups; ++g, values += kGroupValues, packed += kGroupBytes) {
    __m256 absmax = _mm256_setzero_ps();
    for (size_t j = 0; j < kGroupValues; j += 8) {
      const __m256 magnitude = _mm256_andnot_ps(sign, _mm256_loadu_ps(values + j));
      magnitudes = _mm256_max_epi32(magnitudes, _mm256_castps_si256(magnitude));
      absmax = _mm256_max_ps(magnitude, absmax);
    }
    __m128 half = _mm_max_ps(_mm256_castps256_ps128(absmax), _mm256_extractf128_ps(absmax, 1));
    half = _mm_max_ps(half, _mm_movehl_ps(half, half));
    half = _mm_max_ss(half, _mm_shuffle_ps(half, half, 1));
    const float scale = scale_for(_mm_cvtss_f32(half));
    scales[g] = scale;
    const __m256 s = _mm256_set1_ps(scale);
    const __m256i words01 = _mm256_packs_epi32(nibbles8_avx2(values, s), nibbles8_avx2(values + 8, s));
    const __m256i words23 = _mm256_packs_epi32(nibbles8_avx2(values + 16, s), nibbles8_avx2(values + 24, s));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed),
                     pair_nibbles(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
  }
  const __m256i beyond = _mm256_cmpgt_epi32(magnitudes, _mm256_set1_epi32(kLargestFinite));
  return _mm256_movemask_epi8(beyond) == 0;
}

// Sixteen values to sixteen nibbles, one per 32-bit lane.
__attribute__((target("avx512f"))) inline __m512i nibble_words_avx512(const float* values, __m512 scale) {
  const __m512 quotient = _mm512_div_ps(_mm512_loadu_ps(values), scale);
  const __m512 bounded = _mm512_min_ps(_mm512_max_ps(quotient, _mm512_set1_ps(-128.0f)), _mm512_set1_ps(127.0f));
  const __m512 clamped = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(quotient, quotient, _CMP_ORD_Q), bounded);
  const __m512i truncated = _mm512_cvttps_epi32(clamped);
  const __m512 fraction = _mm512_sub_ps(clamped, _mm512_cvtepi32_ps(truncated));
  const __mmask16 up = _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __mmask16 down = _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(-0.5f), _CMP_LE_OQ);
  const __m512i one = _mm512_set1_epi32(1);
  __m512i level = _mm512_mask_add_epi32(truncated, up, truncated, one);
  level = _mm512_mask_sub_epi32(level, down, level, one);
  return _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(level, _mm512_set1_epi32(8)), _mm512_setzero_si512()),
                          _mm512_set1_epi32(15));
}

// Sixteen values to sixteen nibbles, one per byte.
__attribute__((target("avx512f"))) inline __m128i nibbles16_avx512(const float* values, __m512 scale) {
  return _mm512_cvtepi32_epi8(nibble_words_avx512(values, scale));
}

__attribute__((target("avx512f"))) bool quantize_avx512(const float* values, size_t groups, float* scales,
                                                        uint8_t* packed) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i magnitudes = _mm512_setzero_si512();  // the largest bits of any magnitude
  for (size_t g = 0; g < groups; ++g, values += kGroupValues, packed += kGroupBytes) {
    const __m512 first = _mm512_loadu_ps(values);
    const __m512 second = _mm512_loadu_ps(values + 16);
    const __m512 abs_first = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(first), magnitude));
    const __m512 abs_second = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(second), magnitude));
    magnitudes =
        _mm512_max_epu32(magnitudes, _mm512_max_epu32(_mm512_castps_si512(abs_first), _mm512_castps_si512(abs_second)));
    const __m512 absmax = _mm512_max_ps(abs_second, _mm512_max_ps(abs_first, _mm512_setzero_ps()));
    // No NaN reaches the running maximum, so the order of the reduction cannot matter.
    const float scale = scale_for(_mm512_reduce_max_ps(absmax));
    scales[g] = scale;
    const __m512 s = _mm512_set1_ps(scale);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed),
                     pair_nibbles(nibbles16_avx512(values, s), nibbles16_avx512(values + 16, s)));
  }
  return _mm512_cmpgt_epu32_mask(magnitudes, _mm512_set1_epi32(kLargestFinite)) == 0;
}

// ---- The reciprocal quantiser -------------------------------------------------
//
// The same bits as the reference without a division per value. Per group,
// r = fl(1/s) for its scale s, and per value the kernel rounds the fused
// v * r + M once, to nearest; M = 1.5 * 2^23 + 8 puts every sum within
// (-2^22, 2^22) of it in [2^23, 2^24), where the floats are the integers,
// so the sum is M + n exactly, for n an integer beside v * r, and its bits
// are 0x4B400000 + n + 8: the low four hold the nibble. It then measures
// d = fl(v * r - n) (n is exact, one rounding) and keeps n only when
// |d| < 1/2 - 2^-16. Why that n is the reference's level, in whatever
// rounding mode the processor is (the reference divides in the same one):
// let u = 2^-23 bound every relative rounding error, x = v / s exactly and
// Q = fl(x) the reference's quotient.
//  - Only a normal, finite s gets a reciprocal; any other gets a NaN, so
//    every d of its group is NaN. (The reciprocal of a denormal may
//    overflow, and rounding down or toward zero that gives FLT_MAX, whose
//    products pass the test with the wrong n.)
//  - s is absmax / 7 rounded, so |x| <= absmax / s < 7.01, and s < 2^126
//    keeps 1/s normal: r = (1/s)(1 + e) with |e| <= u.
//  - So |v * r - x| <= 7.01u < 2^-20, and |Q - x| <= 7.01u + 2^-149 < 2^-20.
//  - |v * r - n| <= |d|(1 + 2u) + 2^-149 < 1/2 - 2^-16 + 2^-22.
//  - So |Q - n| < 1/2 - 2^-16 + 2^-22 + 2^-19 < 1/2: n is the integer
//    nearest Q, with no tie, whichever way the reference breaks ties, and
//    |n| <= 7 since |Q| < 7.5, so no clamp applies either.
//  - A NaN v or d fails the ordered compare; an infinite v makes s infinite.
// A vector of sixteen values with a lane that fails the test (near a half,
// NaN, or a scale out of reach) takes the dividing path.
constexpr float kNibbleBias = 12582920.0f;  // 1.5 * 2^23 + 8
constexpr float kSafeOffset = 0.5f - 0x1p-16f;
constexpr float kSmallestNormal = std::numeric_limits<float>::min();
constexpr float kLargestNormal = std::numeric_limits<float>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One group to its sixteen bytes.
__attribute__((target("avx512f"))) inline void encode_group_reciprocal(const float* values, float reciprocal,
                                                                       const float* scale, uint8_t* packed) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512 r = _mm512_set1_ps(reciprocal);
  const __m512 bias = _mm512_set1_ps(kNibbleBias);
  const __m512 first = _mm512_loadu_ps(values);
  const __m512 second = _mm512_loadu_ps(values + 16);
  const __m512 biased_first = _mm512_fmadd_round_ps(first, r, bias, kNearest);
  const __m512 biased_second = _mm512_fmadd_round_ps(second, r, bias, kNearest);
  // The levels are exact: the biased sums and the bias lie in [2^23, 2^24).
  const __m512 offset_first = _mm512_fmsub_ps(first, r, _mm512_sub_ps(biased_first, bias));
  const __m512 offset_second = _mm512_fmsub_ps(second, r, _mm512_sub_ps(biased_second, bias));
  const __m512 limit = _mm512_set1_ps(kSafeOffset);
  const __mmask16 safe = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(_mm512_abs_ps(offset_first), limit, _CMP_LT_OQ),
                                                 _mm512_abs_ps(offset_second), limit, _CMP_LT_OQ);
  __m512i words_first = _mm512_castps_si512(biased_first);
  __m512i words_second = _mm512_castps_si512(biased_second);
  if (safe != 0xFFFF) [[unlikely]] {
    const __m512 s = _mm512_set1_ps(*scale);
    words_first = nibble_words_avx512(values, s);
    words_second = nibble_words_avx512(values + 16, s);
  }
  // The words' low four bits are the nibbles: the even values' go low and
  // the odd values' high in each byte, and the truncating narrow keeps it.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i low = _mm512_permutex2var_epi32(words_first, even, words_second);
  const __m512i high = _mm512_slli_epi32(_mm512_permutex2var_epi32(words_first, odd, words_second), 4);
  // 0xCA: the first operand selects between the second (bits set) and the third.
  const __m512i bytes = _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x0F), low, high, 0xCA);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(packed), _mm512_cvtepi32_epi8(bytes));
}

constexpr size_t kBatchGroups = 16;

// Lane g of the result is the largest of the sixteen lanes of words[g],
// compared as unsigned integers. Each step halves the lanes a group holds
// and doubles the groups a vector holds; the last one leaves group 4j + k in
// lane 4k + j, which the final permutation puts back.
__attribute__((target("avx512f"))) inline __m512i reduce_max_transposed(const __m512i (&words)[kBatchGroups]) {
  __m512i eighths[8], quarters[4], halves[2];
  for (int i = 0; i < 8; ++i) {
    const __m512i a = words[2 * i], b = words[2 * i + 1];
    eighths[i] = _mm512_max_epu32(_mm512_shuffle_i32x4(a, b, 0x44), _mm512_shuffle_i32x4(a, b, 0xEE));
  }
  for (int i = 0; i < 4; ++i) {
    const __m512i a = eighths[2 * i], b = eighths[2 * i + 1];
    quarters[i] = _mm512_max_epu32(_mm512_shuffle_i32x4(a, b, 0x88), _mm512_shuffle_i32x4(a, b, 0xDD));
  }
  for (int i = 0; i < 2; ++i) {
    const __m512i a = quarters[2 * i], b = quarters[2 * i + 1];
    halves[i] = _mm512_max_epu32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
  }
  const __m512 a = _mm512_castsi512_ps(halves[0]), b = _mm512_castsi512_ps(halves[1]);
  const __m512i transposed = _mm512_max_epu32(_mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                              _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(order, transposed);
}

// Up to sixteen groups at a time, so that their scales and reciprocals take
// one vector division each. The magnitudes' bits order as the magnitudes
// do, and a NaN's lie above infinity's: their unsigned maximum is the absmax
// of every group without a NaN, and says which groups need the scalar one.
__attribute__((target("avx512f"))) bool quantize_avx512_reciprocal(const float* values, size_t groups, float* scales,
                                                                   uint8_t* packed) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i magnitudes = _mm512_setzero_si512();  // the largest bits of any magnitude
  for (size_t done = 0; done < groups; done += kBatchGroups) {
    const size_t count = std::min(kBatchGroups, groups - done);
    const float* batch = values + done * kGroupValues;
    __m512i largest[kBatchGroups];
    for (size_t g = 0; g < kBatchGroups; ++g) {
      if (g >= count) {
        largest[g] = _mm512_setzero_si512();
        continue;
      }
      const __m512i first = _mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(batch + g * kGroupValues)), magnitude);
      const __m512i second =
          _mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(batch + g * kGroupValues + 16)), magnitude);
      largest[g] = _mm512_max_epu32(first, second);
    }
    __m512i absmax_bits = reduce_max_transposed(largest);
    magnitudes = _mm512_max_epu32(magnitudes, absmax_bits);
    const __mmask16 with_nan = _mm512_cmpgt_epu32_mask(absmax_bits, _mm512_set1_epi32(kExponentBits));
    if (with_nan != 0) [[unlikely]] {
      alignas(64) float absmax[kBatchGroups];
      _mm512_store_si512(absmax, absmax_bits);
      for (size_t g = 0; g < count; ++g)
        if ((with_nan >> g) & 1) absmax[g] = absmax_skipping_nan(batch + g * kGroupValues);
      absmax_bits = _mm512_load_si512(absmax);
    }
    const __m512 absmax = _mm512_castsi512_ps(absmax_bits);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __mmask16 zero = _mm512_cmp_ps_mask(absmax, _mm512_setzero_ps(), _CMP_EQ_OQ);
    const __m512 scale = _mm512_mask_mov_ps(_mm512_div_ps(absmax, _mm512_set1_ps(7.0f)), zero, one);
    const __mmask16 normal = _mm512_cmp_ps_mask(scale, _mm512_set1_ps(kSmallestNormal), _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(scale, _mm512_set1_ps(kLargestNormal), _CMP_LE_OQ);
    alignas(64) float reciprocals[kBatchGroups];
    _mm512_store_ps(reciprocals, _mm512_mask_div_ps(_mm512_set1_ps(kNaN), normal, one, scale));
    float* batch_scales = scales + done;
    _mm512_mask_storeu_ps(batch_scales, static_cast<__mmask16>((1u << count) - 1), scale);
    for (size_t g = 0; g < count; ++g)
      encode_group_reciprocal(batch + g * kGroupValues, reciprocals[g], batch_scales + g,
                              packed + (done + g) * kGroupBytes);
  }
  return _mm512_cmpgt_epu32_mask(magnitudes, _mm512_set1_epi32(kLargestFinite)) == 0;
}

// The same method on eight lanes. Without an explicit rounding, the fused
// sum rounds in the processor's mode: in a directed one n may be the integer
// on the far side of v * r, which the test then refuses, so such a mode only
// sends more vectors to the dividing path.
constexpr size_t kBatchGroupsAvx2 = 8;

// Eight values' sums M + n; clears the lanes of `safe` whose n fails the test.
__attribute__((target("avx2,fma"))) inline __m256 biased8_reciprocal(const float* values, __m256 reciprocal,
                                                                     __m256& safe) {
  const __m256 v = _mm256_loadu_ps(values);
  const __m256 bias = _mm256_set1_ps(kNibbleBias);
  const __m256 biased = _mm256_fmadd_ps(v, reciprocal, bias);
  const __m256 offset = _mm256_fmsub_ps(v, reciprocal, _mm256_sub_ps(biased, bias));
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), offset);
  safe = _mm256_and_ps(safe, _mm256_cmp_ps(magnitude, _mm256_set1_ps(kSafeOffset), _CMP_LT_OQ));
  return biased;
}

__attribute__((target("avx2"))) inline __m256i low_nibbles8(__m256 biased) {
  return _mm256_and_si256(_mm256_castps_si256(biased), _mm256_set1_epi32(0x0F));
}

// One group to its sixteen bytes.
__attribute__((target("avx2,fma"))) inline void encode_group_reciprocal_avx2(const float* values, float reciprocal,
                                                                             const float* scale, uint8_t* packed) {
  const __m256 r = _mm256_set1_ps(reciprocal);
  __m256 safe = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const __m256 biased0 = biased8_reciprocal(values, r, safe);
  const __m256 biased1 = biased8_reciprocal(values + 8, r, safe);
  const __m256 biased2 = biased8_reciprocal(values + 16, r, safe);
  const __m256 biased3 = biased8_reciprocal(values + 24, r, safe);
  __m256i words01, words23;
  if (_mm256_movemask_ps(safe) != 0xFF) [[unlikely]] {
    const __m256 s = _mm256_set1_ps(*scale);
    words01 = _mm256_packs_epi32(nibbles8_avx2(values, s), nibbles8_avx2(values + 8, s));
    words23 = _mm256_packs_epi32(nibbles8_avx2(values + 16, s), nibbles8_avx2(values + 24, s));
  } else {
    words01 = _mm256_packs_epi32(low_nibbles8(biased0), low_nibbles8(biased1));
    words23 = _mm256_packs_epi32(low_nibbles8(biased2), low_nibbles8(biased3));
  }
  // As in the dividing kernel: two in-lane packs, then the words back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23), order);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(packed),
                   pair_nibbles(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
}

// Lane g of the result is the largest of the eight lanes of words[g],
// compared as integers (every word here is a magnitude's bits, so signed
// and unsigned order agree). The last step leaves groups 0, 2, 4, 6 in the
// low half and 1, 3, 5, 7 in the high one.
__attribute__((target("avx2"))) inline __m256i reduce_max_transposed_avx2(const __m256i (&words)[kBatchGroupsAvx2]) {
  __m256i halves[4], quarters[2];
  for (int i = 0; i < 4; ++i) {
    const __m256i a = words[2 * i], b = words[2 * i + 1];
    halves[i] = _mm256_max_epu32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
  }
  for (int i = 0; i < 2; ++i) {
    const __m256i a = halves[2 * i], b = halves[2 * i + 1];
    quarters[i] = _mm256_max_epu32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  }
  const __m256 a = _mm256_castsi256_ps(quarters[0]), b = _mm256_castsi256_ps(quarters[1]);
  const __m256i transposed = _mm256_max_epu32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                              _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  return _mm256_permutevar8x32_epi32(transposed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The largest bits of a group's magnitudes, lane by lane.
__attribute__((target("avx2"))) inline __m256i largest_magnitude_avx2(const float* values) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  __m256i bits[4];
  for (int i = 0; i < 4; ++i)
    bits[i] = _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(values + 8 * i)), magnitude);
  return _mm256_max_epu32(_mm256_max_epu32(bits[0], bits[1]), _mm256_max_epu32(bits[2], bits[3]));
}

// Eight groups at a time share one division for their scales and one for
// their reciprocals; absmax and the finiteness flag as in the AVX-512 kernel.
__attribute__((target("avx2,fma"))) bool quantize_avx2_reciprocal(const float* values, size_t groups, float* scales,
                                                                  uint8_t* packed) {
  __m256i magnitudes = _mm256_setzero_si256();  // the largest bits of any magnitude
  for (size_t done = 0; done < groups; done += kBatchGroupsAvx2) {
    const size_t count = std::min(kBatchGroupsAvx2, groups - done);
    const float* batch = values + done * kGroupValues;
    __m256i largest[kBatchGroupsAvx2];
    for (size_t g = 0; g < kBatchGroupsAvx2; ++g)
      largest[g] = g < count ? largest_magnitude_avx2(batch + g * kGroupValues) : _mm256_setzero_si256();
    __m256i absmax_bits = reduce_max_transposed_avx2(largest);
    magnitudes = _mm256_max_epu32(magnitudes, absmax_bits);
    const int with_nan =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(absmax_bits, _mm256_set1_epi32(kExponentBits))));
    if (with_nan != 0) [[unlikely]] {
      alignas(32) float absmax[kBatchGroupsAvx2];
      _mm256_store_si256(reinterpret_cast<__m256i*>(absmax), absmax_bits);
      for (size_t g = 0; g < count; ++g)
        if ((with_nan >> g) & 1) absmax[g] = absmax_skipping_nan(batch + g * kGroupValues);
      absmax_bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(absmax));
    }
    const __m256 absmax = _mm256_castsi256_ps(absmax_bits);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_cmp_ps(absmax, _mm256_setzero_ps(), _CMP_EQ_OQ);
    const __m256 scale = _mm256_blendv_ps(_mm256_div_ps(absmax, _mm256_set1_ps(7.0f)), one, zero);
    alignas(32) float batch_scales[kBatchGroupsAvx2];
    alignas(32) float reciprocals[kBatchGroupsAvx2];
    _mm256_store_ps(batch_scales, scale);
    const __m256 normal = _mm256_and_ps(_mm256_cmp_ps(scale, _mm256_set1_ps(kSmallestNormal), _CMP_GE_OQ),
                                        _mm256_cmp_ps(scale, _mm256_set1_ps(kLargestNormal), _CMP_LE_OQ));
    _mm256_store_ps(reciprocals, _mm256_blendv_ps(_mm256_set1_ps(kNaN), _mm256_div_ps(one, scale), normal));
    std::copy_n(batch_scales, count, scales + done);
    for (size_t g = 0; g < count; ++g)
      encode_group_reciprocal_avx2(batch + g * kGroupValues, reciprocals[g], batch_scales + g,
                                   packed + (done + g) * kGroupBytes);
  }
  const __m256i beyond = _mm256_cmpgt_epi32(magnitudes, _mm256_set1_epi32(kLargestFinite));
  return _mm256_movemask_epi8(beyond) == 0;
}

bool cpu_has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}

bool cpu_has_avx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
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

std::vector<NamedQ4Quantizer> supported_q4_quantizers() {
  std::vector<NamedQ4Quantizer> kernels{{"scalar", quantize_scalar}};
#if defined(CDW_Q4_X86)
  kernels.push_back({"sse2", quantize_sse2});
  if (cpu_has_avx2()) kernels.push_back({"avx2", quantize_avx2});
  if (cpu_has_avx2() && cpu_has_fma()) kernels.push_back({"avx2_reciprocal", quantize_avx2_reciprocal});
  if (cpu_has_avx512f()) {
    kernels.push_back({"avx512", quantize_avx512});
    kernels.push_back({"avx512_reciprocal", quantize_avx512_reciprocal});
  }
#endif
  return kernels;
}

Q4QuantizeKernel q4_quantize_kernel() {
  static const Q4QuantizeKernel kernel = supported_q4_quantizers().back().quantize;
  return kernel;
}

}  // namespace cdw_storage
