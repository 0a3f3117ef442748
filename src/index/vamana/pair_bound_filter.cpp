#include "index/vamana/pair_bound_filter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "index/int8_bound_terms.h"
#include "index/vamana/pair_tile_kernels.h"

namespace cdw_index {
namespace {

constexpr size_t T = PAIR_TILE;
constexpr float kInf = std::numeric_limits<float>::infinity();

// The margin of G for the bound's own conversion and products of integer
// sums past 2^24. G is infinite past the values the integer sums hold: no
// pair is ever passed over.
constexpr double BOUND_MARGIN = 0x1p-20;

struct NodeTerms {
  float scale = 0;
  float error_norm = 0;
  float norm = 0;
  float rounded_norm = 0;
  int32_t row_sum = 0;
};

// Quantises one node into q (dim values) and returns its bound terms.
NodeTerms quantise(const float* x, size_t dim, double rounding, int8_t* q) {
  int32_t sum = 0;
  const Int8Terms t = quantise_int8(std::span<const float>(x, dim), [&](size_t d, int32_t code) {
    q[d] = static_cast<int8_t>(code);
    sum += code;
  });
  if (!t.bounded || std::isinf(rounding)) {
    std::fill(q, q + dim, int8_t{0});
    return {0, kInf, kInf, kInf, 0};
  }
  NodeTerms terms;
  terms.scale = static_cast<float>(t.scale);
  terms.error_norm = grown_bound_term(t.error_norm);
  terms.norm = grown_bound_term(t.norm);
  terms.rounded_norm = grown_bound_term(rounding * t.norm);
  terms.row_sum = CODE_OFFSET * sum;
  return terms;
}

struct TileInputs {
  const int8_t* rows;
  const uint8_t* columns;
  size_t groups;
  const int32_t* row_sums;
  const float* row_scales;
  const float* column_scales;
  const float* row_error_norms;
  const float* column_error_norms;
  const float* row_norms;
  const float* column_norms;
  const float* row_rounded_norms;
  const float* row_floors;
  const float* column_floors;
};

// A row's four bytes of one group, read as the instruction's broadcast operand.
using RowWord __attribute__((may_alias)) = int32_t;

// Sixteen 32-bit integer accumulators, one per row, summing four byte
// products per column lane and step; the bound then in single precision.
__attribute__((target("avx512f,avx512vnni"))) uint32_t keep_tile_avx512vnni(const TileInputs& in, uint32_t* keep) {
  __m512i acc[T];
#pragma GCC unroll 16
  for (size_t i = 0; i < T; ++i) acc[i] = _mm512_setzero_si512();
  for (size_t g = 0; g < in.groups; ++g) {
    const __m512i c = _mm512_load_si512(in.columns + g * T * CODE_GROUP);
    const int8_t* r = in.rows + g * T * CODE_GROUP;
    // Written out: the compiler copies every accumulator twice per step
    // around the intrinsic, and does not take the row's four bytes straight
    // from memory as a broadcast operand.
#pragma GCC unroll 16
    for (size_t i = 0; i < T; ++i) {
      asm("vpdpbusd %2%{1to16%}, %1, %0"
          : "+v"(acc[i])
          : "v"(c), "m"(*reinterpret_cast<const RowWord*>(r + i * CODE_GROUP)));
    }
  }
  const __m512 column_scales = _mm512_loadu_ps(in.column_scales);
  const __m512 column_error_norms = _mm512_loadu_ps(in.column_error_norms);
  const __m512 column_norms = _mm512_loadu_ps(in.column_norms);
  const __m512 column_floors = _mm512_loadu_ps(in.column_floors);
  uint32_t rows_kept = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < T; ++i) {
    // (The masked form: the plain one trips a false uninitialised warning in
    // this compiler's header.)
    const __m512 dots = _mm512_maskz_cvtepi32_ps(0xffff, _mm512_sub_epi32(acc[i], _mm512_set1_epi32(in.row_sums[i])));
    const __m512 scales = _mm512_mul_ps(_mm512_set1_ps(in.row_scales[i]), column_scales);
    __m512 slack = _mm512_mul_ps(_mm512_set1_ps(in.row_error_norms[i]), column_norms);
    slack = _mm512_fmadd_ps(_mm512_set1_ps(in.row_norms[i]), column_error_norms, slack);
    slack = _mm512_fmadd_ps(_mm512_set1_ps(in.row_rounded_norms[i]), column_norms, slack);
    const __m512 bound = _mm512_fmadd_ps(dots, scales, slack);
    // Ordered compares: false for NaN, so a NaN bound or floor keeps the pair.
    const __mmask16 below_row = _mm512_cmp_ps_mask(bound, _mm512_set1_ps(in.row_floors[i]), _CMP_LT_OQ);
    const __mmask16 below_column = _mm512_cmp_ps_mask(bound, column_floors, _CMP_LT_OQ);
    keep[i] = static_cast<uint16_t>(~(below_row & below_column));
    rows_kept |= static_cast<uint32_t>(keep[i] != 0) << i;
  }
  return rows_kept;
}

}  // namespace

PairBounds::PairBounds(std::span<const float> vectors, size_t n, size_t dim, cdw_core::ThreadPool& pool)
    : groups_(code_groups(dim)), blocks_((n + T - 1) / T) {
  const size_t panel_bytes = groups_ * T * CODE_GROUP;
  const size_t nodes = blocks_ * T;
  row_bytes_ = new_panel_array<int8_t>(blocks_ * panel_bytes);
  column_bytes_ = new_panel_array<uint8_t>(blocks_ * panel_bytes);
  row_sums_ = new_panel_array<int32_t>(nodes);
  scales_ = new_panel_array<float>(nodes);
  error_norms_ = new_panel_array<float>(nodes);
  norms_ = new_panel_array<float>(nodes);
  rounded_norms_ = new_panel_array<float>(nodes);

  const double rounding = rounding_coefficient(dim, BOUND_MARGIN);
  pool.parallel_for(blocks_, [&](size_t block) {
    std::vector<int8_t> q(groups_ * CODE_GROUP);
    std::vector<float> zeros(dim, 0.0f);
    int8_t* rows = row_bytes_.get() + block * panel_bytes;
    uint8_t* columns = column_bytes_.get() + block * panel_bytes;
    for (size_t c = 0; c < T; ++c) {
      const size_t node = block * T + c;
      const float* x = node < n ? vectors.data() + node * dim : zeros.data();
      std::fill(q.begin(), q.end(), int8_t{0});
      const NodeTerms terms = quantise(x, dim, rounding, q.data());
      for (size_t d = 0; d < q.size(); ++d) {
        const size_t at = (d / CODE_GROUP) * T * CODE_GROUP + c * CODE_GROUP + d % CODE_GROUP;
        rows[at] = q[d];
        columns[at] = static_cast<uint8_t>(q[d] + CODE_OFFSET);
      }
      row_sums_[node] = terms.row_sum;
      scales_[node] = terms.scale;
      error_norms_[node] = terms.error_norm;
      norms_[node] = terms.norm;
      rounded_norms_[node] = terms.rounded_norm;
    }
  });
}

uint32_t PairBounds::keep_tile(size_t row_block, size_t column_block, const float* row_floors,
                               const float* column_floors, uint32_t* keep) const {
  return keep_tile(*this, row_block, column_block, row_floors, column_floors, keep);
}

uint32_t PairBounds::keep_tile(const PairBounds& rows, size_t row_block, size_t column_block, const float* row_floors,
                               const float* column_floors, uint32_t* keep) const {
  const size_t panel_bytes = groups_ * T * CODE_GROUP;
  const size_t r = row_block * T;
  const size_t c = column_block * T;
  const TileInputs in{rows.row_bytes_.get() + row_block * panel_bytes,
                      column_bytes_.get() + column_block * panel_bytes,
                      groups_,
                      rows.row_sums_.get() + r,
                      rows.scales_.get() + r,
                      scales_.get() + c,
                      rows.error_norms_.get() + r,
                      error_norms_.get() + c,
                      rows.norms_.get() + r,
                      norms_.get() + c,
                      rows.rounded_norms_.get() + r,
                      row_floors,
                      column_floors};
  return keep_tile_avx512vnni(in, keep);
}

}  // namespace cdw_index
