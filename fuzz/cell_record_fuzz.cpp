// One cell record, decoded from untrusted bytes and encoded from values.
//
// Input: u8 mode (bit 0: format version 1, else 2; bits 1-2: the parts to
// decode), then the record bytes, length field included. The same bytes
// also give the fields of a record to encode.
//
// Properties:
//  - a record that decodes whole decodes with fewer parts to the same fields;
//  - its version-2 form decodes to the identical record;
//  - a record encoded and decoded again has exactly its fields, and exactly
//    the vectors the 4-bit codec gives back for its values.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "storage/cell_codec.h"

namespace {

using cdw_core::CellRecord;
using cdw_core::Tier;
using cdw_storage::CellParts;

CellParts parts_of(uint8_t selector) {
  switch (selector % 3) {
    case 0:
      return CellParts::all();
    case 1:
      return CellParts::retrieval_keys_only();
    default:
      return CellParts::header_only();
  }
}

void check_decode(std::span<const uint8_t> bytes, uint32_t version, CellParts parts) {
  auto decoded = cdw_storage::decode_cell_record(bytes, version, parts);
  if (!decoded) return;

  if (parts.key == CellParts::Key::All && parts.value && parts.aux) {
    auto header = cdw_storage::decode_cell_record(bytes, version, CellParts::header_only());
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(cdw_fuzz::same_header(*header, *decoded));
    auto keys = cdw_storage::decode_cell_record(bytes, version, CellParts::retrieval_keys_only());
    FUZZ_CHECK(keys.has_value());
    FUZZ_CHECK(cdw_fuzz::same_header(*keys, *decoded));
    if (decoded->is_retrieval_cell()) FUZZ_CHECK(cdw_fuzz::same_bits(keys->key, decoded->key));
  }

  std::vector<uint8_t> v2;
  FUZZ_CHECK(cdw_storage::append_as_v2(bytes, version, v2).has_value());
  auto again = cdw_storage::decode_cell_record(v2, 2, parts);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(cdw_fuzz::same_record(*again, *decoded));
}

std::vector<float> floats(cdw_fuzz::Input& in, size_t count) {
  std::vector<float> out(count);
  for (auto& v : out) v = in.take<float>();
  return out;
}

std::vector<float> through_codec(std::span<const float> values) {
  auto back = cdw_storage::dequantize_q4_groups(cdw_storage::quantize_q4_groups(values));
  FUZZ_CHECK(back.has_value());
  return std::move(*back);
}

void check_round_trip(cdw_fuzz::Input in) {
  CellRecord record;
  record.cell_id = in.take<uint64_t>();
  record.owner = in.take<uint64_t>();
  record.layer = in.take<uint16_t>();
  record.pack_id = in.take<uint64_t>();
  record.view_marker = in.take<uint64_t>();
  record.created_at_ns = in.take<uint64_t>();
  record.updated_at_ns = in.take<uint64_t>();
  record.importance = in.take<float>();
  record.reserved = in.take<uint32_t>();
  record.tier = static_cast<Tier>(in.take<uint8_t>() % 3);
  const size_t key_len = in.take<uint8_t>();
  const size_t value_len = in.take<uint8_t>();
  const size_t aux_len = in.take<uint8_t>() % 8;
  record.key = floats(in, key_len);
  record.value = floats(in, value_len);
  record.aux = floats(in, aux_len);

  cdw_storage::PayloadCompressor compressor;
  std::vector<uint8_t> bytes;
  auto record_len = cdw_storage::encode_cell_record(record, compressor, bytes);
  FUZZ_CHECK(record_len.has_value());
  FUZZ_CHECK(bytes.size() == cdw_storage::RECORD_LEN_FIELD_SIZE + *record_len);
  auto decoded = cdw_storage::decode_cell_record(bytes, 2);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(cdw_fuzz::same_header(*decoded, record));
  FUZZ_CHECK(cdw_fuzz::same_bits(decoded->aux, record.aux));
  FUZZ_CHECK(cdw_fuzz::same_bits(decoded->key, through_codec(record.key)));
  FUZZ_CHECK(cdw_fuzz::same_bits(decoded->value, through_codec(record.value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const uint8_t mode = in.take<uint8_t>();
  const uint32_t version = (mode & 1) != 0 ? 1 : 2;
  check_decode(in.rest(), version, parts_of(static_cast<uint8_t>(mode >> 1)));
  check_round_trip(cdw_fuzz::Input(data, size));
  return 0;
}
