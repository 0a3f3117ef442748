#include "engine/write/prepared_pack.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "retrieval/key_view.h"

namespace cdw_engine {

using cdw_core::EngineError;
using cdw_core::Result;

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request) {
  cdw_storage::PayloadCompressor compressor;
  return prepare(std::move(request), compressor);
}

Result<PreparedPack> PreparedPack::prepare(PackWriteRequest request, cdw_storage::PayloadCompressor& compressor) {
  if (std::isnan(request.salience)) return cdw_core::fail(EngineError::invalid_argument(SALIENCE_IS_NAN));
  for (const LayerPayload& payload : request.layer_payloads) {
    if (payload.layer_idx == cdw_core::RETRIEVAL_KEY_LAYER) {
      return cdw_core::fail(EngineError::invalid_argument(
          "layer index 65534 is reserved for retrieval keys and cannot carry a payload"));
    }
  }
  auto dense = cdw_retrieval::dense_view(request.retrieval_key);
  if (!dense) {
    return cdw_core::fail(
        EngineError::invalid_argument("retrieval key looks encoded but its header does not fit its length"));
  }
  if (dense->empty()) return cdw_core::fail(EngineError::invalid_argument("retrieval key is empty"));

  PreparedPack pack;
  pack.owner_ = request.owner;
  pack.importance_ = cdw_core::initial_importance(request.salience);
  pack.tier_ = cdw_core::tier_from_importance(pack.importance_);
  const bool compress = pack.tier_ != cdw_core::Tier::Draft;
  CDW_ASSIGN_OR_RETURN(pack.key_, cdw_storage::encode_vector(request.retrieval_key, compress, compressor));
  CDW_ASSIGN_OR_RETURN(pack.no_value_, cdw_storage::encode_vector({}, compress, compressor));
  pack.layers_.reserve(request.layer_payloads.size());
  pack.values_.reserve(request.layer_payloads.size());
  for (const LayerPayload& payload : request.layer_payloads) {
    pack.layers_.push_back(payload.layer_idx);
    CDW_ASSIGN_OR_RETURN(auto value, cdw_storage::encode_vector(payload.data, compress, compressor));
    pack.values_.push_back(std::move(value));
  }
  pack.retrieval_key_ = std::move(request.retrieval_key);
  pack.dense_key_ = std::move(*dense);
  pack.text_ = std::move(request.text);
  return pack;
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

Result<std::vector<PreparedPack>> prepare_packs(std::vector<PackWriteRequest> requests, cdw_core::ThreadPool& pool) {
  const size_t n = requests.size();
  // A few slices per thread, so a thread the machine slows down holds back
  // less of the batch; a compressor per slice, as a compressor is one stream.
  const size_t slices = std::min(n, pool.threads() * 4);
  std::vector<std::optional<Result<PreparedPack>>> prepared(n);
  pool.parallel_for(slices, [&](size_t slice) {
    cdw_storage::PayloadCompressor compressor;
    for (size_t i = slice * n / slices; i < (slice + 1) * n / slices; ++i) {
      prepared[i].emplace(PreparedPack::prepare(std::move(requests[i]), compressor));
    }
  });

  std::vector<PreparedPack> packs;
  packs.reserve(n);
  for (std::optional<Result<PreparedPack>>& pack : prepared) {
    if (!*pack) return cdw_core::fail(std::move(pack->error()));
    packs.push_back(std::move(**pack));
  }
  return packs;
}

}  // namespace cdw_engine
