// Retrieval keys come in two forms: a plain dense vector, or an encoded
// per-token key that carries a matrix of token rows behind a 64-float header.
// KeyView::parse is the one rule by which every consumer tells them apart.
//
// Encoded layout (float index: content):
//   0        sentinel, written as ENCODING_SENTINEL; readers take any value
//            <= -1e8 as the mark of an encoded key (a NaN counts only when
//            the rest of the header checks out)
//   1..31    0.0
//   32       ENCODING_N_TOKENS_IDX: written as 0.0, never read (the row count
//            follows from the length)
//   33       ENCODING_DIM_IDX: the token dimension d as a float
//   34..63   0.0
//   64..     the token rows back to back, row-major
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace cdw_keys {

inline constexpr size_t ENCODING_HEADER_SIZE = 64;
inline constexpr float ENCODING_SENTINEL = -1e9f;
inline constexpr size_t ENCODING_N_TOKENS_IDX = 32;
inline constexpr size_t ENCODING_DIM_IDX = 33;
// Readers accept any float 0 not above this as the sentinel. Not exported.
inline constexpr float ENCODING_SENTINEL_THRESHOLD = -1e8f;

// A borrowed view of one key; never owns its floats, so the key must outlive it.
class KeyView {
 public:
  struct Plain {
    std::span<const float> values;
  };
  struct PerToken {
    std::span<const float> rows;  // exactly n_tokens * dim floats
    uint64_t n_tokens = 0;
    uint64_t dim = 0;

    std::span<const float> row(size_t i) const { return rows.subspan(i * dim, dim); }
  };

  // nullopt means rejected: the key looks encoded (float 0 <= -1e8 or NaN)
  // but its header does not fit its length. Allocates nothing.
  static std::optional<KeyView> parse(std::span<const float> key);

  bool is_plain() const { return std::holds_alternative<Plain>(form_); }
  bool is_per_token() const { return std::holds_alternative<PerToken>(form_); }
  // nullptr when the view is of the other form.
  const Plain* plain() const { return std::get_if<Plain>(&form_); }
  const PerToken* per_token() const { return std::get_if<PerToken>(&form_); }

 private:
  explicit KeyView(Plain p) : form_(p) {}
  explicit KeyView(PerToken t) : form_(t) {}
  std::variant<Plain, PerToken> form_;
};

// The dense view: a copy of a plain key, or the mean of an encoded key's rows
// (rows summed, then multiplied by 1/n computed once in single precision).
std::vector<float> key_view_to_dense(const KeyView& view);

// The mean of the whole rows of `rows` (row-major, `dim` floats a row; a
// partial last row is left out): summed row by row, then multiplied by 1/n
// computed once in single precision. Empty for no whole row. The dense view
// of an encoded key is this mean of its rows, bit for bit.
std::vector<float> row_mean(std::span<const float> rows, uint64_t dim);

// Parse and dense view in one step; nullopt for a rejected key.
std::optional<std::vector<float>> dense_view(std::span<const float> key);
// The dense view, or an empty vector for a rejected key: what a search
// scores and a cache holds for it (nothing).
std::vector<float> dense_or_empty(std::span<const float> key);
// The dense view's length without building it: an encoded key's token
// dimension, a plain key's length; nullopt for a rejected key.
std::optional<uint64_t> dense_length(std::span<const float> key);

// The rows of an encoded key whose token dimension is expected_dim, each
// copied into its own vector. A plain key, a rejected key or an encoded key of
// another dimension yields nullopt.
std::optional<std::vector<std::vector<float>>> decode_token_rows(std::span<const float> key, uint64_t expected_dim);

// Builds an encoded key from rows; the first row's length is the token
// dimension and rows are appended as given (callers pass equal lengths). No
// rows gives an empty array without a header.
std::vector<float> encode_per_token(std::span<const std::span<const float>> rows);
std::vector<float> encode_per_token(const std::vector<std::vector<float>>& rows);

}  // namespace cdw_keys
