#include "index/flat_index.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/numeric.h"
#include "index/flat_block_sums.h"
#include "retrieval/key_view.h"

namespace cdw_index {
namespace {

constexpr size_t BLOCK = FlatIndex::BLOCK;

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
  const auto q = cdw_retrieval::dense_view(query);
  if (!q) return {};
  const size_t dim = q->size();
  const auto found = shards_.find(dim);
  if (dim == 0 || found == shards_.end()) return {};
  const Shard& shard = found->second;
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));

  const BlockSumsKernel kernel = chosen_block_sums_kernel();
  BoundedTopK top(k, shard.size());
  constexpr size_t CHUNK_BLOCKS = 64;
  float sums[CHUNK_BLOCKS * BLOCK];
  const size_t n_blocks = (shard.size() + BLOCK - 1) / BLOCK;
  for (size_t first = 0; first < n_blocks; first += CHUNK_BLOCKS) {
    const size_t count = std::min(CHUNK_BLOCKS, n_blocks - first);
    kernel(q->data(), shard.blocks.data() + first * BLOCK * dim, dim, count, sums);
    const size_t base = first * BLOCK;
    const size_t end = std::min(shard.size(), base + count * BLOCK);
    for (size_t p = base; p < end; ++p) {
      if (owner && shard.owners[p] != *owner) continue;
      top.offer({sums[p - base] * s, p});
    }
  }

  std::vector<IndexHit> hits;
  for (const Candidate& c : std::move(top).take_sorted()) {
    hits.push_back({shard.cell_ids[c.position], shard.owners[c.position], c.score});
  }
  return hits;
}

void FlatIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
  const auto view = cdw_retrieval::KeyView::parse(key);
  if (!view) return;
  // A plain key is its own dense view: only an encoded key's mean is built.
  std::vector<float> mean;
  if (view->is_per_token()) mean = cdw_retrieval::key_view_to_dense(*view);
  const std::span<const float> dense = view->is_per_token() ? std::span<const float>(mean) : key;
  const size_t dim = dense.size();
  auto [found, created] = shards_.try_emplace(dim);
  Shard& shard = found->second;
  if (created) {
    shard.dim = dim;
    shard.reserve(std::exchange(reserved_, 0));
  }
  const size_t p = shard.size();
  if (p % BLOCK == 0) shard.blocks.resize(shard.blocks.size() + BLOCK * dim, 0.0f);
  for (size_t i = 0; i < dim; ++i) shard.at(p, i) = dense[i];
  shard.cell_ids.push_back(cell_id);
  shard.owners.push_back(owner);
  ++len_;
}

void FlatIndex::Shard::reserve(size_t entries) {
  blocks.reserve((entries + BLOCK - 1) / BLOCK * BLOCK * dim);
  cell_ids.reserve(entries);
  owners.reserve(entries);
}

void FlatIndex::reserve(size_t cells) {
  if (shards_.empty()) {
    reserved_ = cells;  // for the first shard, whose dimension is not known yet
    return;
  }
  for (auto& entry : shards_) entry.second.reserve(cells);
}

void FlatIndex::remove(CellId cell_id) {
  for (auto it = shards_.begin(); it != shards_.end();) {
    Shard& shard = it->second;
    size_t kept = 0;
    for (size_t p = 0; p < shard.size(); ++p) {
      if (shard.cell_ids[p] == cell_id) continue;
      if (kept != p) {
        for (size_t i = 0; i < shard.dim; ++i) shard.at(kept, i) = shard.at(p, i);
        shard.cell_ids[kept] = shard.cell_ids[p];
        shard.owners[kept] = shard.owners[p];
      }
      ++kept;
    }
    const size_t removed = shard.size() - kept;
    if (removed == 0) {
      ++it;
      continue;
    }
    len_ -= removed;
    if (kept == 0) {
      it = shards_.erase(it);
      continue;
    }
    shard.cell_ids.resize(kept);
    shard.owners.resize(kept);
    shard.blocks.resize(((kept + BLOCK - 1) / BLOCK) * BLOCK * shard.dim);
    for (size_t p = kept; p % BLOCK != 0; ++p) {
      for (size_t i = 0; i < shard.dim; ++i) shard.at(p, i) = 0.0f;
    }
    ++it;
  }
}

}  // namespace cdw_index
