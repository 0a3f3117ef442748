// The input of the engine directory harness: the files of a directory back
// to back, so that a seed is a directory the engine wrote and a mutation
// damages any of its files.
//
// Layout: repeated { u8 file index, u32 length, bytes }. The index picks a
// name from ENGINE_DIR_FILES (modulo its size); a later piece for the same
// name replaces an earlier one; a length past the end takes what is left.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace cdw_fuzz {

// New names go at the end: an index byte below the old size keeps naming the
// same file, so regression inputs keep their meaning. Cut notes ("<file>.cut")
// stand for the loads that honour one; "reader_boundary.bin" for a reader's
// open under a live writer's boundary (see engine_dir_fuzz.cpp).
inline constexpr std::array<std::string_view, 14> ENGINE_DIR_FILES = {
    "segment_000000.cdw",  "segment_000001.cdw",     "synaptic.cdw",       "trace.wal",
    "text_store.bin",      "deletion_log.bin",       "vamana.idx",         "scheduled_actions.json",
    "segment_7.cdw",       "segment_000000.cdw.cut", "text_store.bin.cut", "deletion_log.bin.cut",
    "reader_boundary.bin", "segment_000002.cdw"};

inline void unpack_engine_dir(std::span<const uint8_t> input, const std::string& dir) {
  Input in(input.data(), input.size());
  while (in.remaining() > 0) {
    const auto name = ENGINE_DIR_FILES[in.take<uint8_t>() % ENGINE_DIR_FILES.size()];
    const auto bytes = in.take_bytes(in.take<uint32_t>());
    write_file(dir + "/" + std::string(name), bytes);
  }
}

inline void pack_engine_file(std::vector<uint8_t>& out, size_t index, std::span<const uint8_t> bytes) {
  out.push_back(static_cast<uint8_t>(index));
  const auto len = static_cast<uint32_t>(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(&len);
  out.insert(out.end(), p, p + sizeof len);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace cdw_fuzz
