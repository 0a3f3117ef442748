/*
 * Exercises the engine's read paths, each test on a fresh store: loading a pack by id, cell-level
 * reads by dense key or by token matrix, and read_cells with a refinement strategy. The helpers
 * write cell-level cells with a fixed layer and value, and collect the ids of read results in
 * order, so tests compare rankings as well as membership. Several tests also check governance
 * afterwards, since a read touches the cells it returns, raising their importance and sometimes
 * their tier.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/read/reads.h"
#include "engine_read_support.h"
#include "keys/key_view.h"

namespace cdw_engine {
namespace {

using cdw_core::ErrorKind;
using read_test::axis_key;
using read_test::DIM;
using read_test::importance_of;
using read_test::KeySource;
using read_test::open_engine;
using read_test::pack_of;
using read_test::slb_score;
using read_test::TempDir;
using read_test::write_or_die;

// Writes a cell-level cell at layer 3 with value four 2.0s and no parent; importance starts at
// salience plus 5 (58 gives 63, the default 10 gives 15). Throws on failure so callers can use the
// id directly.
CellId write_cell(Engine& engine, OwnerId owner, std::vector<float> key, float salience = 10.0f) {
  auto id = engine.mem_write(owner, 3, key, std::vector<float>(4, 2.0f), salience, std::nullopt);
  if (!id) throw std::runtime_error(id.error().message());
  return *id;
}

// Keeps the results' order, so comparing these vectors also checks ranking.
std::vector<CellId> ids_of(const std::vector<CellReadResult>& cells) {
  std::vector<CellId> ids;
  for (const auto& cell : cells) ids.push_back(cell.record.cell_id);
  return ids;
}

TEST(LoadPackByIdTest, LoadsTheWholePackUnscoredAndTouchesItsFirstCell) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const PackId pack = write_or_die(*engine, pack_of(8, axis_key(0), 58.0f, {2, 0}, "text"));

  auto loaded = engine->load_pack_by_id(pack);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->pack_id, pack);
  EXPECT_EQ(loaded->owner, 8u);
  // Loading by id runs no similarity search, so the score stays 0.
  EXPECT_EQ(loaded->score, 0.0f);
  // Unlike mem_read below, the tier returned here already reflects the load's touch.
  EXPECT_EQ(loaded->tier, Tier::Validated);  // 63 -> 66
  EXPECT_FLOAT_EQ(importance_of(*engine, pack), 66.0f);
  ASSERT_EQ(loaded->layers.size(), 2u);
  // The layers, given as {2, 0}, come back in ascending index order.
  EXPECT_EQ(loaded->layers[0].layer_idx, 0);
  EXPECT_EQ(loaded->layers[1].layer_idx, 2);
  EXPECT_EQ(loaded->text, std::optional<std::string>("text"));

  // An id never handed out fails with CellNotFound, and the message carries that id.
  auto missing = engine->load_pack_by_id(42);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::CellNotFound);
  EXPECT_EQ(missing.error().message(), "cell not found: 42");
}

TEST(CellReadTest, ReportsScoreAndTierFromBeforeItsBumpAndFiltersByStoredOwner) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const CellId mine = write_cell(*engine, 1, axis_key(0), 58.0f);  // 63, Draft
  // Another owner's cell, used only by the owner filter at the end.
  const CellId theirs = write_cell(*engine, 2, read_test::KeySource(3).next());
  // The raw similarity of the query to mine as the cache scores it, the base that both reads
  // multiply.
  const float s = *slb_score(*engine, axis_key(0), mine);

  auto first = engine->mem_read(axis_key(0), 1, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  const CellReadResult& cell = (*first)[0];
  EXPECT_EQ(cell.record.cell_id, mine);
  EXPECT_EQ(cell.record.owner, 1u);
  EXPECT_EQ(cell.record.layer, 3);
  EXPECT_EQ(cell.record.value, std::vector<float>(4, 2.0f));
  EXPECT_EQ(cell.tier, Tier::Draft);
  // Factors are multiplied in the engine's order because EXPECT_EQ compares floats exactly; the
  // Draft factor is 1.0.
  EXPECT_EQ(cell.score, (cdw_governance::recency_factor(0.0f) * s) * 1.0f);
  // The read touched the cell afterwards: importance 63 became 66 and the tier rose to Validated,
  // which the returned result does not show.
  EXPECT_FLOAT_EQ(engine->governance().importance(mine).value_or(-1), 66.0f);
  EXPECT_EQ(engine->governance().tier(mine), Tier::Validated);

  auto second = engine->mem_read(axis_key(0), 1, std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)[0].tier, Tier::Validated);
  // Now Validated, so the tier factor is 1.1, with the recency term as 1.0.
  EXPECT_EQ((*second)[0].score, (1.0f * s) * 1.1f);

  // With owner 2 and k 5, only that owner's single cell comes back.
  auto owned = engine->mem_read(axis_key(0), 5, OwnerId{2});
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(ids_of(*owned), std::vector<CellId>{theirs});
}

TEST(CellReadTest, ZeroKAndEmptyQueryReturnNothingAndTouchNothing) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  const CellId cell = write_cell(*engine, 1, axis_key(0));
  // One case asks for zero results, the other passes an empty query with k 5.
  const std::vector<std::pair<std::vector<float>, size_t>> cases{{axis_key(0), 0}, {{}, 5}};
  for (const auto& [query, k] : cases) {
    auto read = engine->mem_read(query, k, std::nullopt);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->empty());
  }
  // Salience 10 gives 15; the unchanged importance shows that neither read touched the cell.
  EXPECT_FLOAT_EQ(engine->governance().importance(cell).value_or(-1), 15.0f);
}

TEST(CellReadTest, FindsAnEvictedCellByItsKeyAndPromotesItIntoTheCache) {
  TempDir dir;
  // A threshold that can never be reached keeps the graph index off.
  auto opened = Engine::open(dir.path(), {.vamana_threshold = std::numeric_limits<uint64_t>::max()});
  ASSERT_TRUE(opened.has_value());
  auto& engine = *opened;
  KeySource keys(21);
  std::vector<CellWriteRequest> requests;
  // 5000 cells overflow the cache, so the first one written is no longer held there.
  for (int i = 0; i < 5000; ++i) requests.push_back({1, 0, keys.next(), {1.0f}, 10.0f, std::nullopt});
  auto ids = engine->mem_write_batch(requests);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  const CellId oldest = (*ids)[0];
  const std::vector<float> key = requests[0].key;
  ASSERT_FALSE(slb_score(*engine, key, oldest).has_value());

  // The read still finds the cell through the indexes and puts it back into the cache, which stays
  // full.
  auto read = engine->mem_read(key, 1, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(ids_of(*read), std::vector<CellId>{oldest});
  EXPECT_TRUE(slb_score(*engine, key, oldest).has_value());
  EXPECT_EQ(engine->slb().occupancy(), engine->slb().capacity());
}

TEST(CellReadTest, TokenMatrixReadEncodesTheRowsOrReadsNothingForAMalformedMatrix) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  KeySource keys(8);
  std::vector<std::vector<float>> matrices;
  std::vector<CellId> cells;
  for (int c = 0; c < 4; ++c) {
    const std::vector<float> matrix = keys.matrix(2);
    // Each key is the encoding of a two-row matrix, which the token read must reproduce from the
    // rows.
    cells.push_back(write_cell(*engine, 1, encode_token_matrix(matrix, DIM)));
    matrices.push_back(matrix);
  }

  struct Malformed {
    size_t buffer_len;
    uint64_t n_rows;
    uint64_t dim;
  };
  // Zero rows, zero dim, a buffer one float short of rows times dim, and all zero: each must give
  // a successful, empty read.
  for (const Malformed& m :
       {Malformed{2 * DIM, 0, DIM}, Malformed{2 * DIM, 2, 0}, Malformed{2 * DIM - 1, 2, DIM}, Malformed{0, 0, 0}}) {
    const std::vector<float> rows(m.buffer_len, 0.5f);
    auto read = engine->mem_read_tokens(rows, m.n_rows, m.dim, 3, std::nullopt);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->empty()) << m.buffer_len << " " << m.n_rows << " " << m.dim;
  }

  for (size_t c = 0; c < cells.size(); ++c) {
    // Each matrix read back with k 1 finds exactly the cell written from it.
    auto read = engine->mem_read_tokens(matrices[c], 2, DIM, 1, std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(ids_of(*read), std::vector<CellId>{cells[c]});
  }
}

// Re-scores by a rule of its own, so a test can tell whether and how the read
// applied it.
class KeepLastCandidate final : public cdw_index::RefinementStrategy {
 public:
  // Mutable because refine is const; they record how often refine ran and the k it received.
  mutable size_t calls = 0;
  mutable size_t last_k = 0;
  std::string debug_text() const override { return "KeepLastCandidate"; }
  std::vector<IndexHit> refine(cdw_index::PerTokenStore&, std::span<const float>, std::vector<IndexHit> candidates,
                               size_t k, std::optional<OwnerId>, const cdw_index::KeyFetcher&) const override {
    ++calls;
    last_k = k;
    if (candidates.empty()) return candidates;
    // Keeping only the last candidate makes the effect of refinement visible in the result.
    return {candidates.back()};
  }
  std::string_view name() const override { return "keep-last"; }
};

TEST(CellReadTest, RefinementRescoresOnlyPerTokenQueriesWithTwiceK) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  KeySource keys(4);
  std::vector<std::vector<float>> matrices;
  for (int c = 0; c < 5; ++c) {
    const std::vector<float> matrix = keys.matrix(2);
    write_cell(*engine, 1, encode_token_matrix(matrix, DIM));
    matrices.push_back(matrix);
  }
  // The engine's own indexes and cache, as its cell-level read passes them.
  auto& indexes = const_cast<cdw_index::IndexList&>(engine->indexes());
  // const_cast because read_cells takes the indexes and cache as mutable references, while the
  // engine exposes them const.
  auto& slb = const_cast<cdw_index::SLB&>(engine->slb());
  KeepLastCandidate strategy;

  const auto query = encode_token_matrix(matrices[0], DIM);
  auto plain = read_cells(engine->read_context(), slb, indexes, cdw_index::NoOpStrategy{}, query, 2, std::nullopt);
  auto refined = read_cells(engine->read_context(), slb, indexes, strategy, query, 2, std::nullopt);
  ASSERT_TRUE(plain.has_value() && refined.has_value());
  EXPECT_EQ(strategy.calls, 1u);
  // Refinement received twice the requested k of 2.
  EXPECT_EQ(strategy.last_k, 4u);
  ASSERT_EQ(refined->size(), 1u);
  // Keeping the last of the widened candidates gives a different first cell from the plain read.
  EXPECT_NE(plain->front().record.cell_id, refined->front().record.cell_id);

  // A dense query skips refinement: calls stays 1, and both requested cells come back.
  auto dense = read_cells(engine->read_context(), slb, indexes, strategy, axis_key(0), 2, std::nullopt);
  ASSERT_TRUE(dense.has_value());
  EXPECT_EQ(strategy.calls, 1u);
  EXPECT_EQ(dense->size(), 2u);
}

}  // namespace
}  // namespace cdw_engine
