/*
 * Checks search_all_indexes, which walks the members of an IndexList in order, asks each one
 * through search_with_context, and merges their hits into one list ranked by descending score. The
 * tests show several rules: the first member to report a cell keeps that hit, and each later
 * member is handed the ids seen so far as an exclude set. Members whose len() is zero are never
 * asked, and the walk stops once k hits are held. Each MockIndex records every call so the tests
 * can inspect what the merge asked for.
 */
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "index/index_list.h"
#include "index_support.h"

namespace cdw_index {
namespace {

// A member that returns fixed hits and records how it was asked.
class MockIndex final : public VectorIndex {
 public:
  // One recorded request; the exclude set is copied so the test can read it after the call
  // returns.
  struct Call {
    size_t k;
    std::optional<OwnerId> owner;
    std::optional<CellIdSet> exclude;
  };

  MockIndex(std::vector<IndexHit> hits, size_t len) : hits_(std::move(hits)), len_(len) {}

  std::vector<IndexHit> search(std::span<const float>, size_t, std::optional<OwnerId>) const override {
    ADD_FAILURE() << "the merge must call search_with_context";
    return {};
  }
  std::vector<IndexHit> search_with_context(std::span<const float>, size_t k, std::optional<OwnerId> owner,
                                            const CellIdSet* exclude, const KeyFetcher&) const override {
    calls.push_back({k, owner, exclude ? std::optional<CellIdSet>(*exclude) : std::nullopt});
    return hits_;
  }
  void insert(CellId, OwnerId, std::span<const float>) override {}
  void remove(CellId) override {}
  size_t len() const override { return len_; }

  // Mutable because search_with_context is const yet has to record each call.
  mutable std::vector<Call> calls;

 private:
  std::vector<IndexHit> hits_;
  size_t len_;
};

struct Fixture {
  IndexList list;
  std::vector<MockIndex*> mocks;

  // The list owns each mock; the raw pointer kept in mocks lets tests read calls after the merge
  // while the Fixture lives. The default len of 1 makes the member non-empty.
  MockIndex& add(std::vector<IndexHit> hits, size_t len = 1) {
    auto mock = std::make_unique<MockIndex>(std::move(hits), len);
    mocks.push_back(mock.get());
    list.members.push_back(std::move(mock));
    return *mocks.back();
  }
  std::vector<IndexHit> search(size_t k, std::optional<OwnerId> owner = std::nullopt) {
    return search_all_indexes(list, std::vector<float>{1.0f}, k, owner, KeyFetcher{});
  }
};

using test_support::ids_of;

// With k = 3, cell 2 comes from both members; the first member's 0.4 is kept over the second's
// 0.99, and the second member is told to exclude {1, 2}.
TEST(SearchAllIndexes, FirstReporterWinsAndLaterMembersSeeExclusions) {
  Fixture f;
  auto& first = f.add({{1, 10, 0.5f}, {2, 10, 0.4f}});
  auto& second = f.add({{2, 20, 0.99f}, {3, 20, 0.1f}});
  const auto hits = f.search(3, OwnerId{10});

  EXPECT_EQ(ids_of(hits), (std::vector<CellId>{1, 2, 3}));
  EXPECT_EQ(hits[1].score, 0.4f);  // the second member's higher score is dropped
  EXPECT_EQ(hits[1].owner, 10u);
  ASSERT_EQ(first.calls.size(), 1u);
  // Each member is asked for twice k: 3 becomes 6.
  EXPECT_EQ(first.calls[0].k, 6u);
  EXPECT_EQ(first.calls[0].owner, OwnerId{10});
  EXPECT_FALSE(first.calls[0].exclude.has_value());  // nothing seen yet: no set
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(second.calls[0].exclude, (CellIdSet{1, 2}));
}

TEST(SearchAllIndexes, WalkStopsAtTargetAndSkipsEmptyMembers) {
  Fixture f;
  // A len of 0 marks the member empty, so its 9.0 hit never appears.
  auto& empty = f.add({{9, 0, 9.0f}}, /*len=*/0);
  auto& first = f.add({{1, 0, 0.1f}, {2, 0, 0.2f}});
  auto& never = f.add({{3, 0, 5.0f}});
  // The first member asked returns two hits, which meets k = 2, so the third member is never
  // reached.
  EXPECT_EQ(ids_of(f.search(2)), (std::vector<CellId>{2, 1}));
  EXPECT_TRUE(empty.calls.empty());
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(never.calls.empty());

  // One short of the target: the next member is asked.
  EXPECT_EQ(ids_of(f.search(3)), (std::vector<CellId>{3, 2, 1}));
  EXPECT_EQ(never.calls.size(), 1u);
}

TEST(SearchAllIndexes, AllNewHitsEnterBeforeTheCut) {
  Fixture f;
  f.add({{1, 0, 0.1f}, {2, 0, 0.2f}, {3, 0, 0.3f}, {4, 0, 0.4f}});
  // The member returned more than k; the best k of all of them survive.
  EXPECT_EQ(ids_of(f.search(2)), (std::vector<CellId>{4, 3}));
}

// NaN ranks below every real score, even -1.0, and the three 0.5 scores keep their discovery order
// 2, 3, 4.
TEST(SearchAllIndexes, StableOrderAndNaNLast) {
  Fixture f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  f.add({{1, 0, nan}, {2, 0, 0.5f}, {3, 0, 0.5f}});
  f.add({{4, 0, 0.5f}, {5, 0, 0.7f}, {6, 0, -1.0f}});
  // Ties keep discovery order: earlier member first, then its own order.
  EXPECT_EQ(ids_of(f.search(6)), (std::vector<CellId>{5, 2, 3, 4, 6, 1}));
}

TEST(SearchAllIndexes, TargetSaturatesAndZeroKFindsNothing) {
  Fixture f;
  auto& m = f.add({{1, 0, 1.0f}});
  // Doubling this k overflows size_t, so the request sent to the member saturates at the maximum
  // instead of wrapping to a small number.
  const size_t huge = std::numeric_limits<size_t>::max() / 2 + 7;
  EXPECT_EQ(f.search(huge).size(), 1u);
  EXPECT_EQ(m.calls.back().k, std::numeric_limits<size_t>::max());
  // k = 0 gives no hits, and so does a list with no members.
  EXPECT_TRUE(f.search(0).empty());
  EXPECT_TRUE(Fixture{}.search(5).empty());
}

}  // namespace
}  // namespace cdw_index
