/*
 * Converts between single and half precision: one value at a time with integer bit arithmetic, and
 * over spans through one of two kernel pairs. The scalar functions make up the portable kernels.
 * The F16C kernels convert eight values per instruction and pass a short tail through a
 * zero-padded local copy. kernels() probes the processor once, on first use, and the span entry
 * points dispatch through its choice.
 */
#include "core/half.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>

namespace cdw_core {

uint16_t float_to_half(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t exponent = (x >> 23) & 0xFF;
  const uint32_t fraction = x & 0x7FFFFF;

  if (exponent == 255) {  // infinity, or NaN kept a NaN with its quiet bit set
    return sign | 0x7C00 | (fraction != 0 ? 0x0200 | (fraction >> 13) : 0);
  }
  if (exponent > 142) return sign | 0x7C00;  // |x| >= 2^16
  if (exponent >= 113) {                     // a normal half
    // Rebiases the exponent from 127 to 15 and keeps the top ten fraction bits: 1.0f has exponent
    // 127, giving half exponent 15 and h = 0x3C00.
    uint32_t h = ((exponent - 112) << 10) | (fraction >> 13);
    // rest holds the thirteen dropped bits, and 0x1000 is exactly half a unit: above it rounds up,
    // at it rounds to an even h.
    const uint32_t rest = fraction & 0x1FFF;
    // A carry out of the fraction raises the exponent, up to infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  if (exponent >= 102) {  // a subnormal half, in units of 2^-24
    const uint32_t mantissa = 0x800000 | fraction;
    // The value is mantissa x 2^(exponent-150), so in units of 2^-24 it is the mantissa shifted
    // right by 126 - exponent: exponent 112 (2^-15) gives 0x800000 >> 14 = 0x200.
    const uint32_t shift = 126 - exponent;  // 14 to 24
    uint32_t h = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (h & 1))) ++h;  // may carry into the smallest normal
    return static_cast<uint16_t>(sign | h);
  }
  // An exponent below 102 means |x| < 2^-25, under half the smallest subnormal, so only the sign
  // survives.
  return sign;  // too small, zero, or a single-precision subnormal
}

float half_to_float(uint16_t bits) {
  // Moves the sign from bit 15 to bit 31.
  const uint32_t sign = uint32_t{bits & 0x8000u} << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  const uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0) {
    if (mantissa == 0) return std::bit_cast<float>(sign);
    // Subnormal: mantissa x 2^-24, exact in single precision.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  if (exponent == 31) {
    // NaNs come back quiet, as the processor's conversion makes them.
    const uint32_t quiet = mantissa != 0 ? 0x400000u : 0u;
    return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
  }
  // Rebiases 15 to 127 and places the ten mantissa bits at the top of the 23-bit fraction.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

namespace half_kernels {

bool f16c_available() {
  // Fills in the processor data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx")) return false;
  // Asked of cpuid directly: Clang's __builtin_cpu_supports has no "f16c".
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

void floats_to_halves_portable(std::span<const float> in, std::span<uint16_t> out) {
  // Writes in.size() results with no bounds check, so out must be at least that long.
  for (size_t i = 0; i < in.size(); ++i) out[i] = float_to_half(in[i]);
}

void halves_to_floats_portable(std::span<const uint16_t> in, std::span<float> out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = half_to_float(in[i]);
}

__attribute__((target("avx,f16c"))) void floats_to_halves_f16c(std::span<const float> in, std::span<uint16_t> out) {
  size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    const __m256 v = _mm256_loadu_ps(in.data() + i);
    // Rounds to nearest even with exceptions suppressed, the rounding float_to_half uses.
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), h);
  }
  if (i < in.size()) {
    // The tail is copied into a zeroed eight-lane buffer so the full-width load never reads past
    // in, and only n results are copied back.
    float tail_in[8] = {};
    uint16_t tail_out[8];
    const size_t n = in.size() - i;
    std::memcpy(tail_in, in.data() + i, n * sizeof(float));
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(tail_in), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tail_out), h);
    std::memcpy(out.data() + i, tail_out, n * sizeof(uint16_t));
  }
}

__attribute__((target("avx,f16c"))) void halves_to_floats_f16c(std::span<const uint16_t> in, std::span<float> out) {
  size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    _mm256_storeu_ps(out.data() + i, _mm256_cvtph_ps(h));
  }
  if (i < in.size()) {
    uint16_t tail_in[8] = {};
    float tail_out[8];
    const size_t n = in.size() - i;
    std::memcpy(tail_in, in.data() + i, n * sizeof(uint16_t));
    _mm256_storeu_ps(tail_out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail_in))));
    std::memcpy(out.data() + i, tail_out, n * sizeof(float));
  }
}

}  // namespace half_kernels

namespace {

using Narrow = void (*)(std::span<const float>, std::span<uint16_t>);
using Widen = void (*)(std::span<const uint16_t>, std::span<float>);

// Chosen once per process.
struct Kernels {
  Narrow narrow;
  Widen widen;
};

const Kernels& kernels() {
  // A function-local static is initialised once, even under concurrent first calls, so the probe
  // runs once per process.
  static const Kernels chosen =
      half_kernels::f16c_available()
          ? Kernels{half_kernels::floats_to_halves_f16c, half_kernels::halves_to_floats_f16c}
          : Kernels{half_kernels::floats_to_halves_portable, half_kernels::halves_to_floats_portable};
  return chosen;
}

}  // namespace

void floats_to_halves(std::span<const float> in, std::span<uint16_t> out) {
  // Empty input skips the kernel, and first() trims out to in's length.
  if (!in.empty()) kernels().narrow(in, out.first(in.size()));
}

void halves_to_floats(std::span<const uint16_t> in, std::span<float> out) {
  if (!in.empty()) kernels().widen(in, out.first(in.size()));
}

}  // namespace cdw_core
