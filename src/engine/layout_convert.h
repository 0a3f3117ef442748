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

namespace cdw_engine {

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

}  // namespace cdw_engine
