// Reads that combine several rankings: multi-layer reciprocal-rank fusion and
// the reads boosted (and followed) along trace links.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/numeric.h"
#include "engine/engine.h"
#include "engine/read/reads.h"
#include "engine/trace_links.h"

namespace cdw_engine {

using cdw_core::Result;
using cdw_core::saturating_mul;

namespace {

// Packs each per-layer read of a fusion returns, per requested pack.
constexpr uint64_t FUSION_DEPTH_FACTOR = 2;
// Packs a trace-boosted read scores: max(5k, 10).
constexpr uint64_t TRACE_BOOST_DEPTH_FACTOR = 5;
// With k = 1, depth is max(5, 10) = 10; with k = 4, it is 20.
constexpr size_t TRACE_BOOST_MIN_DEPTH = 10;

}  // namespace

Result<std::vector<FusedPackResult>> read_multi_layer(const ReadContext& context,
                                                      std::span<const std::vector<float>> queries, size_t k,
                                                      std::optional<OwnerId> owner, uint32_t rrf_k) {
  std::vector<FusedPackResult> fused;
  if (queries.empty()) return fused;
  // When k = 0, each layer still reads one pack, but the final cut to k leaves nothing.
  const size_t per_layer = std::max<size_t>(saturating_mul(k, FUSION_DEPTH_FACTOR), 1);
  std::unordered_map<PackId, size_t> position_of;
  for (const std::vector<float>& query : queries) {
    // Each layer is a full pack read that touches governance on every pack it returns; one failing
    // layer fails the whole fusion.
    CDW_ASSIGN_OR_RETURN(auto packs, read_packs(context, query, per_layer, owner));
    for (size_t rank = 0; rank < packs.size(); ++rank) {
      // With rrf_k = 60, rank 0 gains 1/61 and rank 2 gains 1/63; a pack returned by both layers
      // at rank 0 totals 2/61.
      const double gain = 1.0 / ((static_cast<double>(rank) + static_cast<double>(rrf_k)) + 1.0);
      // position_of maps a pack id to its slot in `fused`; the first layer that returns a pack
      // supplies its record, and later layers only add gain.
      auto [it, first_seen] = position_of.try_emplace(packs[rank].pack_id, fused.size());
      if (first_seen) fused.push_back(FusedPackResult{std::move(packs[rank]), 0.0});
      fused[it->second].rrf_score += gain;
    }
  }
  // Fused scores are finite sums of positive terms; pack ids make the order
  // total.
  std::sort(fused.begin(), fused.end(), [](const FusedPackResult& a, const FusedPackResult& b) {
    // Equal fused scores fall back to ascending pack id.
    if (a.rrf_score != b.rrf_score) return a.rrf_score > b.rrf_score;
    return a.pack.pack_id < b.pack.pack_id;
  });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

Result<std::vector<PackReadResult>> read_packs_trace_boosted(const ReadContext& context, std::span<const float> query,
                                                             size_t k, std::optional<OwnerId> owner,
                                                             float boost_factor) {
  const size_t depth = std::max<size_t>(saturating_mul(k, TRACE_BOOST_DEPTH_FACTOR), TRACE_BOOST_MIN_DEPTH);
  // The query is searched for many more packs than k, so that link boosts can lift packs ranked
  // below k.
  CDW_ASSIGN_OR_RETURN(const std::vector<PackHit> hits, find_packs(context, query, depth, owner));
  std::vector<PackReadResult> results;
  results.reserve(hits.size());
  for (const PackHit& hit : hits) {
    const auto links = pack_links(context.directory, context.trace_graph, hit.pack_id, cdw_core::EDGE_TYPE_ANY);
    // For example, 3 links with boost_factor 0.5 give 2.5; a pack with no links keeps a boost of
    // 1.
    const float trace_boost = static_cast<float>(links.size()) * boost_factor + 1.0f;
    // Every hit up to the full depth is loaded and touched, not only the final k, and any load
    // failure fails the read.
    CDW_ASSIGN_OR_RETURN(auto result, read_pack_hit(context, hit, trace_boost));
    results.push_back(std::move(result));
  }
  sort_by_score(results);
  if (results.size() > k) results.resize(k);
  return results;
}

Result<std::vector<PackReadResult>> read_packs_trace_boosted_and_follow(const ReadContext& context,
                                                                        std::span<const float> query, size_t k,
                                                                        std::optional<OwnerId> owner,
                                                                        float boost_factor) {
  CDW_ASSIGN_OR_RETURN(auto results, read_packs_trace_boosted(context, query, k, owner, boost_factor));
  // `present` starts with the returned packs, so a linked pack that was already returned is never
  // appended.
  std::unordered_set<PackId> present;
  for (const PackReadResult& result : results) present.insert(result.pack_id);
  std::vector<PackId> followed;
  for (const PackReadResult& result : results) {
    for (const PackId linked :
         pack_links(context.directory, context.trace_graph, result.pack_id, cdw_core::EDGE_TYPE_ANY)) {
      // The owner filter holds for followed packs too.
      if (owner && context.directory.owner(linked) != owner) continue;
      // A pack linked from several results is queued once, in the order it is first seen.
      if (present.insert(linked).second) followed.push_back(linked);
    }
  }
  for (const PackId linked : followed) {
    // Followed packs come after the sorted top k, in link order and unscored; load failures are
    // dropped silently.
    if (auto loaded = load_pack(context, linked)) results.push_back(std::move(*loaded));
  }
  return results;
}

Result<std::vector<FusedPackResult>> Engine::mem_read_multi_layer(std::span<const std::vector<float>> queries, size_t k,
                                                                  std::optional<OwnerId> owner, uint32_t rrf_k) const {
  return read_multi_layer(read_context(), queries, k, owner, rrf_k);
}

Result<std::vector<PackReadResult>> Engine::mem_read_pack_with_trace_boost(std::span<const float> query, size_t k,
                                                                           std::optional<OwnerId> owner,
                                                                           float boost_factor) const {
  return read_packs_trace_boosted(read_context(), query, k, owner, boost_factor);
}

Result<std::vector<PackReadResult>> Engine::mem_read_pack_with_trace_boost_and_follow(std::span<const float> query,
                                                                                      size_t k,
                                                                                      std::optional<OwnerId> owner,
                                                                                      float boost_factor) const {
  return read_packs_trace_boosted_and_follow(read_context(), query, k, owner, boost_factor);
}

}  // namespace cdw_engine
