#include "index/flat_index.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/numeric.h"
#include "core/thread_pool.h"
#include "index/flat_block_sums.h"
#include "keys/key_view.h"

namespace cdw_index {
namespace {

constexpr auto HOLDER = DenseKeyHolder::Flat;

struct Candidate {
  float score;
  size_t position;  // insertion order within the shard
};

// Best first: higher score, NaN last, then earlier insertion. A strict total
// order, so heap operations are well defined.
bool ranks_above(const Candidate& a, const Candidate& b) {
  if (cdw_core::score_ranks_above(a.score, b.score)) return true;
  if (cdw_core::score_ranks_above(b.score, a.score)) return false;
  return a.position < b.position;
}

// Keeps the k best candidates seen so far; the worst kept one sits at the
// heap's front. Candidates arrive in insertion order, so an equal score never
// displaces an earlier entry.
class BoundedTopK {
 public:
  BoundedTopK(size_t k, size_t at_most) : k_(k) { heap_.reserve(std::min(k, at_most)); }

  // Whether a candidate of this score arriving after every one offered so
  // far could be kept: an equal score never displaces an earlier entry.
  bool may_take(float score) const {
    return heap_.size() < k_ || (k_ > 0 && cdw_core::score_ranks_above(score, heap_.front().score));
  }

  void offer(Candidate c) {
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), ranks_above);
    } else if (k_ > 0 && ranks_above(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_above);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), ranks_above);
    }
  }

  std::vector<Candidate> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_above);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Candidate> heap_;
};

}  // namespace

std::vector<IndexHit> FlatIndex::search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const {
  if (query.empty() || k == 0) return {};
  const auto q = cdw_keys::dense_view(query);
  if (!q) return {};
  return search_dense(*q, k, owner);
}

std::vector<IndexHit> FlatIndex::search_parsed(const ParsedQuery& query, size_t k, std::optional<OwnerId> owner,
                                               const CellIdSet* exclude, const KeyFetcher& fetch_key) const {
  (void)exclude;
  (void)fetch_key;
  return search_dense(query.dense, k, owner);
}

namespace {

// The best k of the shard's blocks [first_block, end_block) the flat index
// holds (of `owner`, when given), best first.
std::vector<Candidate> scan_blocks(const cdw_index::DenseKeyShard& shard, std::span<const float> q, float scale,
                                   size_t first_block, size_t end_block, size_t k, std::optional<OwnerId> owner) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const BlockSumsKernel kernel = chosen_block_sums_kernel();
  const size_t dim = q.size();
  BoundedTopK top(k, (end_block - first_block) * BLOCK);
  constexpr size_t RUN_BLOCKS = 64;
  float sums[RUN_BLOCKS * BLOCK];
  for (size_t first = first_block; first < end_block;) {
    // A run never crosses the end of the shard's chunk: blocks are
    // contiguous only inside one.
    const size_t to_chunk_end = shard.blocks_per_chunk() - first % shard.blocks_per_chunk();
    const size_t count = std::min({RUN_BLOCKS, end_block - first, to_chunk_end});
    kernel(q.data(), shard.block(first), dim, count, sums);
    const size_t base = first * BLOCK;
    const size_t end = std::min(shard.size(), base + count * BLOCK);
    for (size_t p = base; p < end; ++p) {
      const float score = sums[p - base] * scale;
      // Most entries rank below the k kept: they need no further look.
      if (!top.may_take(score)) continue;
      if (!shard.held_by(p, HOLDER)) continue;
      if (owner && shard.owner(p) != *owner) continue;
      top.offer({score, p});
    }
    first += count;
  }
  return std::move(top).take_sorted();
}

}  // namespace

std::vector<IndexHit> FlatIndex::search_dense(std::span<const float> q, size_t k, std::optional<OwnerId> owner) const {
  if (k == 0) return {};
  const size_t dim = q.size();
  const DenseKeyShard* found = dim == 0 ? nullptr : keys_->shard(dim);
  if (found == nullptr) return {};
  const DenseKeyShard& shard = *found;
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));
  const size_t n_blocks = (shard.size() + BLOCK - 1) / BLOCK;

  std::vector<Candidate> best;
  if (shard.size() * dim < STRIPED_SCAN_VALUES) {
    best = scan_blocks(shard, q, s, 0, n_blocks, k, owner);
  } else {
    const size_t stripe_blocks = std::max<size_t>(1, STRIPE_VALUES / (BLOCK * dim));
    const size_t stripes = (n_blocks + stripe_blocks - 1) / stripe_blocks;
    std::vector<std::vector<Candidate>> found_in(stripes);
    cdw_core::process_thread_pool().parallel_for(stripes, [&](size_t stripe) {
      const size_t first = stripe * stripe_blocks;
      found_in[stripe] = scan_blocks(shard, q, s, first, std::min(n_blocks, first + stripe_blocks), k, owner);
    });
    // The order is total, so the best k of the stripes' best k do not depend
    // on the order they are offered in.
    BoundedTopK top(k, shard.size());
    for (const std::vector<Candidate>& stripe : found_in) {
      for (const Candidate& c : stripe) top.offer(c);
    }
    best = std::move(top).take_sorted();
  }

  std::vector<IndexHit> hits;
  hits.reserve(best.size());
  for (const Candidate& c : best) hits.push_back({shard.cell_id(c.position), shard.owner(c.position), c.score});
  return hits;
}

void FlatIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
  const auto view = cdw_keys::KeyView::parse(key);
  if (!view) return;
  // A plain key is its own dense view: only an encoded key's mean is built.
  std::vector<float> mean;
  if (view->is_per_token()) mean = cdw_keys::key_view_to_dense(*view);
  const std::span<const float> dense = view->is_per_token() ? std::span<const float>(mean) : key;
  keys_->hold(cell_id, owner, dense, HOLDER);
  ++len_;
}

void FlatIndex::remove(CellId cell_id) {
  // A cell inserted twice holds two slots.
  while (keys_->release(cell_id, HOLDER)) --len_;
}

void FlatIndex::remove_many(std::span<const CellId> cell_ids) { len_ -= keys_->release_many(cell_ids, HOLDER); }

}  // namespace cdw_index
