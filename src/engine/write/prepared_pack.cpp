#include "engine/write/prepared_pack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core/mutex.h"
#include "engine/write/finite_values.h"
#include "keys/key_view.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::Result;

// The checks of a request that read no values, split around the place the
// values' own check takes in the engine's order, and the pack they leave.
struct PreparedPack::Unencoded {
  std::optional<PreparedPack> pack;          // when neither refused it
  std::optional<EngineError> before_values;  // a NaN salience, a payload at the key layer
  std::optional<EngineError> after_values;   // a key that does not decode, an empty key
};

namespace {

PackWriteView view_of(const PackWriteRequest& request, std::vector<LayerPayloadView>& layers) {
  layers.clear();
  layers.reserve(request.layer_payloads.size());
  for (const LayerPayload& payload : request.layer_payloads) layers.push_back({payload.layer_idx, payload.data});
  return PackWriteView{request.owner, request.retrieval_key, layers, request.salience, &request.text};
}

}  // namespace

Result<void> check_pack_text_length(uint64_t bytes) {
  if (bytes <= MAX_PACK_TEXT_BYTES) return {};
  return cdw_core::fail(
      EngineError::invalid_argument("text of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                                    std::to_string(MAX_PACK_TEXT_BYTES) + " bytes a pack's text can be stored with"));
}

Result<void> check_cell_record_length(uint64_t bytes, std::optional<uint16_t> layer) {
  if (bytes <= MAX_CELL_RECORD_BYTES) return {};
  const std::string cell = layer ? "layer " + std::to_string(*layer) + "'s" : std::string("the retrieval key's");
  return cdw_core::fail(
      EngineError::invalid_argument(cell + " cell record of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                                    std::to_string(MAX_CELL_RECORD_BYTES) + " bytes a cell can be stored with"));
}

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request) {
  cdw_storage::PayloadCompressor compressor;
  return prepare(std::move(request), compressor);
}

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request, cdw_storage::PayloadCompressor& compressor) {
  std::vector<LayerPayloadView> layers;
  const PackWriteView view = view_of(request, layers);
  Unencoded checked = unencoded(view);
  if (checked.before_values) return cdw_core::fail(std::move(*checked.before_values));
  CDW_TRY(check_finite_pack(request));
  if (checked.after_values) return cdw_core::fail(std::move(*checked.after_values));
  PreparedPack& pack = *checked.pack;
  CDW_TRY(pack.encode_key(request.retrieval_key, compressor));
  for (size_t i = 0; i < layers.size(); ++i) {
    bool finite = true;  // checked above
    CDW_TRY(pack.encode_layer(i, layers[i].data, compressor, finite));
  }
  CDW_TRY(pack.check_record_lengths());
  pack.retrieval_key_ = std::move(request.retrieval_key);
  pack.text_ = std::move(request.text);
  return std::move(pack);
}

PreparedPack::Unencoded PreparedPack::unencoded(const PackWriteView& request) {
  Unencoded out;
  if (std::isnan(request.salience)) {
    out.before_values = EngineError::invalid_argument(SALIENCE_IS_NAN);
    return out;
  }
  for (const LayerPayloadView& payload : request.layer_payloads) {
    if (payload.layer_idx == cdw_core::RETRIEVAL_KEY_LAYER) {
      out.before_values =
          EngineError::invalid_argument("layer index 65534 is reserved for retrieval keys and cannot carry a payload");
      return out;
    }
  }
  auto dense = cdw_keys::dense_view(request.retrieval_key);
  if (!dense) {
    out.after_values =
        EngineError::invalid_argument("retrieval key looks encoded but its header does not fit its length");
    return out;
  }
  if (dense->empty()) {
    out.after_values = EngineError::invalid_argument("retrieval key is empty");
    return out;
  }
  if (request.text != nullptr && *request.text) {
    if (auto fits = check_pack_text_length(request.text->value().size()); !fits) {
      out.after_values = std::move(fits.error());
      return out;
    }
  }

  PreparedPack& pack = out.pack.emplace(PreparedPack());
  pack.owner_ = request.owner;
  pack.importance_ = cdw_core::initial_importance(request.salience);
  pack.tier_ = cdw_core::tier_from_importance(pack.importance_);
  pack.dense_key_ = std::move(*dense);
  pack.layers_.reserve(request.layer_payloads.size());
  for (const LayerPayloadView& payload : request.layer_payloads) pack.layers_.push_back(payload.layer_idx);
  pack.values_.resize(request.layer_payloads.size());
  return out;
}

Result<void> PreparedPack::encode_key(std::span<const float> key, cdw_storage::PayloadCompressor& compressor) {
  const bool compress = tier_ != cdw_core::Tier::Draft;
  CDW_ASSIGN_OR_RETURN(key_, cdw_storage::encode_vector(key, compress, compressor));
  CDW_ASSIGN_OR_RETURN(no_value_, cdw_storage::encode_vector({}, compress, compressor));
  return {};
}

Result<void> PreparedPack::encode_layer(size_t i, std::span<const float> payload,
                                        cdw_storage::PayloadCompressor& compressor, bool& finite) {
  CDW_ASSIGN_OR_RETURN(values_[i],
                       cdw_storage::encode_vector(payload, tier_ != cdw_core::Tier::Draft, compressor, &finite));
  return {};
}

Result<void> PreparedPack::check_record_lengths() const {
  auto record_length = [&](const cdw_storage::EncodedVector& value) {
    return cdw_storage::cell_record_len(key_.groups, key_.payload.size(), value.groups, value.payload.size(), 0);
  };
  CDW_TRY(check_cell_record_length(record_length(no_value_), std::nullopt));
  for (size_t i = 0; i < layers_.size(); ++i) CDW_TRY(check_cell_record_length(record_length(values_[i]), layers_[i]));
  return {};
}

uint64_t PreparedPack::encoded_head_size() const { return cell_count() * cdw_storage::cell_record_head_size(key_); }

Result<void> PreparedPack::encode_cells(PackId pack_id, CellId first_cell_id, uint64_t now_ns,
                                        std::vector<uint8_t>& heads, std::vector<size_t>& head_ends,
                                        std::vector<cdw_storage::RecordPieces>& records) const {
  cdw_core::CellRecord fields;
  fields.created_at_ns = now_ns;
  fields.updated_at_ns = now_ns;
  fields.importance = importance_;
  fields.tier = tier_;
  fields.owner = owner_;
  fields.pack_id = pack_id;

  auto encode = [&](CellId cell_id, uint16_t layer, const cdw_storage::EncodedVector& value) -> Result<void> {
    fields.cell_id = cell_id;
    fields.layer = layer;
    CDW_TRY(cdw_storage::encode_cell_record_head(fields, key_, value, heads));
    head_ends.push_back(heads.size());
    records.push_back(cdw_storage::RecordPieces{{}, cdw_storage::value_scales_bytes(value), value.payload});
    return {};
  };
  CDW_TRY(encode(first_cell_id, cdw_core::RETRIEVAL_KEY_LAYER, no_value_));
  for (size_t i = 0; i < layers_.size(); ++i) CDW_TRY(encode(first_cell_id + 1 + i, layers_[i], values_[i]));
  return {};
}

namespace {

// Compressors (each with its context and scratch buffer) kept from one
// preparation to the next, so that a large write does not allocate and fault
// in fresh ones every time. Kept in one shelf under a mutex rather than per
// thread: a thread-local object of a loaded module is allocated on the
// thread's first touch, and that allocation aborts when memory is short.
class CompressorShelf {
 public:
  std::unique_ptr<cdw_storage::PayloadCompressor> take() {
    {
      cdw_core::MutexLock lock(mutex_);
      if (!kept_.empty()) {
        auto compressor = std::move(kept_.back());
        kept_.pop_back();
        return compressor;
      }
    }
    return std::make_unique<cdw_storage::PayloadCompressor>();
  }
  void give_back(std::unique_ptr<cdw_storage::PayloadCompressor> compressor) {
    cdw_core::MutexLock lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(compressor));
  }

 private:
  static constexpr size_t kKept = 16;  // about the threads that encode at once
  cdw_core::Mutex mutex_;
  std::vector<std::unique_ptr<cdw_storage::PayloadCompressor>> kept_ CDW_GUARDED_BY(mutex_);
};

// Never destroyed: a pool thread still encoding while the process exits must
// not find its shelf gone.
CompressorShelf& compressor_shelf() {
  static CompressorShelf* const shelf = new CompressorShelf;
  return *shelf;
}

// One unit of encoding: a pack's retrieval key, or one of its layers.
struct Piece {
  size_t pack;
  size_t layer;  // kKeyPiece for the retrieval key
  uint64_t values;
};
constexpr size_t kKeyPiece = ~size_t{0};
// Values worth one more thread (2 MiB of float32).
constexpr uint64_t kValuesPerLane = uint64_t{1} << 19;

// A piece's faults: a NaN or infinity in its values, or a failed encoding.
struct PieceFaults {
  std::optional<EngineError> non_finite;
  std::optional<EngineError> encoding;
};

// The first fault of each kind a request's pieces found, in build order (the
// key is part 0, layer i part i + 1): the one a preparation of the request
// alone, which checks every value before it encodes any, would report.
struct RequestFaults {
  std::optional<std::pair<size_t, size_t>> non_finite;  // (part, piece)
  std::optional<std::pair<size_t, size_t>> encoding;
};

}  // namespace

std::expected<std::vector<PreparedPack>, PackRefusal> prepare_pack_views(std::span<const PackWriteView> requests,
                                                                         cdw_core::ThreadPool& pool,
                                                                         RefusalOrder order) {
  const size_t n = requests.size();
  // The checks that read no values first, on this thread: a refused request
  // is not encoded, and its values are checked here, in full.
  std::vector<PreparedPack::Unencoded> prepared;
  prepared.reserve(n);
  std::vector<std::optional<EngineError>> refused_non_finite(n);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < n; ++i) {
    prepared.push_back(PreparedPack::unencoded(requests[i]));
    if (!prepared[i].pack) {
      if (auto finite = check_finite_pack(requests[i]); !finite) refused_non_finite[i] = std::move(finite.error());
      continue;
    }
    pieces.push_back({i, kKeyPiece, requests[i].retrieval_key.size()});
    for (size_t layer = 0; layer < requests[i].layer_payloads.size(); ++layer) {
      pieces.push_back({i, layer, requests[i].layer_payloads[layer].data.size()});
    }
  }
  // The largest pieces start first, so that one large layer does not start
  // last and leave the other threads idle while it runs.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.values > b.values; });

  // Each lane takes pieces until none is left, with a compressor of its own
  // (a compressor is one stream at a time). Small work stays on the calling
  // thread: waking the pool would cost more than it saves.
  std::vector<PieceFaults> faults(pieces.size());
  std::atomic<size_t> next{0};
  uint64_t values = 0;
  for (const Piece& piece : pieces) values += piece.values;
  const size_t lanes =
      std::min({pieces.size(), pool.threads(), static_cast<size_t>(std::max<uint64_t>(1, values / kValuesPerLane))});
  pool.parallel_for(lanes, [&](size_t) {
    auto compressor = compressor_shelf().take();
    for (size_t p = next.fetch_add(1); p < pieces.size(); p = next.fetch_add(1)) {
      const Piece& piece = pieces[p];
      PreparedPack& pack = *prepared[piece.pack].pack;
      const PackWriteView& request = requests[piece.pack];
      if (piece.layer == kKeyPiece) {
        if (auto finite = check_finite_key(request.retrieval_key, "retrieval_key"); !finite) {
          faults[p].non_finite = std::move(finite.error());
        } else if (auto encoded = pack.encode_key(request.retrieval_key, *compressor); !encoded) {
          faults[p].encoding = std::move(encoded.error());
        }
        continue;
      }
      const LayerPayloadView& payload = request.layer_payloads[piece.layer];
      bool finite = true;
      auto encoded = pack.encode_layer(piece.layer, payload.data, *compressor, finite);
      if (!finite) {
        // Found while quantising; the exact place is searched for only now.
        auto checked = check_finite_payload(payload.data, "layer_payloads", payload.layer_idx);
        if (!checked) faults[p].non_finite = std::move(checked.error());
      }
      if (!encoded) faults[p].encoding = std::move(encoded.error());
    }
    compressor_shelf().give_back(std::move(compressor));
  });

  std::vector<RequestFaults> first(n);
  for (size_t p = 0; p < pieces.size(); ++p) {
    const size_t part = pieces[p].layer == kKeyPiece ? 0 : pieces[p].layer + 1;
    RequestFaults& request = first[pieces[p].pack];
    if (faults[p].non_finite && (!request.non_finite || part < request.non_finite->first)) {
      request.non_finite = std::pair(part, p);
    }
    if (faults[p].encoding && (!request.encoding || part < request.encoding->first)) {
      request.encoding = std::pair(part, p);
    }
  }
  auto non_finite_of = [&](size_t i) -> std::optional<EngineError> {
    if (refused_non_finite[i]) return refused_non_finite[i];
    if (first[i].non_finite) return faults[first[i].non_finite->second].non_finite;
    return std::nullopt;
  };
  auto refusal = [](EngineError error, bool non_finite) {
    return std::unexpected(PackRefusal{std::move(error), non_finite});
  };
  if (order == RefusalOrder::NonFiniteFirst) {
    for (size_t i = 0; i < n; ++i) {
      if (auto error = non_finite_of(i)) return refusal(std::move(*error), true);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (prepared[i].before_values) return refusal(std::move(*prepared[i].before_values), false);
    if (auto error = non_finite_of(i)) return refusal(std::move(*error), true);
    if (prepared[i].after_values) return refusal(std::move(*prepared[i].after_values), false);
    if (first[i].encoding) return refusal(std::move(*faults[first[i].encoding->second].encoding), false);
    if (auto fits = prepared[i].pack->check_record_lengths(); !fits) return refusal(std::move(fits.error()), false);
  }

  std::vector<PreparedPack> packs;
  packs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PreparedPack& pack = *prepared[i].pack;
    pack.retrieval_key_.assign(requests[i].retrieval_key.begin(), requests[i].retrieval_key.end());
    if (requests[i].text != nullptr) pack.text_ = *requests[i].text;
    packs.push_back(std::move(pack));
  }
  return packs;
}

Result<std::vector<PreparedPack>> prepare_packs(std::vector<PackWriteRequest> requests, cdw_core::ThreadPool& pool) {
  std::vector<std::vector<LayerPayloadView>> layers(requests.size());
  std::vector<PackWriteView> views;
  views.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) views.push_back(view_of(requests[i], layers[i]));
  auto prepared = prepare_pack_views(views, pool, RefusalOrder::Engine);
  if (!prepared) return cdw_core::fail(std::move(prepared.error().error));
  return std::move(*prepared);
}

}  // namespace cdw_engine
