// Buffers whose size a caller chooses: the size arithmetic is checked before
// anything is allocated, and an allocation the system refuses is reported as
// a value instead of escaping as an exception.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace cdw_core {

// a * b, or nullopt when the product does not fit in 64 bits.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// `count` zeros, or nullopt when no buffer of that many floats can be had:
// beyond what one vector can address, or refused by the allocator.
inline std::optional<std::vector<float>> try_zeroed_floats(uint64_t count) {
  if (count > std::vector<float>().max_size()) return std::nullopt;
  try {
    return std::vector<float>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace cdw_core
