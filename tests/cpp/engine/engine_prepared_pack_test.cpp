#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/thread_pool.h"
#include "engine/write/finite_values.h"
#include "engine/write/prepared_pack.h"

namespace cdw_engine {
namespace {

using cdw_core::RETRIEVAL_KEY_LAYER;

std::vector<float> noise(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> normal;
  std::vector<float> values(n);
  for (float& v : values) v = normal(rng);
  return values;
}

// Packs of both stored forms (Draft: 4-bit only; above it: 4-bit then zstd),
// with payload lengths that end inside a quantisation group, empty payloads
// and packs without layers, so every encoding path is taken; a few large
// layers make the work worth several threads.
std::vector<PackWriteRequest> mixed_batch(size_t n) {
  std::mt19937 rng(11);
  std::vector<PackWriteRequest> batch;
  for (size_t i = 0; i < n; ++i) {
    PackWriteRequest request;
    request.owner = i % 3;
    request.retrieval_key = noise(rng, 24);
    for (size_t layer = 0; layer < i % 4; ++layer) {
      request.layer_payloads.push_back({static_cast<uint16_t>(layer), noise(rng, (i * 37 + layer * 101) % 700)});
    }
    // A few layers large enough that the batch is spread over threads.
    if (i % 20 == 3) request.layer_payloads.push_back({9, noise(rng, (size_t{1} << 19) + 17)});
    request.salience = i % 2 == 0 ? 10.0f : 60.0f;
    if (i % 5 == 0) request.text = "pack " + std::to_string(i);
    batch.push_back(std::move(request));
  }
  return batch;
}

// The pack's records as they reach the segment: each head, then its value's
// pieces.
std::vector<uint8_t> encoded(const PreparedPack& pack) {
  std::vector<uint8_t> heads;
  std::vector<size_t> ends;
  std::vector<cdw_storage::RecordPieces> records;
  auto written = pack.encode_cells(42, 1000, 123456789, heads, ends, records);
  if (!written) throw std::runtime_error(written.error().message());
  if (heads.size() != pack.encoded_head_size()) throw std::runtime_error("heads are not the size announced");
  std::vector<uint8_t> bytes;
  size_t begin = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    bytes.insert(bytes.end(), heads.begin() + static_cast<std::ptrdiff_t>(begin),
                 heads.begin() + static_cast<std::ptrdiff_t>(ends[i]));
    bytes.insert(bytes.end(), records[i].value_scales.begin(), records[i].value_scales.end());
    bytes.insert(bytes.end(), records[i].value_payload.begin(), records[i].value_payload.end());
    begin = ends[i];
  }
  return bytes;
}

TEST(PreparePacksTest, ThreadedPreparationEncodesTheSameBytesAsOneAfterTheOther) {
  const std::vector<PackWriteRequest> batch = mixed_batch(61);
  cdw_storage::PayloadCompressor compressor;
  std::vector<PreparedPack> sequential;
  for (const PackWriteRequest& request : batch) {
    auto pack = PreparedPack::prepare(request, compressor);
    ASSERT_TRUE(pack.has_value()) << pack.error().message();
    sequential.push_back(std::move(*pack));
  }

  for (size_t threads : {1, 3, 8}) {
    cdw_core::ThreadPool pool(threads);
    auto threaded = prepare_packs(batch, pool);
    ASSERT_TRUE(threaded.has_value()) << threaded.error().message();
    ASSERT_EQ(threaded->size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const PreparedPack& pack = (*threaded)[i];
      EXPECT_EQ(encoded(pack), encoded(sequential[i])) << "pack " << i << ", " << threads << " threads";
      EXPECT_EQ(pack.owner(), batch[i].owner);
      EXPECT_EQ(pack.retrieval_key(), batch[i].retrieval_key);
      EXPECT_EQ(pack.text(), batch[i].text);
    }
  }
}

TEST(PreparePacksTest, RefusesWithTheFirstRefusedRequestsError) {
  std::vector<PackWriteRequest> batch = mixed_batch(40);
  batch[29].retrieval_key.clear();  // refused too, but later in the batch
  batch[7].layer_payloads.push_back({RETRIEVAL_KEY_LAYER, {1.0f}});

  cdw_core::ThreadPool pool(4);
  auto prepared = prepare_packs(batch, pool);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), cdw_core::ErrorKind::InvalidArgument);
  EXPECT_EQ(prepared.error().message(), PreparedPack::prepare(batch[7]).error().message());

  EXPECT_TRUE(prepare_packs({}, pool).value().empty());
}

std::vector<PackWriteView> views_of(const std::vector<PackWriteRequest>& batch,
                                    std::vector<std::vector<LayerPayloadView>>& layers) {
  layers.assign(batch.size(), {});
  std::vector<PackWriteView> views;
  for (size_t i = 0; i < batch.size(); ++i) {
    for (const LayerPayload& payload : batch[i].layer_payloads) layers[i].push_back({payload.layer_idx, payload.data});
    views.push_back({batch[i].owner, batch[i].retrieval_key, layers[i], batch[i].salience, &batch[i].text});
  }
  return views;
}

// A NaN or infinity inside a large layer is found by the pass that
// quantises it, on a worker, and refused with the message of a full check:
// the first such value of the first pack that has one, whatever the tier.
TEST(PreparePacksTest, ANonFiniteValueFoundWhileQuantisingIsRefusedAsAFullCheckRefusesIt) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<PackWriteRequest> batch = mixed_batch(30);
  batch[23].layer_payloads.back().data[(size_t{1} << 19) + 3] = -inf;  // a pack of tier Validated, its large layer
  batch[23].layer_payloads.back().data[(size_t{1} << 19) + 9] = std::nanf("");
  batch[25].layer_payloads.front().data[2] = inf;  // later in the batch: not the one refused
  const std::string expected = check_finite_pack(batch[23]).error().message();
  ASSERT_NE(expected.find("-inf at index 524291"), std::string::npos) << expected;

  cdw_core::ThreadPool pool(4);
  std::vector<std::vector<LayerPayloadView>> layers;
  const std::vector<PackWriteView> views = views_of(batch, layers);
  for (RefusalOrder order : {RefusalOrder::Engine, RefusalOrder::NonFiniteFirst}) {
    auto prepared = prepare_pack_views(views, pool, order);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().non_finite);
    EXPECT_EQ(prepared.error().error.message(), expected);
  }
  auto sequential = PreparedPack::prepare(batch[23]);
  ASSERT_FALSE(sequential.has_value());
  EXPECT_EQ(sequential.error().message(), expected);
}

// With faults of both kinds in a batch, the engine's order refuses the first
// faulty pack for its own first fault; NonFiniteFirst refuses the first NaN
// or infinity of the batch before anything else.
TEST(PreparePacksTest, TheRefusalOrderDecidesBetweenFaultsOfBothKinds) {
  std::vector<PackWriteRequest> batch = mixed_batch(12);
  batch[2].layer_payloads.push_back({RETRIEVAL_KEY_LAYER, {1.0f}});
  batch[2].layer_payloads.front().data.assign(40, 1.0f);
  batch[2].layer_payloads.front().data[0] = std::nanf("");  // the same pack holds a NaN too
  batch[6].retrieval_key[1] = std::numeric_limits<float>::infinity();

  cdw_core::ThreadPool pool(3);
  std::vector<std::vector<LayerPayloadView>> layers;
  const std::vector<PackWriteView> views = views_of(batch, layers);

  auto engine_order = prepare_pack_views(views, pool, RefusalOrder::Engine);
  ASSERT_FALSE(engine_order.has_value());
  EXPECT_FALSE(engine_order.error().non_finite);
  EXPECT_EQ(engine_order.error().error.message(), PreparedPack::prepare(batch[2]).error().message());
  EXPECT_NE(engine_order.error().error.message().find("reserved"), std::string::npos);

  // The NaN of the refused pack 2 is still found (its values are checked in
  // full on the calling thread), and comes before pack 6's infinity.
  auto non_finite_first = prepare_pack_views(views, pool, RefusalOrder::NonFiniteFirst);
  ASSERT_FALSE(non_finite_first.has_value());
  EXPECT_TRUE(non_finite_first.error().non_finite);
  EXPECT_EQ(non_finite_first.error().error.message(), check_finite_pack(batch[2]).error().message());

  batch[2] = mixed_batch(3)[2];
  const std::vector<PackWriteView> later = views_of(batch, layers);
  auto only_key = prepare_pack_views(later, pool, RefusalOrder::Engine);
  ASSERT_FALSE(only_key.has_value());
  EXPECT_TRUE(only_key.error().non_finite);
  EXPECT_EQ(only_key.error().error.message(), check_finite_pack(batch[6]).error().message());
}

// A text or a cell record past its 32-bit length field is refused when its
// pack is prepared (checked here at the limit, with lengths no test could
// allocate).
TEST(PackLimitsTest, TextsAndRecordsPastTheirLengthFieldAreRefused) {
  EXPECT_TRUE(check_pack_text_length(0).has_value());
  EXPECT_TRUE(check_pack_text_length(MAX_PACK_TEXT_BYTES).has_value());
  auto text = check_pack_text_length(MAX_PACK_TEXT_BYTES + 1);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), cdw_core::ErrorKind::InvalidArgument);
  EXPECT_EQ(text.error().message(),
            "invalid argument: text of 4294967296 bytes exceeds the limit of 4294967295 bytes a pack's text can be "
            "stored with");

  EXPECT_TRUE(check_cell_record_length(MAX_CELL_RECORD_BYTES, 3).has_value());
  auto layer = check_cell_record_length(MAX_CELL_RECORD_BYTES + 1, 3);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error().kind(), cdw_core::ErrorKind::InvalidArgument);
  EXPECT_NE(layer.error().message().find("layer 3's cell record of 4294967296 bytes exceeds the limit of 4294967295"),
            std::string::npos)
      << layer.error().message();
  auto key = check_cell_record_length(UINT64_MAX, std::nullopt);
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().message().find("the retrieval key's cell record"), std::string::npos);
}

}  // namespace
}  // namespace cdw_engine
