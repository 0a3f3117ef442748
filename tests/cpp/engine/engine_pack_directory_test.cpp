#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/pack_directory.h"

using namespace cdw_engine;

namespace {

std::vector<CellId> cells_of(const PackDirectory& dir, PackId pack) {
  auto cells = dir.cells(pack);
  if (!cells) return {};
  return {cells->begin(), cells->end()};
}

}  // namespace

TEST(PackDirectory, InsertSortsDropsRepeatsAndMapsEveryCell) {
  PackDirectory dir;
  const CellId cells[] = {7, 5, 5, 9};
  dir.insert(4, cells, 11);

  EXPECT_EQ(cells_of(dir, 4), (std::vector<CellId>{5, 7, 9}));
  EXPECT_EQ(dir.retrieval_cell(4), CellId{5});
  for (CellId c : {5, 7, 9}) EXPECT_EQ(dir.pack_of(c), PackId{4}) << c;
  EXPECT_EQ(dir.mapped_cell_count(), 3u);
  EXPECT_EQ(dir.owner(4), OwnerId{11});
  EXPECT_EQ(dir.pack_count(), 1u);
  EXPECT_FALSE(dir.cells(5).has_value());
  EXPECT_FALSE(dir.pack_of(6).has_value());
}

TEST(PackDirectory, ReinsertReplacesListAndOwnerAndUnmapsDroppedCells) {
  PackDirectory dir;
  const CellId first[] = {1, 2, 3};
  const CellId second[] = {3, 4};
  dir.insert(2, first, 10);
  dir.insert(2, second, 20);

  EXPECT_EQ(cells_of(dir, 2), (std::vector<CellId>{3, 4}));
  EXPECT_EQ(dir.owner(2), OwnerId{20});
  EXPECT_FALSE(dir.pack_of(1).has_value());
  EXPECT_FALSE(dir.pack_of(2).has_value());
  EXPECT_EQ(dir.pack_of(3), PackId{2});
  EXPECT_EQ(dir.pack_of(4), PackId{2});
  EXPECT_EQ(dir.pack_count(), 1u);
}

TEST(PackDirectory, ViewCellGoesToTheEndAndMapsToItsPack) {
  PackDirectory dir;
  const CellId cells[] = {10, 11, 12};
  dir.insert(3, cells, 1);
  dir.add_view_cell(3, 40);
  dir.add_view_cell(3, 40);  // a repeat is kept once

  EXPECT_EQ(cells_of(dir, 3), (std::vector<CellId>{10, 11, 12, 40}));
  EXPECT_EQ(dir.pack_of(40), PackId{3});
  EXPECT_EQ(dir.retrieval_cell(3), CellId{10});
}

TEST(PackDirectory, RemoveForgetsEverythingAndIsIdempotent) {
  PackDirectory dir;
  const CellId a[] = {0, 1, 2};
  const CellId b[] = {3, 4};
  dir.insert(1, a, 7);
  dir.insert(2, b, 8);

  dir.remove(1);
  EXPECT_EQ(dir.pack_count(), 1u);
  EXPECT_FALSE(dir.contains(1));
  EXPECT_FALSE(dir.owner(1).has_value());
  for (CellId c : {0, 1, 2}) EXPECT_FALSE(dir.pack_of(c).has_value()) << c;
  EXPECT_EQ(dir.pack_of(3), PackId{2});

  dir.remove(1);
  dir.remove(99);
  EXPECT_EQ(dir.pack_count(), 1u);
  EXPECT_EQ(cells_of(dir, 2), (std::vector<CellId>{3, 4}));
}

TEST(PackDirectory, RemovingAPackNeverUnmapsACellNowOwnedByAnother) {
  // Two handles on one directory keep their own id counters, so the stored
  // cells can reuse an id across packs; the later registration wins and
  // removing the earlier pack must not take the cell away from it.
  PackDirectory dir;
  const CellId a[] = {5, 6};
  const CellId b[] = {6, 7};
  dir.insert(1, a, 0);
  dir.insert(2, b, 0);
  dir.remove(1);
  EXPECT_EQ(dir.pack_of(6), PackId{2});
  EXPECT_EQ(dir.pack_of(7), PackId{2});
}

TEST(PackDirectory, BuiltCellByCellThenNormalized) {
  PackDirectory dir;
  struct Triple {
    PackId pack;
    CellId cell;
    OwnerId owner;
  } triples[] = {{2, 9, 1}, {1, 4, 5}, {2, 3, 1}, {1, 2, 5}, {2, 9, 6}};
  for (const auto& t : triples) dir.append_cell(t.pack, t.cell, t.owner);
  dir.normalize();

  EXPECT_EQ(cells_of(dir, 1), (std::vector<CellId>{2, 4}));
  EXPECT_EQ(cells_of(dir, 2), (std::vector<CellId>{3, 9}));
  EXPECT_EQ(dir.owner(2), OwnerId{6});  // the last triple of a pack sets its owner
  EXPECT_EQ(dir.pack_of(9), PackId{2});
  EXPECT_EQ(dir.pack_count(), 2u);
}

TEST(PackDirectory, EmptyListHasNoRetrievalCell) {
  PackDirectory dir;
  dir.insert(5, {}, 3);
  EXPECT_TRUE(dir.contains(5));
  ASSERT_TRUE(dir.cells(5).has_value());
  EXPECT_TRUE(dir.cells(5)->empty());
  EXPECT_FALSE(dir.retrieval_cell(5).has_value());
}

// The lists share one array: lists that grow out of place, removals and the
// compactions they trigger must leave every pack's list, owner and mappings
// as a plain map of sets would have them. Without removals, the lists left
// behind by view keys alone must bring the compaction about.
TEST(PackDirectory, SharedListsMatchAMapOfSets) {
  struct Mix {
    const char* name;
    int whole_packs, view_keys, removals;  // weights of the three steps
  };
  for (const Mix& mix : {Mix{"with removals", 1, 1, 2}, Mix{"view keys only", 0, 1, 0}}) {
    SCOPED_TRACE(mix.name);
    PackDirectory dir;
    std::map<PackId, std::set<CellId>> model;
    std::mt19937 rng(7);
    CellId next_cell = 0;
    auto check = [&] {
      ASSERT_EQ(dir.pack_count(), model.size());
      for (const auto& [pack, cells] : model) {
        ASSERT_EQ(cells_of(dir, pack), std::vector<CellId>(cells.begin(), cells.end())) << "pack " << pack;
        for (CellId cell : cells) ASSERT_EQ(dir.pack_of(cell), pack);
        if (!cells.empty()) {
          EXPECT_EQ(dir.retrieval_cell(pack), *cells.begin());
        }
      }
    };
    const int total = mix.whole_packs + mix.view_keys + mix.removals;
    for (int step = 0; step < 30000; ++step) {
      const PackId pack = rng() % 600;
      const int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
      if (pick < mix.whole_packs) {  // a whole pack, written again or anew
        std::vector<CellId> cells;
        for (size_t n = 1 + rng() % 4; n > 0; --n) cells.push_back(next_cell++);
        if (auto old = model.find(pack); old != model.end()) {
          for (CellId cell : old->second) EXPECT_TRUE(dir.pack_of(cell) == pack);
        }
        dir.insert(pack, cells, pack + 1);
        model[pack] = {cells.begin(), cells.end()};
      } else if (pick < mix.whole_packs + mix.view_keys) {  // a view key, for a pack known or not
        dir.add_view_cell(pack, next_cell);
        model[pack].insert(next_cell++);
      } else {
        dir.remove(pack);
        model.erase(pack);
      }
      if (step % 997 == 0) check();
    }
    check();
  }
}
