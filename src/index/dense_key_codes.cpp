#include "index/dense_key_codes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The margin of G for the rest of code_bounds' arithmetic, relative to
// n n': converting the integer sum (past 2^24) and multiplying it by the two
// scales (3 roundings of |s t (c . d)| <= n n'), and adding the slack (one
// rounding of at most (1 + 4 + G) n n', as e <= |x| + |s c| <= 2 n): about
// 9 u, far below 2^-18 = 64 u. The final product by the score's factor
// rounds monotonically and needs nothing.
constexpr double BOUND_MARGIN = 0x1p-18;

}  // namespace

CodeTerms quantise_view(std::span<const float> x, uint8_t* codes, size_t group_stride) {
  const Int8Terms t = quantise_int8(x, [&](size_t i, int32_t code) {
    codes[i / CODE_GROUP * group_stride + i % CODE_GROUP] = static_cast<uint8_t>(code + CODE_OFFSET);
  });
  if (!t.bounded) return {0, kInf, kInf};
  return {static_cast<float>(t.scale), grown_bound_term(t.error_norm), grown_bound_term(t.norm)};
}

std::optional<QueryCodes> quantise_query(std::span<const float> y) {
  if (y.size() > MOST_CODED_VALUES) return std::nullopt;
  QueryCodes q;
  const size_t groups = code_groups(y.size());
  q.codes.assign(groups * CODE_GROUP, 0);
  const Int8Terms t = quantise_int8(y, [&](size_t i, int32_t code) { q.codes[i] = static_cast<int8_t>(code); });
  if (!t.bounded) return std::nullopt;
  q.lanes.assign((groups + groups % 2) * CODE_GROUP * CODE_BLOCK, 0);
  for (size_t g = 0; g < groups; ++g) {
    for (size_t lane = 0; lane < CODE_BLOCK; ++lane) {
      std::copy_n(q.codes.data() + g * CODE_GROUP, CODE_GROUP, q.lanes.data() + (g * CODE_BLOCK + lane) * CODE_GROUP);
    }
  }
  for (int8_t c : q.codes) q.offset_sum += CODE_OFFSET * c;
  q.scale = static_cast<float>(t.scale);
  q.norm = grown_bound_term(t.norm);
  q.slack = grown_bound_term(t.error_norm + rounding_coefficient(y.size(), BOUND_MARGIN) * t.norm);
  return q;
}

namespace {

void code_bounds_portable(const QueryCodes& q, const ViewTerms& views, size_t n, float score_scale, float floor,
                          uint8_t holder, BoundsOut out) {
  for (size_t i = 0; i < n; ++i) {
    const float approx = static_cast<float>(views.dots[i]) * (views.scales[i] * q.scale);
    const float bound = views.error_norms[i] * q.norm + views.norms[i] * q.slack;
    out.lower[i] = (approx - bound) * score_scale;
    out.upper[i] = (approx + bound) * score_scale;
    if (!(out.upper[i] < floor) && (views.holders[i] & holder) != 0) out.reaching[i / 64] |= uint64_t{1} << (i % 64);
  }
}

// The same operations in the same order, eight views at a time (no fused
// multiply-add in this target: each product rounds as in the loop above).
__attribute__((target("avx2"))) void code_bounds_avx2(const QueryCodes& q, const ViewTerms& views, size_t n,
                                                      float score_scale, float floor, uint8_t holder, BoundsOut out) {
  const __m256 t = _mm256_set1_ps(q.scale);
  const __m256 query_norm = _mm256_set1_ps(q.norm);
  const __m256 slack = _mm256_set1_ps(q.slack);
  const __m256 factor = _mm256_set1_ps(score_scale);
  const __m256 floors = _mm256_set1_ps(floor);
  const __m128i holder_bit = _mm_set1_epi8(static_cast<char>(holder));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 dot = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(views.dots + i)));
    const __m256 approx = _mm256_mul_ps(dot, _mm256_mul_ps(_mm256_loadu_ps(views.scales + i), t));
    const __m256 bound = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(views.error_norms + i), query_norm),
                                       _mm256_mul_ps(_mm256_loadu_ps(views.norms + i), slack));
    const __m256 upper = _mm256_mul_ps(_mm256_add_ps(approx, bound), factor);
    _mm256_storeu_ps(out.lower + i, _mm256_mul_ps(_mm256_sub_ps(approx, bound), factor));
    _mm256_storeu_ps(out.upper + i, upper);
    // Not less than, unordered included: as the loop above.
    const auto reaches = static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(upper, floors, _CMP_NLT_UQ)));
    const __m128i holders = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(views.holders + i));
    const auto held =
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(holders, holder_bit), holder_bit)) & 0xff);
    out.reaching[i / 64] |= (reaches & held) << (i % 64);
  }
  // The last few views, if any: when n is a multiple of 64, reaching has no
  // word at i / 64.
  if (i == n) return;
  const ViewTerms rest{views.dots + i, views.scales + i, views.error_norms + i, views.norms + i, views.holders + i};
  uint64_t rest_reaching = 0;
  code_bounds_portable(q, rest, n - i, score_scale, floor, holder, {out.lower + i, out.upper + i, &rest_reaching});
  out.reaching[i / 64] |= rest_reaching << (i % 64);
}

}  // namespace

void code_bounds(const QueryCodes& q, const ViewTerms& views, size_t n, float score_scale, float floor, uint8_t holder,
                 BoundsOut out) {
  std::fill(out.reaching, out.reaching + (n + 63) / 64, uint64_t{0});
  if (cdw_keys::cpu_has_avx2()) {
    code_bounds_avx2(q, views, n, score_scale, floor, holder, out);
  } else {
    code_bounds_portable(q, views, n, score_scale, floor, holder, out);
  }
}

void code_dots_portable(const QueryCodes& q, const uint8_t* blocks, size_t groups, size_t n_blocks, int32_t* out) {
  const size_t stride = groups * CODE_GROUP * CODE_BLOCK;
  for (size_t b = 0; b < n_blocks; ++b) {
    const uint8_t* block = blocks + b * stride;
    for (size_t lane = 0; lane < CODE_BLOCK; ++lane) {
      int32_t sum = 0;
      for (size_t g = 0; g < groups; ++g) {
        for (size_t j = 0; j < CODE_GROUP; ++j) {
          const int32_t code = int32_t{block[(g * CODE_BLOCK + lane) * CODE_GROUP + j]} - CODE_OFFSET;
          sum += int32_t{q.codes[g * CODE_GROUP + j]} * code;
        }
      }
      out[b * CODE_BLOCK + lane] = sum;
    }
  }
}

// Without the 8-bit multiply-add: c . d = |c| . (sign of c applied to d),
// unsigned by signed bytes in pairs to 16 bits, then to 32. Codes are within
// [-127, 127], so a pair of products stays below 2^15 and never saturates.
__attribute__((target("avx2"))) void code_dots_avx2(const QueryCodes& q, const uint8_t* blocks, size_t groups,
                                                    size_t n_blocks, int32_t* out) {
  constexpr size_t GROUP_BYTES = CODE_GROUP * CODE_BLOCK;
  const size_t stride = groups * GROUP_BYTES;
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t b = 0; b < n_blocks; ++b) {
    const uint8_t* block = blocks + b * stride;
    __m256i acc = _mm256_setzero_si256();
    for (size_t g = 0; g < groups; ++g) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.lanes.data() + g * GROUP_BYTES));
      const __m256i c =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + g * GROUP_BYTES)), offset);
      const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(c), _mm256_sign_epi8(d, c));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * CODE_BLOCK), acc);
  }
}

namespace {

struct VnniTail {
  const uint8_t* blocks;
  size_t stride;
  const int8_t* lanes;
  bool odd;          // whether a block ends in an odd group
  size_t odd_group;  // and its offset in the block
  __m256i offset_sum;
  int32_t* out;
};

// Adds the accumulator's halves (and an odd last group), takes the offset
// off and stores block b's eight dots.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) inline void finish_vnni(const VnniTail& t, __m512i acc,
                                                                                        size_t b) {
  // (The masked form: the plain one trips a false uninitialised warning in
  // this compiler's header.)
  __m256i sum =
      _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xff, acc, 0), _mm512_maskz_extracti64x4_epi64(0xff, acc, 1));
  if (t.odd) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.blocks + b * t.stride + t.odd_group));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.lanes + t.odd_group));
    sum = _mm256_dpbusd_epi32(sum, c, d);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.out + b * CODE_BLOCK), _mm256_sub_epi32(sum, t.offset_sum));
}

}  // namespace

// Two groups of a block per 512-bit step (the query's lanes line up with
// them), four blocks side by side; the halves of each accumulator then sum
// to the eight views' dots. An odd last group takes a 256-bit step.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void code_dots_vnni(const QueryCodes& q,
                                                                                    const uint8_t* blocks,
                                                                                    size_t groups, size_t n_blocks,
                                                                                    int32_t* out) {
  constexpr size_t GROUP_BYTES = CODE_GROUP * CODE_BLOCK;
  const size_t stride = groups * GROUP_BYTES;
  const size_t pairs = groups / 2;
  const int8_t* lanes = q.lanes.data();
  const VnniTail tail{blocks, stride, lanes, groups % 2 != 0, pairs * 2 * GROUP_BYTES, _mm256_set1_epi32(q.offset_sum),
                      out};
  size_t b = 0;
  for (; b + 4 <= n_blocks; b += 4) {
    const uint8_t* p = blocks + b * stride;
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    __m512i a2 = _mm512_setzero_si512(), a3 = _mm512_setzero_si512();
    for (size_t h = 0; h < pairs; ++h) {
      const size_t at = h * 2 * GROUP_BYTES;
      const __m512i d = _mm512_loadu_si512(lanes + at);
      a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(p + at), d);
      a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(p + stride + at), d);
      a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(p + 2 * stride + at), d);
      a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(p + 3 * stride + at), d);
    }
    finish_vnni(tail, a0, b);
    finish_vnni(tail, a1, b + 1);
    finish_vnni(tail, a2, b + 2);
    finish_vnni(tail, a3, b + 3);
  }
  for (; b < n_blocks; ++b) {
    const uint8_t* p = blocks + b * stride;
    __m512i acc = _mm512_setzero_si512();
    for (size_t h = 0; h < pairs; ++h) {
      const size_t at = h * 2 * GROUP_BYTES;
      acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(p + at), _mm512_loadu_si512(lanes + at));
    }
    finish_vnni(tail, acc, b);
  }
}

CodeDotsKernel chosen_code_dots_kernel() {
  static const CodeDotsKernel kernel = cdw_keys::cpu_has_avx512_vnni() ? code_dots_vnni
                                       : cdw_keys::cpu_has_avx2()      ? code_dots_avx2
                                                                       : code_dots_portable;
  return kernel;
}

}  // namespace cdw_index
