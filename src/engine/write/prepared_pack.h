// A pack write with everything that depends only on its request already done:
// the checks that need no engine state, the dense view of the retrieval key,
// and the stored form of the key (encoded once for every cell of the pack)
// and of each layer payload. Callers build it before they take the engine
// lock, so the exclusive section of a write only numbers, stamps and appends.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/thread_pool.h"
#include "engine/write/write_requests.h"
#include "storage/cell_codec.h"

namespace cdw_engine {

// Which refusal a batch with several faults gets. The engine's order takes
// request after request, each refused for its first fault (a NaN salience, a
// payload at the key layer, a NaN or infinity, an undecodable or empty key).
// NonFiniteFirst refuses a NaN or infinity anywhere in the batch (the first
// one) before any other fault: the order of a caller that checks the values
// ahead of everything else and reports them as its own kind of error.
enum class RefusalOrder : uint8_t { Engine, NonFiniteFirst };

// The largest text and the largest cell record a pack can be stored with:
// both are stored behind a 32-bit length. A pack past either is refused when
// it is prepared, before it takes an id: one taken (or queued) and then
// refused by its store would fail every later write of its queue.
inline constexpr uint64_t MAX_PACK_TEXT_BYTES = std::numeric_limits<uint32_t>::max();
inline constexpr uint64_t MAX_CELL_RECORD_BYTES = std::numeric_limits<uint32_t>::max();

// InvalidArgument "text of {n} bytes exceeds the limit of 4294967295 bytes a
// pack's text can be stored with" past MAX_PACK_TEXT_BYTES.
cdw_core::Result<void> check_pack_text_length(uint64_t bytes);
// InvalidArgument "{the retrieval key's|layer {l}'s} cell record of {n} bytes
// exceeds the limit of 4294967295 bytes a cell can be stored with" past
// MAX_CELL_RECORD_BYTES; `layer` is nullopt for the retrieval-key cell.
cdw_core::Result<void> check_cell_record_length(uint64_t bytes, std::optional<uint16_t> layer);

struct PackRefusal {
  cdw_core::EngineError error;
  bool non_finite = false;  // the refusal of a NaN or infinity
};

class PreparedPack {
 public:
  // Refuses (InvalidArgument) a NaN salience, a payload at the retrieval-key
  // layer, a key or payload holding NaN or infinity, a key that looks encoded
  // but does not decode, an empty key, a text or a cell record too long to be
  // stored (check_pack_text_length, check_cell_record_length). The layer
  // payloads are dropped once encoded; the key and the text are kept.
  static cdw_core::Result<PreparedPack> prepare(PackWriteRequest request);
  static cdw_core::Result<PreparedPack> prepare(PackWriteRequest request, cdw_storage::PayloadCompressor& compressor);

  OwnerId owner() const { return owner_; }
  // The key exactly as the caller passed it, and its dense view.
  const std::vector<float>& retrieval_key() const { return retrieval_key_; }
  const std::vector<float>& dense_key() const { return dense_key_; }
  const std::optional<std::string>& text() const { return text_; }
  float importance() const { return importance_; }
  cdw_core::Tier tier() const { return tier_; }
  // Cells the pack is stored as: its retrieval-key cell and one per layer.
  size_t cell_count() const { return 1 + layers_.size(); }
  // The bytes encode_cells appends to `heads` for this pack.
  uint64_t encoded_head_size() const;

  // The records of every cell of the pack, numbered from `first_cell_id` in
  // build order (retrieval-key cell, then layers in payload order): each
  // record's head is appended to `heads` and its end offset to `head_ends`,
  // and its pieces to `records`, their heads left for the caller to place
  // once `heads` stops growing. The values are read from this pack, which
  // must outlive the records' append.
  cdw_core::Result<void> encode_cells(PackId pack_id, CellId first_cell_id, uint64_t now_ns,
                                      std::vector<uint8_t>& heads, std::vector<size_t>& head_ends,
                                      std::vector<cdw_storage::RecordPieces>& records) const;

 private:
  friend std::expected<std::vector<PreparedPack>, PackRefusal> prepare_pack_views(
      std::span<const PackWriteView> requests, cdw_core::ThreadPool& pool, RefusalOrder order);
  PreparedPack() = default;

  // The steps of a preparation, which prepare_packs spreads over threads:
  // the checks that read no values and the fields (nothing encoded yet), the
  // retrieval key, each layer (by payload position), and finally the parts
  // kept from the request.
  struct Unencoded;
  static Unencoded unencoded(const PackWriteView& request);
  cdw_core::Result<void> encode_key(std::span<const float> key, cdw_storage::PayloadCompressor& compressor);
  // Clears `finite` when the payload holds a NaN or infinity, found by the
  // pass that quantises it.
  cdw_core::Result<void> encode_layer(size_t i, std::span<const float> payload,
                                      cdw_storage::PayloadCompressor& compressor, bool& finite);
  // Once encoded: every cell's record fits its length field.
  cdw_core::Result<void> check_record_lengths() const;

  OwnerId owner_ = 0;
  std::vector<float> retrieval_key_;
  std::vector<float> dense_key_;
  std::optional<std::string> text_;
  float importance_ = 0.0f;
  cdw_core::Tier tier_ = cdw_core::Tier::Draft;
  std::vector<uint16_t> layers_;
  cdw_storage::EncodedVector key_;
  cdw_storage::EncodedVector no_value_;  // the retrieval-key cell's empty payload
  std::vector<cdw_storage::EncodedVector> values_;
};

// Prepares every request of a batch on `pool`'s threads, in pieces (each
// pack's key, each of its layers) so that even a single pack of many layers
// is encoded on every thread, the packs in request order. The packs are the same, byte
// for byte, as those prepared one after the other; on a refusal the error is
// the first refused request's, as if they had been. Takes no engine state, so
// a caller runs it before it takes the engine lock.
cdw_core::Result<std::vector<PreparedPack>> prepare_packs(std::vector<PackWriteRequest> requests,
                                                          cdw_core::ThreadPool& pool);

// prepare_packs over requests read where their caller keeps them (copying
// only the keys and texts), which must stay unchanged until it returns. The
// values are read once: their NaN and infinity checks are made by the pass
// that quantises them, on the pool's threads.
std::expected<std::vector<PreparedPack>, PackRefusal> prepare_pack_views(std::span<const PackWriteView> requests,
                                                                         cdw_core::ThreadPool& pool,
                                                                         RefusalOrder order);

}  // namespace cdw_engine
