// Converters between the two layouts of one key/value cache, for inference
// connectors that keep caches in paged blocks. Stateless; safe from any
// thread.
//
// Flat layout: one float32 buffer [K_flat | V_flat], each part seq_len x
// kv_dim floats (kv_dim = num_kv_heads x head_dim), token-major: token, then
// head, then position within the head.
//
// Paged layout: two buffers k_blocks and v_blocks of num_blocks x block_size
// x kv_dim floats each, num_blocks = ceil(seq_len / block_size); block b holds
// tokens b * block_size ... (b + 1) * block_size - 1 in the same order, and
// the positions past the last token are 0.0. Read as a four-axis array the
// shape is (num_blocks, block_size, num_kv_heads, head_dim).
//
// A flat buffer converted to paged blocks and back with its seq_len comes
// back unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace cdw_convert {

struct PagedKv {
  std::vector<float> k_blocks;
  std::vector<float> v_blocks;
};

// seq_len is the length of flat_kv / (2 * kv_dim); an empty flat_kv gives two
// empty buffers. Errors (InvalidArgument):
//   a zero size: "num_kv_heads, head_dim, block_size must all be > 0";
//   a length that is not a multiple of the stride: "flat_kv length {} is not
//     a multiple of 2 * num_kv_heads * head_dim = {}";
//   a stride or a padded buffer size that overflows 64 bits, or padded
//     buffers that cannot be allocated (a block_size far beyond the tokens).
cdw_core::Result<PagedKv> flat_to_paged(std::span<const float> flat_kv, uint64_t num_kv_heads, uint64_t head_dim,
                                        uint64_t block_size);

// The first seq_len x kv_dim floats of k_blocks, then the same of v_blocks;
// whatever follows them in either buffer (zero fill, further tokens) is
// ignored. seq_len 0 gives an empty buffer. Errors (InvalidArgument):
//   a zero size: "num_kv_heads and head_dim must be > 0";
//   seq_len x kv_dim floats beyond either buffer: "seq_len={} exceeds block
//     buffer capacity (k={}, v={}, kv_dim={})";
//   a kv_dim that overflows 64 bits.
cdw_core::Result<std::vector<float>> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                                   uint64_t seq_len, uint64_t num_kv_heads, uint64_t head_dim);

// The same conversions in two steps, for a caller that allocates the output
// itself (the Python module writes straight into the arrays it returns):
// first the sizes, with every error above but the allocation, then the
// writing, which cannot fail. The writers set every float of their output
// exactly once, so it may come uninitialised.

// The paged form of a flat buffer of flat_length floats.
struct PagedLayout {
  uint64_t seq_len = 0;
  uint64_t block_size = 0;
  uint64_t part = 0;    // floats of K in the flat buffer, and of V: seq_len x kv_dim
  uint64_t padded = 0;  // floats in k_blocks, and in v_blocks: the part and its zero fill
};
cdw_core::Result<PagedLayout> paged_layout(uint64_t flat_length, uint64_t num_kv_heads, uint64_t head_dim,
                                           uint64_t block_size);
// The error for block buffers of `layout` that cannot be allocated.
cdw_core::EngineError paged_buffers_unavailable(const PagedLayout& layout);
// `k_blocks` and `v_blocks` hold layout.padded floats each; flat_kv is the
// flat buffer `layout` was computed for.
void write_paged(std::span<const float> flat_kv, const PagedLayout& layout, std::span<float> k_blocks,
                 std::span<float> v_blocks);

// The floats of K (and of V) that paged_to_flat takes from the blocks:
// seq_len x kv_dim.
cdw_core::Result<uint64_t> flat_part(uint64_t k_length, uint64_t v_length, uint64_t seq_len, uint64_t num_kv_heads,
                                     uint64_t head_dim);
// The error for a flat buffer of `floats` that cannot be allocated.
cdw_core::EngineError flat_buffer_unavailable(uint64_t floats);
// `flat` holds 2 x part floats.
void write_flat(std::span<const float> k_blocks, std::span<const float> v_blocks, uint64_t part, std::span<float> flat);

}  // namespace cdw_convert
