/*
 * Converts a flat key/value buffer, all keys followed by all values, into separate key and value
 * buffers padded to whole blocks, and converts them back. Both directions first check their sizes
 * with overflow-checked products and only then allocate. Each output is built through
 * concatenate_padded, which copies spans in pieces and zero-fills the tail. An impossible size or
 * a failed allocation comes back as InvalidArgument rather than as an exception.
 */
#include "engine/layout_convert.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checked_size.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::Result;
using cdw_core::checked_mul;

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

auto invalid(std::string text) { return cdw_core::fail(EngineError::invalid_argument(std::move(text))); }

// `parts` copied one after the other, then zeros up to `total` floats;
// nullopt when such a buffer cannot be had. Only the tail is zero-filled.
std::optional<std::vector<float>> concatenate_padded(std::initializer_list<std::span<const float>> parts,
                                                     uint64_t total) {
  std::vector<float> out;
  try {
    // Checked before the reserve, so a total beyond the vector's limit (and so beyond size_t) is
    // refused rather than truncated by the cast.
    if (total > out.max_size()) return std::nullopt;
    out.reserve(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  for (const auto part : parts) {
    // In pieces well below the size at which memcpy switches to streaming
    // stores: into freshly mapped pages those cost more than they save.
    constexpr size_t PIECE = size_t{64} << 10;
    // PIECE is 65536 floats, so a part of 150000 floats goes in as pieces of 65536, 65536 and
    // 18928.
    for (size_t at = 0; at < part.size(); at += PIECE) {
      const auto piece = part.subspan(at, std::min(PIECE, part.size() - at));
      out.insert(out.end(), piece.begin(), piece.end());
    }
  }
  out.resize(static_cast<size_t>(total), 0.0f);  // within the reservation: cannot throw
  return out;
}

}  // namespace

Result<PagedKv> flat_to_paged(std::span<const float> flat_kv, uint64_t num_kv_heads, uint64_t head_dim,
                              uint64_t block_size) {
  if (num_kv_heads == 0 || head_dim == 0 || block_size == 0) {
    return invalid("num_kv_heads, head_dim, block_size must all be > 0");
  }
  const auto kv_dim = checked_mul(num_kv_heads, head_dim);
  // An overflow in either multiply yields nullopt, and both are reported as one error; the zero
  // check above keeps stride nonzero for the modulo below.
  const auto stride = kv_dim ? checked_mul(*kv_dim, 2) : std::nullopt;
  if (!stride) {
    return invalid("2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" + dec(num_kv_heads) +
                   ", head_dim=" + dec(head_dim) + ")");
  }
  const uint64_t length = flat_kv.size();
  if (length % *stride != 0) {
    return invalid("flat_kv length " + dec(length) + " is not a multiple of 2 * num_kv_heads * head_dim = " +
                   dec(*stride));
  }
  const uint64_t seq_len = length / *stride;
  // Rounds up: 2 heads of dim 3 give stride 12, so 120 floats hold seq_len 10; with block_size 4
  // that is 2 + 1 = 3 blocks and 12 padded tokens, and the last two are all zeros.
  const uint64_t num_blocks = seq_len / block_size + (seq_len % block_size != 0 ? 1 : 0);
  const auto padded_tokens = checked_mul(num_blocks, block_size);
  const auto padded = padded_tokens ? checked_mul(*padded_tokens, *kv_dim) : std::nullopt;
  if (!padded) {
    return invalid("paged block buffers of " + dec(num_blocks) + " blocks x " + dec(block_size) +
                   " tokens x kv_dim " + dec(*kv_dim) + " floats overflow 64 bits");
  }

  // seq_len * kv_dim * 2 == length, so these products cannot overflow.
  const size_t part = static_cast<size_t>(seq_len * *kv_dim);
  // part is seq_len rows of kv_dim floats, exactly the K half of flat_kv, with the V half right
  // after it.
  auto k_blocks = concatenate_padded({flat_kv.first(part)}, *padded);
  std::optional<std::vector<float>> v_blocks;
  // V is allocated only if K was; either failure gives the same error.
  if (k_blocks) v_blocks = concatenate_padded({flat_kv.subspan(part, part)}, *padded);
  if (!v_blocks) {
    return invalid("paged block buffers of " + dec(*padded) + " floats each cannot be allocated (seq_len=" +
                   dec(seq_len) + ", block_size=" + dec(block_size) + ")");
  }
  return PagedKv{std::move(*k_blocks), std::move(*v_blocks)};
}

Result<std::vector<float>> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                         uint64_t seq_len, uint64_t num_kv_heads, uint64_t head_dim) {
  if (num_kv_heads == 0 || head_dim == 0) return invalid("num_kv_heads and head_dim must be > 0");
  const auto kv_dim = checked_mul(num_kv_heads, head_dim);
  if (!kv_dim) {
    return invalid("num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" + dec(num_kv_heads) +
                   ", head_dim=" + dec(head_dim) + ")");
  }
  // A product that overflows is certainly beyond both buffers.
  const auto n = checked_mul(seq_len, *kv_dim);
  // The block buffers may hold padding beyond seq_len rows; only the first n floats of each are
  // copied.
  if (!n || *n > k_blocks.size() || *n > v_blocks.size()) {
    return invalid("seq_len=" + dec(seq_len) + " exceeds block buffer capacity (k=" + dec(k_blocks.size()) +
                   ", v=" + dec(v_blocks.size()) + ", kv_dim=" + dec(*kv_dim) + ")");
  }
  const size_t count = static_cast<size_t>(*n);
  // The total is exactly 2n, so no zeros are added and the result is the K rows followed by the V
  // rows.
  auto flat = concatenate_padded({k_blocks.first(count), v_blocks.first(count)}, 2 * *n);
  if (!flat) return invalid("a flat buffer of " + dec(2 * *n) + " floats cannot be allocated");
  return std::move(*flat);
}

}  // namespace cdw_engine
