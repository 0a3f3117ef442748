// A 64-bit hash that is the same in every build, process and host (FNV-1a),
// for values one process stores and another recomputes: a file's checksum,
// a name cut to fit. It is no defence against crafted input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cdw_core {

inline uint64_t stable_hash(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

inline uint64_t stable_hash(std::string_view text) {
  return stable_hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace cdw_core
