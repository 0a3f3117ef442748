// The manifest of a snapshot archive ("manifest.json"): the record, its pretty
// JSON text and its reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/json.h"

namespace cdw_snapshot {

inline constexpr std::string_view SNAPSHOT_MAGIC = "cdw!";
inline constexpr uint8_t SNAPSHOT_FORMAT_VERSION = 1;
// The payload codec (4-bit groups) and the per-token key scoring of the
// engines that write and read snapshots; both are fixed.
inline constexpr std::string_view SNAPSHOT_QUANTIZATION_CODEC = "q4";
inline constexpr std::string_view SNAPSHOT_KEY_CODEC = "top5avg";

struct SnapshotCodecs {
  std::string quantization;
  std::string key;
  bool operator==(const SnapshotCodecs&) const = default;
};

struct SnapshotStats {
  uint64_t pack_count = 0;
  uint64_t owner_count = 0;
  bool operator==(const SnapshotStats&) const = default;
};

struct SnapshotManifest {
  std::string magic;
  uint8_t format_version = 0;
  std::string created_at;  // "@" + whole seconds since the Unix epoch
  SnapshotCodecs codecs;
  SnapshotStats stats;
  std::string sha256;  // 64 lowercase hexadecimal digits
  bool operator==(const SnapshotManifest&) const = default;
};

// The manifest of a snapshot taken now (wall clock; "@0" before the epoch)
// with the fixed magic, version and codecs.
SnapshotManifest build_snapshot_manifest(uint64_t pack_count, uint64_t owner_count, std::string sha256_hex);

// "@{seconds}" for a wall-clock time in whole seconds since the epoch.
std::string snapshot_created_at(uint64_t unix_seconds);

// The manifest's pretty JSON text, members in declaration order, no final
// line feed.
std::string render_snapshot_manifest(const SnapshotManifest& manifest);

// Reads a manifest document (bytes from a file go through
// cdw_format::json::document_text). Only its shape is checked here; magic,
// version, codecs and digest are the caller's.
cdw_format::json::JsonResult<SnapshotManifest> deserialize_snapshot_manifest(std::string_view text);

}  // namespace cdw_snapshot
