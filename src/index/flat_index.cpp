#include "index/flat_index.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/numeric.h"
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

std::vector<IndexHit> FlatIndex::search(std::span<const float> query, size_t k,
                                        std::optional<OwnerId> owner) const {
  if (query.empty() || k == 0) return {};
  const auto q = cdw_keys::dense_view(query);
  if (!q) return {};
  return search_dense(*q, k, owner);
}

std::vector<IndexHit> FlatIndex::search_parsed(const ParsedQuery& query, size_t k,
                                               std::optional<OwnerId> owner, const CellIdSet* exclude,
                                               const KeyFetcher& fetch_key) const {
  (void)exclude;
  (void)fetch_key;
  return search_dense(query.dense, k, owner);
}

std::vector<IndexHit> FlatIndex::search_dense(std::span<const float> q, size_t k,
                                              std::optional<OwnerId> owner) const {
  if (k == 0) return {};
  const size_t dim = q.size();
  const DenseKeyShard* found = dim == 0 ? nullptr : keys_->shard(dim);
  if (found == nullptr) return {};
  const DenseKeyShard& shard = *found;
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));

  const BlockSumsKernel kernel = chosen_block_sums_kernel();
  BoundedTopK top(k, shard.size());
  constexpr size_t RUN_BLOCKS = 64;
  float sums[RUN_BLOCKS * BLOCK];
  const size_t n_blocks = (shard.size() + BLOCK - 1) / BLOCK;
  for (size_t first = 0; first < n_blocks;) {
    // A run never crosses the end of the shard's chunk: blocks are
    // contiguous only inside one.
    const size_t to_chunk_end = shard.blocks_per_chunk() - first % shard.blocks_per_chunk();
    const size_t count = std::min({RUN_BLOCKS, n_blocks - first, to_chunk_end});
    kernel(q.data(), shard.block(first), dim, count, sums);
    const size_t base = first * BLOCK;
    const size_t end = std::min(shard.size(), base + count * BLOCK);
    for (size_t p = base; p < end; ++p) {
      if (!shard.held_by(p, HOLDER)) continue;
      if (owner && shard.owner(p) != *owner) continue;
      top.offer({sums[p - base] * s, p});
    }
    first += count;
  }

  std::vector<IndexHit> hits;
  for (const Candidate& c : std::move(top).take_sorted()) {
    hits.push_back({shard.cell_id(c.position), shard.owner(c.position), c.score});
  }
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

}  // namespace cdw_index
