// The engine's in-memory configuration: the fingerprint cache, the embedding
// table and projection matrix behind compute_retrieval_key, the refinement
// strategy and the token-reweighting flag. Nothing here touches the disk.
#include <utility>

#include "core/quoted.h"
#include "engine/engine.h"
#include "index/refinement.h"

namespace cdw_engine {

using cdw_keys::EmbeddingTable;
using cdw_keys::ProjectionMatrix;

// ---- Fingerprint cache -------------------------------------------------------

void Engine::set_fingerprint_capacity(uint64_t capacity) {
  // A zero capacity drops the cache entirely, so later lookups miss and puts and releases do
  // nothing. A nonzero capacity creates the cache on the first such call and only resizes it after
  // that.
  if (capacity == 0) {
    fingerprints_.reset();
  } else if (!fingerprints_) {
    fingerprints_.emplace(capacity);
  } else {
    fingerprints_->set_capacity(capacity);
  }
}

// When the cache is off, either never enabled or set to capacity zero, every lookup misses rather
// than failing.
std::optional<PackId> Engine::fingerprint_get(uint64_t fingerprint) {
  if (!fingerprints_) return std::nullopt;
  return fingerprints_->get(fingerprint);
}

void Engine::fingerprint_put(uint64_t fingerprint, PackId pack_id) {
  if (fingerprints_) fingerprints_->put(fingerprint, pack_id);
}

void Engine::fingerprint_release(uint64_t fingerprint) {
  if (fingerprints_) fingerprints_->release(fingerprint);
}

uint64_t Engine::fingerprint_len() const { return fingerprints_ ? fingerprints_->size() : 0; }

// ---- Embedding table and projection matrix ------------------------------------

Result<void> Engine::load_embedding_table(std::vector<float> weights, uint64_t vocab_size, uint64_t hidden_size) {
  // If create rejects the weights or the sizes, the error returns here. The current table is kept
  // and the load count does not change, so the count tracks successful loads only.
  CDW_ASSIGN_OR_RETURN(EmbeddingTable table, EmbeddingTable::create(std::move(weights), vocab_size, hidden_size));
  embedding_table_ = std::move(table);
  ++embedding_table_load_count_;
  return {};
}

// As with the table, a rejected matrix leaves any previously set projection in place.
Result<void> Engine::set_projection_matrix(std::vector<float> matrix, uint64_t kv_dim, uint64_t hidden_size) {
  CDW_ASSIGN_OR_RETURN(ProjectionMatrix projection, ProjectionMatrix::create(std::move(matrix), kv_dim, hidden_size));
  projection_matrix_ = std::move(projection);
  return {};
}

Result<std::optional<std::vector<float>>> Engine::compute_retrieval_key(std::span<const int64_t> token_ids,
                                                                        std::string_view strategy) const {
  using Key = std::optional<std::vector<float>>;
  // Without a table there is nothing to compute from, so even an unknown
  // strategy is not worth an error.
  if (!embedding_table_) return Key();
  const EmbeddingTable& table = *embedding_table_;

  // The chosen row is copied out of the table. If last_usable_row finds no usable row, the result
  // is an empty key, not an error.
  if (strategy == "last_token") {
    const auto row = table.last_usable_row(token_ids);
    if (!row) return Key();
    return Key(std::vector<float>(row->begin(), row->end()));
  }
  if (strategy == "mean_pool") return cdw_keys::mean_embedding_key(token_ids, table);
  // The table check above runs first. So with no table loaded, projected yields an empty key even
  // when no matrix was set; the matrix error only appears once a table exists.
  if (strategy == "projected") {
    if (!projection_matrix_) {
      return cdw_core::fail(EngineError::invalid_argument("projected strategy requires set_projection_matrix() first"));
    }
    return cdw_keys::projected_key(*projection_matrix_, token_ids, table);
  }
  // An unknown strategy is an error only when a table is loaded. The strategy name is quoted into
  // the message.
  return cdw_core::fail(
      EngineError::invalid_argument("unknown retrieval-key strategy: " + cdw_core::quoted_debug(strategy) +
                                    " (expected last_token | mean_pool | projected)"));
}

// ---- Refinement and token reweighting -----------------------------------------

void Engine::set_refinement(std::unique_ptr<cdw_index::RefinementStrategy> strategy) {
  // A null strategy is replaced by the no-op one, so refinement_ is never null.
  refinement_ = strategy ? std::move(strategy) : std::make_unique<cdw_index::NoOpStrategy>();
}

}  // namespace cdw_engine
