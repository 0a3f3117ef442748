/*
 * Validates and stores embedding and projection matrices, looks up token rows, and computes the
 * mean_pool and projected keys from token ids. Both create functions accept a buffer only when its
 * length equals the product of its two dimensions, which lets row() slice without bounds checks.
 * mean_embedding_key averages the rows of every usable id, and projected_key multiplies the
 * projection by the row of the last usable id. Unusable ids are skipped, and a list without a
 * usable id gives nullopt, not an error.
 */
#include "keys/retrieval_key.h"

#include <string>

#include "core/checked_size.h"

namespace cdw_keys {

using cdw_core::EngineError;
using cdw_core::Result;

namespace {

// An overflowing product yields no value and fails the match, so a product past 64 bits can never
// wrap to a small number that happens to equal the length.
bool length_matches(size_t length, uint64_t rows, uint64_t columns) {
  const auto expected = cdw_core::checked_mul(rows, columns);
  return expected && *expected == length;
}

}  // namespace

Result<EmbeddingTable> EmbeddingTable::create(std::vector<float> data, uint64_t vocab_size, uint64_t hidden_size) {
  if (!length_matches(data.size(), vocab_size, hidden_size)) {
    return cdw_core::fail(EngineError::invalid_argument("weights buffer length must equal vocab_size * hidden_size"));
  }
  return EmbeddingTable(std::move(data), vocab_size, hidden_size);
}

std::span<const float> EmbeddingTable::row(int64_t token_id) const {
  // id < vocab_size and vocab_size * hidden_size == data length, so the row
  // lies inside the data and the offset cannot overflow.
  const auto offset = static_cast<size_t>(token_id) * static_cast<size_t>(hidden_size_);
  // Precondition: is_usable(token_id). row itself checks nothing.
  return std::span<const float>(data_).subspan(offset, static_cast<size_t>(hidden_size_));
}

std::optional<std::span<const float>> EmbeddingTable::last_usable_row(std::span<const int64_t> token_ids) const {
  // Walks backwards, so the first usable id met is the last one in list order. With vocab_size
  // 100, the ids {5, -1, 999} give row 5.
  for (auto it = token_ids.rbegin(); it != token_ids.rend(); ++it) {
    if (is_usable(*it)) return row(*it);
  }
  return std::nullopt;
}

Result<ProjectionMatrix> ProjectionMatrix::create(std::vector<float> data, uint64_t kv_dim, uint64_t hidden_size) {
  if (!length_matches(data.size(), kv_dim, hidden_size)) {
    return cdw_core::fail(EngineError::invalid_argument("projection length must equal kv_dim * hidden_size"));
  }
  return ProjectionMatrix(std::move(data), kv_dim, hidden_size);
}

std::optional<std::vector<float>> mean_embedding_key(std::span<const int64_t> token_ids, const EmbeddingTable& table) {
  // The sum is sized only once a usable id exists: a table with no rows may
  // declare any hidden_size.
  std::vector<float> sum;
  uint64_t n = 0;
  for (const int64_t id : token_ids) {
    if (!table.is_usable(id)) continue;
    const auto embedding = table.row(id);
    // The first usable row sizes the sum. Every row has hidden_size floats, so later rows fit it
    // exactly.
    if (n == 0) sum.assign(embedding.size(), 0.0f);
    for (size_t j = 0; j < embedding.size(); ++j) sum[j] += embedding[j];
    ++n;
  }
  if (n == 0) return std::nullopt;
  // With three usable ids, 1/3 is computed once in float and each element is multiplied by it, not
  // divided by 3, and that fixes the rounding of the result.
  const float reciprocal = 1.0f / static_cast<float>(n);
  for (float& x : sum) x *= reciprocal;
  return sum;
}

Result<std::optional<std::vector<float>>> projected_key(const ProjectionMatrix& projection,
                                                        std::span<const int64_t> token_ids,
                                                        const EmbeddingTable& table) {
  // This check comes before the ids are looked at, so a mismatch is an error even when no id is
  // usable.
  if (projection.hidden_size() != table.hidden_size()) {
    return cdw_core::fail(
        EngineError::invalid_argument("projection hidden_size must match embedding table hidden_size"));
  }
  const auto embedding = table.last_usable_row(token_ids);
  // No usable id gives a successful, empty result.
  if (!embedding) return std::optional<std::vector<float>>();

  // With hidden_size 0 the projection holds no floats whatever its kv_dim, so
  // the key's size is not bounded by anything already in memory.
  auto key = cdw_core::try_zeroed_floats(projection.kv_dim());
  if (!key) {
    return cdw_core::fail(EngineError::invalid_argument(
        "a projected key of kv_dim " + std::to_string(projection.kv_dim()) + " floats cannot be allocated"));
  }
  // hidden equals the table's hidden_size, which equals the projection's, so row i of the matrix
  // starts at i * hidden and kv_dim rows cover the data exactly.
  const size_t hidden = embedding->size();
  const auto matrix = projection.data();
  // With kv_dim 2 and hidden 3, element 1 is P[1][0]*e0 + P[1][1]*e1 + P[1][2]*e2, summed left to
  // right from 0.0. With hidden 0, every element stays 0.0.
  for (size_t i = 0; i < key->size(); ++i) {
    const auto weights = matrix.subspan(i * hidden, hidden);
    float acc = 0.0f;
    for (size_t j = 0; j < hidden; ++j) acc += weights[j] * (*embedding)[j];
    (*key)[i] = acc;
  }
  return std::optional<std::vector<float>>(std::move(*key));
}

}  // namespace cdw_keys
