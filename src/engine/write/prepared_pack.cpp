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

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request) {
  cdw_storage::PayloadCompressor compressor;
  return prepare(std::move(request), compressor);
}

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request, cdw_storage::PayloadCompressor& compressor) {
  CDW_ASSIGN_OR_RETURN(PreparedPack pack, unencoded(request));
  CDW_TRY(pack.encode_key(request.retrieval_key, compressor));
  for (size_t i = 0; i < request.layer_payloads.size(); ++i) {
    CDW_TRY(pack.encode_layer(i, request.layer_payloads[i].data, compressor));
  }
  pack.keep_request_parts(request);
  return pack;
}

Result<PreparedPack> PreparedPack::unencoded(const PackWriteRequest& request) {
  if (std::isnan(request.salience)) return cdw_core::fail(EngineError::invalid_argument(SALIENCE_IS_NAN));
  for (const LayerPayload& payload : request.layer_payloads) {
    if (payload.layer_idx == cdw_core::RETRIEVAL_KEY_LAYER) {
      return cdw_core::fail(EngineError::invalid_argument(
          "layer index 65534 is reserved for retrieval keys and cannot carry a payload"));
    }
  }
  CDW_TRY(check_finite_pack(request));
  auto dense = cdw_keys::dense_view(request.retrieval_key);
  if (!dense) {
    return cdw_core::fail(
        EngineError::invalid_argument("retrieval key looks encoded but its header does not fit its length"));
  }
  if (dense->empty()) return cdw_core::fail(EngineError::invalid_argument("retrieval key is empty"));

  PreparedPack pack;
  pack.owner_ = request.owner;
  pack.importance_ = cdw_core::initial_importance(request.salience);
  pack.tier_ = cdw_core::tier_from_importance(pack.importance_);
  pack.dense_key_ = std::move(*dense);
  pack.layers_.reserve(request.layer_payloads.size());
  for (const LayerPayload& payload : request.layer_payloads) pack.layers_.push_back(payload.layer_idx);
  pack.values_.resize(request.layer_payloads.size());
  return pack;
}

Result<void> PreparedPack::encode_key(std::span<const float> key, cdw_storage::PayloadCompressor& compressor) {
  const bool compress = tier_ != cdw_core::Tier::Draft;
  CDW_ASSIGN_OR_RETURN(key_, cdw_storage::encode_vector(key, compress, compressor));
  CDW_ASSIGN_OR_RETURN(no_value_, cdw_storage::encode_vector({}, compress, compressor));
  return {};
}

Result<void> PreparedPack::encode_layer(size_t i, std::span<const float> payload,
                                        cdw_storage::PayloadCompressor& compressor) {
  CDW_ASSIGN_OR_RETURN(values_[i], cdw_storage::encode_vector(payload, tier_ != cdw_core::Tier::Draft, compressor));
  return {};
}

// The payloads are dropped once encoded; the key and the text are kept.
void PreparedPack::keep_request_parts(PackWriteRequest& request) {
  retrieval_key_ = std::move(request.retrieval_key);
  text_ = std::move(request.text);
  request.layer_payloads.clear();
}

uint64_t PreparedPack::encoded_size() const {
  auto record = [&](const cdw_storage::EncodedVector& value) {
    return cdw_storage::RECORD_LEN_FIELD_SIZE +
           cdw_storage::cell_record_len(key_.groups, key_.payload.size(), value.groups, value.payload.size(), 0);
  };
  uint64_t total = record(no_value_);
  for (const auto& value : values_) total += record(value);
  return total;
}

Result<void> PreparedPack::encode_cells(PackId pack_id, CellId first_cell_id, uint64_t now_ns, std::vector<uint8_t>& out,
                                        std::vector<size_t>& record_ends) const {
  cdw_core::CellRecord fields;
  fields.created_at_ns = now_ns;
  fields.updated_at_ns = now_ns;
  fields.importance = importance_;
  fields.tier = tier_;
  fields.owner = owner_;
  fields.pack_id = pack_id;

  fields.cell_id = first_cell_id;
  fields.layer = cdw_core::RETRIEVAL_KEY_LAYER;
  CDW_TRY(cdw_storage::encode_cell_record_parts(fields, key_, no_value_, out));
  record_ends.push_back(out.size());
  for (size_t i = 0; i < layers_.size(); ++i) {
    fields.cell_id = first_cell_id + 1 + i;
    fields.layer = layers_[i];
    CDW_TRY(cdw_storage::encode_cell_record_parts(fields, key_, values_[i], out));
    record_ends.push_back(out.size());
  }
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

}  // namespace

Result<std::vector<PreparedPack>> prepare_packs(std::vector<PackWriteRequest> requests, cdw_core::ThreadPool& pool) {
  const size_t n = requests.size();
  // The checks first, on this thread: a refused request is not encoded.
  std::vector<std::optional<Result<PreparedPack>>> prepared(n);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < n; ++i) {
    prepared[i].emplace(PreparedPack::unencoded(requests[i]));
    if (!*prepared[i]) continue;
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
  std::vector<std::optional<cdw_core::EngineError>> failures(pieces.size());
  std::atomic<size_t> next{0};
  uint64_t values = 0;
  for (const Piece& piece : pieces) values += piece.values;
  const size_t lanes = std::min({pieces.size(), pool.threads(),
                                 static_cast<size_t>(std::max<uint64_t>(1, values / kValuesPerLane))});
  pool.parallel_for(lanes, [&](size_t) {
    auto compressor = compressor_shelf().take();
    for (size_t p = next.fetch_add(1); p < pieces.size(); p = next.fetch_add(1)) {
      const Piece& piece = pieces[p];
      PreparedPack& pack = **prepared[piece.pack];
      const PackWriteRequest& request = requests[piece.pack];
      auto encoded = piece.layer == kKeyPiece
                         ? pack.encode_key(request.retrieval_key, *compressor)
                         : pack.encode_layer(piece.layer, request.layer_payloads[piece.layer].data, *compressor);
      if (!encoded) failures[p].emplace(std::move(encoded.error()));
    }
    compressor_shelf().give_back(std::move(compressor));
  });

  // A refusal is the first refused request's, and within it that of the
  // first part in build order (key, then layers), as if the requests had
  // been prepared one after the other.
  struct FirstFailure {
    size_t part;  // the key is part 0, layer i part i + 1
    size_t piece;
  };
  std::vector<std::optional<FirstFailure>> first_failure(n);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (!failures[p]) continue;
    const size_t part = pieces[p].layer == kKeyPiece ? 0 : pieces[p].layer + 1;
    auto& first = first_failure[pieces[p].pack];
    if (!first || part < first->part) first = FirstFailure{part, p};
  }
  for (size_t i = 0; i < n; ++i) {
    if (!*prepared[i]) return cdw_core::fail(std::move(prepared[i]->error()));
    if (first_failure[i]) return cdw_core::fail(std::move(*failures[first_failure[i]->piece]));
  }

  std::vector<PreparedPack> packs;
  packs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    (*prepared[i])->keep_request_parts(requests[i]);
    packs.push_back(std::move(**prepared[i]));
  }
  return packs;
}

}  // namespace cdw_engine
