#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/numeric.h"
#include "index/dense_key_codes.h"
#include "index/flat_block_sums.h"
#include "index/flat_index.h"
#include "index_support.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

using cdw_keys::encode_per_token;
using cdw_keys::f32_dot_in_order;
using test_support::ids_of;

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(FlatIndex, ExactScoresOnIntegerData) {
  FlatIndex index;
  index.insert(10, 1, std::vector<float>{1, 2, 3, 4});
  index.insert(11, 1, std::vector<float>{-1, 0, 2, 5});
  index.insert(12, 2, std::vector<float>{4, 4, 4, 4});
  const std::vector<float> q = {2, 1, 0, 3};
  const auto hits = index.search(q, 10, std::nullopt);
  // dots: 16, 13, 24; s = 1/sqrt(4) = 0.5 exactly.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{12, 10, 11}));
  EXPECT_EQ(hits[0].score, 12.0f);
  EXPECT_EQ(hits[1].score, 8.0f);
  EXPECT_EQ(hits[2].score, 6.5f);
  EXPECT_EQ(hits[0].owner, 2u);
  EXPECT_EQ(hits[1].owner, 1u);
}

// Every score must equal the scalar definition bit for bit, whatever the
// block layout or kernel, including entries in a partly filled last block.
TEST(FlatIndex, ScoresAreBitIdenticalToScalarDefinition) {
  std::mt19937 rng(5);
  for (size_t dim : {1u, 3u, 37u, 128u}) {
    FlatIndex index;
    std::vector<std::vector<float>> vectors;
    for (size_t p = 0; p < 203; ++p) {
      vectors.push_back(random_vector(rng, dim));
      index.insert(p, p % 3, vectors.back());
    }
    const auto q = random_vector(rng, dim);
    const float s = 1.0f / std::sqrt(static_cast<float>(dim));
    const auto hits = index.search(q, 1000, std::nullopt);
    ASSERT_EQ(hits.size(), vectors.size());
    for (const auto& h : hits) {
      EXPECT_EQ(h.score, f32_dot_in_order(q, vectors[h.cell_id]) * s) << "dim " << dim << " cell " << h.cell_id;
    }
  }
}

TEST(FlatBlockSums, KernelsMatchScalarPerLane) {
  std::mt19937 rng(9);
  const size_t dim = 45, n_blocks = 7;  // 4-block pass plus a remainder
  std::vector<float> blocks(n_blocks * FLAT_BLOCK * dim);
  for (float& x : blocks) x = random_vector(rng, 1)[0];
  const auto q = random_vector(rng, dim);
  std::vector<float> want(n_blocks * FLAT_BLOCK);
  for (size_t b = 0; b < n_blocks; ++b) {
    for (size_t lane = 0; lane < FLAT_BLOCK; ++lane) {
      float sum = 0.0f;
      for (size_t i = 0; i < dim; ++i) sum += q[i] * blocks[b * FLAT_BLOCK * dim + i * FLAT_BLOCK + lane];
      want[b * FLAT_BLOCK + lane] = sum;
    }
  }
  std::vector<float> got(want.size());
  block_sums_portable(q.data(), blocks.data(), dim, n_blocks, got.data());
  EXPECT_EQ(got, want);
  if (cdw_keys::cpu_has_avx2()) {
    std::fill(got.begin(), got.end(), -1.0f);
    block_sums_avx2(q.data(), blocks.data(), dim, n_blocks, got.data());
    EXPECT_EQ(got, want);
  }
}

// The bounded top-k must give exactly the first k of a stable sort of every
// score, also with many ties and NaNs, for any k and owner filter.
TEST(FlatIndex, TopKEqualsStableSortPrefix) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(-2, 2);
  const size_t dim = 3;
  FlatIndex index;
  std::vector<std::vector<float>> vectors;
  for (size_t p = 0; p < 150; ++p) {
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(small(rng));
    if (p % 17 == 0) v[1] = std::numeric_limits<float>::quiet_NaN();
    vectors.push_back(v);
    index.insert(p, p % 2, v);
  }
  const std::vector<float> q = {1, 1, 1};
  const float s = 1.0f / std::sqrt(3.0f);
  for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
    std::vector<IndexHit> all;
    for (size_t p = 0; p < vectors.size(); ++p) {
      if (owner && p % 2 != *owner) continue;
      all.push_back({p, p % 2, f32_dot_in_order(q, vectors[p]) * s});
    }
    std::stable_sort(all.begin(), all.end(), [](const IndexHit& a, const IndexHit& b) {
      if (std::isnan(a.score)) return false;
      if (std::isnan(b.score)) return true;
      return a.score > b.score;
    });
    for (size_t k : {0u, 1u, 5u, 37u, 75u, 150u, 400u}) {
      const auto hits = index.search(q, k, owner);
      const size_t n = std::min(k, all.size());
      ASSERT_EQ(hits.size(), n) << "k " << k;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(hits[i].cell_id, all[i].cell_id) << "k " << k << " rank " << i;
        EXPECT_EQ(hits[i].owner, all[i].owner);
      }
    }
  }
}

// A store past the striped-scan size is scanned in stripes on the pool: the
// best k, ties and NaNs included, must still be those of one scan in
// insertion order, with removed entries between the stripes skipped.
TEST(FlatIndex, StripedScanRanksAsOneScan) {
  const size_t dim = 64;
  const size_t stripe_entries = FlatIndex::STRIPE_VALUES / dim;
  const size_t n = FlatIndex::STRIPED_SCAN_VALUES / dim + 3 * stripe_entries + 5;
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> small(-1, 1);
  FlatIndex index;
  std::vector<std::vector<float>> vectors;
  for (size_t p = 0; p < n; ++p) {
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(small(rng));
    if (p % 101 == 0) v[7] = std::numeric_limits<float>::quiet_NaN();
    vectors.push_back(std::move(v));
    index.insert(p, p % 3, vectors.back());
  }
  // Every other entry of the first stripe goes, and a run across a stripe's end.
  std::vector<bool> removed(n, false);
  for (size_t p = 0; p < stripe_entries; p += 2) removed[p] = true;
  for (size_t p = 2 * stripe_entries - 9; p < 2 * stripe_entries + 9; ++p) removed[p] = true;
  for (size_t p = 0; p < n; ++p) {
    if (removed[p]) index.remove(p);
  }
  const std::vector<float> q(dim, 1.0f);
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));
  for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{2}}) {
    std::vector<IndexHit> all;
    for (size_t p = 0; p < n; ++p) {
      if (removed[p] || (owner && p % 3 != *owner)) continue;
      all.push_back({p, p % 3, f32_dot_in_order(q, vectors[p]) * s});
    }
    std::stable_sort(all.begin(), all.end(), [](const IndexHit& a, const IndexHit& b) {
      return cdw_core::score_ranks_above(a.score, b.score);
    });
    for (size_t k : {1u, 10u, 500u, 200000u}) {
      const auto hits = index.search(q, k, owner);
      ASSERT_EQ(hits.size(), std::min(k, all.size())) << "k " << k;
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].cell_id, all[i].cell_id) << "k " << k << " rank " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(hits[i].score), std::bit_cast<uint32_t>(all[i].score));
      }
    }
  }
}

TEST(FlatIndex, FiltersByLengthAndOwner) {
  FlatIndex index;
  index.insert(1, 7, std::vector<float>(8, 1.0f));
  index.insert(2, 7, std::vector<float>(4, 1.0f));
  index.insert(3, 8, std::vector<float>(4, 2.0f));
  EXPECT_EQ(ids_of(index.search(std::vector<float>(4, 1.0f), 10, std::nullopt)), (std::vector<CellId>{3, 2}));
  EXPECT_EQ(ids_of(index.search(std::vector<float>(4, 1.0f), 10, OwnerId{7})), (std::vector<CellId>{2}));
  EXPECT_EQ(ids_of(index.search(std::vector<float>(8, 1.0f), 10, OwnerId{8})), (std::vector<CellId>{}));
  EXPECT_TRUE(index.search(std::vector<float>(5, 1.0f), 10, std::nullopt).empty());
}

TEST(FlatIndex, KeyFormsQueriesAndLen) {
  FlatIndex index;
  // An encoded key enters as its row mean and matches a plain query of d floats.
  index.insert(1, 0, encode_per_token(std::vector<std::vector<float>>{{1, 2}, {3, 6}}));
  EXPECT_EQ(index.len(), 1u);
  auto hits = index.search(std::vector<float>{1, 0}, 5, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 2.0f * (1.0f / std::sqrt(2.0f)));

  // Rejected keys are ignored; rejected and empty queries find nothing.
  std::vector<float> rejected(70, 0.0f);
  rejected[0] = -1e9f;
  rejected[33] = 4.0f;
  index.insert(2, 0, rejected);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_TRUE(index.search(rejected, 5, std::nullopt).empty());
  EXPECT_TRUE(index.search(std::vector<float>{}, 5, std::nullopt).empty());

  // An encoded query is scored by its dense view.
  hits = index.search(encode_per_token(std::vector<std::vector<float>>{{1, 0}, {1, 0}}), 5, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].cell_id, 1u);

  // An empty plain key is an entry of length 0, counted but never matched.
  index.insert(3, 0, std::vector<float>{});
  EXPECT_EQ(index.len(), 2u);
  EXPECT_FALSE(index.is_empty());
}

TEST(FlatIndex, ParsedQueryRanksAsItsKey) {
  // A read hands the index the dense view it built: every key form must rank
  // and score exactly as a search on the key itself.
  std::mt19937 rng(5);
  FlatIndex index;
  for (CellId id = 1; id <= 40; ++id) index.insert(id, id % 3, random_vector(rng, 8));
  std::vector<float> rejected(70, 0.0f);
  rejected[0] = -1e9f;
  rejected[33] = 4.0f;
  const std::vector<std::vector<float>> keys = {
      random_vector(rng, 8),
      encode_per_token(std::vector<std::vector<float>>{random_vector(rng, 8), random_vector(rng, 8)}),
      rejected,
      {},
  };
  for (const auto& key : keys) {
    const std::vector<float> dense = cdw_keys::dense_or_empty(key);
    for (const std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
      const auto expected = index.search(key, 7, owner);
      const auto got = index.search_parsed({key, dense}, 7, owner, nullptr, {});
      ASSERT_EQ(ids_of(got), ids_of(expected)) << key.size();
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, expected[i].score);
    }
  }
}

TEST(FlatIndex, DuplicatesRemovalAndTies) {
  FlatIndex index;
  for (CellId id : {5, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14}) index.insert(id, 0, std::vector<float>{1, 1});
  EXPECT_EQ(index.len(), 11u);
  // Equal scores come out in insertion order, duplicates included.
  EXPECT_EQ(ids_of(index.search(std::vector<float>{1, 1}, 4, std::nullopt)), (std::vector<CellId>{5, 6, 5, 7}));

  index.remove(5);
  index.remove(99);  // unknown: nothing changes
  EXPECT_EQ(index.len(), 9u);
  EXPECT_EQ(ids_of(index.search(std::vector<float>{1, 1}, 20, std::nullopt)),
            (std::vector<CellId>{6, 7, 8, 9, 10, 11, 12, 13, 14}));

  // Data moved by the removal still scores right, and later inserts land in
  // the freed lanes of the last block.
  index.insert(20, 0, std::vector<float>{3, 3});
  index.remove(6);
  const auto hits = index.search(std::vector<float>{1, 1}, 3, std::nullopt);
  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{20, 7, 8}));
  EXPECT_EQ(hits[0].score, 6.0f * (1.0f / std::sqrt(2.0f)));

  for (CellId id : {7, 8, 9, 10, 11, 12, 13, 14, 20}) index.remove(id);
  EXPECT_TRUE(index.is_empty());
  EXPECT_TRUE(index.search(std::vector<float>{1, 1}, 3, std::nullopt).empty());
}

// The views sit in chunks of the shared arena, a run of blocks each; a
// search over a store of several chunks, before and after removals compact
// them, must rank exactly as one scan over every live key in insertion order.
TEST(FlatIndex, StoresOfManyChunksRankAsOneScan) {
  for (size_t dim : {size_t{1000}, size_t{128}}) {
    SCOPED_TRACE(dim);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    FlatIndex index;
    std::vector<std::pair<CellId, std::vector<float>>> live;  // insertion order
    auto add = [&](CellId id) {
      std::vector<float> v(dim);
      for (float& x : v) x = normal(rng);
      index.insert(id, id % 3, v);
      live.emplace_back(id, std::move(v));
    };
    auto expect_one_scan = [&](const char* stage) {
      SCOPED_TRACE(stage);
      std::vector<float> q(dim);
      for (float& x : q) x = normal(rng);
      const float s = 1.0f / std::sqrt(static_cast<float>(dim));
      for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{2}}) {
        std::vector<IndexHit> all;
        for (const auto& [id, v] : live) {
          if (!owner || id % 3 == *owner) all.push_back({id, id % 3, f32_dot_in_order(q, v) * s});
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const IndexHit& a, const IndexHit& b) { return a.score > b.score; });
        const auto hits = index.search(q, 50, owner);
        ASSERT_EQ(hits.size(), std::min<size_t>(50, all.size()));
        for (size_t i = 0; i < hits.size(); ++i) {
          EXPECT_EQ(hits[i].cell_id, all[i].cell_id) << "rank " << i;
          EXPECT_EQ(hits[i].score, all[i].score) << "rank " << i;
        }
      }
      EXPECT_EQ(index.len(), live.size());
    };

    for (CellId id = 0; id < 2600; ++id) add(id);
    expect_one_scan("filled");
    // Two of every three go: enough dead slots to compact the shard, which
    // moves views across chunks and lets the emptied chunks go.
    for (CellId id = 0; id < 2600; ++id) {
      if (id % 3 != 1) index.remove(id);
    }
    std::erase_if(live, [](const auto& entry) { return entry.first % 3 != 1; });
    expect_one_scan("compacted");
    for (CellId id = 5000; id < 6500; ++id) add(id);
    expect_one_scan("refilled");
  }
}

// --- The read through 8-bit codes ------------------------------------------------

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

void expect_same_hits(const std::vector<IndexHit>& got, const std::vector<IndexHit>& want) {
  ASSERT_EQ(ids_of(got), ids_of(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].owner, want[i].owner) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
  }
}

// --- One hit per group -------------------------------------------------------------

// The best entry of each of the k best groups, the slow way: the whole exact
// ranking, each group's first entry kept, cells of no group skipped.
std::vector<IndexHit> grouped_reference(const FlatIndex& index, std::span<const float> q, size_t k,
                                        std::optional<OwnerId> owner, const CellGroup& group_of) {
  std::vector<IndexHit> out;
  std::vector<uint64_t> seen;
  for (const IndexHit& hit : index.search_dense(q, index.len(), owner, FlatIndex::Scan::Exact)) {
    const auto group = group_of(hit.cell_id);
    if (!group || std::find(seen.begin(), seen.end(), *group) != seen.end()) continue;
    seen.push_back(*group);
    out.push_back(hit);
    if (out.size() == k) break;
  }
  return out;
}

// Many keys per group (a run of near copies of one key, as a pack's view
// keys are, with exact ties among them), cells of no group, owners, and a
// store large enough to be scanned in stripes.
TEST(FlatIndex, GroupedSearchKeepsEachGroupsBestAsTheFullRankingDoes) {
  for (const size_t n : {size_t{300}, size_t{40'000}}) {
    SCOPED_TRACE(n);
    constexpr size_t dim = 64;
    std::mt19937 rng(11);
    FlatIndex index;
    const std::vector<float> hot = random_vector(rng, dim);
    for (size_t p = 0; p < n; ++p) {
      std::vector<float> key = random_vector(rng, dim);
      // One cell in four is a near copy of `hot` (every eighth an exact
      // copy): most of them fall in a few groups.
      if (p % 4 == 0) {
        key = hot;
        if (p % 8 != 0) key[p % dim] += 0.01f * static_cast<float>(p % 5);
      }
      index.insert(p, p % 3, key);
    }
    const CellGroup group_of = [](CellId cell) -> std::optional<uint64_t> {
      if (cell % 10 == 9) return std::nullopt;
      return cell % 4 == 0 ? cell % 7 : cell / 3;
    };
    const std::vector<std::vector<float>> queries = {hot, random_vector(rng, dim)};
    for (const auto& q : queries) {
      for (const size_t k : {size_t{1}, size_t{5}, size_t{50}, size_t{5000}}) {
        for (const std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{2}}) {
          SCOPED_TRACE(k);
          expect_same_hits(index.search_grouped(q, k, owner, group_of),
                           grouped_reference(index, q, k, owner, group_of));
          const ParsedQuery parsed{q, q, &group_of};
          expect_same_hits(index.search_parsed(parsed, k, owner, nullptr, {}),
                           grouped_reference(index, q, k, owner, group_of));
        }
      }
    }
  }
}

struct CodedStore {
  const char* name;
  size_t dim;
  // Fills the index; returns the keys inserted, for queries drawn from them.
  std::function<std::vector<std::vector<float>>(FlatIndex&, DenseKeyArena&, std::mt19937&)> fill;
};

std::vector<std::vector<float>> insert_all(FlatIndex& index, std::vector<std::vector<float>> keys) {
  for (size_t p = 0; p < keys.size(); ++p) index.insert(p, p % 3, keys[p]);
  return keys;
}

std::vector<std::vector<float>> random_keys(std::mt19937& rng, size_t n, size_t dim) {
  std::vector<std::vector<float>> keys;
  for (size_t p = 0; p < n; ++p) keys.push_back(random_vector(rng, dim));
  return keys;
}

const CodedStore CODED_STORES[] = {
    {"empty", 16, [](FlatIndex&, DenseKeyArena&, std::mt19937&) { return std::vector<std::vector<float>>{}; }},
    {"random", 128,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937& rng) {
       return insert_all(index, random_keys(rng, 2000, 128));
     }},
    {"ties and duplicates", 6,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937& rng) {
       std::uniform_int_distribution<int> small(-1, 1);
       std::vector<std::vector<float>> keys;
       for (size_t p = 0; p < 1500; ++p) {
         std::vector<float> v(6);
         for (float& x : v) x = static_cast<float>(small(rng));
         keys.push_back(p % 5 == 0 ? std::vector<float>(6, 1.0f) : v);
       }
       return insert_all(index, std::move(keys));
     }},
    // Values that are not finite numbers, and norms past what the bound
    // covers or near underflow, among ordinary keys.
    {"NaN, infinities, huge and tiny norms", 33,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937& rng) {
       auto keys = random_keys(rng, 1200, 33);
       for (size_t p = 0; p < keys.size(); ++p) {
         switch (p % 11) {
           case 1:
             keys[p][p % 33] = NaN;
             break;
           case 2:
             keys[p][3] = p % 2 ? Inf : -Inf;
             break;
           case 3:
             for (float& x : keys[p]) x *= 1e19f;
             break;
           case 4:
             for (float& x : keys[p]) x *= 1e-41f;
             break;
           case 5:
             for (float& x : keys[p]) x *= 1e-19f;
             break;
           case 6:
             std::fill(keys[p].begin(), keys[p].end(), 0.0f);
             break;
           default:
             break;
         }
       }
       return insert_all(index, std::move(keys));
     }},
    // Keys whose 8-bit order is not their exact order: one large value sets
    // the scale and the others round far (1.49 codes as 1 at scale 1, 1.46
    // as 15 at scale 0.1), so a bound without the quantisation error would
    // drop the best key.
    {"codes that misorder", 2,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937&) {
       std::vector<std::vector<float>> keys;
       for (size_t p = 0; p < 300; ++p) keys.push_back({1.46f - 1e-3f * static_cast<float>(p % 7), 12.7f});
       keys[150] = {1.49f, 127.0f};
       return insert_all(index, std::move(keys));
     }},
    // Removals, some far enough to compact the shard, then more inserts.
    {"removals and compaction", 64,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937& rng) {
       auto keys = insert_all(index, random_keys(rng, 1800, 64));
       for (size_t p = 0; p < keys.size(); ++p) {
         if (p % 3 != 1) index.remove(p);
       }
       auto more = random_keys(rng, 300, 64);
       for (size_t p = 0; p < more.size(); ++p) index.insert(5000 + p, p % 3, more[p]);
       index.remove(1);
       keys.insert(keys.end(), more.begin(), more.end());
       return keys;
     }},
    // Views the index does not hold share its shard: another member's, and
    // dead ones awaiting compaction. Each would outrank every held key.
    {"views of other holders and dead slots", 16,
     [](FlatIndex& index, DenseKeyArena& arena, std::mt19937& rng) {
       auto keys = insert_all(index, random_keys(rng, 1500, 16));
       for (CellId id = 9000; id < 9300; ++id) {
         arena.hold(id, 1, std::vector<float>(16, 50.0f + static_cast<float>(id % 7)), DenseKeyHolder::PerToken);
       }
       for (size_t p = 0; p < keys.size(); p += 4) keys[p] = std::vector<float>(16, 40.0f);
       for (size_t p = 0; p < keys.size(); p += 4) index.insert(20000 + p, p % 3, keys[p]);
       for (size_t p = 0; p < keys.size(); p += 4) index.remove(20000 + p);
       return keys;
     }},
    // Past the striped-scan size: bounded and rescored stripe by stripe.
    {"striped", 32,
     [](FlatIndex& index, DenseKeyArena&, std::mt19937& rng) {
       auto keys = random_keys(rng, FlatIndex::STRIPED_SCAN_VALUES / 32 + 20000, 32);
       for (size_t p = 0; p < keys.size(); p += 97) keys[p] = keys[7];
       return insert_all(index, std::move(keys));
     }},
};

void PrintTo(const CodedStore& store, std::ostream* os) { *os << store.name; }

class CodedScan : public ::testing::TestWithParam<CodedStore> {};

// Read through the codes, every store gives the exact scan's hits: ids,
// owners, bit-identical scores, ties in insertion order and NaN scores last,
// for any k, owner and query, including queries it must scan exactly.
TEST_P(CodedScan, HitsAreTheExactScans) {
  const CodedStore& store = GetParam();
  std::mt19937 rng(31);
  auto arena = std::make_shared<DenseKeyArena>();
  FlatIndex index(arena);
  const auto keys = store.fill(index, *arena, rng);
  const size_t dim = store.dim;
  std::vector<std::vector<float>> queries = {random_vector(rng, dim), std::vector<float>(dim, 1.0f),
                                             std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1e-30f),
                                             std::vector<float>(dim, 1e20f)};
  queries.push_back(queries[0]);
  queries.back()[0] = NaN;
  queries.push_back(queries[0]);
  queries.back()[dim - 1] = -Inf;
  if (dim == 2) queries.push_back({1.0f, 0.0f});
  for (size_t p = 0; p < keys.size() && p < 40; p += 13) queries.push_back(keys[p]);
  const size_t n = index.len();
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (size_t k : {size_t{1}, size_t{10}, size_t{100}, n, n + 5}) {
      for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
        SCOPED_TRACE(::testing::Message() << "query " << qi << " k " << k << " owner " << owner.value_or(99));
        const auto want = index.search_dense(queries[qi], k, owner, FlatIndex::Scan::Exact);
        expect_same_hits(index.search_dense(queries[qi], k, owner, FlatIndex::Scan::Prefiltered), want);
        expect_same_hits(index.search_dense(queries[qi], k, owner), want);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CodedScan, ::testing::ValuesIn(CODED_STORES), [](const auto& param_info) {
  std::string name = param_info.param.name;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  return name;
});

// The bounds hold around the exact in-order score, with both the key's and
// the query's quantisation error and the sum's rounding counted; computed
// for many views at once, as the scan does.
TEST(CodeBounds, HoldAroundTheExactScore) {
  std::mt19937 rng(41);
  for (size_t dim : {size_t{2}, size_t{7}, size_t{128}, size_t{1000}}) {
    SCOPED_TRACE(dim);
    const float s = 1.0f / std::sqrt(static_cast<float>(dim));
    const auto y = random_vector(rng, dim);
    const auto q = quantise_query(y);
    ASSERT_TRUE(q.has_value());
    const size_t n = 203;
    std::vector<int32_t> dots(n);
    std::vector<float> scales(n), error_norms(n), norms(n), exact(n), lower(n), upper(n);
    for (size_t v = 0; v < n; ++v) {
      auto x = v % 5 == 0 ? y : random_vector(rng, dim);
      // One outlier sets the scale, so the other values round coarsely.
      if (v % 5 != 0) x[v % dim] *= v % 2 ? 1000.0f : 30.0f;
      std::vector<uint8_t> codes(dim);
      const CodeTerms terms = quantise_view(x, codes.data());
      scales[v] = terms.scale;
      error_norms[v] = terms.error_norm;
      norms[v] = terms.norm;
      for (size_t i = 0; i < dim; ++i) dots[v] += int32_t{q->codes[i]} * (int32_t{codes[i]} - CODE_OFFSET);
      exact[v] = f32_dot_in_order(y, x) * s;
    }
    std::vector<uint64_t> reaching((n + 63) / 64, ~uint64_t{0});
    std::vector<uint8_t> holders(n);
    for (size_t v = 0; v < n; ++v) holders[v] = static_cast<uint8_t>(v % 7 == 3 ? 2 : v % 7 == 4 ? 0 : 3);
    const float floor = exact[n / 2];
    code_bounds(*q, {dots.data(), scales.data(), error_norms.data(), norms.data(), holders.data()}, n, s, floor, 1,
                {lower.data(), upper.data(), reaching.data()});
    for (size_t v = 0; v < n; ++v) {
      ASSERT_LE(lower[v], exact[v]) << "view " << v;
      ASSERT_GE(upper[v], exact[v]) << "view " << v;
      const bool reaches = upper[v] >= floor && (holders[v] & 1) != 0;
      ASSERT_EQ((reaching[v / 64] >> (v % 64)) & 1, reaches ? 1u : 0u) << "view " << v;
    }
  }
  // Keys past the bound's reach are always scored; such queries get no codes.
  std::vector<uint8_t> codes(3);
  const CodeTerms bad = quantise_view(std::vector<float>{1.0f, NaN, 2.0f}, codes.data());
  const auto q = quantise_query(std::vector<float>{1.0f, 1.0f, 1.0f});
  const int32_t dot = 0;
  float lower = 0, upper = 0;
  uint64_t reaching = 0;
  const uint8_t held = 1;
  code_bounds(*q, {&dot, &bad.scale, &bad.error_norm, &bad.norm, &held}, 1, 1.0f, 0.0f, 1, {&lower, &upper, &reaching});
  EXPECT_EQ(lower, -Inf);
  EXPECT_EQ(upper, Inf);
  EXPECT_EQ(reaching, 1u);
  EXPECT_FALSE(quantise_query(std::vector<float>{1.0f, Inf}).has_value());
  EXPECT_FALSE(quantise_query(std::vector<float>{1e30f, 1.0f}).has_value());
  EXPECT_FALSE(quantise_query(std::vector<float>(MOST_CODED_VALUES + 1, 1.0f)).has_value());
}

// Every kernel gives the exact integer sums, with codes at both ends of the
// range (where a saturating 16-bit step would go wrong), an odd number of
// groups and a partial pass of blocks.
TEST(CodeDots, KernelsMatchScalarPerLane) {
  std::mt19937 rng(43);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t dim : {size_t{132}, size_t{128}, size_t{5}, size_t{3}}) {
    SCOPED_TRACE(dim);
    const size_t groups = code_groups(dim), n_blocks = 7;
    std::vector<float> y(dim);
    for (float& v : y) v = static_cast<float>(code(rng));
    for (size_t i = 0; i < dim; i += 3) y[i] = i % 2 ? 127.0f : -127.0f;
    y[0] = 127.0f;  // the scale: every value codes as itself
    const auto q = quantise_query(y);
    ASSERT_TRUE(q.has_value());
    std::vector<uint8_t> blocks(n_blocks * groups * CODE_GROUP * CODE_BLOCK);
    for (uint8_t& c : blocks) c = static_cast<uint8_t>(code(rng) + CODE_OFFSET);
    for (size_t i = 0; i < 64; ++i) blocks[i] = i % 3 ? 1 : 255;
    std::vector<int32_t> want(n_blocks * CODE_BLOCK);
    for (size_t b = 0; b < n_blocks; ++b) {
      for (size_t lane = 0; lane < CODE_BLOCK; ++lane) {
        int32_t sum = 0;
        for (size_t i = 0; i < dim; ++i) {
          const uint8_t c =
              blocks[b * groups * CODE_GROUP * CODE_BLOCK + (i / CODE_GROUP) * 32 + lane * CODE_GROUP + i % CODE_GROUP];
          sum += static_cast<int32_t>(y[i]) * (int32_t{c} - CODE_OFFSET);
        }
        want[b * CODE_BLOCK + lane] = sum;
      }
    }
    std::vector<int32_t> got(want.size());
    code_dots_portable(*q, blocks.data(), groups, n_blocks, got.data());
    EXPECT_EQ(got, want);
    if (cdw_keys::cpu_has_avx2()) {
      std::fill(got.begin(), got.end(), -1);
      code_dots_avx2(*q, blocks.data(), groups, n_blocks, got.data());
      EXPECT_EQ(got, want);
    }
    if (cdw_keys::cpu_has_avx512_vnni()) {
      std::fill(got.begin(), got.end(), -1);
      code_dots_vnni(*q, blocks.data(), groups, n_blocks, got.data());
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace cdw_index
