// The flat index, the per-token store and the graph index of one index list
// keep a single copy of each dense view in a shared arena. Sharing must change
// no result: every store below is filled twice, once with the three members
// sharing an arena and once with an arena each, and the two must answer alike
// through inserts, removals (enough of them to compact the arena) and
// re-inserts.

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "index/dense_key_arena.h"
#include "index/flat_index.h"
#include "index/per_token/per_token.h"
#include "index/vamana/vamana_index.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

struct Members {
  explicit Members(std::shared_ptr<DenseKeyArena> shared, size_t graph_dim)
      : per_token(true, PerTokenConfig{}, DECODED_ROW_CACHE_CAPACITY, 64, false, shared),
        flat(shared ? shared : std::make_shared<DenseKeyArena>()),
        graph(graph_dim, VAMANA_MAX_DEGREE, VAMANA_ALPHA, shared) {}

  void insert(CellId id, OwnerId owner, const std::vector<float>& key) {
    per_token.insert(id, owner, key);
    flat.insert(id, owner, key);
    graph.insert(id, owner, key);
  }
  void remove(CellId id) {
    per_token.remove(id);
    flat.remove(id);
    graph.remove(id);
  }

  PerTokenStore per_token;
  FlatIndex flat;
  VamanaIndex graph;
};

bool same_hits(const std::vector<IndexHit>& a, const std::vector<IndexHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].cell_id != b[i].cell_id || a[i].owner != b[i].owner) return false;
    if (std::memcmp(&a[i].score, &b[i].score, sizeof(float)) != 0) return false;
  }
  return true;
}

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(SharedDenseKeys, MembersAnswerAsWithKeysOfTheirOwn) {
  struct Case {
    const char* name;
    size_t cells;
    size_t dim;
    bool mixed_lengths;  // every fifth key a per-token key of another width
  };
  const Case cases[] = {
      {"a few cells", 6, 4, false},
      {"past the prefilter threshold", 700, 16, false},
      {"mixed lengths", 300, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arena = std::make_shared<DenseKeyArena>();
    Members shared(arena, c.dim);
    Members own(nullptr, c.dim);
    std::mt19937 rng(11);
    std::vector<std::vector<float>> keys;
    auto add = [&](CellId id) {
      std::vector<float> key = random_vector(rng, c.dim);
      if (c.mixed_lengths && id % 5 == 0) {
        const std::vector<float> a = random_vector(rng, c.dim + 3), b = random_vector(rng, c.dim + 3);
        key = cdw_keys::encode_per_token(std::vector<std::vector<float>>{a, b});
      }
      shared.insert(id, id % 3, key);
      own.insert(id, id % 3, key);
      keys.push_back(std::move(key));
    };
    for (CellId id = 1; id <= c.cells; ++id) add(id);
    shared.graph.build_graph();
    own.graph.build_graph();

    // One slot per cell: the three members hold the same copy.
    const size_t plain = c.mixed_lengths ? c.cells - c.cells / 5 : c.cells;
    ASSERT_NE(arena->shard(c.dim), nullptr);
    EXPECT_EQ(arena->shard(c.dim)->size(), plain);
    const auto slot = arena->find(1, DenseKeyHolder::Flat);
    ASSERT_TRUE(slot);
    for (DenseKeyHolder holder : {DenseKeyHolder::PerToken, DenseKeyHolder::Graph}) {
      const auto other = arena->find(1, holder);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->shard, slot->shard);
      EXPECT_EQ(other->slot, slot->slot);
    }

    auto expect_alike = [&](const char* stage) {
      SCOPED_TRACE(stage);
      for (int q = 0; q < 4; ++q) {
        const std::vector<float> query = random_vector(rng, c.dim);
        for (std::optional<OwnerId> owner : {std::optional<OwnerId>{}, std::optional<OwnerId>{1}}) {
          EXPECT_TRUE(same_hits(shared.flat.search(query, 10, owner), own.flat.search(query, 10, owner)));
          EXPECT_EQ(shared.per_token.dense_prefilter(query, 2, owner), own.per_token.dense_prefilter(query, 2, owner));
        }
        EXPECT_TRUE(same_hits(shared.graph.search(query, 10, std::nullopt), own.graph.search(query, 10, std::nullopt)));
        const std::vector<float> wide = random_vector(rng, c.dim + 3);
        EXPECT_TRUE(same_hits(shared.flat.search(wide, 5, std::nullopt), own.flat.search(wide, 5, std::nullopt)));
        EXPECT_EQ(shared.per_token.dense_prefilter(wide, 1, std::nullopt),
                  own.per_token.dense_prefilter(wide, 1, std::nullopt));
      }
      EXPECT_EQ(shared.flat.len(), own.flat.len());
      for (CellId id = 1; id <= c.cells; id += 7)
        EXPECT_EQ(shared.per_token.dense_key(id), own.per_token.dense_key(id));
    };
    expect_alike("filled");

    // Remove two of every three cells: the flat index and the per-token
    // store let go, the graph keeps its nodes (and their vectors).
    for (CellId id = 1; id <= c.cells; ++id) {
      if (id % 3 != 0) {
        shared.remove(id);
        own.remove(id);
      }
    }
    expect_alike("after removals");
    for (uint32_t node = 0; node < shared.graph.len(); ++node) {
      EXPECT_EQ(shared.graph.vector(node), own.graph.vector(node));
    }

    // Cells come back (as a refresh that re-registers them would do).
    for (CellId id = 1; id <= c.cells; id += 2) {
      shared.per_token.insert(id, id % 3, keys[id - 1]);
      shared.flat.insert(id, id % 3, keys[id - 1]);
      own.per_token.insert(id, id % 3, keys[id - 1]);
      own.flat.insert(id, id % 3, keys[id - 1]);
    }
    expect_alike("after re-inserts");
  }
}

TEST(SharedDenseKeys, SlotDiesWithItsLastHolderAndCompactionKeepsOrder) {
  DenseKeyArena arena;
  std::mt19937 rng(5);
  std::vector<std::vector<float>> views;
  for (CellId id = 0; id < 200; ++id) {
    views.push_back(random_vector(rng, 13));
    arena.hold(id, id * 10, views.back(), DenseKeyHolder::Flat);
    arena.hold(id, id * 10, views.back(), DenseKeyHolder::PerToken);
  }
  // Another view for cell 7 cannot be shared: the per-token store gets a slot
  // of its own.
  arena.release(7, DenseKeyHolder::PerToken);
  arena.hold(7, 70, random_vector(rng, 13), DenseKeyHolder::PerToken);
  EXPECT_EQ(arena.shard(13)->size(), 201u);
  EXPECT_NE(arena.find(7, DenseKeyHolder::Flat)->slot, arena.find(7, DenseKeyHolder::PerToken)->slot);

  // Most cells lose both holders, a few only one: the shard compacts.
  for (CellId id = 0; id < 200; ++id) {
    if (id == 7 || id % 4 == 1) continue;
    EXPECT_TRUE(arena.release(id, DenseKeyHolder::Flat));
    if (id % 20 != 0) {
      EXPECT_TRUE(arena.release(id, DenseKeyHolder::PerToken));
    }
  }
  EXPECT_FALSE(arena.release(0, DenseKeyHolder::Flat));
  const auto& shard = *arena.shard(13);
  EXPECT_LE(shard.size(), 100u);  // compacted at least once
  CellId previous = 0;
  std::vector<float> q = random_vector(rng, 13);
  std::vector<float> scores;
  shard.score_all(q, 0.25f, scores);
  ASSERT_EQ(scores.size(), shard.size());
  for (size_t p = 0; p < shard.size(); ++p) {
    const CellId id = shard.cell_id(p);
    if (p > 0 && id != 7) {
      EXPECT_GT(id, previous);
    }
    if (id != 7) previous = id;
    EXPECT_EQ(shard.owner(p), id * 10);
    std::vector<float> v(13);
    shard.copy_slot(p, v.data());
    if (id != 7) {
      EXPECT_EQ(v, views[id]);
    }
    EXPECT_EQ(scores[p], cdw_keys::f32_dot_in_order(q, v) * 0.25f);
  }
  // The lanes of the last block past the last slot read as zero: after the
  // compactions emptied them, and after appends into blocks that held views
  // before.
  auto expect_zero_tail = [&](const char* stage) {
    SCOPED_TRACE(stage);
    const size_t end = (shard.size() + DenseKeyShard::BLOCK - 1) / DenseKeyShard::BLOCK * DenseKeyShard::BLOCK;
    for (size_t p = shard.size(); p < end; ++p) {
      for (size_t i = 0; i < shard.dim(); ++i) ASSERT_EQ(shard.value(p, i), 0.0f) << p << " " << i;
    }
  };
  expect_zero_tail("compacted");
  for (CellId id = 1000; id < 1000 + DenseKeyShard::BLOCK + 1; ++id) {
    arena.hold(id, 1, random_vector(rng, 13), DenseKeyHolder::Flat);
  }
  expect_zero_tail("appended");
  for (CellId id = 0; id < 200; ++id) {
    EXPECT_EQ(arena.find(id, DenseKeyHolder::Flat).has_value(), id % 4 == 1 || id == 7) << id;
    EXPECT_EQ(arena.find(id, DenseKeyHolder::PerToken).has_value(), id % 4 == 1 || id % 20 == 0 || id == 7) << id;
  }
}

// Every cell held in two views (the flat index the given one, the graph a
// stored one): the flat index's slots are the older ones. They are found
// across compactions, and a release of all of them (a delete of every
// pack) finds each without a scan of the shard.
TEST(SharedDenseKeys, OlderSlotsOfManyCellsAreFoundAcrossCompactions) {
  DenseKeyArena arena;
  std::mt19937 rng(11);
  constexpr CellId CELLS = 300;
  std::vector<std::vector<float>> given;
  for (CellId id = 0; id < CELLS; ++id) {
    given.push_back(random_vector(rng, 9));
    arena.hold(id, 1, given.back(), DenseKeyHolder::Flat);
    arena.hold(id, 1, random_vector(rng, 9), DenseKeyHolder::Graph);
  }
  auto flat_view = [&](CellId id) {
    std::vector<float> v(9);
    const auto slot = arena.find(id, DenseKeyHolder::Flat);
    if (slot) slot->shard->copy_slot(slot->slot, v.data());
    return slot ? v : std::vector<float>{};
  };
  // The graph lets most cells go and the flat index a few: more than half
  // of the slots die, and the shard compacts, moving the older slots the
  // flat index still holds.
  auto flat_kept = [](CellId id) { return id % 5 != 4; };
  for (CellId id = 0; id < CELLS; ++id) {
    if (id % 10 != 0) {
      ASSERT_TRUE(arena.release(id, DenseKeyHolder::Graph));
    }
    if (!flat_kept(id)) {
      ASSERT_TRUE(arena.release(id, DenseKeyHolder::Flat));
    }
  }
  ASSERT_LT(arena.shard(9)->size(), 2 * CELLS);  // compacted
  for (CellId id = 0; id < CELLS; ++id) {
    EXPECT_EQ(flat_view(id), flat_kept(id) ? given[id] : std::vector<float>{}) << id;
  }
  for (CellId id = 0; id < CELLS; ++id) {
    EXPECT_EQ(arena.release(id, DenseKeyHolder::Flat), flat_kept(id)) << id;
    EXPECT_FALSE(arena.find(id, DenseKeyHolder::Flat).has_value()) << id;
    EXPECT_EQ(arena.find(id, DenseKeyHolder::Graph).has_value(), id % 10 == 0) << id;
  }
}

// A holder's slots of one cell in two shards: a compaction that moves the
// older one leaves the newer found first.
TEST(SharedDenseKeys, OlderSlotsStayInOrderWhenTheirShardCompacts) {
  DenseKeyArena arena;
  std::mt19937 rng(3);
  // Views of other cells first in the 9-value shard, so that its compaction
  // moves the slot of cell 1 behind them.
  constexpr CellId OTHERS = 100;
  for (CellId id = 100; id < 100 + OTHERS; ++id) arena.hold(id, 1, random_vector(rng, 9), DenseKeyHolder::Flat);
  arena.hold(1, 1, random_vector(rng, 9), DenseKeyHolder::Flat);
  arena.hold(1, 1, random_vector(rng, 13), DenseKeyHolder::Flat);
  arena.hold(1, 1, random_vector(rng, 13), DenseKeyHolder::Graph);
  for (CellId id = 100; id < 100 + OTHERS; ++id) ASSERT_TRUE(arena.release(id, DenseKeyHolder::Flat));
  ASSERT_LT(arena.shard(9)->size(), OTHERS);  // compacted
  for (const size_t dim : {13, 9}) {
    const auto slot = arena.find(1, DenseKeyHolder::Flat);
    ASSERT_TRUE(slot.has_value()) << dim;
    EXPECT_EQ(slot->shard->dim(), dim);
    ASSERT_TRUE(arena.release(1, DenseKeyHolder::Flat));
  }
  EXPECT_FALSE(arena.find(1, DenseKeyHolder::Flat).has_value());
  EXPECT_EQ(arena.find(1, DenseKeyHolder::Graph)->shard->dim(), 13u);
}

}  // namespace
}  // namespace cdw_index
