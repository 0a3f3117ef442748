#include "index/flat_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/numeric.h"
#include "core/thread_pool.h"
#include "index/dense_key_codes.h"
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

// The best k of the stripes' best k, of at most `at_most` keys. The order is
// total, so they do not depend on the order the stripes are offered in.
std::vector<Candidate> merge_stripes(std::span<const std::vector<Candidate>> found_in, size_t k, size_t at_most) {
  BoundedTopK top(k, at_most);
  for (const std::vector<Candidate>& stripe : found_in) {
    for (const Candidate& c : stripe) top.offer(c);
  }
  return std::move(top).take_sorted();
}

// A shard's blocks [0, n_blocks) cut into stripes of `blocks` each, the last
// one shorter when they do not divide evenly.
struct Stripes {
  size_t n_blocks;
  size_t blocks;
  size_t count() const { return (n_blocks + blocks - 1) / blocks; }
  size_t first(size_t stripe) const { return stripe * blocks; }
  size_t end(size_t stripe) const { return std::min(n_blocks, first(stripe) + blocks); }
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

// The k best lower bounds offered so far, the least at the front.
class LowerBounds {
 public:
  LowerBounds(size_t k, size_t at_most) : k_(k) { heap_.reserve(std::min(k, at_most)); }

  // What a key's upper bound must reach to stay in the running: k keys
  // already offered score at least this much.
  float floor() const { return heap_.size() < k_ ? -std::numeric_limits<float>::infinity() : heap_.front(); }

  void offer(float lower) {
    if (heap_.size() < k_) {
      heap_.push_back(lower);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (lower > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = lower;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }

  std::vector<float> take() && { return std::move(heap_); }

 private:
  size_t k_;
  std::vector<float> heap_;
};

// Past this many keys left to score exactly, they are scored stripe by
// stripe on the pool.
constexpr size_t SERIAL_RESCORE_KEYS = 2048;

// A key whose upper bound reached the floor of its stripe.
struct Reach {
  size_t position;
  float upper;
};

struct StripeBounds {
  std::vector<float> lowers;  // the k best lower bounds of the keys it kept
  std::vector<Reach> reach;   // in insertion order
};

// Bounds every key of the blocks [first_block, end_block) the flat index
// holds (of `owner`, when given) from the codes; keeps those that can reach
// the stripe's k best, or the floor a finished stripe left in
// `shared_floor`, and leaves its own floor there when higher.
StripeBounds bound_blocks(const cdw_index::DenseKeyShard& shard, const QueryCodes& q, float scale, size_t first_block,
                          size_t end_block, size_t k, std::optional<OwnerId> owner, std::atomic<float>& shared_floor) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const CodeDotsKernel kernel = chosen_code_dots_kernel();
  const size_t groups = shard.code_groups();
  LowerBounds lowers(k, (end_block - first_block) * BLOCK);
  std::vector<Reach> reach;
  constexpr size_t RUN_BLOCKS = 64;
  int32_t dots[RUN_BLOCKS * BLOCK];
  float lower[RUN_BLOCKS * BLOCK];
  float upper[RUN_BLOCKS * BLOCK];
  uint64_t reaching[RUN_BLOCKS * BLOCK / 64];
  for (size_t first = first_block; first < end_block;) {
    const size_t to_chunk_end = shard.blocks_per_chunk() - first % shard.blocks_per_chunk();
    const size_t count = std::min({RUN_BLOCKS, end_block - first, to_chunk_end});
    kernel(q, shard.code_block(first), groups, count, dots);
    const size_t base = first * BLOCK;
    const size_t end = std::min(shard.size(), base + count * BLOCK);
    // The run lies in one chunk: its terms are contiguous too.
    const ViewTerms views{dots, shard.code_scales(base), shard.error_norms(base), shard.norms(base),
                          shard.holder_bits(base)};
    // Another stripe's floor is as good as this one's: k keys of its own
    // score at least that much.
    float floor = std::max(lowers.floor(), shared_floor.load(std::memory_order_relaxed));
    code_bounds(q, views, end - base, scale, floor, static_cast<uint8_t>(HOLDER), {lower, upper, reaching});
    // Most keys' upper bounds are below the floor: only the others the
    // index holds are looked at, against the floor as it rises.
    for (size_t word = 0; word * 64 < end - base; ++word) {
      for (uint64_t bits = reaching[word]; bits != 0; bits &= bits - 1) {
        const size_t i = word * 64 + static_cast<size_t>(std::countr_zero(bits));
        const size_t p = base + i;
        if (upper[i] < floor) continue;
        if (owner && shard.owner(p) != *owner) continue;
        lowers.offer(lower[i]);
        reach.push_back({p, upper[i]});
        floor = std::max(floor, lowers.floor());
      }
    }
    first += count;
  }
  // Leave this stripe's floor to the stripes still to run, when higher.
  float floor = lowers.floor();
  float seen = shared_floor.load(std::memory_order_relaxed);
  while (seen < floor && !shared_floor.compare_exchange_weak(seen, floor, std::memory_order_relaxed)) {
    // `seen` now holds the floor another stripe left: try again against it.
  }
  floor = std::max(floor, seen);
  std::erase_if(reach, [floor](const Reach& r) { return r.upper < floor; });
  return {std::move(lowers).take(), std::move(reach)};
}

// The best k of the keys in `reach` whose upper bound reaches `floor`,
// scored exactly as the scan scores them, best first.
std::vector<Candidate> rescore(const cdw_index::DenseKeyShard& shard, std::span<const float> q, float scale,
                               std::span<const Reach> reach, float floor, size_t k) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const BlockSumsKernel kernel = chosen_block_sums_kernel();
  BoundedTopK top(k, reach.size());
  float sums[BLOCK];
  size_t scored = std::numeric_limits<size_t>::max();
  for (const Reach& r : reach) {
    if (r.upper < floor) continue;
    // Each lane sums on its own: one block gives its keys' exact sums.
    if (r.position / BLOCK != scored) {
      scored = r.position / BLOCK;
      kernel(q.data(), shard.block(scored), q.size(), 1, sums);
    }
    top.offer({sums[r.position % BLOCK] * scale, r.position});
  }
  return std::move(top).take_sorted();
}

// The best k through the codes: every lower bound kept by a stripe is a
// key's, so the k-th best of the stripes' k best is at most the shard's
// k-th best score, and a key whose upper bound is below it (strictly) has
// k keys ranking above it, ties or not.
std::vector<Candidate> prefiltered_scan(const cdw_index::DenseKeyShard& shard, std::span<const float> q,
                                        const QueryCodes& codes, float scale, size_t k, std::optional<OwnerId> owner,
                                        Stripes striped) {
  const size_t stripes = striped.count();
  std::vector<StripeBounds> bounds(stripes);
  std::atomic<float> shared_floor = -std::numeric_limits<float>::infinity();
  auto bound_stripe = [&](size_t stripe) {
    bounds[stripe] =
        bound_blocks(shard, codes, scale, striped.first(stripe), striped.end(stripe), k, owner, shared_floor);
  };
  if (stripes == 1) {
    bound_stripe(0);
  } else {
    cdw_core::process_thread_pool().parallel_for_if_idle(stripes, bound_stripe);
  }

  std::vector<float> lowers;
  for (const StripeBounds& b : bounds) lowers.insert(lowers.end(), b.lowers.begin(), b.lowers.end());
  float floor = -std::numeric_limits<float>::infinity();
  if (lowers.size() >= k) {
    std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(k - 1), lowers.end(),
                     std::greater<>());
    floor = lowers[k - 1];
  }

  if (stripes == 1) return rescore(shard, q, scale, bounds[0].reach, floor, k);
  // Usually a few keys per k are left: waking the pool again would cost more
  // than scoring them here.
  std::vector<Reach> left;
  for (const StripeBounds& b : bounds) {
    for (const Reach& r : b.reach) {
      if (!(r.upper < floor)) left.push_back(r);
    }
    if (left.size() > SERIAL_RESCORE_KEYS) break;
  }
  if (left.size() <= SERIAL_RESCORE_KEYS) return rescore(shard, q, scale, left, floor, k);
  std::vector<std::vector<Candidate>> found_in(stripes);
  cdw_core::process_thread_pool().parallel_for_if_idle(
      stripes, [&](size_t stripe) { found_in[stripe] = rescore(shard, q, scale, bounds[stripe].reach, floor, k); });
  return merge_stripes(found_in, k, shard.size());
}

}  // namespace

std::vector<IndexHit> FlatIndex::search_dense(std::span<const float> q, size_t k, std::optional<OwnerId> owner,
                                              Scan scan) const {
  if (k == 0) return {};
  const size_t dim = q.size();
  const DenseKeyShard* found = dim == 0 ? nullptr : keys_->shard(dim);
  if (found == nullptr) return {};
  const DenseKeyShard& shard = *found;
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));
  const size_t n_blocks = (shard.size() + BLOCK - 1) / BLOCK;
  const size_t stripe_blocks = std::max<size_t>(1, STRIPE_VALUES / (BLOCK * dim));

  if (scan == Scan::Auto) {
    const bool pays = shard.size() * dim >= PREFILTERED_SCAN_VALUES && k <= shard.size() / PREFILTERED_KEYS_PER_HIT;
    scan = pays ? Scan::Prefiltered : Scan::Exact;
  }
  std::optional<QueryCodes> codes;
  if (scan == Scan::Prefiltered && shard.has_codes()) codes = quantise_query(q);

  std::vector<Candidate> best;
  if (codes) {
    // A store below the striped-scan size is bounded in one stripe.
    const size_t blocks = shard.size() * dim < STRIPED_SCAN_VALUES ? n_blocks : stripe_blocks;
    best = prefiltered_scan(shard, q, *codes, s, k, owner, {n_blocks, std::max<size_t>(1, blocks)});
  } else if (shard.size() * dim < STRIPED_SCAN_VALUES) {
    best = scan_blocks(shard, q, s, 0, n_blocks, k, owner);
  } else {
    const Stripes striped{n_blocks, stripe_blocks};
    std::vector<std::vector<Candidate>> found_in(striped.count());
    cdw_core::process_thread_pool().parallel_for_if_idle(striped.count(), [&](size_t stripe) {
      found_in[stripe] = scan_blocks(shard, q, s, striped.first(stripe), striped.end(stripe), k, owner);
    });
    best = merge_stripes(found_in, k, shard.size());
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
