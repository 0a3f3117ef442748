// What a read relies on when it asks a member of the index list whether it
// holds every cell: the read answers from the lookaside cache alone while the
// cache holds as many entries as that member counts, so the member must count
// every key the list is given, whatever its form or length, duplicates and
// removals included.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "index/flat_index.h"
#include "index/index_list.h"
#include "index/per_token/per_token.h"
#include "index/vamana/vamana_index.h"
#include "keys/key_view.h"

namespace cdw_index {
namespace {

using Rows = std::vector<std::vector<float>>;

// The members of an engine's list, in its order, plus the graph index.
IndexList full_list() {
  IndexList list;
  list.members.push_back(
      std::make_unique<PerTokenStore>(true, PerTokenConfig{}, DECODED_ROW_CACHE_CAPACITY, 64, false, list.dense_keys));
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

}  // namespace
}  // namespace cdw_index
