// The top-k pack read.
#include <utility>

#include "engine/engine.h"
#include "engine/read/reads.h"

namespace cdw_engine {

using cdw_core::Result;

// find_packs returns up to k packs ordered by retrieval score; read_pack_hit then applies recency
// and tier boost, so the final sort can change that order.
Result<std::vector<PackReadResult>> read_packs(const ReadContext& context, std::span<const float> query, size_t k,
                                               std::optional<OwnerId> owner) {
  CDW_ASSIGN_OR_RETURN(const std::vector<PackHit> hits, find_packs(context, query, k, owner));
  std::vector<PackReadResult> results;
  results.reserve(hits.size());
  for (const PackHit& hit : hits) {
    // A failure keeps the touches already made for earlier packs.
    CDW_ASSIGN_OR_RETURN(auto result, read_pack_hit(context, hit, 1.0f));
    results.push_back(std::move(result));
  }
  sort_by_score(results);
  return results;
}

// The context holds references to engine members; it is valid only while the engine exists and the
// caller holds its lock.
ReadContext Engine::read_context() const {
  return ReadContext{*stores_.block_pool, *stores_.text_store, indexes_,   slb_,    pack_directory_,
                     governance_,         trace_graph_,        fetch_key_, key_dim_};
}

Result<void> Engine::check_read_query(std::span<const float> query) const {
  return check_query_token_dim(read_context(), query);
}

Result<std::vector<PackReadResult>> Engine::mem_read_pack(std::span<const float> query, size_t k,
                                                          std::optional<OwnerId> owner) const {
  return read_packs(read_context(), query, k, owner);
}

Result<std::vector<std::vector<PackReadResult>>> Engine::mem_read_pack_batch(std::span<const PackQuery> queries) const {
  // One context is shared by every query of the batch.
  const ReadContext context = read_context();
  std::vector<std::vector<PackReadResult>> results;
  results.reserve(queries.size());
  for (const PackQuery& query : queries) {
    // The first failing query fails the whole batch and discards earlier results; touches made by
    // earlier queries are kept.
    CDW_ASSIGN_OR_RETURN(auto packs, read_packs(context, query.query, query.k, query.owner));
    results.push_back(std::move(packs));
  }
  return results;
}

}  // namespace cdw_engine
