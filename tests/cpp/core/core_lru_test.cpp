/*
 * Exercises LruCache through its public calls only: put reports the entry it evicted, get
 * refreshes recency while peek and contains leave it alone, and set_capacity trims the least
 * recent entries. Ordering is checked through keys_by_recency, which lists keys in for_each order,
 * most recent first, so each expected vector reads from newest to oldest.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/lru.h"

namespace cdw_core {
namespace {

using Cache = LruCache<uint64_t, int>;

// Relies on for_each visiting entries from most to least recent; the value argument is ignored.
std::vector<uint64_t> keys_by_recency(const Cache& cache) {
  std::vector<uint64_t> keys;
  cache.for_each([&](uint64_t key, int) { keys.push_back(key); });
  return keys;
}

TEST(LruCache, EvictsLeastRecentlyUsedAndGetRefreshesRecency) {
  Cache cache(2);
  EXPECT_FALSE(cache.put(1, 10));
  EXPECT_FALSE(cache.put(2, 20));
  ASSERT_NE(cache.get(1), nullptr);  // 1 becomes the most recent
  // The order is now 1, 2 because get refreshed 1, so inserting 3 past capacity 2 evicts 2 and
  // returns it with its value 20.
  const auto evicted = cache.put(3, 30);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2u);
  EXPECT_EQ(evicted->second, 20);
  EXPECT_EQ(keys_by_recency(cache), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, PutOfAnExistingKeyReplacesInPlaceWithoutEviction) {
  Cache cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  // Replacing key 1 returns no eviction and moves it to the front, which gives 1, 2.
  EXPECT_FALSE(cache.put(1, 11));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.peek(1), 11);
  EXPECT_EQ(keys_by_recency(cache), (std::vector<uint64_t>{1, 2}));
}

TEST(LruCache, PeekAndContainsDoNotReorder) {
  Cache cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  EXPECT_EQ(*cache.peek(1), 10);
  EXPECT_TRUE(cache.contains(1));
  // Because peek and contains did not refresh 1, the order is still 2, 1, and inserting 3 pushes 1
  // out.
  cache.put(3, 30);  // 1 is still the least recent
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
}

TEST(LruCache, EraseAndClear) {
  Cache cache(3);
  cache.put(1, 10);
  cache.put(2, 20);
  EXPECT_TRUE(cache.erase(1));
  EXPECT_FALSE(cache.erase(1));
  EXPECT_EQ(keys_by_recency(cache), (std::vector<uint64_t>{2}));
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.get(2), nullptr);
}

TEST(LruCache, ShrinkingEvictsLeastRecentAndKeepsOrder) {
  Cache cache(4);
  for (uint64_t k = 1; k <= 4; ++k) cache.put(k, static_cast<int>(k));
  cache.get(2);
  // The puts leave 4, 3, 2, 1; get(2) makes it 2, 4, 3, 1; shrinking to 2 then drops 3 and 1 and
  // keeps the remaining pair in order.
  cache.set_capacity(2);
  EXPECT_EQ(keys_by_recency(cache), (std::vector<uint64_t>{2, 4}));
  cache.set_capacity(5);  // growing keeps everything
  cache.put(5, 5);
  EXPECT_EQ(keys_by_recency(cache), (std::vector<uint64_t>{5, 2, 4}));
}

TEST(LruCache, CapacityZeroHoldsNothingAndHugeCapacityAllocatesNothingUpFront) {
  Cache none(0);
  EXPECT_FALSE(none.put(1, 10));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.get(1), nullptr);

  Cache huge(static_cast<size_t>(-1));
  huge.put(1, 10);
  EXPECT_EQ(huge.size(), 1u);
}

TEST(LruCache, EvictedSharedValuesStayAliveForTheirHolders) {
  LruCache<uint64_t, std::shared_ptr<const std::string>> cache(1);
  cache.put(1, std::make_shared<const std::string>("rows"));
  // held owns its own reference, so evicting key 1 below does not free the string it points to.
  const std::shared_ptr<const std::string> held = *cache.get(1);
  cache.put(2, std::make_shared<const std::string>("other"));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(*held, "rows");
}

TEST(LruCache, StringKeys) {
  LruCache<std::string, int> cache(1);
  cache.put("a", 1);
  const auto evicted = cache.put("b", 2);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "a");
  EXPECT_EQ(*cache.get("b"), 2);
}

}  // namespace
}  // namespace cdw_core
