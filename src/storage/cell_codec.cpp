/*
 * Encodes cell records into their version-2 byte layout and decodes them back. Key and value
 * vectors are stored as 4-bit quantised groups with one float scale per group, zstd-compressed
 * unless the record's tier is Draft. Encoding first turns each vector into an EncodedVector
 * (encode_vector), then writes the head (length, fixed fields, key scales and payload) and after
 * it the value's scales and payload and the aux floats. encode_cell_record_head stops before the
 * value, so the caller can write the value's bytes from where they lie. Decoding goes through
 * parse_cell_record, which checks every size against the record's own bytes and returns spans into
 * them; the requested parts are decoded from those spans, and the tier is set last. append_as_v2
 * turns a version-1 record into version-2 bytes by inserting a codec byte after the tier.
 */
#include "storage/cell_codec.h"

#include <cstring>
#include <limits>
#include <string>

#include "core/bytes.h"

namespace cdw_storage {

using cdw_core::ByteReader;
using cdw_core::ByteWriter;
using cdw_core::fail_io;
using cdw_core::IoError;
using cdw_core::Tier;

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// The 4-byte length field and the fixed fields written before the tier in put_record_head take
// 4+8+8+2+4+4+4+8+8+8+8+4+4 = 74 bytes, so the tier byte lies at offset 74.
constexpr size_t kTierOffset = 74;  // from the start of the record, length field included

std::string dec(uint64_t v) { return std::to_string(v); }

// Counts are stored in u32 fields, so a larger count is rejected here rather than silently
// truncated by the casts in put_record_head.
IoResult<void> check_count(const char* what, size_t count) {
  if (count > kU32Max)
    return fail_io(IoError::custom(std::string(what) + " of " + dec(count) + " values exceeds u32::MAX"));
  return {};
}

// Trailing bytes that do not fill a whole float are dropped. The memcpy places no alignment
// requirement on the span, which points into record bytes.
std::vector<float> read_floats(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

IoResult<std::vector<float>> decode_vector(CompressionCodec codec, std::span<const uint8_t> scale_bytes,
                                           std::span<const uint8_t> payload, uint64_t groups, uint64_t len) {
  const std::vector<float> scales = read_floats(scale_bytes);
  // An uncompressed payload is dequantised where it lies, without a copy.
  if (codec == CompressionCodec::None) return dequantize_q4_groups(payload, scales, len);
  // The decompressed size must be the packed size of `groups` groups; a compressed payload cannot
  // be dequantised in place.
  auto packed = decompress_payload(codec, payload, groups * Q4_GROUP_BYTES);
  if (!packed) return fail_io(packed.error());
  return dequantize_q4_groups(*packed, scales, len);
}

}  // namespace

// The result excludes the length field itself. For example, 2 key groups with 32 payload bytes, no
// value and 3 aux floats give CELL_RECORD_FIXED_SIZE + 8 + 32 + 12.
uint64_t cell_record_len(uint64_t key_groups, uint64_t key_bytes, uint64_t value_groups, uint64_t value_bytes,
                         uint64_t aux_len) {
  // Each part is at most a few times 2^32, so the 64-bit sum cannot overflow.
  return CELL_RECORD_FIXED_SIZE + 4 * key_groups + key_bytes + 4 * value_groups + value_bytes + 4 * aux_len;
}

// `all_finite` is only ever cleared, never set, so a caller that starts it at true can collect the
// result over several vectors.
IoResult<EncodedVector> encode_vector(std::span<const float> values, bool compress, PayloadCompressor& compressor,
                                      bool* all_finite) {
  CDW_TRY(check_count("vector", values.size()));
  EncodedVector encoded;
  encoded.len = values.size();
  encoded.groups = q4_group_count(values.size());
  encoded.compressed = compress;
  encoded.scales.resize(encoded.groups);
  const size_t packed_bytes = encoded.groups * Q4_GROUP_BYTES;
  bool finite = true;
  if (!compress) {
    // The 4-bit form is what is stored: quantised straight into place.
    encoded.payload.resize(packed_bytes);
    finite = quantize_q4_groups_into(values, encoded.scales, encoded.payload);
  } else {
    // The packed groups go into the compressor's scratch buffer, and only the zstd output becomes
    // the stored payload.
    const std::span<uint8_t> packed = compressor.scratch(packed_bytes);
    finite = quantize_q4_groups_into(values, encoded.scales, packed);
    CDW_ASSIGN_OR_RETURN(encoded.payload, compressor.zstd(packed));
  }
  if (all_finite != nullptr && !finite) *all_finite = false;
  return encoded;
}

namespace {

// Everything of a record up to its value's scales; returns record_len.
IoResult<uint32_t> put_record_head(const CellRecord& fields, const EncodedVector& key, const EncodedVector& value,
                                   std::vector<uint8_t>& out) {
  CDW_TRY(check_count("aux", fields.aux.size()));
  const bool compress = fields.tier != Tier::Draft;
  // One codec byte covers both payloads, so both must have been encoded with the compression the
  // tier implies: compressed unless the tier is Draft.
  if (key.compressed != compress || value.compressed != compress) {
    return fail_io(IoError::custom("encoded payloads do not match the record's tier"));
  }
  const uint64_t record_len =
      cell_record_len(key.groups, key.payload.size(), value.groups, value.payload.size(), fields.aux.size());
  // A record occupies record_len plus the length field on disk, and record_len itself must fit the
  // u32 length field.
  if (record_len > kU32Max) return fail_io(IoError::custom("record size " + dec(record_len) + " exceeds u32::MAX"));

  ByteWriter w(out);
  // This write order is the layout that parse_cell_record reads back field by field and on which
  // kTierOffset depends; reordering any field breaks both.
  w.put(static_cast<uint32_t>(record_len));
  w.put(fields.cell_id);
  w.put(fields.owner);
  w.put(fields.layer);
  w.put(static_cast<uint32_t>(key.len));
  w.put(static_cast<uint32_t>(value.len));
  w.put(static_cast<uint32_t>(fields.aux.size()));
  w.put(fields.pack_id);
  w.put(fields.view_marker);
  w.put(fields.created_at_ns);
  w.put(fields.updated_at_ns);
  w.put(fields.importance);
  w.put(fields.reserved);
  w.put(static_cast<uint8_t>(fields.tier));
  w.put(static_cast<uint8_t>(compress ? CompressionCodec::Zstd : CompressionCodec::None));
  w.put(static_cast<uint32_t>(key.groups));
  w.put(static_cast<uint32_t>(key.payload.size()));
  w.put(static_cast<uint32_t>(value.groups));
  w.put(static_cast<uint32_t>(value.payload.size()));
  w.put_floats(key.scales);
  w.put_bytes(key.payload);
  return static_cast<uint32_t>(record_len);
}

}  // namespace

IoResult<uint32_t> encode_cell_record_parts(const CellRecord& fields, const EncodedVector& key,
                                            const EncodedVector& value, std::vector<uint8_t>& out) {
  CDW_ASSIGN_OR_RETURN(const uint32_t record_len, put_record_head(fields, key, value, out));
  // Reserving once for the value scales, value payload and aux floats avoids repeated growth of
  // `out` while they are appended.
  out.reserve(out.size() + value.scales.size() * sizeof(float) + value.payload.size() +
              fields.aux.size() * sizeof(float));
  ByteWriter w(out);
  w.put_floats(value.scales);
  w.put_bytes(value.payload);
  w.put_floats(fields.aux);
  return record_len;
}

IoResult<uint32_t> encode_cell_record_head(const CellRecord& fields, const EncodedVector& key,
                                           const EncodedVector& value, std::vector<uint8_t>& out) {
  // record_len counts the aux floats, but a head written for pieces holds none of them, and they
  // would come after the value's parts. Records with aux are therefore refused in this form.
  if (!fields.aux.empty()) return fail_io(IoError::custom("a record with aux values cannot be written in pieces"));
  return put_record_head(fields, key, value, out);
}

// A byte view of the scales without a copy; it is valid only while `value` lives unchanged.
std::span<const uint8_t> value_scales_bytes(const EncodedVector& value) {
  return {reinterpret_cast<const uint8_t*>(value.scales.data()), value.scales.size() * sizeof(float)};
}

// The value groups, value bytes and aux count are passed as zero, so the size covers the length
// field, the fixed part and the key's scales and payload: exactly what encode_cell_record_head
// writes.
uint64_t cell_record_head_size(const EncodedVector& key) {
  return RECORD_LEN_FIELD_SIZE + cell_record_len(key.groups, key.payload.size(), 0, 0, 0);
}

IoResult<uint32_t> encode_cell_record(const CellRecord& record, PayloadCompressor& compressor,
                                      std::vector<uint8_t>& out) {
  // Counts are checked before any quantisation work is spent on an oversized vector.
  CDW_TRY(check_count("key", record.key.size()));
  CDW_TRY(check_count("value", record.value.size()));
  const bool compress = record.tier != Tier::Draft;
  CDW_ASSIGN_OR_RETURN(const EncodedVector key, encode_vector(record.key, compress, compressor));
  CDW_ASSIGN_OR_RETURN(const EncodedVector value, encode_vector(record.value, compress, compressor));
  return encode_cell_record_parts(record, key, value, out);
}

namespace {

// A record's fixed fields and the spans of its variable parts, checked
// against the record's own bytes before anything is sized from them.
struct ParsedRecord {
  // Tier stays unset until set_tier validates tier_byte once the payloads have decoded.
  CellRecord record;  // fixed fields only; tier not yet set
  uint8_t tier_byte = 0;
  CompressionCodec codec = CompressionCodec::None;
  uint32_t key_len = 0, value_len = 0;
  uint32_t key_groups = 0, value_groups = 0;
  std::span<const uint8_t> key_scales, key_payload, value_scales, value_payload, aux;
};

// The fixed size depends on the version, because version 2 adds the codec byte that version 1
// lacks.
IoResult<ParsedRecord> parse_cell_record(std::span<const uint8_t> bytes, uint32_t format_version) {
  const uint32_t fixed = cell_record_fixed_size(format_version);
  // Checking against the fixed part first makes every ByteReader get below stay within `bytes`.
  if (bytes.size() < RECORD_LEN_FIELD_SIZE + fixed) {
    return fail_io(
        IoError::invalid_data("cell record of " + dec(bytes.size()) + " bytes is shorter than its fixed part"));
  }
  ByteReader r(bytes);
  const uint32_t record_len = r.get<uint32_t>();
  // The span must hold exactly one record: no more and no fewer bytes than its length field
  // states.
  if (record_len != bytes.size() - RECORD_LEN_FIELD_SIZE) {
    return fail_io(IoError::invalid_data("cell record length " + dec(record_len) + " does not match its " +
                                         dec(bytes.size() - RECORD_LEN_FIELD_SIZE) + " bytes"));
  }

  CellRecord record;
  record.cell_id = r.get<uint64_t>();
  record.owner = r.get<uint64_t>();
  record.layer = r.get<uint16_t>();
  const uint32_t key_len = r.get<uint32_t>();
  const uint32_t value_len = r.get<uint32_t>();
  const uint32_t aux_len = r.get<uint32_t>();
  record.pack_id = r.get<uint64_t>();
  record.view_marker = r.get<uint64_t>();
  record.created_at_ns = r.get<uint64_t>();
  record.updated_at_ns = r.get<uint64_t>();
  record.importance = r.get<float>();
  record.reserved = r.get<uint32_t>();
  const uint8_t tier_byte = r.get<uint8_t>();
  CompressionCodec codec = CompressionCodec::None;
  // Version 1 has no codec byte, so its payloads are read as uncompressed.
  if (format_version >= 2) {
    CDW_ASSIGN_OR_RETURN(codec, parse_compression_byte(r.get<uint8_t>()));
  }
  const uint32_t key_groups = r.get<uint32_t>();
  const uint32_t key_bytes = r.get<uint32_t>();
  const uint32_t value_groups = r.get<uint32_t>();
  const uint32_t value_bytes = r.get<uint32_t>();

  // Every size is checked against the record's own bytes before any buffer
  // is sized from it.
  const std::string cell = dec(record.cell_id);
  // The group count must match the value count. A mismatch would make dequantisation read the
  // wrong number of scales or packed bytes.
  if (key_groups != q4_group_count(key_len)) {
    return fail_io(IoError::invalid_data("cell " + cell + " has " + dec(key_groups) + " key groups for " +
                                         dec(key_len) + " values"));
  }
  if (value_groups != q4_group_count(value_len)) {
    return fail_io(IoError::invalid_data("cell " + cell + " has " + dec(value_groups) + " value groups for " +
                                         dec(value_len) + " values"));
  }
  // The sum is done in 64 bits so that 4 × a u32 cannot wrap. Its equality with record_len, which
  // already matched the span size, keeps every take below inside `bytes`.
  const uint64_t parts_len = uint64_t{fixed} + 4 * uint64_t{key_groups} + key_bytes + 4 * uint64_t{value_groups} +
                             value_bytes + 4 * uint64_t{aux_len};
  if (parts_len != record_len) {
    return fail_io(IoError::invalid_data("cell " + cell + " has record_len " + dec(record_len) +
                                         " but its parts take " + dec(parts_len) + " bytes"));
  }
  // These spans point into `bytes`, so a ParsedRecord is usable only while the caller's buffer
  // lives.
  const auto key_scales = r.take(4 * size_t{key_groups});
  const auto key_payload = r.take(key_bytes);
  const auto value_scales = r.take(4 * size_t{value_groups});
  const auto value_payload = r.take(value_bytes);
  const auto aux = r.take(4 * size_t{aux_len});
  return ParsedRecord{std::move(record), tier_byte,  codec,       key_len,      value_len,     key_groups,
                      value_groups,      key_scales, key_payload, value_scales, value_payload, aux};
}

// The tier byte is checked only after the payloads decoded.
IoResult<void> set_tier(const ParsedRecord& parsed, CellRecord& record) {
  if (!cdw_core::tier_from_byte(parsed.tier_byte, &record.tier)) {
    return fail_io(
        IoError::invalid_data("invalid tier byte " + dec(parsed.tier_byte) + " in cell " + dec(record.cell_id)));
  }
  return {};
}

}  // namespace

IoResult<CellRecord> decode_cell_record(std::span<const uint8_t> bytes, uint32_t format_version, CellParts parts) {
  CDW_ASSIGN_OR_RETURN(ParsedRecord parsed, parse_cell_record(bytes, format_version));
  CellRecord& record = parsed.record;
  const bool retrieval_cell = record.is_retrieval_cell();
  // With RetrievalCellsOnly, only retrieval cells get their key decoded; parts that are not wanted
  // stay empty in the returned record.
  const bool want_key =
      parts.key == CellParts::Key::All || (parts.key == CellParts::Key::RetrievalCellsOnly && retrieval_cell);
  if (want_key) {
    CDW_ASSIGN_OR_RETURN(record.key, decode_vector(parsed.codec, parsed.key_scales, parsed.key_payload,
                                                   parsed.key_groups, parsed.key_len));
  }
  if (parts.value) {
    CDW_ASSIGN_OR_RETURN(record.value, decode_vector(parsed.codec, parsed.value_scales, parsed.value_payload,
                                                     parsed.value_groups, parsed.value_len));
  }
  // Aux floats are copied raw, with no quantisation to undo.
  if (parts.aux) record.aux = read_floats(parsed.aux);
  CDW_TRY(set_tier(parsed, record));
  return std::move(record);
}

IoResult<CellWithQuantizedValue> decode_cell_record_with_quantized_value(std::span<const uint8_t> bytes,
                                                                         uint32_t format_version) {
  CDW_ASSIGN_OR_RETURN(ParsedRecord parsed, parse_cell_record(bytes, format_version));
  CellWithQuantizedValue cell;
  // Only the value is kept, still packed; no key or aux is decoded, and no dequantisation is done.
  Q4Block& value = cell.value;
  value.len = parsed.value_len;
  value.groups = parsed.value_groups;
  value.scales = read_floats(parsed.value_scales);
  if (parsed.codec == CompressionCodec::None) {
    // The payload is copied because it points into `bytes`, which the returned value outlives.
    value.packed.assign(parsed.value_payload.begin(), parsed.value_payload.end());
  } else {
    CDW_ASSIGN_OR_RETURN(value.packed,
                         decompress_payload(parsed.codec, parsed.value_payload, value.groups * Q4_GROUP_BYTES));
  }
  // The length this returns is discarded; the call only checks that the packed bytes and scales
  // agree with value.len.
  CDW_TRY(q4_decoded_len(value.packed.size(), value.scales.size(), value.len));
  cell.record = std::move(parsed.record);
  CDW_TRY(set_tier(parsed, cell.record));
  return cell;
}

IoResult<void> append_as_v2(std::span<const uint8_t> bytes, uint32_t format_version, std::vector<uint8_t>& out) {
  // Records already in version 2 are copied unchanged.
  if (format_version >= 2) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  // A record too short for a version-1 fixed part is rejected before any slicing.
  if (bytes.size() < RECORD_LEN_FIELD_SIZE + CELL_RECORD_FIXED_SIZE_V1) {
    return fail_io(
        IoError::invalid_data("cell record of " + dec(bytes.size()) + " bytes is shorter than its fixed part"));
  }
  // The inserted codec byte lengthens the record by one. For example, a 200-byte version-1 record
  // becomes 201 bytes with a record_len of 197.
  const uint64_t record_len = bytes.size() - RECORD_LEN_FIELD_SIZE + 1;
  if (record_len > kU32Max) return fail_io(IoError::custom("record size " + dec(record_len) + " exceeds u32::MAX"));
  ByteWriter w(out);
  w.put(static_cast<uint32_t>(record_len));
  // This copies everything after the length field up to and including the tier byte, which is
  // offsets 4 through 74, so the codec byte lands right after the tier, as version 2 reads it.
  w.put_bytes(bytes.subspan(RECORD_LEN_FIELD_SIZE, kTierOffset + 1 - RECORD_LEN_FIELD_SIZE));
  w.put(static_cast<uint8_t>(CompressionCodec::None));  // version-1 payloads are never compressed
  // The rest, from the key group count on, keeps its version-1 layout, which version 2 shares.
  w.put_bytes(bytes.subspan(kTierOffset + 1));
  return {};
}

}  // namespace cdw_storage
