#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/thread_pool.h"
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

std::vector<uint8_t> encoded(const PreparedPack& pack) {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  auto written = pack.encode_cells(42, 1000, 123456789, bytes, ends);
  if (!written) throw std::runtime_error(written.error().message());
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
      EXPECT_EQ(pack.encoded_size(), sequential[i].encoded_size());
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

}  // namespace
}  // namespace cdw_engine
