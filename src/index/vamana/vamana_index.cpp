#include "index/vamana/vamana_index.h"

#include <algorithm>
#include <limits>

#include "core/numeric.h"
#include "index/vamana/exact_neighbours.h"
#include "retrieval/key_view.h"
#include "retrieval/simd_distance.h"

namespace cdw_index {
namespace {

// Seeds below this many nodes: just one.
constexpr size_t SEED_NODES_PER_SEED = 100;
constexpr size_t MAX_SEEDS = 10;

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

VamanaIndex::VamanaIndex(size_t dim, size_t max_degree, float alpha)
    : dim_(dim), max_degree_(max_degree), alpha_(alpha) {}

std::optional<uint32_t> VamanaIndex::position_of(CellId cell_id) const {
  auto it = id_to_index_.find(cell_id);
  if (it == id_to_index_.end()) return std::nullopt;
  return it->second;
}

bool VamanaIndex::insert_vector(CellId cell_id, OwnerId owner, std::span<const float> vector) {
  if (vector.size() != dim_) return false;
  // Positions are 32-bit; a graph this large could not be held anyway.
  if (cell_ids_.size() >= std::numeric_limits<uint32_t>::max()) return false;
  const auto position = static_cast<uint32_t>(cell_ids_.size());
  if (!id_to_index_.emplace(cell_id, position).second) return false;
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  cell_ids_.push_back(cell_id);
  owners_.push_back(owner);
  neighbors_.emplace_back();
  return true;
}

float VamanaIndex::score(std::span<const float> query, uint32_t node) const {
  return cdw_retrieval::f32_dot_in_order(query, vector(node));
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
    const float* v = vectors_.data() + node * dim_;
    for (size_t i = 0; i < dim_; ++i) centroid[i] += v[i] / count;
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

void VamanaIndex::build_graph() {
  if (cell_ids_.empty()) return;
  const bool built_before =
      std::any_of(neighbors_.begin(), neighbors_.end(), [](const auto& list) { return !list.empty(); });
  update_entry_point();
  if (built_before) return;
  neighbors_ = exact_neighbour_lists(vectors_, cell_ids_.size(), dim_, max_degree_);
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
  std::vector<SearchEntry> list;
  for (uint32_t seed : seed_positions()) {
    if (visited.mark(seed)) list.push_back({seed, score(query, seed), false});
  }
  for (;;) {
    // The best unexpanded candidate; on equal scores the later one.
    SearchEntry* next = nullptr;
    for (SearchEntry& entry : list) {
      if (entry.expanded) continue;
      if (next == nullptr || !cdw_core::score_ranks_above(next->score, entry.score)) next = &entry;
    }
    if (next == nullptr) break;
    next->expanded = true;
    const uint32_t node = next->node;  // `next` dies with the appends below
    for (uint32_t neighbor : neighbors_[node]) {
      if (visited.mark(neighbor)) list.push_back({neighbor, score(query, neighbor), false});
    }
    if (list.size() > 1) {
      std::stable_sort(list.begin(), list.end(), [](const SearchEntry& a, const SearchEntry& b) {
        return cdw_core::score_ranks_above(a.score, b.score);
      });
      if (list.size() > beam) list.resize(beam);
    }
  }
  std::vector<VamanaCandidate> result;
  result.reserve(list.size());
  for (const SearchEntry& entry : list) result.push_back({entry.node, entry.score});
  return result;
}

std::vector<IndexHit> VamanaIndex::search(std::span<const float> query, size_t k,
                                          std::optional<OwnerId> owner) const {
  (void)owner;  // the engine filters on the owner each hit reports
  if (cell_ids_.empty()) return {};
  const std::vector<float> dense = cdw_retrieval::dense_view(query).value_or(std::vector<float>{});
  const size_t beam = cdw_core::saturating_mul(2, std::max(k, max_degree_));
  const std::vector<VamanaCandidate> candidates = greedy_search(dense, beam);
  std::vector<IndexHit> hits;
  const size_t count = std::min(k, candidates.size());
  hits.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t node = candidates[i].node;
    hits.push_back({cell_ids_[node], owners_[node], candidates[i].score});
  }
  return hits;
}

void VamanaIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
  const std::optional<std::vector<float>> dense = cdw_retrieval::dense_view(key);
  if (!dense) return;
  insert_vector(cell_id, owner, *dense);
}

void VamanaIndex::remove(CellId cell_id) {
  // Nodes stay until the graph is rebuilt; deleted cells are filtered by the
  // engine, which no longer maps them to a pack.
  (void)cell_id;
}

}  // namespace cdw_index
