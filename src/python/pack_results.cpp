#include "python/pack_results.h"

#include "python/binding/results.h"

namespace cdw_python {
namespace {

PyResult<PyRef> layer_to_dict(const cdw_engine::PackLayer& layer) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_value_item(dict.get(), "layer_idx", layer.layer_idx));
  // The stored values expand straight into the array: its one fill.
  CDW_PY_ASSIGN(PyRef data, new_float32_array_filled(layer.data.size(), [&](std::span<float> out) {
                  layer.data.expand_into(out);
                }));
  CDW_PY_TRY(set_data_item(dict.get(), std::move(data)));
  return dict;
}

}  // namespace

PyResult<PyRef> pack_to_dict(const cdw_engine::PackReadResult& pack, std::optional<double> rrf_score) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_u64_item(dict.get(), "pack_id", pack.pack_id));
  CDW_PY_TRY(set_u64_item(dict.get(), "owner", pack.owner));
  CDW_PY_TRY(set_value_item(dict.get(), "score", pack.score));
  if (rrf_score) CDW_PY_TRY(set_value_item(dict.get(), "rrf_score", *rrf_score));
  CDW_PY_TRY(set_tier_item(dict.get(), static_cast<uint8_t>(pack.tier)));
  CDW_PY_ASSIGN(PyRef layers, to_python_list(pack.layers, layer_to_dict));
  CDW_PY_TRY(set_layers_item(dict.get(), std::move(layers)));
  CDW_PY_TRY(set_text_item(dict.get(), pack.text));
  return dict;
}

PyResult<PyRef> packs_to_list(const std::vector<cdw_engine::PackReadResult>& packs) {
  return to_python_list(packs, [](const cdw_engine::PackReadResult& pack) { return pack_to_dict(pack); });
}

}  // namespace cdw_python
