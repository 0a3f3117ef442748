// Records encoded ahead of the append: the bytes equal the one-step encoding,
// and the block pool stores and indexes them like any other record.
#include <gtest/gtest.h>

#include <string>

#include "file_support.h"
#include "storage/block_pool.h"
#include "storage/cell_codec.h"

namespace cdw_storage {
namespace {

using cdw_core::CellRecord;
using cdw_core::Tier;

// Every record built here has owner 9, 70 key floats stepping by 0.1 from -2.0 and 33 value floats
// cycling 0 to 4; only the id and tier vary, so records of different tiers hold the same numbers
// and differ only in how they are encoded.
CellRecord sample(CellId id, Tier tier) {
  CellRecord r;
  r.cell_id = id;
  r.owner = 9;
  r.layer = 3;
  r.pack_id = 4;
  r.created_at_ns = r.updated_at_ns = 123456789;
  r.importance = 42.5f;
  r.tier = tier;
  for (int i = 0; i < 70; ++i) r.key.push_back(0.1f * static_cast<float>(i) - 2.0f);
  for (int i = 0; i < 33; ++i) r.value.push_back(static_cast<float>(i % 5));
  return r;
}

// Encodes key and value on their own (compressed unless the tier is Draft, the same rule the
// whole-record encoder is checked against), then joins them with the record's fields; a refusal
// leaves `out` as returned, which the caller compares with the one-step bytes.
std::vector<uint8_t> encode_in_parts(const CellRecord& r, PayloadCompressor& compressor) {
  const bool compress = r.tier != Tier::Draft;
  auto key = encode_vector(r.key, compress, compressor);
  auto value = encode_vector(r.value, compress, compressor);
  EXPECT_TRUE(key && value);
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_cell_record_parts(r, *key, *value, out).has_value());
  return out;
}

// The record as a head and its value's pieces; `head` holds the head's bytes.
struct Pieces {
  EncodedVector key, value;
  std::vector<uint8_t> head;
  // The order here, head then value scales then value payload, is what `joined` concatenates; its
  // equality with the whole encoding shows the record is exactly that sequence, which is why a
  // head can be written ahead of the value's pieces.
  RecordPieces record() const { return {head, value_scales_bytes(value), value.payload}; }
  std::vector<uint8_t> joined() const {
    std::vector<uint8_t> out = head;
    const RecordPieces r = record();
    out.insert(out.end(), r.value_scales.begin(), r.value_scales.end());
    out.insert(out.end(), r.value_payload.begin(), r.value_payload.end());
    return out;
  }
};

// The head's size must equal `cell_record_head_size(key)`, a size the value plays no part in, so a
// caller can place the value's pieces at a known offset.
Pieces encode_in_pieces(const CellRecord& r, PayloadCompressor& compressor) {
  const bool compress = r.tier != Tier::Draft;
  Pieces pieces{*encode_vector(r.key, compress, compressor), *encode_vector(r.value, compress, compressor), {}};
  EXPECT_TRUE(encode_cell_record_head(r, pieces.key, pieces.value, pieces.head).has_value());
  EXPECT_EQ(pieces.head.size(), cell_record_head_size(pieces.key));
  return pieces;
}

// Each tier is tried because Draft takes the uncompressed path and Validated and Core the
// compressed one; the tier is streamed into any failure message to tell the rounds apart.
TEST(EncodedAppendTest, PartsAndPiecesEncodeToTheSameBytesAsTheRecord) {
  PayloadCompressor compressor;
  for (Tier tier : {Tier::Draft, Tier::Validated, Tier::Core}) {
    const CellRecord r = sample(5, tier);
    std::vector<uint8_t> whole;
    ASSERT_TRUE(encode_cell_record(r, compressor, whole).has_value());
    EXPECT_EQ(encode_in_parts(r, compressor), whole) << static_cast<int>(tier);
    EXPECT_EQ(encode_in_pieces(r, compressor).joined(), whole) << static_cast<int>(tier);
  }
}

// An aux value would be encoded after the value payload, so a head that must be followed directly
// by the value's pieces cannot describe this record; the refusal leaves `head` untouched.
TEST(EncodedAppendTest, AHeadIsRefusedForAuxValuesWhichWouldFollowThePayload) {
  PayloadCompressor compressor;
  CellRecord r = sample(5, Tier::Draft);
  r.aux = {1.0f};
  auto key = encode_vector(r.key, false, compressor);
  auto value = encode_vector(r.value, false, compressor);
  std::vector<uint8_t> head;
  EXPECT_FALSE(encode_cell_record_head(r, *key, *value, head).has_value());
  EXPECT_TRUE(head.empty());
}

// A Core record expects compressed parts, so an uncompressed key alongside a compressed value is
// refused and nothing is written to `out`.
TEST(EncodedAppendTest, PartsEncodedForAnotherTierAreRefused) {
  PayloadCompressor compressor;
  CellRecord r = sample(5, Tier::Core);
  auto draft_key = encode_vector(r.key, false, compressor);
  auto core_value = encode_vector(r.value, true, compressor);
  std::vector<uint8_t> out;
  EXPECT_FALSE(encode_cell_record_parts(r, *draft_key, *core_value, out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(EncodedAppendTest, PoolStoresEncodedRecordsAndRefusesMalformedOnes) {
  cdw_test::TempDir scratch("encoded");
  const std::string dir = scratch.path();
  {
    auto pool = BlockPool::open(dir, cdw_core::fs::real_file_system());
    ASSERT_TRUE(pool.has_value());
    PayloadCompressor compressor;
    // One record whole, two in pieces (Draft payloads stored as quantised,
    // Core ones compressed).
    const std::vector<uint8_t> a = encode_in_parts(sample(10, Tier::Draft), compressor);
    const Pieces b = encode_in_pieces(sample(11, Tier::Core), compressor);
    const Pieces c = encode_in_pieces(sample(12, Tier::Draft), compressor);
    // Record `a` is already whole, so its scales and payload spans stay empty and all its bytes go
    // in the head slot.
    const RecordPieces records[] = {{a, {}, {}}, b.record(), c.record()};
    auto ids = (*pool)->append_encoded_batch(records);
    ASSERT_TRUE(ids.has_value());
    // The pool takes each id from the encoded record itself, in batch order.
    EXPECT_EQ(*ids, (std::vector<CellId>{10, 11, 12}));
    // The same values quantise alike in every tier, so all three read back alike.
    auto first = (*pool)->get(10);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value.size(), 33u);
    for (CellId id : {10, 11, 12}) {
      auto back = (*pool)->get(id);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->owner, 9u);
      EXPECT_EQ(back->key, first->key);
      EXPECT_EQ(back->value, first->value);
    }

    // One record cut by its last byte and one whose value payload is a byte short; each is refused
    // alone, and the length staying at 3 shows a refused batch adds nothing.
    std::vector<uint8_t> torn(a.begin(), a.end() - 1);
    RecordPieces short_payload = c.record();
    short_payload.value_payload = short_payload.value_payload.first(short_payload.value_payload.size() - 1);
    for (const RecordPieces& bad : {RecordPieces{torn, {}, {}}, short_payload}) {
      auto refused = (*pool)->append_encoded_batch(std::span(&bad, 1));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ((*pool)->len(), 3u);
    }
  }
}

}  // namespace
}  // namespace cdw_storage
