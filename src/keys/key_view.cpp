/*
 * Parses a retrieval key into a borrowed plain or per-token view, derives from that view the dense
 * vector, its length or copied token rows, and builds encoded keys from rows. Every reader goes
 * through KeyView::parse, so the rule that tells a sentinel-headed key from a plain one lives in
 * one place. The dense view of an encoded key is always row_mean over its rows. encode_per_token
 * writes the layout that parse reads back: the sentinel at float 0, the dimension at
 * ENCODING_DIM_IDX, and the rows after the 64-float header.
 */
#include "keys/key_view.h"

#include <cmath>

#include "core/numeric.h"

namespace cdw_keys {

std::optional<KeyView> KeyView::parse(std::span<const float> key) {
  const size_t len = key.size();
  // An empty key reads as first 0.0, which is above the threshold, so it falls through to a plain
  // view of length zero.
  const float first = key.empty() ? 0.0f : key[0];
  // "Not greater than" rather than "<=": a NaN sentinel may still carry a
  // valid header.
  if (len >= ENCODING_HEADER_SIZE && !(first > ENCODING_SENTINEL_THRESHOLD)) {
    // std::round rounds halves away from zero; the cast maps NaN and
    // negatives to 0 and saturates at the top.
    const uint64_t dim = cdw_core::saturating_cast<uint64_t>(std::round(key[ENCODING_DIM_IDX]));
    const uint64_t body = len - ENCODING_HEADER_SIZE;
    // The body must split into whole rows of dim floats. For example, a body of 12 floats with dim
    // 4 gives 3 tokens, while dim 5 leaves 2 over, and a sentinel key is then rejected below.
    if (dim != 0 && body >= dim && body % dim == 0) {
      return KeyView(PerToken{key.subspan(ENCODING_HEADER_SIZE), body / dim, dim});
    }
  }
  // A NaN first float compares false here, so a NaN-headed key whose header does not fit becomes a
  // plain key instead of a rejection.
  if (first <= ENCODING_SENTINEL_THRESHOLD) return std::nullopt;
  return KeyView(Plain{key});
}

std::vector<float> key_view_to_dense(const KeyView& view) {
  if (const auto* plain = view.plain()) {
    return std::vector<float>(plain->values.begin(), plain->values.end());
  }
  // The variant holds one of the two forms, so when plain() is null per_token() is not.
  const auto& tokens = *view.per_token();
  return row_mean(tokens.rows, tokens.dim);
}

std::vector<float> row_mean(std::span<const float> rows, uint64_t dim) {
  // A dim of 0 counts as no rows, which avoids a division by zero. With 10 floats and dim 4 there
  // are 2 whole rows, and the last 2 floats are ignored.
  const uint64_t n_rows = dim == 0 ? 0 : rows.size() / dim;
  if (n_rows == 0) return {};
  std::vector<float> mean(dim, 0.0f);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const auto row = rows.subspan(r * dim, dim);
    for (uint64_t i = 0; i < dim; ++i) mean[i] += row[i];
  }
  // One reciprocal, then a multiplication per element: the stored dense views
  // depend on this exact rounding.
  const float reciprocal = 1.0f / static_cast<float>(n_rows);
  for (float& x : mean) x *= reciprocal;
  return mean;
}

std::optional<std::vector<float>> dense_view(std::span<const float> key) {
  const auto view = KeyView::parse(key);
  if (!view) return std::nullopt;
  return key_view_to_dense(*view);
}

std::vector<float> dense_or_empty(std::span<const float> key) {
  auto dense = dense_view(key);
  return dense ? std::move(*dense) : std::vector<float>{};
}

std::optional<uint64_t> dense_length(std::span<const float> key) {
  const auto view = KeyView::parse(key);
  if (!view) return std::nullopt;
  // This is the size key_view_to_dense would return: parse guarantees at least one row, so
  // row_mean yields dim floats.
  if (const auto* tokens = view->per_token()) return tokens->dim;
  return key.size();
}

std::optional<std::vector<std::vector<float>>> decode_token_rows(std::span<const float> key, uint64_t expected_dim) {
  const auto view = KeyView::parse(key);
  if (!view || !view->is_per_token()) return std::nullopt;
  const auto& tokens = *view->per_token();
  // A key of another width is refused instead of handing the caller rows of an unexpected length.
  if (tokens.dim != expected_dim) return std::nullopt;
  std::vector<std::vector<float>> rows;
  rows.reserve(tokens.n_tokens);
  for (uint64_t r = 0; r < tokens.n_tokens; ++r) {
    const auto row = tokens.row(r);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

std::vector<float> encode_per_token(std::span<const std::span<const float>> rows) {
  if (rows.empty()) return {};
  // Only the first row's length goes into the header. A row of another length would shift the row
  // boundaries parse computes, or leave a body that is not a multiple of dim.
  const size_t dim = rows.front().size();
  size_t total = ENCODING_HEADER_SIZE;
  for (const auto& row : rows) total += row.size();
  std::vector<float> key(ENCODING_HEADER_SIZE, 0.0f);
  key.reserve(total);
  // Float 0 must hold the sentinel for parse to treat the array as encoded. The token count slot
  // stays 0 because readers derive it from the length.
  key[0] = ENCODING_SENTINEL;
  key[ENCODING_N_TOKENS_IDX] = 0.0f;
  // A float holds every integer up to 2^24 exactly, and parse rounds the value back to an integer.
  key[ENCODING_DIM_IDX] = static_cast<float>(dim);
  for (const auto& row : rows) key.insert(key.end(), row.begin(), row.end());
  return key;
}

std::vector<float> encode_per_token(const std::vector<std::vector<float>>& rows) {
  // Each span borrows a vector of rows, which outlives the call.
  std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  return encode_per_token(std::span<const std::span<const float>>(spans));
}

}  // namespace cdw_keys
