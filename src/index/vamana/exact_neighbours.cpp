#include "index/vamana/exact_neighbours.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "core/mutex.h"
#include "index/vamana/pair_bound_filter.h"
#include "index/vamana/stripe_pair_queue.h"

namespace cdw_index {
namespace {

using cdw_core::ThreadPool;

constexpr size_t T = PAIR_TILE;
// Column panels are swept in chunks of about this many bytes so that a chunk
// stays in the second-level cache while every row panel passes over it.
constexpr size_t COLUMN_CHUNK_BYTES = 256 * 1024;
// Stripes per thread: with several stripe pairs per thread in a round, a
// thread slowed down by other work on the machine holds its round up less.
constexpr size_t STRIPES_PER_THREAD = 8;
// The queue holds every pair of stripes: a bound on its size for machines
// with very many threads.
constexpr size_t MAX_STRIPES = 1024;

// (score a, node i) comes before (score b, node j): higher score first, NaN
// below every number, then the lower node position. A total order on the
// pairs a list can hold, so a list's content does not depend on the order
// in which pairs are offered to it.
bool ranks_before(float a, uint32_t i, float b, uint32_t j) {
  // The common case first: two numbers that differ.
  if (a > b) return true;
  if (a < b) return false;
  // Equal, or at least one NaN: a number before NaN, else by position.
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  return i < j;
}

// A bounded best-k list per node, kept sorted. A node's floor is the worst
// kept score once its list is full (-inf before), so that the common case, a
// pair strictly worse than everything kept, is one comparison (made for a
// whole tile at once by the kernels). Lists of different nodes may be offered
// pairs from different threads at the same time.
class BestLists {
 public:
  // Floors are kept for `padded_n` >= n nodes so that a kernel can read a
  // whole tile's worth past the last node.
  BestLists(size_t n, size_t padded_n, size_t k)
      : k_(k),
        scores_(n * k),
        nodes_(n * k),
        counts_(n, 0),
        floors_(padded_n, -std::numeric_limits<float>::infinity()) {}

  const float* floors() const { return floors_.data(); }

  void offer(uint32_t i, uint32_t j, float s) {
    // False for NaN on either side: those go the exact way.
    if (s < floors_[i]) return;
    float* sc = &scores_[i * k_];
    uint32_t* nd = &nodes_[i * k_];
    size_t count = counts_[i];
    if (count == k_ && !ranks_before(s, j, sc[k_ - 1], nd[k_ - 1])) return;
    size_t pos = count == k_ ? k_ - 1 : count;
    while (pos > 0 && ranks_before(s, j, sc[pos - 1], nd[pos - 1])) {
      sc[pos] = sc[pos - 1];
      nd[pos] = nd[pos - 1];
      --pos;
    }
    sc[pos] = s;
    nd[pos] = j;
    if (count < k_) counts_[i] = static_cast<uint32_t>(++count);
    if (count == k_) floors_[i] = sc[k_ - 1];
  }

  size_t count(uint32_t i) const { return counts_[i]; }
  const float* scores(uint32_t i) const { return &scores_[i * k_]; }
  const uint32_t* nodes(uint32_t i) const { return &nodes_[i * k_]; }

  std::vector<std::vector<uint32_t>> take_lists() const {
    std::vector<std::vector<uint32_t>> lists(counts_.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      const uint32_t* nd = &nodes_[i * k_];
      lists[i].assign(nd, nd + counts_[i]);
    }
    return lists;
  }

 private:
  size_t k_;
  std::vector<float> scores_;
  std::vector<uint32_t> nodes_;
  std::vector<uint32_t> counts_;
  std::vector<float> floors_;
};

// The vectors as panels of T nodes, transposed (see pair_tile_kernels.h);
// lanes past the last node are zero and never read back.
class Panels {
 public:
  Panels(std::span<const float> vectors, size_t n, size_t dim, ThreadPool& pool)
      : blocks_((n + T - 1) / T), panel_floats_(dim * T), data_(new_panel_array<float>(blocks_ * panel_floats_)) {
    pool.parallel_for(blocks_, [&](size_t block) {
      float* panel = data_.get() + block * panel_floats_;
      for (size_t c = 0; c < T; ++c) {
        const size_t node = block * T + c;
        const float* v = node < n ? vectors.data() + node * dim : nullptr;
        for (size_t d = 0; d < dim; ++d) panel[d * T + c] = v ? v[d] : 0.0f;
      }
    });
  }

  size_t blocks() const { return blocks_; }
  size_t panel_floats() const { return panel_floats_; }
  const float* panel(size_t block) const { return data_.get() + block * panel_floats_; }

 private:
  size_t blocks_;
  size_t panel_floats_;
  PanelArray<float> data_;
};

// A run of whole blocks: [begin, end).
struct BlockRange {
  size_t begin;
  size_t end;
};

// Scores pairs of panels into the best lists, each unordered pair once.
class PairScorer {
 public:
  // `bounds`, when given, lets a tile whose pairs no list can take go
  // unscored.
  PairScorer(PairKernel kernel, const Panels& panels, const PairBounds* bounds, size_t n, size_t dim, BestLists& best)
      : kernel_(pair_tile_kernel(kernel)),
        rows_kernel_(pair_rows_kernel(kernel)),
        panels_(panels),
        bounds_(bounds),
        n_(n),
        dim_(dim),
        best_(best),
        chunk_(std::max<size_t>(1, COLUMN_CHUNK_BYTES / std::max<size_t>(1, panels.panel_floats() * sizeof(float)))) {}

  // Every pair with one node in `rows` and the other in `cols`, which are
  // either disjoint or the same range (then each pair inside it once). Only
  // the lists of nodes in the two ranges change.
  void score_ranges(BlockRange rows, BlockRange cols) const {
    const bool same = rows.begin == cols.begin;
    for (size_t chunk_start = cols.begin; chunk_start < cols.end; chunk_start += chunk_) {
      const size_t chunk_end = std::min(cols.end, chunk_start + chunk_);
      const size_t rows_end = same ? chunk_end : rows.end;
      for (size_t rb = rows.begin; rb < rows_end; ++rb) {
        for (size_t cb = same ? std::max(rb, chunk_start) : chunk_start; cb < chunk_end; ++cb) score_tile(rb, cb);
      }
    }
  }

 private:
  // Row block rb against column block cb (cb >= rb when they share a range).
  void score_tile(size_t rb, size_t cb) const {
    alignas(64) float scores[T * T];
    uint32_t row_passes[T];
    uint32_t column_passes[T];
    const float* row_floors = best_.floors() + rb * T;
    const float* column_floors = best_.floors() + cb * T;
    uint32_t rows_passing;
    if (bounds_ == nullptr) {
      rows_passing = kernel_(panels_.panel(rb), panels_.panel(cb), dim_, row_floors, column_floors, scores, row_passes,
                             column_passes);
    } else {
      const uint32_t rows = rows_that_may_enter_a_list(rb, cb);
      if (rows == 0) return;
      // A few rows alone; past half the tile the whole tile is cheaper.
      rows_passing = std::popcount(rows) > static_cast<int>(T / 2)
                         ? kernel_(panels_.panel(rb), panels_.panel(cb), dim_, row_floors, column_floors, scores,
                                   row_passes, column_passes)
                         : rows_kernel_(panels_.panel(rb), panels_.panel(cb), dim_, rows, row_floors, column_floors,
                                        scores, row_passes, column_passes);
    }
    const size_t row_base = rb * T;
    const size_t column_base = cb * T;
    for (uint32_t rows = rows_passing & lanes_below(n_ - row_base); rows != 0; rows &= rows - 1) {
      const auto r = static_cast<size_t>(std::countr_zero(rows));
      const auto i = static_cast<uint32_t>(row_base + r);
      const uint32_t valid = pair_columns(rb, cb, r);
      // The passes were computed against the floors before this loop; a floor
      // raised since only lets offer() turn more pairs away.
      for (uint32_t bits = row_passes[r] & valid; bits != 0; bits &= bits - 1) {
        const auto c = static_cast<size_t>(std::countr_zero(bits));
        best_.offer(i, static_cast<uint32_t>(column_base + c), scores[r * T + c]);
      }
      for (uint32_t bits = column_passes[r] & valid; bits != 0; bits &= bits - 1) {
        const auto c = static_cast<size_t>(std::countr_zero(bits));
        best_.offer(static_cast<uint32_t>(column_base + c), i, scores[r * T + c]);
      }
    }
  }

  // The rows of the tile with a pair that the bounds cannot keep out of a
  // list: in every other row each pair scores below both of its nodes'
  // floors, so offer() would turn each away.
  uint32_t rows_that_may_enter_a_list(size_t rb, size_t cb) const {
    uint32_t keep[T];
    const size_t row_base = rb * T;
    const size_t column_base = cb * T;
    const uint32_t rows = bounds_->keep_tile(rb, cb, best_.floors() + row_base, best_.floors() + column_base, keep) &
                          lanes_below(n_ - row_base);
    // Off the diagonal and inside the nodes every pair of the tile counts.
    if (rb != cb && column_base + T <= n_) return rows;
    uint32_t counted = 0;
    for (uint32_t left = rows; left != 0; left &= left - 1) {
      const auto r = static_cast<size_t>(std::countr_zero(left));
      if ((keep[r] & pair_columns(rb, cb, r)) != 0) counted |= uint32_t{1} << r;
    }
    return counted;
  }

  // The columns of row r of tile (rb, cb) that pair it with a node: inside
  // the nodes, and in a block against itself only above the diagonal.
  uint32_t pair_columns(size_t rb, size_t cb, size_t r) const {
    const uint32_t columns = lanes_below(n_ - cb * T);
    return rb == cb ? columns & ~lanes_below(r + 1) : columns;
  }

  static uint32_t lanes_below(size_t count) { return count >= T ? (uint32_t{1} << T) - 1 : (uint32_t{1} << count) - 1; }

  PairTileKernel kernel_;
  PairRowsKernel rows_kernel_;  // with bounds
  const Panels& panels_;
  const PairBounds* bounds_;
  size_t n_;
  size_t dim_;
  BestLists& best_;
  size_t chunk_;
};

// The score of (a, b) as every kernel forms it: products rounded, summed in
// index order in single precision. Several pairs side by side only let the
// additions overlap.
void score_in_order(const float* a, const float* const* others, size_t count, size_t dim, float* out) {
  constexpr size_t BATCH = 8;
  size_t done = 0;
  for (; done + BATCH <= count; done += BATCH) {
    float acc[BATCH] = {};
    for (size_t d = 0; d < dim; ++d) {
      const float x = a[d];
      for (size_t j = 0; j < BATCH; ++j) acc[j] += x * others[done + j][d];
    }
    std::copy(acc, acc + BATCH, out + done);
  }
  for (; done < count; ++done) {
    float sum = 0.0f;
    for (size_t d = 0; d < dim; ++d) sum += a[d] * others[done][d];
    out[done] = sum;
  }
}

uint32_t tile_lanes_below(size_t count) { return count >= T ? (uint32_t{1} << T) - 1 : (uint32_t{1} << count) - 1; }

}  // namespace

std::vector<std::vector<uint32_t>> exact_neighbour_lists_forward(PairKernel kernel, std::span<const float> vectors,
                                                                 size_t n, size_t dim, size_t k,
                                                                 std::span<const uint8_t> fresh,
                                                                 std::vector<std::vector<uint32_t>> kept_lists,
                                                                 ThreadPool& pool) {
  if (n == 0) return {};
  k = std::min(k, n - 1);
  if (k == 0) return std::vector<std::vector<uint32_t>>(n);

  std::vector<uint32_t> fresh_nodes;
  for (uint32_t i = 0; i < n; ++i) {
    if (fresh[i] != KEPT) fresh_nodes.push_back(i);
  }
  const size_t f = fresh_nodes.size();
  if (f == 0) {
    for (auto& list : kept_lists) list.resize(std::min(list.size(), k));
    return kept_lists;
  }
  const Panels panels(vectors, n, dim, pool);
  auto score_pairs = [&](uint32_t i, std::span<const uint32_t> others, float* out) {
    const float* rows[PAIR_TILE];
    for (size_t done = 0; done < others.size(); done += PAIR_TILE) {
      const size_t count = std::min<size_t>(PAIR_TILE, others.size() - done);
      for (size_t e = 0; e < count; ++e) rows[e] = vectors.data() + size_t{others[done + e]} * dim;
      score_in_order(vectors.data() + size_t{i} * dim, rows, count, dim, out + done);
    }
  };

  // A kept row's floor is the score of the last neighbour it keeps: a new
  // node scoring below it cannot enter the list (one not full yet takes
  // any). The rest of the list is scored only for the rows that a new node
  // may enter. A fresh column takes nothing from this side, as it meets
  // every node as a row: its floor is above every score, so that a tile
  // bound need not keep its pairs for it.
  std::vector<float> column_floors(panels.blocks() * T, std::numeric_limits<float>::infinity());
  constexpr size_t ROW_CHUNK = 4096;
  pool.parallel_for((n + ROW_CHUNK - 1) / ROW_CHUNK, [&](size_t chunk) {
    for (size_t i = chunk * ROW_CHUNK; i < std::min(n, (chunk + 1) * ROW_CHUNK); ++i) {
      const std::vector<uint32_t>& list = kept_lists[i];
      if (fresh[i] != KEPT) continue;
      if (list.size() < k) {
        column_floors[i] = -std::numeric_limits<float>::infinity();
        continue;
      }
      score_pairs(static_cast<uint32_t>(i), std::span(list).subspan(k - 1, 1), &column_floors[i]);
    }
  });

  // The fresh rows as panels of their own.
  std::vector<float> fresh_vectors(f * dim);
  for (size_t r = 0; r < f; ++r) {
    std::copy_n(vectors.data() + size_t{fresh_nodes[r]} * dim, dim, fresh_vectors.data() + r * dim);
  }
  const Panels fresh_panels(fresh_vectors, f, dim, pool);
  const PairTileKernel tile = pair_tile_kernel(kernel);
  // As in the full build, a tile that no list can take from is bounded
  // first and left unscored.
  std::optional<PairBounds> fresh_bounds;
  std::optional<PairBounds> column_bounds;
  if (pair_kernel_bounds_tiles(kernel)) {
    fresh_bounds.emplace(fresh_vectors, f, dim, pool);
    column_bounds.emplace(vectors, n, dim, pool);
  }
  const PairRowsKernel rows_kernel = fresh_bounds ? pair_rows_kernel(kernel) : nullptr;

  // Column stripes are scored side by side. The fresh rows meet every
  // column, so each stripe gathers them in lists it alone uses while it
  // runs, merged at the end (a column node is offered to a fresh row from
  // one stripe only); the pairs that may enter a kept list are noted.
  struct Candidate {
    uint32_t row;  // a kept node
    uint32_t node;
    float score;
  };
  const size_t stripes = std::min(panels.blocks(), std::max<size_t>(1, STRIPES_PER_THREAD * pool.threads()));
  const size_t chunk =
      std::max<size_t>(1, COLUMN_CHUNK_BYTES / std::max<size_t>(1, panels.panel_floats() * sizeof(float)));
  // Gatherers in use by no stripe: a stripe takes one (or makes one when
  // none is free), so there are never more than the threads at work.
  struct Gatherer {
    BestLists fresh_lists;
    std::vector<Candidate> noted;
  };
  cdw_core::Mutex free_mutex;
  std::vector<std::unique_ptr<Gatherer>> gatherers;
  std::vector<Gatherer*> free_gatherers;
  auto take_gatherer = [&]() {
    cdw_core::MutexLock lock(free_mutex);
    if (free_gatherers.empty()) {
      gatherers.push_back(std::make_unique<Gatherer>(Gatherer{BestLists(f, fresh_panels.blocks() * T, k), {}}));
      return gatherers.back().get();
    }
    Gatherer* g = free_gatherers.back();
    free_gatherers.pop_back();
    return g;
  };
  std::vector<std::atomic<float>> shared_floors(fresh_panels.blocks() * T);
  for (auto& floor : shared_floors) floor.store(-std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
  pool.parallel_for(stripes, [&](size_t s) {
    Gatherer* gatherer = take_gatherer();
    BestLists* local = &gatherer->fresh_lists;
    std::vector<Candidate>& noted = gatherer->noted;
    alignas(64) float scores[T * T];
    uint32_t row_passes[T];
    uint32_t column_passes[T];
    {
      const size_t begin = s * panels.blocks() / stripes;
      const size_t end = (s + 1) * panels.blocks() / stripes;
      for (size_t chunk_start = begin; chunk_start < end; chunk_start += chunk) {
        const size_t chunk_end = std::min(end, chunk_start + chunk);
        for (size_t rb = 0; rb < fresh_panels.blocks(); ++rb) {
          const uint32_t row_lanes = tile_lanes_below(f - rb * T);
          // A fresh row's floor is the higher of its list here and the best
          // any stripe had reached when this run of columns began: each is
          // the score of a k-th best pair the row has, so no pair below it
          // can enter the full list. Raised as the list here rises.
          alignas(64) float row_floors[T];
          for (size_t r = 0; r < T; ++r) {
            row_floors[r] =
                std::max(local->floors()[rb * T + r], shared_floors[rb * T + r].load(std::memory_order_relaxed));
          }
          for (size_t cb = chunk_start; cb < chunk_end; ++cb) {
            const uint32_t column_lanes = tile_lanes_below(n - cb * T);
            const float* tile_column_floors = column_floors.data() + cb * T;
            uint32_t rows;
            if (column_bounds) {
              uint32_t keep[T];
              const uint32_t may =
                  column_bounds->keep_tile(*fresh_bounds, rb, cb, row_floors, tile_column_floors, keep) & row_lanes;
              if (may == 0) continue;
              // A few rows alone; past half the tile the whole tile is cheaper.
              rows = std::popcount(may) > static_cast<int>(T / 2)
                         ? tile(fresh_panels.panel(rb), panels.panel(cb), dim, row_floors, tile_column_floors, scores,
                                row_passes, column_passes)
                         : rows_kernel(fresh_panels.panel(rb), panels.panel(cb), dim, may, row_floors,
                                       tile_column_floors, scores, row_passes, column_passes);
            } else {
              rows = tile(fresh_panels.panel(rb), panels.panel(cb), dim, row_floors, tile_column_floors, scores,
                          row_passes, column_passes);
            }
            for (uint32_t left = rows & row_lanes; left != 0; left &= left - 1) {
              const auto r = static_cast<size_t>(std::countr_zero(left));
              const auto row = static_cast<uint32_t>(rb * T + r);
              const uint32_t i = fresh_nodes[row];
              for (uint32_t bits = row_passes[r] & column_lanes; bits != 0; bits &= bits - 1) {
                const auto c = static_cast<size_t>(std::countr_zero(bits));
                const auto j = static_cast<uint32_t>(cb * T + c);
                if (j != i) local->offer(row, j, scores[r * T + c]);
              }
              // Another stripe may have raised it meanwhile: a lower floor
              // stored over a higher one is still a floor.
              const float raised = local->floors()[row];
              row_floors[r] = std::max(row_floors[r], raised);
              if (raised > shared_floors[row].load(std::memory_order_relaxed)) {
                shared_floors[row].store(raised, std::memory_order_relaxed);
              }
              // A fresh column gets this pair when it is a row itself; a kept
              // list has already weighed every node that is not new.
              if (fresh[i] != FRESH_NEW) continue;
              for (uint32_t bits = column_passes[r] & column_lanes; bits != 0; bits &= bits - 1) {
                const auto c = static_cast<size_t>(std::countr_zero(bits));
                const auto j = static_cast<uint32_t>(cb * T + c);
                if (fresh[j] == KEPT) noted.push_back({j, i, scores[r * T + c]});
              }
            }
          }
        }
      }
    }
    cdw_core::MutexLock lock(free_mutex);
    free_gatherers.push_back(gatherer);
  });

  BestLists best(n, panels.blocks() * T, k);
  pool.parallel_for(f, [&](size_t row) {
    const uint32_t i = fresh_nodes[row];
    const auto r = static_cast<uint32_t>(row);
    for (const auto& g : gatherers) {
      const BestLists& local = g->fresh_lists;
      for (size_t e = 0; e < local.count(r); ++e) best.offer(i, local.nodes(r)[e], local.scores(r)[e]);
    }
  });

  // The kept rows a new node may enter: their old list scored, then merged.
  std::vector<Candidate> noted;
  for (const auto& g : gatherers) noted.insert(noted.end(), g->noted.begin(), g->noted.end());
  gatherers.clear();
  std::sort(noted.begin(), noted.end(), [](const Candidate& a, const Candidate& b) { return a.row < b.row; });
  std::vector<size_t> group_starts;
  for (size_t e = 0; e < noted.size(); ++e) {
    if (e == 0 || noted[e].row != noted[e - 1].row) group_starts.push_back(e);
  }
  group_starts.push_back(noted.size());
  std::vector<uint8_t> merged(n, 0);
  pool.parallel_for(group_starts.size() - 1, [&](size_t g) {
    const uint32_t row = noted[group_starts[g]].row;
    const std::vector<uint32_t>& list = kept_lists[row];
    std::vector<float> scores(list.size());
    score_pairs(row, list, scores.data());
    for (size_t e = 0; e < list.size(); ++e) best.offer(row, list[e], scores[e]);
    for (size_t e = group_starts[g]; e < group_starts[g + 1]; ++e) best.offer(row, noted[e].node, noted[e].score);
    merged[row] = 1;
  });

  auto lists = best.take_lists();
  for (size_t i = 0; i < n; ++i) {
    if (fresh[i] != KEPT || merged[i]) continue;
    lists[i] = std::move(kept_lists[i]);
    lists[i].resize(std::min(lists[i].size(), k));
  }
  return lists;
}

std::vector<std::vector<uint32_t>> exact_neighbour_lists_with(PairKernel kernel, std::span<const float> vectors,
                                                              size_t n, size_t dim, size_t k, ThreadPool& pool) {
  if (n == 0) return {};
  k = std::min(k, n - 1);
  if (k == 0) return std::vector<std::vector<uint32_t>>(n);

  const Panels panels(vectors, n, dim, pool);
  std::optional<PairBounds> bounds;
  if (pair_kernel_bounds_tiles(kernel)) bounds.emplace(vectors, n, dim, pool);
  BestLists best(n, panels.blocks() * T, k);
  const PairScorer scorer(kernel, panels, bounds ? &*bounds : nullptr, n, dim, best);

  // Stripes of whole blocks; the thread scoring stripes a and b is the only
  // one touching their nodes' lists while it does.
  const size_t stripes =
      pool.threads() == 1 ? 1 : std::min({panels.blocks(), STRIPES_PER_THREAD * pool.threads(), MAX_STRIPES});
  auto stripe = [&](size_t s) {
    return BlockRange{s * panels.blocks() / stripes, (s + 1) * panels.blocks() / stripes};
  };
  StripePairQueue queue(stripes);
  pool.parallel_for(pool.threads(), [&](size_t) {
    queue.work([&](size_t a, size_t b) { scorer.score_ranges(stripe(a), stripe(b)); });
  });
  return best.take_lists();
}

std::vector<std::vector<uint32_t>> exact_neighbour_lists(std::span<const float> vectors, size_t n, size_t dim, size_t k,
                                                         ThreadPool& pool) {
  return exact_neighbour_lists_with(widest_pair_kernel(), vectors, n, dim, k, pool);
}

}  // namespace cdw_index
