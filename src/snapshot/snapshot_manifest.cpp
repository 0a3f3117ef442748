/*
 * Builds, renders and reads the snapshot manifest record. build_snapshot_manifest fills the fixed
 * magic, version and codecs around the caller's counts and digest. render_snapshot_manifest writes
 * the members as pretty JSON in declaration order. deserialize_snapshot_manifest reads them back
 * through record shapes whose field lists name the members in that same order, so a field's index
 * picks the member it fills.
 */
#include "snapshot/snapshot_manifest.h"

#include <array>
#include <utility>

#include "core/wall_clock.h"

namespace cdw_snapshot {

using cdw_format::json::JsonReader;
using cdw_format::json::JsonResult;
using cdw_format::json::RecordShape;

SnapshotManifest build_snapshot_manifest(uint64_t pack_count, uint64_t owner_count, std::string sha256_hex) {
  SnapshotManifest manifest;
  manifest.magic = std::string(SNAPSHOT_MAGIC);
  manifest.format_version = SNAPSHOT_FORMAT_VERSION;
  manifest.created_at = snapshot_created_at(cdw_core::epoch_secs(cdw_core::wall_clock_now()));
  manifest.codecs = {std::string(SNAPSHOT_QUANTIZATION_CODEC), std::string(SNAPSHOT_KEY_CODEC)};
  manifest.stats = {pack_count, owner_count};
  manifest.sha256 = std::move(sha256_hex);
  return manifest;
}

std::string snapshot_created_at(uint64_t unix_seconds) {
  // Example: 90 seconds gives "@90".
  std::string out(1, '@');
  out += std::to_string(unix_seconds);
  return out;
}

// The key and value calls follow the struct's members, so a new member needs its key here, its
// name in MANIFEST_FIELDS and its case in read_manifest.
std::string render_snapshot_manifest(const SnapshotManifest& manifest) {
  cdw_format::json::JsonPrettyWriter out;
  out.begin_object();
  out.key("magic");
  out.value_string(manifest.magic);
  out.key("format_version");
  out.value_u64(manifest.format_version);
  out.key("created_at");
  out.value_string(manifest.created_at);
  out.key("codecs");
  out.begin_object();
  out.key("quantization");
  out.value_string(manifest.codecs.quantization);
  out.key("key");
  out.value_string(manifest.codecs.key);
  out.end_object();
  out.key("stats");
  out.begin_object();
  out.key("pack_count");
  out.value_u64(manifest.stats.pack_count);
  out.key("owner_count");
  out.value_u64(manifest.stats.owner_count);
  out.end_object();
  out.key("sha256");
  out.value_string(manifest.sha256);
  out.end_object();
  return out.take();
}

namespace {

// The index of a name here is the `field` passed to the read callbacks below, so this order must
// match the switch in read_manifest and the choices in read_codecs and read_stats.
constexpr std::array<std::string_view, 6> MANIFEST_FIELDS{"magic",  "format_version", "created_at",
                                                          "codecs", "stats",          "sha256"};
constexpr std::array<std::string_view, 2> CODECS_FIELDS{"quantization", "key"};
constexpr std::array<std::string_view, 2> STATS_FIELDS{"pack_count", "owner_count"};

constexpr RecordShape MANIFEST_SHAPE{"struct SnapshotManifest", "struct SnapshotManifest with 6 elements",
                                     MANIFEST_FIELDS};
constexpr RecordShape CODECS_SHAPE{"struct SnapshotCodecs", "struct SnapshotCodecs with 2 elements", CODECS_FIELDS};
constexpr RecordShape STATS_SHAPE{"struct SnapshotStats", "struct SnapshotStats with 2 elements", STATS_FIELDS};

// Moves the read string into an existing member and passes on the reader's error unchanged.
JsonResult<void> read_string_into(JsonReader& in, std::string& out) {
  auto value = in.read_string();
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

JsonResult<void> read_codecs(JsonReader& in, SnapshotCodecs& codecs) {
  // Field 0 is quantization and field 1 is key, as in CODECS_FIELDS.
  return in.read_record(
      CODECS_SHAPE, [&](size_t field) { return read_string_into(in, field == 0 ? codecs.quantization : codecs.key); });
}

JsonResult<void> read_stats(JsonReader& in, SnapshotStats& stats) {
  // Field 0 is pack_count and field 1 is owner_count, as in STATS_FIELDS.
  return in.read_record(
      STATS_SHAPE, [&](size_t field) { return in.read_u64_into(field == 0 ? stats.pack_count : stats.owner_count); });
}

JsonResult<SnapshotManifest> read_manifest(JsonReader& in) {
  SnapshotManifest manifest;
  auto read = in.read_record(MANIFEST_SHAPE, [&](size_t field) -> JsonResult<void> {
    switch (field) {
      case 0:
        return read_string_into(in, manifest.magic);
      case 1: {
        // The reader bounds the value to UINT8_MAX, so the narrowing cast below keeps it; a larger
        // number is the reader's error.
        auto version = in.read_unsigned(UINT8_MAX, cdw_format::json::EXPECTED_U8);
        if (!version) return std::unexpected(std::move(version.error()));
        manifest.format_version = static_cast<uint8_t>(*version);
        return {};
      }
      case 2:
        return read_string_into(in, manifest.created_at);
      case 3:
        return read_codecs(in, manifest.codecs);
      case 4:
        return read_stats(in, manifest.stats);
      // With six names in MANIFEST_FIELDS, the index left after the cases above is 5, sha256.
      default:
        return read_string_into(in, manifest.sha256);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return manifest;
}

}  // namespace

JsonResult<SnapshotManifest> deserialize_snapshot_manifest(std::string_view text) {
  return cdw_format::json::read_document<SnapshotManifest>(text, read_manifest);
}

}  // namespace cdw_snapshot
