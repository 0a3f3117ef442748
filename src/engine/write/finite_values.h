// The refusal of NaN and infinity in what a write stores. A stored payload is
// quantised in groups that share a scale: one infinite value makes the scale
// infinite and brings its finite neighbours back as NaN, and a NaN comes back
// as 0. Keys feed every score. So each write refuses such values before
// anything is stored, naming the argument and the layer that held them.
//
// These checks need no engine state: the engine makes them in its writes, and
// the binding makes them before it takes the engine lock, so that its caller
// gets a ValueError rather than an engine error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "engine/write/write_requests.h"

namespace cdw_engine {

// InvalidArgument "{argument} for layer {layer} holds a non-finite value
// ({nan|inf|-inf} at index {i}); NaN and infinity cannot be stored" for the
// first such value.
cdw_core::Result<void> check_finite_payload(std::span<const float> values, std::string_view argument, uint16_t layer);

// The same for a key (the layer is named when the key has one of its own, as
// a cell's key does). Only the token rows of an encoded per-token key are
// checked: its header is the encoding's, and it may mark the encoding with a
// NaN. Their mean, the dense view every index scores, must be finite too
// (finite rows can sum past the float range): "... ({inf|-inf} at column {j}
// of the token rows' mean) ...". A key that does not parse is left to the
// write's own refusal.
cdw_core::Result<void> check_finite_key(std::span<const float> key, std::string_view argument,
                                        std::optional<uint16_t> layer = std::nullopt);

// The same for an n x dim token matrix, naming the row and the column, then
// the mean of its rows as for a per-token key.
cdw_core::Result<void> check_finite_token_matrix(std::span<const float> matrix, uint64_t dim);

// Every check a pack write request needs: its key, then its payloads in order.
cdw_core::Result<void> check_finite_pack(const PackWriteRequest& request);
cdw_core::Result<void> check_finite_pack(const PackWriteView& request);

// A cell write request: its key, then its value.
cdw_core::Result<void> check_finite_cell(const CellWriteRequest& request);

}  // namespace cdw_engine
