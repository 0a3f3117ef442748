// Retrieval keys computed from token ids, for hosts that have token ids but no
// key vectors from the model: an embedding table (one row per token id), an
// optional projection matrix, and the arithmetic of the "mean_pool" and
// "projected" strategies. The engine chooses the strategy by name and
// implements "last_token" itself with EmbeddingTable::last_usable_row.
//
// A token id is usable when 0 <= id < vocab_size; unusable ids are skipped,
// and a list without a usable id gives no key (not an error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace cdw_keys {

// A row-major float32 matrix of vocab_size rows x hidden_size columns; row i
// is the embedding of token id i. Its data always holds exactly
// vocab_size * hidden_size floats.
class EmbeddingTable {
 public:
  // InvalidArgument "weights buffer length must equal vocab_size * hidden_size"
  // when the length differs (also when the product overflows 64 bits).
  static cdw_core::Result<EmbeddingTable> create(std::vector<float> data, uint64_t vocab_size, uint64_t hidden_size);

  uint64_t vocab_size() const { return vocab_size_; }
  uint64_t hidden_size() const { return hidden_size_; }
  std::span<const float> data() const { return data_; }

  bool is_usable(int64_t token_id) const { return token_id >= 0 && static_cast<uint64_t>(token_id) < vocab_size_; }
  // The embedding of a usable token id.
  std::span<const float> row(int64_t token_id) const;
  // The embedding of the last usable id of the list (walking from the end);
  // nullopt when there is none, also for an empty list.
  std::optional<std::span<const float>> last_usable_row(std::span<const int64_t> token_ids) const;

 private:
  EmbeddingTable(std::vector<float> data, uint64_t vocab_size, uint64_t hidden_size)
      : data_(std::move(data)), vocab_size_(vocab_size), hidden_size_(hidden_size) {}

  std::vector<float> data_;
  uint64_t vocab_size_;
  uint64_t hidden_size_;
};

// A row-major float32 matrix of kv_dim rows x hidden_size columns; row i
// produces element i of a projected key.
class ProjectionMatrix {
 public:
  // InvalidArgument "projection length must equal kv_dim * hidden_size" when
  // the length differs (also when the product overflows 64 bits).
  static cdw_core::Result<ProjectionMatrix> create(std::vector<float> data, uint64_t kv_dim, uint64_t hidden_size);

  uint64_t kv_dim() const { return kv_dim_; }
  uint64_t hidden_size() const { return hidden_size_; }
  std::span<const float> data() const { return data_; }

 private:
  ProjectionMatrix(std::vector<float> data, uint64_t kv_dim, uint64_t hidden_size)
      : data_(std::move(data)), kv_dim_(kv_dim), hidden_size_(hidden_size) {}

  std::vector<float> data_;
  uint64_t kv_dim_;
  uint64_t hidden_size_;
};

// "mean_pool": the element-wise mean of the rows of the usable ids, a
// repeated id counting each time. The sum is accumulated in single precision
// in list order and multiplied by 1/n (computed once, in single precision).
// nullopt when no id is usable.
std::optional<std::vector<float>> mean_embedding_key(std::span<const int64_t> token_ids, const EmbeddingTable& table);

// "projected": the projection applied to the row of the last usable id:
// element i = sum over j of P[i][j] * row[j], accumulated in single precision
// in j order from 0.0 (kv_dim zeros when hidden_size is 0). nullopt when no
// id is usable. Errors (InvalidArgument): the projection's hidden_size differs
// from the table's ("projection hidden_size must match embedding table
// hidden_size", checked before the ids are looked at), or a key of kv_dim
// floats cannot be allocated (only possible with hidden_size 0).
cdw_core::Result<std::optional<std::vector<float>>> projected_key(const ProjectionMatrix& projection,
                                                                  std::span<const int64_t> token_ids,
                                                                  const EmbeddingTable& table);

}  // namespace cdw_keys
