// The exact brute-force candidate source: every inserted key's dense view,
// scored against the query's dense view by a single-precision dot product
// accumulated in index order, times 1/sqrt(D).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/dense_key_arena.h"
#include "index/flat_block_sums.h"
#include "index/vector_index.h"

namespace cdw_index {

using cdw_core::CellId;
using cdw_core::OwnerId;

// Logically an ordered sequence of entries {dense view, cell id, owner} in
// insertion order; a cell inserted twice has two entries. Physically the
// entries are slots of a dense key arena (shared with the other members of
// an index list): the entries of one dimension are stored together, eight to
// a block with their elements interleaved, so that one SIMD register carries
// eight entries' running sums; slots the index does not hold are skipped. Each lane still adds its own entry's products
// in index order, so scores are bit-identical to the scalar definition; a search only ever scores entries of the
// query's dimension, and insertion order within a dimension is preserved, so ties resolve exactly as in the flat
// sequence.
//
// A shard of at least STRIPED_SCAN_VALUES values is scanned in stripes of
// about STRIPE_VALUES values side by side on the process's thread pool: one
// thread cannot draw on the memory bandwidth a scan of a large store needs.
// While the pool runs other loops (other reads, most often), the stripes run
// one after another on the reading thread instead: concurrent reads then
// share the processors without handing stripes to each other's workers.
// Each stripe keeps its own best k, and the best k of those under the same
// total order (score, then insertion order) are the single scan's, tie for
// tie.
//
// A large shard is read through its 8-bit codes first (dense_key_codes.h):
// each stripe bounds every key's score from below and above, keeps the
// keys whose upper bound reaches the k-th best lower bound of its own (or
// of a stripe that finished before it, if higher), and,
// once the stripes' lower bounds give the k-th best of the shard, scores
// exactly (with the same kernel) only the kept keys whose upper bound still
// reaches it. A key left out has k keys whose scores are strictly above its
// own, so the hits, scores and ties are the exact scan's. A query with a
// value that is not a finite number, or too large a norm, is scanned
// exactly.
class FlatIndex final : public VectorIndex {
 public:
  // Entries per block: the float lanes of one 256-bit register.
  static constexpr size_t BLOCK = FLAT_BLOCK;
  static_assert(BLOCK == DenseKeyShard::BLOCK);
  // 8 MiB of values: below, waking the pool costs more than it saves.
  static constexpr size_t STRIPED_SCAN_VALUES = size_t{1} << 21;
  static constexpr size_t STRIPE_VALUES = size_t{1} << 19;
  // Through the codes from 1 MiB of values, for k up to a 64th of the keys:
  // in a smaller store the saving is a few microseconds, and with a larger
  // k most keys would be read twice.
  static constexpr size_t PREFILTERED_SCAN_VALUES = size_t{1} << 18;
  static constexpr size_t PREFILTERED_KEYS_PER_HIT = 64;

  // Auto reads through the codes where it pays (above); the others force a
  // way, to compare them.
  enum class Scan { Auto, Exact, Prefiltered };

  // With its own arena, or sharing `keys` with other members.
  FlatIndex() : FlatIndex(std::make_shared<DenseKeyArena>()) {}
  explicit FlatIndex(std::shared_ptr<DenseKeyArena> keys) : keys_(std::move(keys)) {}

  // Best first, at most k; entries of another length than the query's dense
  // view and (with an owner) entries of other owners are skipped. Equal
  // scores keep insertion order; NaN scores rank last. An empty or rejected
  // query yields nothing.
  std::vector<IndexHit> search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const override;
  // search() on the dense view the reader already built.
  std::vector<IndexHit> search_parsed(const ParsedQuery& query, size_t k, std::optional<OwnerId> owner,
                                      const CellIdSet* exclude, const KeyFetcher& fetch_key) const override;
  // A rejected key is ignored; keys are not deduplicated.
  void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
  // Removes every entry of the cell, keeping the order of the rest.
  void remove(CellId cell_id) override;
  // The arena compacts once, after every entry of the cells is released.
  void remove_many(std::span<const CellId> cell_ids) override;
  // The number of entries: one per accepted insert, so a cell inserted twice
  // counts twice.
  size_t len() const override { return len_; }
  // Every key with a dense view is inserted: plain or per-token, any length.
  bool holds_every_cell() const override { return true; }

  // search() on a dense view, read the given way.
  std::vector<IndexHit> search_dense(std::span<const float> dense, size_t k, std::optional<OwnerId> owner,
                                     Scan scan = Scan::Auto) const;
  // The best entry of each of the k best groups (ParsedQuery::one_per_group),
  // best first, entries of no group skipped: what search_dense with a k
  // large enough to reach k groups, then kept to each group's best entry,
  // gives, tie for tie, in one scan (through the codes where search_dense
  // would read them).
  std::vector<IndexHit> search_grouped(std::span<const float> dense, size_t k, std::optional<OwnerId> owner,
                                       const CellGroup& group_of) const;

 private:
  std::shared_ptr<DenseKeyArena> keys_;
  size_t len_ = 0;
};

}  // namespace cdw_index
