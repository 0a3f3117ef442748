#include "index/vamana/vamana_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "index/vamana/exact_neighbours.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {
namespace {

// Seeds below this many nodes: just one.
constexpr size_t SEED_NODES_PER_SEED = 100;
constexpr size_t MAX_SEEDS = 10;
// Nodes scored side by side by score_nodes.
constexpr size_t SCORE_BATCH = 8;
constexpr size_t BLOCK = DenseKeyShard::BLOCK;
constexpr auto HOLDER = DenseKeyHolder::Graph;
constexpr uint32_t NO_POSITION = std::numeric_limits<uint32_t>::max();
// bring_forward scores at most n / MAX_FRESH_SHARE rows in full.
constexpr size_t MAX_FRESH_SHARE = 4;
// Nodes per task where a pass over every node is spread over threads.
constexpr size_t NODE_CHUNK = 4096;
// Elements of the mean summed by one task: a cache line of floats.
constexpr size_t CENTROID_RUN = 16;

// A candidate of the greedy search with its expansion state.
struct SearchEntry {
  uint32_t node;
  float score;
  bool expanded;
};

// A visited set over node positions; local to one search.
class VisitedNodes {
 public:
  explicit VisitedNodes(size_t n) : bits_((n + 63) / 64, 0) {}
  // True when the node was not visited before.
  bool mark(uint32_t node) {
    uint64_t& word = bits_[node / 64];
    const uint64_t bit = uint64_t{1} << (node % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::vector<uint64_t> bits_;
};

}  // namespace

VamanaIndex::VamanaIndex(size_t dim, size_t max_degree, float alpha, std::shared_ptr<DenseKeyArena> keys)
    : dim_(dim),
      max_degree_(max_degree),
      alpha_(alpha),
      keys_(keys ? std::move(keys) : std::make_shared<DenseKeyArena>()) {}

VamanaIndex::~VamanaIndex() {
  // A moved-from index holds nothing; an arena no one else sees dies with it.
  if (!keys_ || keys_.use_count() == 1) return;
  keys_->release_many(cell_ids_, HOLDER);
}

std::optional<uint32_t> VamanaIndex::position_of(CellId cell_id) const {
  const uint32_t* position = id_to_index_.find(cell_id);
  if (position == nullptr) return std::nullopt;
  return *position;
}

bool VamanaIndex::insert_vector(CellId cell_id, OwnerId owner, std::span<const float> vector) {
  if (vector.size() != dim_) return false;
  // Positions are 32-bit; a graph this large could not be held anyway.
  if (cell_ids_.size() >= std::numeric_limits<uint32_t>::max()) return false;
  const auto position = static_cast<uint32_t>(cell_ids_.size());
  if (id_to_index_.contains(cell_id)) return false;
  id_to_index_.put(cell_id, position);
  keys_->hold(cell_id, owner, vector, HOLDER);
  cell_ids_.push_back(cell_id);
  owners_.push_back(owner);
  neighbors_.emplace_back();
  removed_.push_back(0);
  return true;
}

const float* VamanaIndex::node_values(uint32_t node) const {
  const auto found = keys_->find(cell_ids_[node], HOLDER);
  const DenseKeyShard& shard = *found->shard;
  return shard.slot_values(found->slot);  // null when dim is 0: nothing is read
}

std::vector<float> VamanaIndex::vector(uint32_t node) const {
  std::vector<float> out(dim_);
  if (is_removed(node)) return out;
  const float* v = node_values(node);
  for (size_t i = 0; i < dim_; ++i) out[i] = v[i * BLOCK];
  return out;
}

// As f32_dot_in_order over the common length.
float VamanaIndex::score(std::span<const float> query, uint32_t node) const {
  const float* v = node_values(node);
  const size_t length = std::min(query.size(), dim_);
  float sum = 0.0f;
  for (size_t i = 0; i < length; ++i) sum += query[i] * v[i * BLOCK];
  return sum;
}

// Every score is its own single-precision sum in index order, exactly as
// score() forms it; running SCORE_BATCH of them side by side only lets the
// processor overlap the additions, which one in-order sum cannot.
void VamanaIndex::score_nodes(std::span<const float> query, std::span<const uint32_t> nodes, float* out) const {
  const size_t length = std::min(query.size(), dim_);
  size_t done = 0;
  for (; done + SCORE_BATCH <= nodes.size(); done += SCORE_BATCH) {
    const float* v[SCORE_BATCH];
    for (size_t j = 0; j < SCORE_BATCH; ++j) v[j] = node_values(nodes[done + j]);
    float acc[SCORE_BATCH] = {};
    for (size_t d = 0; d < length; ++d) {
      const float q = query[d];
      for (size_t j = 0; j < SCORE_BATCH; ++j) acc[j] += q * v[j][d * BLOCK];
    }
    std::copy(acc, acc + SCORE_BATCH, out + done);
  }
  for (; done < nodes.size(); ++done) out[done] = score(query, nodes[done]);
}

// The node closest (by score) to the mean of all vectors; the mean is formed
// by adding v[i] / n per node in order. The first maximum wins, and with no
// comparable score (all NaN or -inf) node 0.
void VamanaIndex::update_entry_point() {
  const size_t n = cell_ids_.size();
  if (n == 0) return;
  const auto count = static_cast<float>(n);
  std::vector<float> centroid(dim_, 0.0f);
  for (size_t node = 0; node < n; ++node) {
    const float* v = node_values(static_cast<uint32_t>(node));
    for (size_t i = 0; i < dim_; ++i) centroid[i] += v[i * BLOCK] / count;
  }
  uint32_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (uint32_t node = 0; node < n; ++node) {
    const float s = score(centroid, node);
    if (s > best_score) {
      best_score = s;
      best = node;
    }
  }
  entry_point_ = best;
}

void VamanaIndex::build_graph(cdw_core::ThreadPool& pool) {
  if (cell_ids_.empty()) return;
  const bool built_before =
      std::any_of(neighbors_.begin(), neighbors_.end(), [](const auto& list) { return !list.empty(); });
  update_entry_point();
  if (built_before) return;
  const std::vector<float> vectors = node_major_vectors();
  auto lists = exact_neighbour_lists(vectors, cell_ids_.size(), dim_, max_degree_, pool);
  neighbors_.assign(std::make_move_iterator(lists.begin()), std::make_move_iterator(lists.end()));
}

// A copy for the build only.
std::vector<float> VamanaIndex::node_major_vectors() const {
  std::vector<float> vectors(cell_ids_.size() * dim_);
  for (uint32_t node = 0; node < cell_ids_.size(); ++node) {
    const float* v = node_values(node);
    for (size_t i = 0; i < dim_; ++i) vectors[size_t{node} * dim_ + i] = v[i * BLOCK];
  }
  return vectors;
}

// The same copy made on the pool's threads; nullopt when a value is NaN or
// infinite.
std::optional<std::vector<float>> VamanaIndex::finite_node_major_vectors(cdw_core::ThreadPool& pool) const {
  const size_t n = cell_ids_.size();
  std::vector<float> vectors(n * dim_);
  std::atomic<bool> finite{true};
  pool.parallel_for((n + NODE_CHUNK - 1) / NODE_CHUNK, [&](size_t chunk) {
    bool all_finite = true;
    for (size_t node = chunk * NODE_CHUNK; node < std::min(n, (chunk + 1) * NODE_CHUNK); ++node) {
      const float* v = node_values(static_cast<uint32_t>(node));
      float* out = vectors.data() + node * dim_;
      for (size_t i = 0; i < dim_; ++i) {
        out[i] = v[i * BLOCK];
        all_finite = all_finite && std::isfinite(out[i]);
      }
    }
    if (!all_finite) finite = false;
  });
  if (!finite) return std::nullopt;
  return vectors;
}

// update_entry_point from node-major vectors on the pool's threads, bit for
// bit: each element of the mean is still summed over the nodes in order.
void VamanaIndex::update_entry_point(std::span<const float> vectors, cdw_core::ThreadPool& pool) {
  const size_t n = cell_ids_.size();
  if (n == 0) return;
  const auto count = static_cast<float>(n);
  // Each task sums a run of elements that share a cache line, walking the
  // nodes in order: every node's line is read once, not once per element.
  std::vector<float> centroid(dim_, 0.0f);
  pool.parallel_for((dim_ + CENTROID_RUN - 1) / CENTROID_RUN, [&](size_t run) {
    const size_t first = run * CENTROID_RUN;
    const size_t width = std::min(CENTROID_RUN, dim_ - first);
    float sums[CENTROID_RUN] = {};
    for (size_t node = 0; node < n; ++node) {
      const float* v = vectors.data() + node * dim_ + first;
      for (size_t i = 0; i < width; ++i) sums[i] += v[i] / count;
    }
    std::copy_n(sums, width, centroid.begin() + static_cast<std::ptrdiff_t>(first));
  });
  const size_t chunks = (n + NODE_CHUNK - 1) / NODE_CHUNK;
  std::vector<std::pair<float, uint32_t>> best(chunks, {-std::numeric_limits<float>::infinity(), 0});
  pool.parallel_for(chunks, [&](size_t chunk) {
    auto& [best_score, best_node] = best[chunk];
    best_node = static_cast<uint32_t>(chunk * NODE_CHUNK);
    for (size_t node = chunk * NODE_CHUNK; node < std::min(n, (chunk + 1) * NODE_CHUNK); ++node) {
      const float* v = vectors.data() + node * dim_;
      float s = 0.0f;
      for (size_t i = 0; i < dim_; ++i) s += centroid[i] * v[i];
      if (s > best_score) {
        best_score = s;
        best_node = static_cast<uint32_t>(node);
      }
    }
  });
  // The first maximum over all chunks, node 0 when nothing compares.
  uint32_t entry = 0;
  float entry_score = -std::numeric_limits<float>::infinity();
  for (const auto& [score, node] : best) {
    if (score > entry_score) {
      entry_score = score;
      entry = node;
    }
  }
  entry_point_ = entry;
}

bool VamanaIndex::bring_forward(const VamanaSavedGraph& saved, cdw_core::ThreadPool& pool, bool& changed) {
  const size_t n = cell_ids_.size();
  const size_t saved_n = saved.cell_ids.size();
  if (n == 0 || saved_n == 0) return false;
  // Where each saved node stands today; they must keep their order, or the
  // ties of the saved lists would not be today's ties.
  std::vector<uint8_t> fresh(n, FRESH_NEW);
  std::vector<uint8_t> saved_here(n, 0);
  std::vector<uint32_t> today(saved_n, NO_POSITION);
  size_t deleted = 0;
  int64_t last = -1;
  for (size_t node = 0; node < saved_n; ++node) {
    const auto position = position_of(saved.cell_ids[node]);
    if (!position) {
      ++deleted;
      continue;
    }
    if (static_cast<int64_t>(*position) <= last) return false;
    last = *position;
    today[node] = *position;
    fresh[*position] = KEPT;
    saved_here[*position] = 1;
  }
  // A saved list is kept only when it has a full build's length and every
  // member is a saved node still here; any other row is scored in full.
  const size_t saved_k = std::min(max_degree_, saved_n - 1);
  std::vector<std::vector<uint32_t>> kept(n);
  // Rows apart: each task writes only the rows of its own saved nodes.
  pool.parallel_for((saved_n + NODE_CHUNK - 1) / NODE_CHUNK, [&](size_t chunk) {
    for (size_t node = chunk * NODE_CHUNK; node < std::min(saved_n, (chunk + 1) * NODE_CHUNK); ++node) {
      const uint32_t row = today[node];
      if (row == NO_POSITION) continue;
      const uint64_t begin = saved.neighbor_offsets[node];
      const uint64_t end = saved.neighbor_offsets[node + 1];
      bool whole = end - begin == saved_k;
      std::vector<uint32_t>& list = kept[row];
      if (whole) list.reserve(saved_k);
      for (uint64_t e = begin; whole && e < end; ++e) {
        const auto member = position_of(saved.neighbor_ids[e]);
        whole = member && *member != row && saved_here[*member] &&
                std::find(list.begin(), list.end(), *member) == list.end();
        if (whole) list.push_back(*member);
      }
      if (!whole) {
        fresh[row] = FRESH_OLD;
        list = {};
      }
    }
  });
  const auto fresh_count =
      static_cast<size_t>(std::count_if(fresh.begin(), fresh.end(), [](uint8_t f) { return f != KEPT; }));
  // Past this share of rows the full build, which bounds tiles, is cheaper.
  if (fresh_count > n / MAX_FRESH_SHARE) return false;
  changed = fresh_count > 0 || deleted > 0;
  if (!changed) {
    for (size_t node = 0; node < n; ++node) neighbors_[node] = std::move(kept[node]);
    entry_point_ = saved.entry_cell == VAMANA_NO_ENTRY ? std::nullopt : position_of(saved.entry_cell);
    if (!entry_point_) update_entry_point();
    return true;
  }
  // Every pair's score must be a number for the merged order to be the
  // build's; where a key could make one NaN the build decides.
  std::optional<std::vector<float>> vectors = finite_node_major_vectors(pool);
  if (!vectors) return false;
  auto lists =
      exact_neighbour_lists_forward(widest_pair_kernel(), *vectors, n, dim_, max_degree_, fresh, std::move(kept), pool);
  neighbors_.assign(std::make_move_iterator(lists.begin()), std::make_move_iterator(lists.end()));
  update_entry_point(*vectors, pool);
  return true;
}

void VamanaIndex::build_graph() {
  cdw_core::ThreadPool caller_only(1);
  build_graph(caller_only);
}

std::vector<uint32_t> VamanaIndex::seed_positions() const {
  const size_t n = cell_ids_.size();
  if (n == 0) return {};
  const size_t seeds = n < SEED_NODES_PER_SEED ? 1 : std::min(n / SEED_NODES_PER_SEED, MAX_SEEDS);
  const size_t stride = n / seeds;
  std::vector<uint32_t> positions;
  positions.reserve(seeds);
  positions.push_back(entry_point_.value_or(0));
  for (size_t j = 1; j < seeds; ++j) positions.push_back(static_cast<uint32_t>(j * stride));
  return positions;
}

std::vector<VamanaCandidate> VamanaIndex::greedy_search(std::span<const float> query, size_t beam) const {
  if (cell_ids_.empty()) return {};
  VisitedNodes visited(cell_ids_.size());
  // The candidate list is kept sorted best first: inserting each new entry
  // after every entry that ranks at least as high gives exactly what a stable
  // sort of the appended list gives, without sorting it again per step.
  std::vector<SearchEntry> list;
  std::vector<uint32_t> fresh;
  std::vector<float> scores;
  auto add_unvisited = [&](std::span<const uint32_t> nodes, size_t insert_limit) {
    fresh.clear();
    for (uint32_t node : nodes) {
      // A tombstone has no vector to score: the search passes it by.
      if (visited.mark(node) && !is_removed(node)) fresh.push_back(node);
    }
    scores.resize(fresh.size());
    score_nodes(query, fresh, scores.data());
    for (size_t i = 0; i < fresh.size(); ++i) {
      const SearchEntry entry{fresh[i], scores[i], false};
      auto at = std::upper_bound(list.begin(), list.end(), entry, [](const SearchEntry& a, const SearchEntry& b) {
        return cdw_core::score_ranks_above(a.score, b.score);
      });
      // Later entries only push it further down: it would be cut this step.
      if (static_cast<size_t>(at - list.begin()) >= insert_limit) continue;
      list.insert(at, entry);
    }
  };
  // All seeds stay until the first cut: the first pick sees every one of them.
  add_unvisited(seed_positions(), std::numeric_limits<size_t>::max());
  // With a beam of 0 a step that leaves a single entry cuts nothing, so
  // nothing may be dropped early.
  const size_t insert_limit = beam == 0 ? std::numeric_limits<size_t>::max() : beam;
  for (;;) {
    // The best unexpanded candidate; on equal scores the later one.
    SearchEntry* next = nullptr;
    for (SearchEntry& entry : list) {
      if (entry.expanded) continue;
      if (next == nullptr || !cdw_core::score_ranks_above(next->score, entry.score)) next = &entry;
    }
    if (next == nullptr) break;
    next->expanded = true;
    add_unvisited(neighbors_[next->node], insert_limit);  // `next` is not used after this
    if (list.size() > 1 && list.size() > beam) list.resize(beam);
  }
  std::vector<VamanaCandidate> result;
  result.reserve(list.size());
  for (const SearchEntry& entry : list) result.push_back({entry.node, entry.score});
  return result;
}

std::vector<IndexHit> VamanaIndex::search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const {
  if (cell_ids_.empty()) return {};
  const std::vector<float> dense = cdw_keys::dense_or_empty(query);
  return search_dense(dense, k, owner);
}

std::vector<IndexHit> VamanaIndex::search_parsed(const ParsedQuery& query, size_t k, std::optional<OwnerId> owner,
                                                 const CellIdSet* exclude, const KeyFetcher& fetch_key) const {
  (void)exclude;
  (void)fetch_key;
  return search_dense(query.dense, k, owner);
}

std::vector<IndexHit> VamanaIndex::search_dense(std::span<const float> dense, size_t k,
                                                std::optional<OwnerId> owner) const {
  if (live_nodes() == 0) return {};
  const size_t beam = cdw_core::saturating_mul(2, std::max(k, max_degree_));
  const std::vector<VamanaCandidate> candidates = greedy_search(dense, beam);
  std::vector<IndexHit> hits;
  hits.reserve(std::min(k, candidates.size()));
  for (const VamanaCandidate& candidate : candidates) {
    if (hits.size() >= k) break;
    const uint32_t node = candidate.node;
    if (owner && owners_[node] != *owner) continue;
    hits.push_back({cell_ids_[node], owners_[node], candidate.score});
  }
  return hits;
}

void VamanaIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
  const std::optional<std::vector<float>> dense = cdw_keys::dense_view(key);
  if (!dense) return;
  insert_vector(cell_id, owner, *dense);
}

bool VamanaIndex::mark_removed(CellId cell_id) {
  const auto position = position_of(cell_id);
  if (!position || is_removed(*position)) return false;
  removed_[*position] = 1;
  ++removed_count_;
  return true;
}

void VamanaIndex::remove(CellId cell_id) {
  if (mark_removed(cell_id)) keys_->release(cell_id, HOLDER);
}

void VamanaIndex::remove_many(std::span<const CellId> cell_ids) {
  std::vector<CellId> released;
  for (const CellId cell_id : cell_ids) {
    if (mark_removed(cell_id)) released.push_back(cell_id);
  }
  if (!released.empty()) keys_->release_many(released, HOLDER);
}

}  // namespace cdw_index
