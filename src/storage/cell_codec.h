// The bytes of one cell record inside a segment file. Version 2 is written;
// version 1 (no codec byte, payloads never compressed) is still read.
//
// Layout after the u32 record_len: cell_id u64, owner u64, layer u16,
// key_len u32, value_len u32, aux_len u32, pack_id u64, view_marker u64,
// created_at_ns u64, updated_at_ns u64, importance f32, reserved u32, tier u8,
// codec u8 (version 2 only), key_groups u32, key_bytes u32, value_groups u32,
// value_bytes u32, then key scales, key payload, value scales, value payload
// and the aux floats.
//
// A record read from disk is checked before anything is allocated from its
// fields: its parts must add up to record_len exactly, the group counts must
// match the value counts, and decompressed payloads are capped at 16 bytes per
// group. A bad record is an invalid-data error, never a crash.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/cell_record.h"
#include "core/error.h"
#include "storage/quantization.h"

namespace cdw_storage {

using cdw_core::CellId;
using cdw_core::CellRecord;

inline constexpr uint32_t RECORD_LEN_FIELD_SIZE = 4;
inline constexpr uint32_t CELL_RECORD_FIXED_SIZE = 88;     // version 2, bytes after record_len
inline constexpr uint32_t CELL_RECORD_FIXED_SIZE_V1 = 87;  // version 1 lacks the codec byte

// Bytes after record_len that hold the fixed fields of a record of `format_version`.
inline uint32_t cell_record_fixed_size(uint32_t format_version) {
  return format_version >= 2 ? CELL_RECORD_FIXED_SIZE : CELL_RECORD_FIXED_SIZE_V1;
}

// Which vectors a decode produces; the vectors it skips are left empty and
// their payloads are neither decompressed nor dequantised. Scans that only
// need ids, owners and the keys of retrieval cells save most of the work.
struct CellParts {
  enum class Key : uint8_t { All, RetrievalCellsOnly, None };
  Key key = Key::All;
  bool value = true;
  bool aux = true;

  static CellParts all() { return {}; }
  static CellParts retrieval_keys_only() { return {Key::RetrievalCellsOnly, false, false}; }
  static CellParts header_only() { return {Key::None, false, false}; }
};

// record_len of a version-2 record with these parts, in 64 bits so that a
// record too long for its u32 length field shows as such.
uint64_t cell_record_len(uint64_t key_groups, uint64_t key_bytes, uint64_t value_groups, uint64_t value_bytes,
                         uint64_t aux_len);

// Appends the version-2 encoding of `record` (length field included) to
// `out` and returns record_len. Keys and values are quantised, then
// compressed when the tier is not Draft. A vector longer than a u32 count, or
// a record longer than a u32 length, is refused before any byte is appended.
IoResult<uint32_t> encode_cell_record(const CellRecord& record, PayloadCompressor& compressor,
                                      std::vector<uint8_t>& out);

// A key or value vector in its stored form: quantised, and compressed when
// the record's tier is above Draft. It depends only on the values and that
// choice, so writers can build it before they take any lock, and a pack
// encodes its retrieval key once for all its cells.
struct EncodedVector {
  uint64_t len = 0;     // values before quantisation
  uint64_t groups = 0;  // one scale each
  bool compressed = false;
  std::vector<float> scales;
  std::vector<uint8_t> payload;  // the stored bytes
};
// A vector longer than a u32 count is refused. When `all_finite` is given it
// is cleared if any value is a NaN or an infinity (learnt from the pass that
// quantises them).
IoResult<EncodedVector> encode_vector(std::span<const float> values, bool compress, PayloadCompressor& compressor,
                                      bool* all_finite = nullptr);

// The version-2 encoding of a record whose key and value are already encoded:
// `fields` gives every other field (its key and value vectors are not read).
// Both vectors must be compressed exactly when fields.tier is not Draft.
IoResult<uint32_t> encode_cell_record_parts(const CellRecord& fields, const EncodedVector& key,
                                            const EncodedVector& value, std::vector<uint8_t>& out);

// A record's bytes as the pieces an append writes back to back: its head (the
// length field, the fixed fields, the key), then its value's scales and
// payload read where their EncodedVector holds them. A large layer is then
// written from where it was encoded, with no copy made under the writer's
// locks. A record in one piece has only a head.
struct RecordPieces {
  std::span<const uint8_t> head;
  std::span<const uint8_t> value_scales;
  std::span<const uint8_t> value_payload;
  uint64_t size() const { return head.size() + value_scales.size() + value_payload.size(); }
};

// The head of the record encode_cell_record_parts makes, appended to `out`;
// the whole record is that head, then value_scales_bytes(value), then
// value.payload. Refuses what encode_cell_record_parts refuses, and fields
// with aux values (they would follow the payload).
IoResult<uint32_t> encode_cell_record_head(const CellRecord& fields, const EncodedVector& key,
                                           const EncodedVector& value, std::vector<uint8_t>& out);
// The stored bytes of a vector's scales.
std::span<const uint8_t> value_scales_bytes(const EncodedVector& value);
// The bytes encode_cell_record_head appends for a record of these vectors.
uint64_t cell_record_head_size(const EncodedVector& key);

// Decodes one whole record: `bytes` starts at its length field and holds
// exactly 4 + record_len bytes.
IoResult<CellRecord> decode_cell_record(std::span<const uint8_t> bytes, uint32_t format_version,
                                        CellParts parts = CellParts::all());

// A record whose value stays in its 4-bit form, decompressed and checked, so
// that it expands without error (dequantize_q4_groups_into over its value.len
// values) into memory the reader chooses: a large layer is then written once,
// where it is finally wanted. The record's key, value and aux are left empty.
struct CellWithQuantizedValue {
  CellRecord record;
  Q4Block value;  // one scale per group; packed long enough for every value
};
// Decodes one whole record as decode_cell_record with CellParts{Key::None,
// value, no aux} does, failing on the same records with the same errors.
IoResult<CellWithQuantizedValue> decode_cell_record_with_quantized_value(std::span<const uint8_t> bytes,
                                                                         uint32_t format_version);

// The same record in version-2 bytes, decoding to the identical CellRecord:
// version-2 bytes are copied as they are, version-1 bytes gain a codec byte 0.
// Lets compaction move records without re-quantising them.
IoResult<void> append_as_v2(std::span<const uint8_t> bytes, uint32_t format_version, std::vector<uint8_t>& out);

}  // namespace cdw_storage
