// 8-bit codes of dense views with a proven bound on their exact scores, so
// that the flat index can pass over the keys that cannot reach the top k
// after reading a quarter of the bytes.
//
// A view x is stored as codes c (symmetric, one scale s per view: x ~ s c,
// |c| <= 127) and the query y likewise (y ~ t d). With e = |x - s c|_2 and
// n >= |x|_2, |s c|_2 (and e', n' for the query), since
//   x.y - (s c).(t d) = (x - s c).y + (s c).(y - t d),
// the exact in-order single-precision sum of the D products lies within
//   B = e n' + n (e' + G n')
// of s t (c . d), where c . d is summed exactly in 32-bit integers and G
// covers the rounding of the in-order sum of D products (gamma_D = D u /
// (1 - D u), u = 2^-24, relative to sum |x_i y_i| <= n n') plus a margin
// for the bound's own single-precision arithmetic. Every norm counts as at
// least 2^-40, so G n n' >= 2^-98 is an absolute slack far above what
// underflow can take from any of these sums. Multiplying by the score's
// positive factor rounds monotonically, so (s t (c . d) -+ B) times it are
// lower and upper bounds of the exact score itself.
//
// A view with a value that is not a finite number, or with a norm past
// 2^60 (where a sum could overflow), gets zero codes and infinite terms:
// its bound is infinite and it is always scored exactly. A query of that
// kind, or of more values than the integer sums hold, has no codes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/int8_bound_terms.h"

namespace cdw_index {

// Views per block, as in the float layout. A view's codes are stored plus
// CODE_OFFSET: the query's side (signed) then comes straight from memory,
// and what the offset adds is taken off once per block.
inline constexpr size_t CODE_BLOCK = 8;

// The per-view terms of the bound, each rounded up and grown a little so
// that the single-precision arithmetic of the bound cannot undercut them.
struct CodeTerms {
  float scale = 0;       // s
  float error_norm = 0;  // e
  float norm = 0;        // n
};

// Codes of `x` plus CODE_OFFSET, group g's four at codes + g * group_stride
// (the caller pads the last group); its terms.
CodeTerms quantise_view(std::span<const float> x, uint8_t* codes, size_t group_stride = CODE_GROUP);

struct QueryCodes {
  std::vector<int8_t> codes;  // code_groups(dim) * CODE_GROUP, zero padded
  // Group g's four codes repeated for the eight lanes of a block at
  // [g * 32, g * 32 + 32), zero past the last group up to an even count.
  std::vector<int8_t> lanes;
  int32_t offset_sum = 0;  // CODE_OFFSET * the sum of the codes
  float scale = 0;         // t
  float norm = 0;          // n'
  float slack = 0;         // e' + G n'
};

// nullopt when the query must be scored exactly (see above).
std::optional<QueryCodes> quantise_query(std::span<const float> y);

// The codes' dot products, bound terms and holder bits of consecutive
// views.
struct ViewTerms {
  const int32_t* dots;
  const float* scales;
  const float* error_norms;
  const float* norms;
  const uint8_t* holders;
};

struct BoundsOut {
  float* lower;
  float* upper;
  // Bit i % 64 of word i / 64: view i is held by the reader and its upper
  // bound is not below the floor.
  uint64_t* reaching;
};

// Bounds of the exact scores (in-order sum times `score_scale` > 0) of n
// views:
//   lower, upper = (dot * (s * t) -+ (e * n' + n * (e' + G n'))) * score_scale
// in single precision, in this order of operations: the rounding margin in
// G is counted against exactly this arithmetic. Marks the views with
// `holder` among their holder bits whose upper bound reaches `floor`: a
// shard may hold many views the reader does not (other members' or dead
// ones), and looking at each would cost more than bounding it.
void code_bounds(const QueryCodes& q, const ViewTerms& views, size_t n, float score_scale, float floor, uint8_t holder,
                 BoundsOut out);

// Dot products of the query's codes with blocks of eight views' codes laid
// out as block[g * 32 + lane * 4 + j] = CODE_OFFSET + code g * 4 + j of the
// lane's view: out[b * 8 + lane] for n_blocks blocks, exact in 32-bit
// integers (the offset taken off).
using CodeDotsKernel = void (*)(const QueryCodes& q, const uint8_t* blocks, size_t groups, size_t n_blocks,
                                int32_t* out);
void code_dots_portable(const QueryCodes& q, const uint8_t* blocks, size_t groups, size_t n_blocks, int32_t* out);
// Only when cdw_keys::cpu_has_avx2().
void code_dots_avx2(const QueryCodes& q, const uint8_t* blocks, size_t groups, size_t n_blocks, int32_t* out);
// Only when cdw_keys::cpu_has_avx512_vnni().
void code_dots_vnni(const QueryCodes& q, const uint8_t* blocks, size_t groups, size_t n_blocks, int32_t* out);
// Chosen once per process from the processor's feature report.
CodeDotsKernel chosen_code_dots_kernel();

}  // namespace cdw_index
