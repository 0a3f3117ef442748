#include "engine/write/finite_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "keys/key_view.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::Result;

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The index of the first NaN or infinity. Blocks are scanned branch-free
// (all exponent bits set marks both), so the common all-finite case costs one
// pass at memory speed; only a block that holds one is searched again.
size_t first_non_finite(std::span<const float> values) {
  constexpr size_t kBlock = 256;
  constexpr uint32_t kExponent = 0x7f800000u;
  for (size_t start = 0; start < values.size(); start += kBlock) {
    const size_t end = std::min(values.size(), start + kBlock);
    uint32_t largest = 0;  // the largest magnitude's bits: past every finite one only for NaN or infinity
    for (size_t i = start; i < end; ++i) largest = std::max(largest, std::bit_cast<uint32_t>(values[i]) & 0x7fffffffu);
    if (largest < kExponent) continue;
    for (size_t i = start; i < end; ++i) {
      if (!std::isfinite(values[i])) return i;
    }
  }
  return kNone;
}

std::string spelled(float value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

EngineError refusal(std::string_view argument, std::optional<uint16_t> layer, std::string_view where, float value) {
  std::string text(argument);
  if (layer) text += " for layer " + std::to_string(*layer);
  text += " holds a non-finite value (" + spelled(value) + " at " + std::string(where) +
          "); NaN and infinity cannot be stored";
  return EngineError::invalid_argument(std::move(text));
}

Result<void> check_values(std::span<const float> values, size_t offset, std::string_view argument,
                          std::optional<uint16_t> layer) {
  const size_t i = first_non_finite(values);
  if (i == kNone) return {};
  return cdw_core::fail(refusal(argument, layer, "index " + std::to_string(offset + i), values[i]));
}

// Every read and every index scores a per-token key by the mean of its rows
// too. Finite rows can still sum past the float range (two rows of 3e38): such
// a key would score as infinity in one index and not at all in another.
Result<void> check_row_mean(std::span<const float> mean, std::string_view argument, std::optional<uint16_t> layer) {
  const size_t i = first_non_finite(mean);
  if (i == kNone) return {};
  return cdw_core::fail(refusal(argument, layer, "column " + std::to_string(i) + " of the token rows' mean", mean[i]));
}

}  // namespace

Result<void> check_finite_payload(std::span<const float> values, std::string_view argument, uint16_t layer) {
  return check_values(values, 0, argument, layer);
}

Result<void> check_finite_key(std::span<const float> key, std::string_view argument, std::optional<uint16_t> layer) {
  const auto view = cdw_keys::KeyView::parse(key);
  if (view && view->is_per_token()) {
    CDW_TRY(check_values(view->per_token()->rows, cdw_keys::ENCODING_HEADER_SIZE, argument, layer));
    return check_row_mean(cdw_keys::key_view_to_dense(*view), argument, layer);
  }
  if (!view) return {};
  return check_values(key, 0, argument, layer);
}

Result<void> check_finite_token_matrix(std::span<const float> matrix, uint64_t dim) {
  if (dim == 0 || matrix.empty()) return {};
  if (const size_t i = first_non_finite(matrix); i != kNone) {
    const std::string where = "row " + std::to_string(i / dim) + ", column " + std::to_string(i % dim);
    return cdw_core::fail(refusal("token_matrix", std::nullopt, where, matrix[i]));
  }
  // The dense view the key the matrix becomes will have (the write refuses
  // a matrix whose length is not whole rows).
  return check_row_mean(cdw_keys::row_mean(matrix, dim), "token_matrix", std::nullopt);
}

Result<void> check_finite_pack(const PackWriteRequest& request) {
  CDW_TRY(check_finite_key(request.retrieval_key, "retrieval_key"));
  for (const LayerPayload& payload : request.layer_payloads) {
    CDW_TRY(check_finite_payload(payload.data, "layer_payloads", payload.layer_idx));
  }
  return {};
}

Result<void> check_finite_pack(const PackWriteView& request) {
  CDW_TRY(check_finite_key(request.retrieval_key, "retrieval_key"));
  for (const LayerPayloadView& payload : request.layer_payloads) {
    CDW_TRY(check_finite_payload(payload.data, "layer_payloads", payload.layer_idx));
  }
  return {};
}

Result<void> check_finite_cell(const CellWriteRequest& request) {
  CDW_TRY(check_finite_key(request.key, "key", request.layer));
  return check_finite_payload(request.value, "value", request.layer);
}

}  // namespace cdw_engine
