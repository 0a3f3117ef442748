#include "index/vamana/pair_tile_kernels.h"

#include <immintrin.h>

#include <bit>

namespace cdw_index {
namespace {

constexpr size_t T = PAIR_TILE;

// Multiply and add stay separate instructions in every kernel, so each
// product is rounded before it is added. Where the target has fused
// multiply-add (the 512-bit one has), the compiler may fuse a multiply and
// the add that follows; the vector kernels pass each product through an empty
// asm statement it cannot see through, which leaves a finished product and
// costs nothing. (The portable kernel is compiled for the baseline, which has
// no fused multiply-add.)

uint32_t tile_portable(const float* rows, const float* cols, size_t dim, const float* row_floors,
                       const float* column_floors, float* scores, uint32_t* row_passes, uint32_t* column_passes) {
  float acc[T * T] = {};
  for (size_t d = 0; d < dim; ++d) {
    const float* r = rows + d * T;
    const float* c = cols + d * T;
    for (size_t i = 0; i < T; ++i) {
      for (size_t j = 0; j < T; ++j) acc[i * T + j] += r[i] * c[j];
    }
  }
  uint32_t rows_passing = 0;
  for (size_t i = 0; i < T; ++i) {
    uint32_t row_bits = 0, column_bits = 0;
    for (size_t j = 0; j < T; ++j) {
      const float s = acc[i * T + j];
      scores[i * T + j] = s;
      row_bits |= static_cast<uint32_t>(!(s < row_floors[i])) << j;
      column_bits |= static_cast<uint32_t>(!(s < column_floors[j])) << j;
    }
    row_passes[i] = row_bits;
    column_passes[i] = column_bits;
    rows_passing |= static_cast<uint32_t>((row_bits | column_bits) != 0) << i;
  }
  return rows_passing;
}

// Rows in groups of four, each row's sixteen pairs in two registers: eight
// accumulators, the two column registers and a broadcast fit the sixteen
// registers the unit has.
__attribute__((target("avx"))) uint32_t tile_avx(const float* rows, const float* cols, size_t dim,
                                                 const float* row_floors, const float* column_floors, float* scores,
                                                 uint32_t* row_passes, uint32_t* column_passes) {
  constexpr size_t GROUP = 4;
  uint32_t rows_passing = 0;
  const __m256 column_floor_lo = _mm256_loadu_ps(column_floors);
  const __m256 column_floor_hi = _mm256_loadu_ps(column_floors + 8);
  for (size_t first = 0; first < T; first += GROUP) {
    __m256 lo[GROUP], hi[GROUP];
    for (size_t i = 0; i < GROUP; ++i) lo[i] = hi[i] = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m256 c_lo = _mm256_loadu_ps(cols + d * T);
      const __m256 c_hi = _mm256_loadu_ps(cols + d * T + 8);
      const float* r = rows + d * T + first;
#pragma GCC unroll 4
      for (size_t i = 0; i < GROUP; ++i) {
        const __m256 x = _mm256_broadcast_ss(r + i);
        __m256 product_lo = _mm256_mul_ps(x, c_lo);
        __m256 product_hi = _mm256_mul_ps(x, c_hi);
        asm("" : "+v"(product_lo), "+v"(product_hi));
        lo[i] = _mm256_add_ps(lo[i], product_lo);
        hi[i] = _mm256_add_ps(hi[i], product_hi);
      }
    }
#pragma GCC unroll 4
    for (size_t i = 0; i < GROUP; ++i) {
      const size_t row = first + i;
      _mm256_storeu_ps(scores + row * T, lo[i]);
      _mm256_storeu_ps(scores + row * T + 8, hi[i]);
      const __m256 row_floor = _mm256_broadcast_ss(row_floors + row);
      row_passes[row] = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(lo[i], row_floor, _CMP_NLT_UQ))) |
                        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(hi[i], row_floor, _CMP_NLT_UQ))) << 8;
      column_passes[row] =
          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(lo[i], column_floor_lo, _CMP_NLT_UQ))) |
          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(hi[i], column_floor_hi, _CMP_NLT_UQ))) << 8;
      rows_passing |= static_cast<uint32_t>((row_passes[row] | column_passes[row]) != 0) << row;
    }
  }
  return rows_passing;
}

// Row i's sixteen scores: stored, compared with the row's and the columns'
// floors (a NaN score passes both), and counted in the rows that pass.
__attribute__((target("avx512f"), always_inline)) inline void record_row_avx512(
    __m512 row_scores, size_t i, const float* row_floors, __m512 column_floor, float* scores, uint32_t* row_passes,
    uint32_t* column_passes, uint32_t& rows_passing) {
  _mm512_storeu_ps(scores + i * T, row_scores);
  const __mmask16 row_bits = _mm512_cmp_ps_mask(row_scores, _mm512_set1_ps(row_floors[i]), _CMP_NLT_UQ);
  const __mmask16 column_bits = _mm512_cmp_ps_mask(row_scores, column_floor, _CMP_NLT_UQ);
  row_passes[i] = row_bits;
  column_passes[i] = column_bits;
  rows_passing |= static_cast<uint32_t>((row_bits | column_bits) != 0) << i;
}

// One register per row: sixteen accumulators, the column register and the
// broadcasts fit the thirty-two registers the unit has, and the column values
// are loaded once per index for all sixteen rows.
__attribute__((target("avx512f"))) uint32_t tile_avx512(const float* rows, const float* cols, size_t dim,
                                                        const float* row_floors, const float* column_floors,
                                                        float* scores, uint32_t* row_passes, uint32_t* column_passes) {
  __m512 acc[T];
#pragma GCC unroll 16
  for (size_t i = 0; i < T; ++i) acc[i] = _mm512_setzero_ps();
  for (size_t d = 0; d < dim; ++d) {
    const __m512 c = _mm512_loadu_ps(cols + d * T);
    const float* r = rows + d * T;
#pragma GCC unroll 16
    for (size_t i = 0; i < T; ++i) {
      __m512 product = _mm512_mul_ps(_mm512_set1_ps(r[i]), c);
      asm("" : "+v"(product));
      acc[i] = _mm512_add_ps(acc[i], product);
    }
  }
  const __m512 column_floor = _mm512_loadu_ps(column_floors);
  uint32_t rows_passing = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < T; ++i) {
    record_row_avx512(acc[i], i, row_floors, column_floor, scores, row_passes, column_passes, rows_passing);
  }
  return rows_passing;
}

// The 512-bit kernel for a few rows of a tile: rows in groups of up to four
// (a short group repeats its first row), each row's sixteen pairs in one
// register as in the full tile, so each score is the same sum. Four
// independent sums keep the unit busy; rows left out are not scored.
__attribute__((target("avx512f"))) uint32_t tile_rows_avx512(const float* rows, const float* cols, size_t dim,
                                                             uint32_t row_mask, const float* row_floors,
                                                             const float* column_floors, float* scores,
                                                             uint32_t* row_passes, uint32_t* column_passes) {
  constexpr size_t GROUP = 4;
  for (size_t i = 0; i < T; ++i) row_passes[i] = column_passes[i] = 0;
  const __m512 column_floor = _mm512_loadu_ps(column_floors);
  uint32_t rows_passing = 0;
  while (row_mask != 0) {
    size_t picked[GROUP];
    size_t count = 0;
    for (; count < GROUP && row_mask != 0; ++count, row_mask &= row_mask - 1) {
      picked[count] = static_cast<size_t>(std::countr_zero(row_mask));
    }
    for (size_t g = count; g < GROUP; ++g) picked[g] = picked[0];
    __m512 acc[GROUP];
#pragma GCC unroll 4
    for (size_t g = 0; g < GROUP; ++g) acc[g] = _mm512_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m512 c = _mm512_loadu_ps(cols + d * T);
      const float* r = rows + d * T;
#pragma GCC unroll 4
      for (size_t g = 0; g < GROUP; ++g) {
        __m512 product = _mm512_mul_ps(_mm512_set1_ps(r[picked[g]]), c);
        asm("" : "+v"(product));
        acc[g] = _mm512_add_ps(acc[g], product);
      }
    }
    for (size_t g = 0; g < count; ++g) {
      record_row_avx512(acc[g], picked[g], row_floors, column_floor, scores, row_passes, column_passes, rows_passing);
    }
  }
  return rows_passing;
}

struct VectorUnits {
  bool avx;
  bool avx512;
  bool avx512_vnni;
};

// The feature report also says whether the system saves the wider registers
// on a context switch, so a unit reported here is one that can be used.
const VectorUnits& vector_units() {
  static const VectorUnits units = [] {
    __builtin_cpu_init();
    return VectorUnits{__builtin_cpu_supports("avx") != 0, __builtin_cpu_supports("avx512f") != 0,
                       __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vnni") != 0};
  }();
  return units;
}

}  // namespace

std::string_view pair_kernel_name(PairKernel kernel) {
  switch (kernel) {
    case PairKernel::Portable:
      return "portable";
    case PairKernel::Avx:
      return "avx";
    case PairKernel::Avx512:
      return "avx512";
    case PairKernel::Avx512Bounded:
      return "avx512+bound";
  }
  return "unknown";
}

bool pair_kernel_runs_here(PairKernel kernel) {
  switch (kernel) {
    case PairKernel::Portable:
      return true;
    case PairKernel::Avx:
      return vector_units().avx;
    case PairKernel::Avx512:
      return vector_units().avx512;
    case PairKernel::Avx512Bounded:
      return vector_units().avx512_vnni;
  }
  return false;
}

PairKernel widest_pair_kernel() {
  if (pair_kernel_runs_here(PairKernel::Avx512Bounded)) return PairKernel::Avx512Bounded;
  if (pair_kernel_runs_here(PairKernel::Avx512)) return PairKernel::Avx512;
  if (pair_kernel_runs_here(PairKernel::Avx)) return PairKernel::Avx;
  return PairKernel::Portable;
}

PairTileKernel pair_tile_kernel(PairKernel kernel) {
  switch (kernel) {
    case PairKernel::Avx512:
    case PairKernel::Avx512Bounded:
      return tile_avx512;
    case PairKernel::Avx:
      return tile_avx;
    case PairKernel::Portable:
      break;
  }
  return tile_portable;
}

bool pair_kernel_bounds_tiles(PairKernel kernel) { return kernel == PairKernel::Avx512Bounded; }

PairRowsKernel pair_rows_kernel(PairKernel kernel) {
  return pair_kernel_bounds_tiles(kernel) ? tile_rows_avx512 : nullptr;
}

}  // namespace cdw_index
