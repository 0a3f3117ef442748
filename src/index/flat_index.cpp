#include "index/flat_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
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

  // What take_sorted() gives for each entry kept.
  using Found = Candidate;
  // An entry another top kept, as take_sorted() gave it.
  void offer_kept(const Found& found) { offer(found); }

  std::vector<Candidate> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_above);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Candidate> heap_;
};

// Keeps the best entry of each of the k best groups seen so far. The same
// total order as BoundedTopK: a group's entry is replaced only by one that
// ranks above it. A group pushed out of the k best never comes back with a
// worse entry, since k groups rank above that one too.
class GroupedTopK {
 public:
  GroupedTopK(size_t k, const DenseKeyShard& shard, const CellGroup& group_of)
      : k_(k), shard_(shard), group_of_(group_of) {}

  bool may_take(float score) const {
    return kept_.size() < k_ || (k_ > 0 && cdw_core::score_ranks_above(score, worst().score));
  }

  void offer(Candidate c) {
    if (k_ == 0) return;
    if (kept_.size() >= k_ && !ranks_above(c, worst())) return;
    const std::optional<uint64_t> group = group_of_(shard_.cell_id(c.position));
    if (!group) return;
    offer(c, *group);
  }

  void offer(Candidate c, uint64_t group) {
    const auto [found, first] = best_of_.try_emplace(group, c);
    if (!first) {
      if (!ranks_above(c, found->second)) return;
      kept_.erase(Kept{found->second, group});
      found->second = c;
    }
    kept_.insert(Kept{c, group});
    if (kept_.size() > k_) {
      const auto last = std::prev(kept_.end());
      best_of_.erase(last->group);
      kept_.erase(last);
    }
  }

  // An entry with its group.
  using Found = std::pair<Candidate, uint64_t>;
  // An entry another top kept, as take_sorted() gave it: its group is known.
  void offer_kept(const Found& found) { offer(found.first, found.second); }

  // Best first, with each entry's group.
  std::vector<Found> take_sorted() && {
    std::vector<Found> out;
    out.reserve(kept_.size());
    for (const Kept& kept : kept_) out.emplace_back(kept.candidate, kept.group);
    return out;
  }

 private:
  struct Kept {
    Candidate candidate;
    uint64_t group;
  };
  struct Order {
    bool operator()(const Kept& a, const Kept& b) const { return ranks_above(a.candidate, b.candidate); }
  };
  const Candidate& worst() const { return std::prev(kept_.end())->candidate; }

  size_t k_;
  const DenseKeyShard& shard_;
  const CellGroup& group_of_;
  std::set<Kept, Order> kept_;  // positions are distinct: the order is total
  std::unordered_map<uint64_t, Candidate> best_of_;
};

const Candidate& candidate_of(const Candidate& found) { return found; }
const Candidate& candidate_of(const std::pair<Candidate, uint64_t>& found) { return found.first; }

// What `merged` (empty) keeps of what the stripes' tops kept: the order is
// total, so it does not depend on the order the stripes are offered in.
template <typename Top>
std::vector<typename Top::Found> merge_stripes(std::vector<std::vector<typename Top::Found>> found_in, Top merged) {
  if (found_in.size() == 1) return std::move(found_in.front());
  for (const auto& stripe : found_in) {
    for (const auto& found : stripe) merged.offer_kept(found);
  }
  return std::move(merged).take_sorted();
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
  if (query.one_per_group != nullptr) return search_grouped(query.dense, k, owner, *query.one_per_group);
  return search_dense(query.dense, k, owner);
}

namespace {

// Offers `top` every entry of the shard's blocks [first_block, end_block)
// the flat index holds (of `owner`, when given) that it may take.
template <typename Top>
void scan_blocks_into(const cdw_index::DenseKeyShard& shard, std::span<const float> q, float scale, size_t first_block,
                      size_t end_block, std::optional<OwnerId> owner, Top& top) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const BlockSumsKernel kernel = chosen_block_sums_kernel();
  const size_t dim = q.size();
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
}

// The k-th best of `values`; minus infinity when there are fewer than k.
float kth_best(std::vector<float>& values, size_t k) {
  if (k == 0 || values.size() < k) return -std::numeric_limits<float>::infinity();
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1), values.end(), std::greater<>());
  return values[k - 1];
}

// The k best lower bounds offered so far, the least at the front.
class LowerBounds {
 public:
  LowerBounds(size_t k, size_t at_most) : k_(k) { heap_.reserve(std::min(k, at_most)); }

  // What a key's upper bound must reach to stay in the running: k keys
  // already offered score at least this much.
  float floor() const { return heap_.size() < k_ ? -std::numeric_limits<float>::infinity() : heap_.front(); }

  // Every key the index holds counts: true.
  bool offer(float lower, size_t /*position*/, float /*floor*/) {
    if (heap_.size() < k_) {
      heap_.push_back(lower);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (lower > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = lower;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    return true;
  }

  // The bounds kept.
  using Taken = std::vector<float>;
  Taken take() && { return std::move(heap_); }

  // The k-th best of the bounds the stripes kept: every one is a key's, so
  // the shard's k-th best score is at least this.
  static float floor_of(std::vector<Taken>& stripes, size_t k) {
    std::vector<float> lowers;
    for (const Taken& stripe : stripes) lowers.insert(lowers.end(), stripe.begin(), stripe.end());
    return kth_best(lowers, k);
  }

 private:
  size_t k_;
  std::vector<float> heap_;
};

// The best lower bound of each of the k best groups offered so far. A key
// whose upper bound is below the k-th of them (strictly) is not the best of
// a group among the k best: k groups each hold a key scoring above it, and
// if its own group is one of them, that key is better than it.
class GroupLowerBounds {
 public:
  GroupLowerBounds(size_t k, const DenseKeyShard& shard, const CellGroup& group_of)
      : k_(k), shard_(shard), group_of_(group_of) {}

  float floor() const {
    if (size() < k_) return -std::numeric_limits<float>::infinity();
    return small() ? few_[least_].second : kept_.begin()->first;
  }

  // False for a key of no group that could have raised the floor: it is
  // not wanted at all. A key whose lower bound does not pass `floor` (this
  // one's, or a higher one another stripe left) is kept without asking for
  // its group (the rescoring asks): most keys that reach the floor are
  // such, and the question costs more than the bound. Left out, it only
  // leaves a group's best bound here lower than it could be, which keeps
  // the floor sound; the stripe that left the higher floor holds k groups
  // at or above it.
  bool offer(float lower, size_t position, float floor) {
    if (std::isnan(lower) || k_ == 0) return true;  // bounds nothing
    if (!(lower > floor)) return true;
    const std::optional<uint64_t> group = group_of_(shard_.cell_id(position));
    if (!group) return false;
    if (small()) {
      offer_few(lower, *group);
    } else {
      offer_many(lower, *group);
    }
    return true;
  }

  // Each kept group with its best lower bound.
  using Taken = std::vector<std::pair<uint64_t, float>>;
  Taken take() && {
    if (small()) return std::move(few_);
    return Taken(best_.begin(), best_.end());
  }

  // The k-th best of the groups' bounds the stripes kept, a group kept by
  // several stripes counted once, with its best bound.
  static float floor_of(std::vector<Taken>& stripes, size_t k) {
    std::unordered_map<uint64_t, float> best;
    for (const Taken& stripe : stripes) {
      for (const auto& [group, lower] : stripe) {
        const auto [found, first] = best.try_emplace(group, lower);
        if (!first) found->second = std::max(found->second, lower);
      }
    }
    std::vector<float> lowers;
    lowers.reserve(best.size());
    for (const auto& [group, lower] : best) lowers.push_back(lower);
    return kth_best(lowers, k);
  }

 private:
  // Up to this k the groups sit in a short array, searched in full: a read's
  // k is most often this small, and the array costs no allocation per offer.
  static constexpr size_t FEW = 64;

  bool small() const { return k_ <= FEW; }
  size_t size() const { return small() ? few_.size() : kept_.size(); }

  void offer_few(float lower, uint64_t group) {
    auto found = std::find_if(few_.begin(), few_.end(), [group](const auto& entry) { return entry.first == group; });
    if (found != few_.end()) {
      if (!(lower > found->second)) return;
      found->second = lower;
    } else if (few_.size() < k_) {
      few_.emplace_back(group, lower);
    } else {
      few_[least_] = {group, lower};
    }
    least_ = 0;
    for (size_t i = 1; i < few_.size(); ++i) {
      if (few_[i].second < few_[least_].second) least_ = i;
    }
  }

  void offer_many(float lower, uint64_t group) {
    const auto [found, first] = best_.try_emplace(group, lower);
    if (!first) {
      if (!(lower > found->second)) return;
      kept_.erase({found->second, group});
      found->second = lower;
    }
    kept_.insert({lower, group});
    if (kept_.size() > k_) {
      best_.erase(kept_.begin()->second);
      kept_.erase(kept_.begin());
    }
  }

  size_t k_;
  const DenseKeyShard& shard_;
  const CellGroup& group_of_;
  std::vector<std::pair<uint64_t, float>> few_;  // k <= FEW: each group once
  size_t least_ = 0;                             // the least of few_
  std::set<std::pair<float, uint64_t>> kept_;    // k > FEW: least first
  std::unordered_map<uint64_t, float> best_;
};

// Past this many keys left to score exactly, they are scored stripe by
// stripe on the pool.
constexpr size_t SERIAL_RESCORE_KEYS = 2048;

// A key whose upper bound reached the floor of its stripe.
struct Reach {
  size_t position;
  float upper;
};

// Bounds every key of the blocks [first_block, end_block) the flat index
// holds (of `owner`, when given) from the codes; keeps those that can reach
// the stripe's k best (as `lowers` counts them), or the floor a finished
// stripe left in `shared_floor`, and leaves its own floor there when higher.
// Returns the keys kept, in insertion order.
template <typename Lowers>
std::vector<Reach> bound_blocks(const cdw_index::DenseKeyShard& shard, const QueryCodes& q, float scale,
                                size_t first_block, size_t end_block, Lowers& lowers, std::optional<OwnerId> owner,
                                std::atomic<float>& shared_floor) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const CodeDotsKernel kernel = chosen_code_dots_kernel();
  const size_t groups = shard.code_groups();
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
        if (!lowers.offer(lower[i], p, floor)) continue;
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
  return reach;
}

// Offers `top` the keys in `reach` whose upper bound reaches `floor`, scored
// exactly as the scan scores them.
template <typename Top>
void rescore_into(const cdw_index::DenseKeyShard& shard, std::span<const float> q, float scale,
                  std::span<const Reach> reach, float floor, Top& top) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const BlockSumsKernel kernel = chosen_block_sums_kernel();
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
}

// What a search keeps: the k best entries.
struct BestEntries {
  using Top = BoundedTopK;
  using Lowers = LowerBounds;
  size_t k;
  Top top(size_t at_most) const { return Top(k, at_most); }
  Lowers lowers(size_t at_most) const { return Lowers(k, at_most); }
};

// What a grouped search keeps: the best entry of each of the k best groups.
// A group's best entry is among its stripe's k best groups whenever it is
// among the shard's, so stripes and their merge work as for BestEntries;
// through the codes, the groups' best lower bounds give the floor
// (GroupLowerBounds says why that is sound).
struct BestOfGroups {
  using Top = GroupedTopK;
  using Lowers = GroupLowerBounds;
  size_t k;
  const DenseKeyShard& shard;
  const CellGroup& group_of;
  Top top(size_t /*at_most*/) const { return Top(k, shard, group_of); }
  Lowers lowers(size_t /*at_most*/) const { return Lowers(k, shard, group_of); }
};

template <typename Keep>
using FoundOf = std::vector<typename Keep::Top::Found>;

// What `keep` keeps, best first, through the codes: every lower bound kept
// by a stripe is a key's, so the k-th best of them is at most the shard's
// k-th best score, and a key whose upper bound is below it (strictly) has k
// keys ranking above it, ties or not.
template <typename Keep>
FoundOf<Keep> prefiltered_scan(const cdw_index::DenseKeyShard& shard, std::span<const float> q, const QueryCodes& codes,
                               float scale, std::optional<OwnerId> owner, Stripes striped, const Keep& keep) {
  const size_t stripes = striped.count();
  std::vector<typename Keep::Lowers::Taken> lowers_of(stripes);
  std::vector<std::vector<Reach>> reach_of(stripes);  // each in insertion order
  std::atomic<float> shared_floor = -std::numeric_limits<float>::infinity();
  auto bound_stripe = [&](size_t stripe) {
    auto lowers = keep.lowers((striped.end(stripe) - striped.first(stripe)) * FlatIndex::BLOCK);
    reach_of[stripe] =
        bound_blocks(shard, codes, scale, striped.first(stripe), striped.end(stripe), lowers, owner, shared_floor);
    lowers_of[stripe] = std::move(lowers).take();
  };
  if (stripes == 1) {
    bound_stripe(0);
  } else {
    cdw_core::process_thread_pool().parallel_for_if_idle(stripes, bound_stripe);
  }
  const float floor = Keep::Lowers::floor_of(lowers_of, keep.k);

  size_t left = 0;
  for (const std::vector<Reach>& reach : reach_of) {
    left += static_cast<size_t>(
        std::count_if(reach.begin(), reach.end(), [floor](const Reach& r) { return !(r.upper < floor); }));
  }
  // Usually a few keys per k are left: waking the pool again would cost more
  // than scoring them here.
  if (stripes == 1 || left <= SERIAL_RESCORE_KEYS) {
    auto top = keep.top(left);
    for (const std::vector<Reach>& reach : reach_of) rescore_into(shard, q, scale, reach, floor, top);
    return std::move(top).take_sorted();
  }
  std::vector<FoundOf<Keep>> found_in(stripes);
  cdw_core::process_thread_pool().parallel_for_if_idle(stripes, [&](size_t stripe) {
    auto top = keep.top(reach_of[stripe].size());
    rescore_into(shard, q, scale, reach_of[stripe], floor, top);
    found_in[stripe] = std::move(top).take_sorted();
  });
  return merge_stripes(std::move(found_in), keep.top(shard.size()));
}

// What `keep` keeps, best first, scoring every key exactly.
template <typename Keep>
FoundOf<Keep> exact_scan(const cdw_index::DenseKeyShard& shard, std::span<const float> q, float scale,
                         std::optional<OwnerId> owner, Stripes striped, const Keep& keep) {
  std::vector<FoundOf<Keep>> found_in(striped.count());
  auto scan_stripe = [&](size_t stripe) {
    auto top = keep.top((striped.end(stripe) - striped.first(stripe)) * FlatIndex::BLOCK);
    scan_blocks_into(shard, q, scale, striped.first(stripe), striped.end(stripe), owner, top);
    found_in[stripe] = std::move(top).take_sorted();
  };
  if (striped.count() == 1) {
    scan_stripe(0);
  } else {
    cdw_core::process_thread_pool().parallel_for_if_idle(striped.count(), scan_stripe);
  }
  return merge_stripes(std::move(found_in), keep.top(shard.size()));
}

// The hits of what `keep` keeps of the shard's entries (of `owner`, when
// given), best first, read the given way.
template <typename Keep>
std::vector<IndexHit> search_shard(const cdw_index::DenseKeyShard& shard, std::span<const float> q,
                                   std::optional<OwnerId> owner, FlatIndex::Scan scan, const Keep& keep) {
  constexpr size_t BLOCK = FlatIndex::BLOCK;
  const size_t dim = q.size();
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));
  const size_t n_blocks = (shard.size() + BLOCK - 1) / BLOCK;
  // A store below the striped-scan size is scanned in one stripe.
  const size_t stripe_blocks =
      shard.size() * dim < FlatIndex::STRIPED_SCAN_VALUES ? n_blocks : FlatIndex::STRIPE_VALUES / (BLOCK * dim);
  const Stripes striped{n_blocks, std::max<size_t>(1, stripe_blocks)};

  if (scan == FlatIndex::Scan::Auto) {
    const bool pays = shard.size() * dim >= FlatIndex::PREFILTERED_SCAN_VALUES &&
                      keep.k <= shard.size() / FlatIndex::PREFILTERED_KEYS_PER_HIT;
    scan = pays ? FlatIndex::Scan::Prefiltered : FlatIndex::Scan::Exact;
  }
  // A query that is not finite, or too large, has no codes: it is scanned
  // exactly.
  std::optional<QueryCodes> codes;
  if (scan == FlatIndex::Scan::Prefiltered && shard.has_codes()) codes = quantise_query(q);
  const FoundOf<Keep> best = codes ? prefiltered_scan(shard, q, *codes, s, owner, striped, keep)
                                   : exact_scan(shard, q, s, owner, striped, keep);

  std::vector<IndexHit> hits;
  hits.reserve(best.size());
  for (const auto& found : best) {
    const Candidate& c = candidate_of(found);
    hits.push_back({shard.cell_id(c.position), shard.owner(c.position), c.score});
  }
  return hits;
}

}  // namespace

std::vector<IndexHit> FlatIndex::search_dense(std::span<const float> q, size_t k, std::optional<OwnerId> owner,
                                              Scan scan) const {
  if (k == 0) return {};
  const DenseKeyShard* shard = q.empty() ? nullptr : keys_->shard(q.size());
  if (shard == nullptr) return {};
  return search_shard(*shard, q, owner, scan, BestEntries{k});
}

std::vector<IndexHit> FlatIndex::search_grouped(std::span<const float> q, size_t k, std::optional<OwnerId> owner,
                                                const CellGroup& group_of) const {
  if (k == 0) return {};
  const DenseKeyShard* shard = q.empty() ? nullptr : keys_->shard(q.size());
  if (shard == nullptr) return {};
  return search_shard(*shard, q, owner, Scan::Auto, BestOfGroups{k, *shard, group_of});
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
