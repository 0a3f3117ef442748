// Repairs the header checksums of a mutated archive, so that a harness can
// reach the code behind the checksum check with mutated header fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "format/tar.h"

namespace cdw_fuzz {

// A copy of `archive` in which every 512-byte block carrying the ustar magic
// has its checksum field rewritten to match the block.
inline std::vector<uint8_t> with_repaired_checksums(std::span<const uint8_t> archive) {
  constexpr size_t kChecksumAt = 148;
  constexpr size_t kMagicAt = 257;
  constexpr size_t kBlock = cdw_format::tar::BLOCK_SIZE;
  std::vector<uint8_t> out(archive.begin(), archive.end());
  for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
    uint8_t* block = out.data() + at;
    if (std::memcmp(block + kMagicAt, "ustar", 5) != 0) continue;
    std::memset(block + kChecksumAt, ' ', 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += block[i];
    std::snprintf(reinterpret_cast<char*>(block + kChecksumAt), 8, "%06o", sum & 0777777);
    block[kChecksumAt + 7] = ' ';
  }
  return out;
}

}  // namespace cdw_fuzz
