// What every member of the index list promises the engine, whatever its
// kind:
// - a member that holds every cell counts every key the list is given: a
//   read answers from the lookaside cache alone while the cache holds as
//   many entries as that member counts, so whatever the key's form or
//   length, duplicates and removals included;
// - a removal of many cells at once leaves the member as the removals one
//   by one would: a delete of many packs takes that path.

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "index/flat_index.h"
#include "index/index_list.h"
#include "index/per_token/per_token.h"
#include "index/vamana/vamana_index.h"
#include "index_support.h"
#include "keys/key_view.h"

namespace cdw_index {
namespace {

using Rows = std::vector<std::vector<float>>;

// The members of an engine's list, in its order, plus the graph index; the
// per-token store in the tier layout or the eager one.
IndexList full_list(bool eager_per_token = false) {
  IndexList list;
  list.members.push_back(std::make_unique<PerTokenStore>(true, PerTokenConfig{}, DECODED_ROW_CACHE_CAPACITY, 64,
                                                         eager_per_token, list.dense_keys));
  list.members.push_back(std::make_unique<FlatIndex>(list.dense_keys));
  list.members.push_back(std::make_unique<VamanaIndex>(4, VAMANA_MAX_DEGREE, VAMANA_ALPHA, list.dense_keys));
  return list;
}

TEST(VectorIndexContract, AMemberThatHoldsEveryCellCountsEveryKeyOfTheList) {
  IndexList list = full_list();
  size_t entries = 0;
  auto insert = [&](CellId id, const std::vector<float>& key) {
    for (auto& member : list.members) member->insert(id, id % 2, key);
    ++entries;
  };
  auto remove = [&](CellId id, size_t its_entries) {
    for (auto& member : list.members) member->remove(id);
    entries -= its_entries;
  };
  auto expect_counted = [&](const char* stage) {
    SCOPED_TRACE(stage);
    size_t holders = 0;
    for (const auto& member : list.members) {
      if (!member->holds_every_cell()) continue;
      ++holders;
      EXPECT_EQ(member->len(), entries);
    }
    // Without one, a read could never answer from the cache alone.
    EXPECT_GE(holders, 1u);
  };

  insert(1, {1, 0, 0, 0});                                                  // plain, the graph's width
  insert(2, {0, 1, 0, 0, 0, 0, 0});                                         // plain, another width
  insert(3, cdw_keys::encode_per_token(Rows{{1, 2, 3, 4}, {4, 3, 2, 1}}));  // per-token
  insert(4, cdw_keys::encode_per_token(Rows{{1, 2, 3, 4, 5}}));             // per-token, another width
  insert(2, {0, 1, 0, 0, 0, 0, 0});                                         // the same cell again
  expect_counted("filled");

  remove(2, 2);
  remove(3, 1);
  expect_counted("after removals");
}

// The live views of the list's shared arena of one length, in order, each
// with the bits of its holders.
std::vector<std::tuple<CellId, OwnerId, int>> live_views(const IndexList& list, size_t dim) {
  std::vector<std::tuple<CellId, OwnerId, int>> views;
  const DenseKeyShard* shard = list.dense_keys->shard(dim);
  if (shard == nullptr) return views;
  for (size_t p = 0; p < shard->size(); ++p) {
    int holders = 0;
    for (DenseKeyHolder holder : {DenseKeyHolder::Flat, DenseKeyHolder::PerToken, DenseKeyHolder::Graph}) {
      if (shard->held_by(p, holder)) holders |= static_cast<int>(holder);
    }
    if (holders != 0) views.emplace_back(shard->cell_id(p), shard->owner(p), holders);
  }
  return views;
}

TEST(VectorIndexContract, RemovingManyCellsAtOnceLeavesEveryMemberAsOneByOne) {
  constexpr CellId CELLS = 240;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto random_rows = [&](size_t rows, size_t dim) {
    Rows out(rows, std::vector<float>(dim));
    for (auto& row : out)
      for (float& x : row) x = normal(rng);
    return out;
  };
  // Plain keys of the graph's width and of another, per-token keys of two
  // token widths; every tenth cell inserted a second time with another key
  // (the flat index then holds two views of it, the others the latest).
  std::map<CellId, std::vector<float>> stored;
  std::vector<std::pair<CellId, std::vector<float>>> inserts;
  for (CellId id = 1; id <= CELLS; ++id) {
    switch (id % 4) {
      case 0:
        inserts.emplace_back(id, random_rows(1, 4).front());
        break;
      case 1:
        inserts.emplace_back(id, random_rows(1, 7).front());
        break;
      case 2:
        inserts.emplace_back(id, cdw_keys::encode_per_token(random_rows(3, 4)));
        break;
      default:
        inserts.emplace_back(id, cdw_keys::encode_per_token(random_rows(2, 5)));
        break;
    }
    if (id % 10 == 0) inserts.emplace_back(id, random_rows(1, 4).front());
  }
  for (const auto& [id, key] : inserts) stored[id] = key;  // the latest key is the stored one
  // Three of every four cells go (enough to compact the shared views), some
  // named twice, with ids never inserted among them.
  std::vector<CellId> removed;
  for (CellId id = 1; id <= CELLS; ++id) {
    if (id % 4 != 3) removed.push_back(id);
  }
  removed.insert(removed.end(), {2, 40, 5'000, 7'000});
  std::shuffle(removed.begin(), removed.end(), rng);

  for (const bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "eager per-token rows" : "int8 tier");
    IndexList one_by_one = full_list(eager);
    IndexList batched = full_list(eager);
    auto insert = [&](CellId id, const std::vector<float>& key) {
      for (IndexList* list : {&one_by_one, &batched}) {
        for (auto& member : list->members) member->insert(id, id % 3, key);
      }
    };
    for (const auto& [id, key] : inserts) insert(id, key);
    test_support::FakeStorage storage;
    storage.keys = stored;
    const KeyFetcher fetch = storage.fetcher();

    auto expect_alike = [&](const char* stage) {
      SCOPED_TRACE(stage);
      const std::vector<std::vector<float>> queries = {random_rows(1, 4).front(), random_rows(1, 7).front(),
                                                       cdw_keys::encode_per_token(random_rows(2, 4)),
                                                       cdw_keys::encode_per_token(random_rows(2, 5))};
      // No member keeps a view it let go of, nor lets go of one it keeps.
      for (size_t dim : {4, 5, 7}) EXPECT_EQ(live_views(batched, dim), live_views(one_by_one, dim)) << dim;
      for (size_t m = 0; m < one_by_one.members.size(); ++m) {
        const VectorIndex& want = *one_by_one.members[m];
        const VectorIndex& got = *batched.members[m];
        SCOPED_TRACE(testing::Message() << "member " << m);
        EXPECT_EQ(got.len(), want.len());
        for (const std::vector<float>& query : queries) {
          const std::vector<float> dense = cdw_keys::dense_or_empty(query);
          const ParsedQuery parsed{query, dense};
          for (const std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
            const auto a = want.search_parsed(parsed, 2 * CELLS, owner, nullptr, fetch);
            const auto b = got.search_parsed(parsed, 2 * CELLS, owner, nullptr, fetch);
            ASSERT_EQ(b.size(), a.size());
            for (size_t i = 0; i < a.size(); ++i) {
              EXPECT_EQ(b[i].cell_id, a[i].cell_id);
              EXPECT_EQ(b[i].owner, a[i].owner);
              EXPECT_EQ(std::memcmp(&b[i].score, &a[i].score, sizeof(float)), 0);
            }
          }
        }
        if (const PerTokenStore* want_store = want.as_per_token()) {
          const PerTokenStore& got_store = *got.as_per_token();
          EXPECT_EQ(got_store.cell_count(), want_store->cell_count());
          for (CellId id = 1; id <= CELLS; ++id) {
            EXPECT_EQ(got_store.dense_key(id), want_store->dense_key(id)) << id;
            EXPECT_EQ(PerTokenStoreTestPeer::tier_contains(got_store, id),
                      PerTokenStoreTestPeer::tier_contains(*want_store, id))
                << id;
          }
        }
      }
    };

    for (CellId id : removed) {
      for (auto& member : one_by_one.members) member->remove(id);
    }
    for (auto& member : batched.members) member->remove_many(removed);
    expect_alike("after the removals");

    // Cells come back, as a refresh that registers them again would bring
    // them: the views left after the removals are still found.
    for (CellId id = 2; id <= CELLS; id += 8) insert(id, stored[id]);
    expect_alike("after re-inserts");
  }
}

}  // namespace
}  // namespace cdw_index
