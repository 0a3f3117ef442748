/*
 * Converts one key/value cache between a flat [K | V] float buffer and two zero-padded block
 * buffers. Each direction first sizes the job in paged_layout or flat_part, where every product is
 * checked and a bad size or overflow becomes InvalidArgument. It then copies with fill_padded,
 * which writes the given spans in order and zero-fills the rest. The one-step functions allocate
 * through padded_vector, and the two-step writers fill buffers the caller owns. An allocation the
 * system refuses comes back as an error value, never as an exception.
 */
#include "convert/layout_convert.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checked_size.h"

namespace cdw_convert {

using cdw_core::checked_mul;
using cdw_core::EngineError;
using cdw_core::Result;

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

auto invalid(std::string text) { return cdw_core::fail(EngineError::invalid_argument(std::move(text))); }

// `parts` one after the other at the start of `out`, then zeros to its end:
// every float written once.
void fill_padded(std::initializer_list<std::span<const float>> parts, std::span<float> out) {
  float* next = out.data();
  for (const auto part : parts) {
    // The copy is skipped for an empty part, whose data pointer may be null; next still advances
    // by its size of 0.
    if (!part.empty()) std::memcpy(next, part.data(), part.size_bytes());
    next += part.size();
  }
  // The parts must fit within out; the fill covers what remains, and nothing when the parts fill
  // out exactly.
  std::fill(next, out.data() + out.size(), 0.0f);
}

// The same as a new vector of `total` floats, filled in the same single pass
// (no zero-fill first); nullopt when such a buffer cannot be had.
std::optional<std::vector<float>> padded_vector(std::initializer_list<std::span<const float>> parts, uint64_t total) {
  std::vector<float> out;
  try {
    // Checked before the cast, so a total beyond what size_t holds is never narrowed into a
    // smaller reservation.
    if (total > out.max_size()) return std::nullopt;
    // reserve may throw bad_alloc or length_error; both are turned into nullopt so the caller can
    // report a refused allocation.
    out.reserve(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  // Appending into the reservation writes each float once, without zero-filling the space first.
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  out.resize(static_cast<size_t>(total), 0.0f);  // within the reservation: cannot throw
  return out;
}

}  // namespace

Result<PagedLayout> paged_layout(uint64_t flat_length, uint64_t num_kv_heads, uint64_t head_dim, uint64_t block_size) {
  if (num_kv_heads == 0 || head_dim == 0 || block_size == 0) {
    return invalid("num_kv_heads, head_dim, block_size must all be > 0");
  }
  const auto kv_dim = checked_mul(num_kv_heads, head_dim);
  // The stride is 2 x kv_dim and is computed only when kv_dim itself fits in 64 bits.
  const auto stride = kv_dim ? checked_mul(*kv_dim, 2) : std::nullopt;
  if (!stride) {
    return invalid("2 * num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" + dec(num_kv_heads) +
                   ", head_dim=" + dec(head_dim) + ")");
  }
  // With 2 heads and head_dim 4 the stride is 16: a length of 48 gives seq_len 3 and part 24,
  // while a length of 50 is refused.
  if (flat_length % *stride != 0) {
    return invalid("flat_kv length " + dec(flat_length) +
                   " is not a multiple of 2 * num_kv_heads * head_dim = " + dec(*stride));
  }
  PagedLayout layout;
  layout.seq_len = flat_length / *stride;
  layout.block_size = block_size;
  layout.part = layout.seq_len * *kv_dim;  // half of flat_length: cannot overflow
  // Ceiling division that avoids adding block_size - 1 first, which could overflow. seq_len 3 with
  // block_size 2 gives 2 blocks, so with kv_dim 8 padded is 4 x 8 = 32 floats: 24 tokens' worth
  // plus 8 zeros.
  const uint64_t num_blocks = layout.seq_len / block_size + (layout.seq_len % block_size != 0 ? 1 : 0);
  const auto padded_tokens = checked_mul(num_blocks, block_size);
  const auto padded = padded_tokens ? checked_mul(*padded_tokens, *kv_dim) : std::nullopt;
  if (!padded) {
    return invalid("paged block buffers of " + dec(num_blocks) + " blocks x " + dec(block_size) + " tokens x kv_dim " +
                   dec(*kv_dim) + " floats overflow 64 bits");
  }
  layout.padded = *padded;
  return layout;
}

EngineError paged_buffers_unavailable(const PagedLayout& layout) {
  return EngineError::invalid_argument("paged block buffers of " + dec(layout.padded) +
                                       " floats each cannot be allocated (seq_len=" + dec(layout.seq_len) +
                                       ", block_size=" + dec(layout.block_size) + ")");
}

void write_paged(std::span<const float> flat_kv, const PagedLayout& layout, std::span<float> k_blocks,
                 std::span<float> v_blocks) {
  const size_t part = static_cast<size_t>(layout.part);
  fill_padded({flat_kv.first(part)}, k_blocks);
  // K is the first part floats and V the next part; each goes to its own buffer, zero-filled up to
  // layout.padded.
  fill_padded({flat_kv.subspan(part, part)}, v_blocks);
}

Result<PagedKv> flat_to_paged(std::span<const float> flat_kv, uint64_t num_kv_heads, uint64_t head_dim,
                              uint64_t block_size) {
  CDW_ASSIGN_OR_RETURN(const PagedLayout layout, paged_layout(flat_kv.size(), num_kv_heads, head_dim, block_size));
  const size_t part = static_cast<size_t>(layout.part);
  auto k_blocks = padded_vector({flat_kv.first(part)}, layout.padded);
  std::optional<std::vector<float>> v_blocks;
  // V is allocated only once K succeeded; either failure gives the same error, and any K buffer is
  // dropped on return.
  if (k_blocks) v_blocks = padded_vector({flat_kv.subspan(part, part)}, layout.padded);
  if (!v_blocks) return cdw_core::fail(paged_buffers_unavailable(layout));
  return PagedKv{std::move(*k_blocks), std::move(*v_blocks)};
}

Result<uint64_t> flat_part(uint64_t k_length, uint64_t v_length, uint64_t seq_len, uint64_t num_kv_heads,
                           uint64_t head_dim) {
  if (num_kv_heads == 0 || head_dim == 0) return invalid("num_kv_heads and head_dim must be > 0");
  const auto kv_dim = checked_mul(num_kv_heads, head_dim);
  if (!kv_dim) {
    return invalid("num_kv_heads * head_dim overflows 64 bits (num_kv_heads=" + dec(num_kv_heads) +
                   ", head_dim=" + dec(head_dim) + ")");
  }
  // A product that overflows is certainly beyond both buffers.
  const auto part = checked_mul(seq_len, *kv_dim);
  // The part must fit in both buffers, since the writers below take first(part) from each of them.
  if (!part || *part > k_length || *part > v_length) {
    return invalid("seq_len=" + dec(seq_len) + " exceeds block buffer capacity (k=" + dec(k_length) +
                   ", v=" + dec(v_length) + ", kv_dim=" + dec(*kv_dim) + ")");
  }
  return *part;
}

EngineError flat_buffer_unavailable(uint64_t floats) {
  return EngineError::invalid_argument("a flat buffer of " + dec(floats) + " floats cannot be allocated");
}

void write_flat(std::span<const float> k_blocks, std::span<const float> v_blocks, uint64_t part,
                std::span<float> flat) {
  const size_t count = static_cast<size_t>(part);
  // K and V go back to back; when flat holds exactly 2 x part floats, no zeros are written after
  // them.
  fill_padded({k_blocks.first(count), v_blocks.first(count)}, flat);
}

Result<std::vector<float>> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                         uint64_t seq_len, uint64_t num_kv_heads, uint64_t head_dim) {
  CDW_ASSIGN_OR_RETURN(const uint64_t part,
                       flat_part(k_blocks.size(), v_blocks.size(), seq_len, num_kv_heads, head_dim));
  const size_t count = static_cast<size_t>(part);
  // The flat buffer is exactly both parts, so the padding step adds nothing; any block padding
  // past the part is left behind.
  auto flat = padded_vector({k_blocks.first(count), v_blocks.first(count)}, 2 * part);
  if (!flat) return cdw_core::fail(flat_buffer_unavailable(2 * part));
  return std::move(*flat);
}

}  // namespace cdw_convert
