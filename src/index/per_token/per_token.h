// The per-token store: the late-interaction member of the index list.
//
// Besides the dense view and owner of every inserted cell it keeps the cell's
// token rows as 8-bit integers in one of two layouts, chosen at construction:
//   eager  every token row (a plain key counts as one row) per-vector int8 in
//          one flat array, scored by search();
//   tier   the token rows of encoded keys group-int8 in a bounded LRU (the
//          int8 tier); rows that fall out of it are fetched from storage
//          again through the engine's key fetcher.
// Rows handed to a scoring search go through a second LRU of decoded float
// rows. The store also keeps corpus statistics over every token row it has
// seen (running sum and count) and, once a whitening fit asks for it, a
// covariance accumulator with its own count and sum, from which it derives a
// whitening matrix for the refinement strategies.
//
// Threads: insert, remove and the statistics that change state run under the
// engine's exclusive lock; the const searches run under its shared lock from
// many threads at once. They read the maps and rows without locks and reach
// the two caches only under their own mutexes, one at a time (every lookup
// reorders its cache). last_scored is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/id_table.h"
#include "core/lru.h"
#include "core/mutex.h"
#include "index/dense_key_arena.h"
#include "index/per_token/per_token_scoring.h"
#include "index/vector_index.h"

namespace cdw_index {

// The tuning values of the store; the engine uses 512, 256, 64 and 5.
struct PerTokenConfig {
  uint64_t prefilter_threshold = 512;  // the dense prefilter runs above this many cells
  uint64_t prefilter_floor = 256;      // it keeps at least this many cells
  uint64_t prefilter_per_k = 64;       // and this many per requested hit
  uint64_t top_m = 5;                  // best pair scores averaged into a cell score
};

inline constexpr size_t DECODED_ROW_CACHE_CAPACITY = 512;
inline constexpr float WHITENING_EIGEN_FLOOR = 1e-5f;
// No covariance (d x d floats) is kept above this token dimension: the matrix
// would outgrow memory long before the fit became useful. Whitening then falls
// back to centred scoring.
inline constexpr uint64_t COVARIANCE_MAX_DIM = 4096;

// The eager layout: one per-vector int8 row per token row, back to back.
struct EagerRows {
  std::vector<int8_t> data;
  std::vector<float> scales;  // one per row; the row count
  std::vector<CellId> cell_ids;
  std::vector<OwnerId> owners;
  size_t row_dim = 0;  // the length of the first row appended

  size_t row_count() const { return scales.size(); }
  std::span<const int8_t> row(size_t i) const { return {data.data() + i * row_dim, row_dim}; }
};

// The token rows of one encoded key, group-int8 (groups of 32, one scale per
// group), packed row after row. Decodes to exactly what int8_group_dequantize
// gives for each row.
struct GroupInt8Rows {
  uint64_t dim = 0;
  uint64_t n_rows = 0;
  std::vector<int8_t> data;   // n_rows * padded_dim()
  std::vector<float> scales;  // n_rows * groups()

  uint64_t groups() const;
  uint64_t padded_dim() const { return groups() * 32; }
  static GroupInt8Rows quantize(std::span<const float> rows, uint64_t dim);
  // All rows as floats, back to back; empty when dim differs from this.dim.
  std::vector<float> dequantize(uint64_t expected_dim) const;
  void dequantize_row(uint64_t row, float* out) const;
};

using SharedRows = std::shared_ptr<const std::vector<float>>;
using SharedTierRows = std::shared_ptr<const GroupInt8Rows>;
using SharedMatrix = std::shared_ptr<const std::vector<float>>;

class PerTokenStore final : public VectorIndex {
 public:
  // aggregate_top_m: a cell scores the mean of its best top_m pair scores
  // (false: its best pair score). eager selects the layout. The dense views
  // go to `keys`, shared with the other members of an index list, or to an
  // arena of the store's own when none is given.
  PerTokenStore(bool aggregate_top_m, PerTokenConfig config, size_t decoded_row_capacity, size_t tier_capacity,
                bool eager, std::shared_ptr<DenseKeyArena> keys = nullptr);

  // --- VectorIndex ---------------------------------------------------------
  // Scores the eager rows only (no hits in the tier layout).
  std::vector<IndexHit> search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const override;
  // A rejected key changes nothing.
  void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
  // The statistics and the decoded-row cache keep what the cell contributed.
  void remove(CellId cell_id) override;
  // The eager rows are filtered, the int8 tier locked and the arena
  // compacted once for all the cells.
  void remove_many(std::span<const CellId> cell_ids) override;
  // Stored token rows: eager rows, or the sum of the per-cell token counts.
  size_t len() const override;
  PerTokenStore* as_per_token() override { return this; }
  const PerTokenStore* as_per_token() const override { return this; }
  // With a fetcher: search_with_fetch; without: search (exclude ignored).
  std::vector<IndexHit> search_with_context(std::span<const float> query, size_t k, std::optional<OwnerId> owner,
                                            const CellIdSet* exclude, const KeyFetcher& fetch_key) const override;

  // --- Searches and scoring -----------------------------------------------
  // Scores cells from the decoded-row cache, the tier or the stored key.
  std::vector<IndexHit> search_with_fetch(std::span<const float> query, size_t k, std::optional<OwnerId> owner,
                                          const CellIdSet* exclude, const KeyFetcher& fetch_key) const;
  // Above prefilter_threshold cells: the ids of the cells whose dense views
  // score best against the query's dense view (best first); nullopt when the
  // prefilter does not run.
  std::optional<std::vector<CellId>> dense_prefilter(std::span<const float> query, size_t k,
                                                     std::optional<OwnerId> owner) const;
  // One cell against the query's token rows; nullopt when the cell cannot be
  // scored (no dense entry, another owner, a plain key, no rows).
  std::optional<IndexHit> score_candidate(CellId cell_id, std::span<const std::span<const float>> query_rows,
                                          std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const;

  // --- Row lookups ---------------------------------------------------------
  // All token rows of the cell back to back (a multiple of dim floats), from
  // the decoded-row cache, else the tier (decoded and cached), else the stored
  // key when it is an encoded key of token dimension dim (cached). nullptr
  // when none of them has the rows.
  SharedRows cell_rows(CellId cell_id, const KeyFetcher& fetch_key, uint64_t dim) const;
  // The cell's token rows with the cell's owner: through cell_rows when a
  // fetcher is given and the store has a dimension, else its eager rows.
  std::vector<std::pair<std::vector<float>, OwnerId>> cell_token_rows(CellId cell_id,
                                                                      const KeyFetcher& fetch_key) const;

  // --- Corpus statistics ---------------------------------------------------
  // token_sum / token_count (by one single-precision reciprocal); nullopt
  // before any row.
  std::optional<std::vector<float>> corpus_mean() const;
  // The covariance of the rows held by the accumulator (switched on here if
  // it was off); nullopt with fewer than two token rows or two accumulated
  // rows, or above COVARIANCE_MAX_DIM.
  std::optional<std::vector<float>> covariance();
  // The ZCA whitening matrix W = V diag(1/sqrt(max(l, 1e-5))) V^T of the
  // covariance, d x d row-major; cached until the next inserted row. nullptr
  // when there is no covariance or the eigendecomposition fails.
  SharedMatrix fit_whitening();

  // --- Inspection ----------------------------------------------------------
  std::optional<uint64_t> dim() const { return dim_; }
  bool eager() const { return eager_; }
  const PerTokenConfig& config() const { return config_; }
  const EagerRows& eager_rows() const { return eager_rows_; }
  const std::vector<float>& token_sum() const { return token_sum_; }
  uint64_t token_count() const { return token_count_; }
  bool covariance_enabled() const { return covariance_enabled_; }
  uint64_t covariance_row_count() const { return covariance_count_; }
  uint64_t cell_count() const { return token_counts_.size(); }
  uint64_t token_count_of(CellId cell_id) const;
  // A copy of the dense view remembered for the cell.
  std::optional<std::vector<float>> dense_key(CellId cell_id) const;
  uint64_t last_scored() const { return last_scored_.load(std::memory_order_relaxed); }

 private:
  // Looks into the caches and counters for the tests (index_support.h).
  friend struct PerTokenStoreTestPeer;

  // The view itself is in keys_.
  struct DenseEntry {
    OwnerId owner = 0;
    bool per_token = false;  // false: stored with a plain key, never scored by search_with_fetch
  };

  // An LRU behind its own mutex.
  template <typename V>
  struct LockedCache {
    explicit LockedCache(size_t capacity) : cache(capacity) {}
    mutable cdw_core::Mutex mutex;
    mutable cdw_core::LruCache<CellId, V> cache CDW_GUARDED_BY(mutex);

    V get(CellId id) const {
      cdw_core::MutexLock lock(mutex);
      const V* found = cache.get(id);
      return found ? *found : V{};
    }
    void put(CellId id, V value) const {
      cdw_core::MutexLock lock(mutex);
      cache.put(id, std::move(value));
    }
    void erase_many(std::span<const CellId> ids) const {
      cdw_core::MutexLock lock(mutex);
      for (CellId id : ids) {
        if (cache.empty()) return;
        cache.erase(id);
      }
    }
  };

  std::vector<float> dense_copy(CellId cell_id) const;
  void put_dense(CellId cell_id, std::span<const float> dense, OwnerId owner, bool per_token);
  void drop_dense(CellId cell_id);
  // drop_dense() short of the arena: whether the cell had a dense entry,
  // whose view the caller then releases.
  bool forget_dense(CellId cell_id);
  // The cell's token count leaves the statistics of len().
  void forget_token_count(CellId cell_id);

  void ensure_accumulators(uint64_t d);
  void enable_covariance();
  void accumulate_covariance(std::span<const float> row);
  bool covariance_allocated() const;
  void append_eager_row(CellId cell_id, OwnerId owner, std::span<const float> row);
  // score_candidate with the query prepared once per search.
  std::optional<IndexHit> score_prepared(CellId cell_id, const TransposedQuery& query, float scale,
                                         std::optional<OwnerId> owner, const KeyFetcher& fetch_key,
                                         PairScoreAggregate& aggregate, std::vector<float>& scratch) const;

  bool aggregate_top_m_;
  PerTokenConfig config_;
  bool eager_;

  std::optional<uint64_t> dim_;
  EagerRows eager_rows_;

  std::vector<float> token_sum_;
  uint64_t token_count_ = 0;
  // The covariance accumulator: sum of outer products of the rows it has
  // seen, with their own sum and count (a row reaches it at insert once it is
  // on, or by the back-fill from the rows the store still holds).
  bool covariance_enabled_ = false;
  std::vector<float> covariance_;
  std::vector<float> covariance_sum_;
  uint64_t covariance_count_ = 0;
  SharedMatrix whitening_;
  uint64_t whitening_count_ = 0;
  uint64_t eigendecompositions_ = 0;

  // Keyed by cell id: ids are handed out ascending, so a table indexed by id
  // costs a value per id instead of a hash-map node per cell.
  cdw_core::IdTable<uint64_t> token_counts_;
  uint64_t token_rows_total_ = 0;  // the sum of token_counts_, kept for len()
  cdw_core::IdTable<DenseEntry> dense_keys_;
  // How many of dense_keys_ were stored with encoded per-token keys. Only
  // those can be scored, so a store without any answers a search at once
  // instead of prefiltering plain keys it would then skip.
  size_t per_token_cells_ = 0;
  // The dense views, for the prefilter's scan over the slots of the query's
  // length.
  std::shared_ptr<DenseKeyArena> keys_;

  mutable std::atomic<uint64_t> last_scored_{0};
  LockedCache<SharedRows> decoded_rows_;
  LockedCache<SharedTierRows> int8_tier_;
};

}  // namespace cdw_index
