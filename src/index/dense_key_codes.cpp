#include "index/dense_key_codes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

constexpr size_t BLOCK = 8;  // views per block, as the float layout
constexpr float kInf = std::numeric_limits<float>::infinity();

// Past this norm a sum of products could overflow single precision, where the
// bound no longer holds.
constexpr double kLargestBoundedNorm = 0x1p60;
// Every norm counts as at least this much: G n n' >= 2^-18 * 2^-80 is then an
// absolute slack far above what underflow can take (each of at most 2^16
// products loses at most 2^-150, the bound's own products no more).
constexpr double kSmallestNorm = 0x1p-40;
// The terms are computed in double and stored in single precision rounded
// up; growing each by this factor covers those roundings and the two
// products and one sum of score_bounds' slack with room to spare.
constexpr double kTermGrowth = 1.0 + 0x1p-16;

// Rounded up to a float, after growing by kTermGrowth.
float grown(double v) {
  const double g = v * kTermGrowth;
  const auto f = static_cast<float>(g);
  return static_cast<double>(f) >= g ? f : std::nextafter(f, kInf);
}

// G: gamma_D for the in-order sum of D rounded products, plus 2^-18 for the
// rest of score_bounds' arithmetic, relative to n n': converting the integer
// sum (past 2^24) and multiplying it by the two scales (3 roundings of
// |s t (c . d)| <= n n'), and adding the slack (one rounding of at most
// (1 + 4 + G) n n', as e <= |x| + |s c| <= 2 n): about 9 u, far below 2^-18
// = 64 u. The final product by the score's factor rounds monotonically and
// needs nothing.
double rounding_coefficient(size_t dim) {
  const double du = static_cast<double>(dim) * 0x1p-24;
  return du / (1.0 - du) + 0x1p-18;
}

struct ExactTerms {
  double scale = 0;
  double error_norm = 0;
  double norm = 0;
  bool bounded = false;
};

ExactTerms quantise(std::span<const float> x, int8_t* codes) {
  float largest = 0;
  double norm_sq = 0;
  bool finite = true;
  for (float v : x) {
    finite = finite && std::isfinite(v);
    largest = std::max(largest, std::fabs(v));
    norm_sq += static_cast<double>(v) * v;
  }
  if (!finite || !(std::sqrt(norm_sq) <= kLargestBoundedNorm)) {
    std::fill(codes, codes + x.size(), int8_t{0});
    return {};
  }
  const float scale = largest / 127.0f;
  double error_sq = 0, quantised_sq = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double value = 0;
    if (scale > 0) value = std::clamp(std::nearbyint(x[i] / static_cast<double>(scale)), -127.0, 127.0);
    codes[i] = static_cast<int8_t>(value);
    // Exact: a float times a small integer fits a double.
    const double approx = static_cast<double>(scale) * codes[i];
    const double error = static_cast<double>(x[i]) - approx;
    error_sq += error * error;
    quantised_sq += approx * approx;
  }
  return {scale, std::sqrt(error_sq), std::max({std::sqrt(norm_sq), std::sqrt(quantised_sq), kSmallestNorm}), true};
}

}  // namespace

CodeTerms quantise_view(std::span<const float> x, int8_t* codes) {
  const ExactTerms t = quantise(x, codes);
  if (!t.bounded) return {0, kInf, kInf};
  return {static_cast<float>(t.scale), grown(t.error_norm), grown(t.norm)};
}

std::optional<QueryCodes> quantise_query(std::span<const float> y) {
  if (y.size() > MOST_CODED_VALUES) return std::nullopt;
  QueryCodes q;
  q.codes.assign(code_groups(y.size()) * CODE_GROUP, 0);
  const ExactTerms t = quantise(y, q.codes.data());
  if (!t.bounded) return std::nullopt;
  q.scale = static_cast<float>(t.scale);
  q.norm = grown(t.norm);
  q.slack = grown(t.error_norm + rounding_coefficient(y.size()) * t.norm);
  return q;
}

void code_dots_portable(const int8_t* query, const int8_t* blocks, size_t groups, size_t n_blocks, int32_t* out) {
  const size_t stride = groups * CODE_GROUP * BLOCK;
  for (size_t b = 0; b < n_blocks; ++b) {
    const int8_t* block = blocks + b * stride;
    for (size_t lane = 0; lane < BLOCK; ++lane) {
      int32_t sum = 0;
      for (size_t g = 0; g < groups; ++g) {
        for (size_t j = 0; j < CODE_GROUP; ++j) {
          sum += int32_t{query[g * CODE_GROUP + j]} * block[g * CODE_GROUP * BLOCK + lane * CODE_GROUP + j];
        }
      }
      out[b * BLOCK + lane] = sum;
    }
  }
}

namespace {

// A group's four query codes, broadcast to every lane.
__attribute__((target("avx2"))) inline __m256i query_word(const int8_t* query, size_t g) {
  int32_t word;
  std::memcpy(&word, query + g * CODE_GROUP, sizeof(word));
  return _mm256_set1_epi32(word);
}

// c . d = |c| . (sign of c applied to d): the unsigned-by-signed byte
// products the instructions take. Codes are within [-127, 127], so a pair
// of products stays below 2^15 and never saturates.
__attribute__((target("avx2"))) inline __m256i step_avx2(__m256i acc, __m256i q, const int8_t* codes) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(c), _mm256_sign_epi8(q, c));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

__attribute__((target("avx2,avx512vl,avx512vnni"))) inline __m256i step_vnni(__m256i acc, __m256i q,
                                                                             const int8_t* codes) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  return _mm256_dpbusd_epi32(acc, _mm256_abs_epi8(c), _mm256_sign_epi8(q, c));
}

}  // namespace

// Four blocks per pass: independent accumulators hide the latency of the
// multiply-adds while the query word is broadcast once. One body for both
// units (a template cannot carry the target of its instantiation).
#define CDW_CODE_DOTS_BODY(STEP)                                                                    \
  const size_t stride = groups * CODE_GROUP * BLOCK;                                                \
  constexpr size_t GROUP_BYTES = CODE_GROUP * BLOCK;                                                \
  size_t b = 0;                                                                                     \
  for (; b + 4 <= n_blocks; b += 4) {                                                               \
    const int8_t* p = blocks + b * stride;                                                          \
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();                               \
    __m256i a2 = _mm256_setzero_si256(), a3 = _mm256_setzero_si256();                               \
    for (size_t g = 0; g < groups; ++g) {                                                           \
      const __m256i q = query_word(query, g);                                                       \
      a0 = STEP(a0, q, p + g * GROUP_BYTES);                                                        \
      a1 = STEP(a1, q, p + stride + g * GROUP_BYTES);                                               \
      a2 = STEP(a2, q, p + 2 * stride + g * GROUP_BYTES);                                           \
      a3 = STEP(a3, q, p + 3 * stride + g * GROUP_BYTES);                                           \
    }                                                                                               \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * BLOCK), a0);                           \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (b + 1) * BLOCK), a1);                     \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (b + 2) * BLOCK), a2);                     \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (b + 3) * BLOCK), a3);                     \
  }                                                                                                 \
  for (; b < n_blocks; ++b) {                                                                       \
    const int8_t* p = blocks + b * stride;                                                          \
    __m256i acc = _mm256_setzero_si256();                                                           \
    for (size_t g = 0; g < groups; ++g) acc = STEP(acc, query_word(query, g), p + g * GROUP_BYTES); \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * BLOCK), acc);                          \
  }

__attribute__((target("avx2"))) void code_dots_avx2(const int8_t* query, const int8_t* blocks, size_t groups,
                                                    size_t n_blocks, int32_t* out) {
  CDW_CODE_DOTS_BODY(step_avx2)
}

__attribute__((target("avx2,avx512vl,avx512vnni"))) void code_dots_vnni(const int8_t* query, const int8_t* blocks,
                                                                        size_t groups, size_t n_blocks, int32_t* out) {
  CDW_CODE_DOTS_BODY(step_vnni)
}

#undef CDW_CODE_DOTS_BODY

bool code_dots_vnni_runs_here() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return runs;
}

CodeDotsKernel chosen_code_dots_kernel() {
  static const CodeDotsKernel kernel = code_dots_vnni_runs_here() ? code_dots_vnni
                                       : cdw_keys::cpu_has_avx2() ? code_dots_avx2
                                                                  : code_dots_portable;
  return kernel;
}

}  // namespace cdw_index
