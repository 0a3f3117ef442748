#include "python/pack_results.h"

#include <algorithm>
#include <span>

#include "python/binding/detached_scope.h"
#include "python/binding/results.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

// Values per piece of a parallel expansion (4 MiB of floats), a whole number
// of groups. A pack with fewer than two pieces of values expands on the
// calling thread: starting the pool would cost more than it saves.
constexpr size_t EXPAND_PIECE_VALUES = size_t{1} << 20;
static_assert(EXPAND_PIECE_VALUES % cdw_storage::Q4_GROUP_SIZE == 0);

struct LayerArray {
  PyRef array;
  std::span<float> out;  // the array's memory, written before it is handed out
};

// The layers' arrays, made before any is filled. Their memory is the
// interpreter's to own but no Python code can see it yet.
PyResult<std::vector<LayerArray>> new_layer_arrays(const std::vector<cdw_engine::PackLayer>& layers) {
  std::vector<LayerArray> arrays;
  arrays.reserve(layers.size());
  for (const cdw_engine::PackLayer& layer : layers) {
    std::span<float> out;
    CDW_PY_ASSIGN(PyRef array,
                  new_float32_array_filled(layer.data.size(), [&](std::span<float> memory) { out = memory; }));
    arrays.push_back({std::move(array), out});
  }
  return arrays;
}

// Expands every layer into its array. A large pack is cut into pieces that
// the pool expands side by side, detached from the interpreter: the time goes
// into the fresh pages of the arrays as much as into the decode, and both
// spread over the processors.
void expand_layers(const std::vector<cdw_engine::PackLayer>& layers, const std::vector<LayerArray>& arrays,
                   PackCodecPool* pool) {
  struct Piece {
    const cdw_engine::LayerValues* values;
    size_t first;
    std::span<float> out;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::span<float> out = arrays[i].out;
    for (size_t first = 0; first < out.size(); first += EXPAND_PIECE_VALUES) {
      pieces.push_back({&layers[i].data, first, out.subspan(first, std::min(EXPAND_PIECE_VALUES, out.size() - first))});
    }
  }
  auto expand = [&](size_t p) { pieces[p].values->expand_range_into(pieces[p].first, pieces[p].out); };
  if (pool == nullptr || pieces.size() < 2) {
    for (size_t p = 0; p < pieces.size(); ++p) expand(p);
    return;
  }
  cdw_core::ThreadPool& threads = pool->get();
  DetachedScope detached;
  threads.parallel_for(pieces.size(), expand);
}

PyResult<PyRef> layers_to_list(const std::vector<cdw_engine::PackLayer>& layers, PackCodecPool* pool) {
  CDW_PY_ASSIGN(std::vector<LayerArray> arrays, new_layer_arrays(layers));
  expand_layers(layers, arrays, pool);
  return to_python_list(layers, [&](const cdw_engine::PackLayer& layer) -> PyResult<PyRef> {
    LayerArray& filled = arrays[static_cast<size_t>(&layer - layers.data())];
    CDW_PY_ASSIGN(PyRef dict, new_dict());
    CDW_PY_TRY(set_value_item(dict.get(), "layer_idx", layer.layer_idx));
    CDW_PY_TRY(set_data_item(dict.get(), std::move(filled.array)));
    return dict;
  });
}

}  // namespace

PyResult<PyRef> pack_to_dict(const cdw_engine::PackReadResult& pack, std::optional<double> rrf_score,
                             PackCodecPool* expand_pool) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_u64_item(dict.get(), "pack_id", pack.pack_id));
  CDW_PY_TRY(set_u64_item(dict.get(), "owner", pack.owner));
  CDW_PY_TRY(set_value_item(dict.get(), "score", pack.score));
  if (rrf_score) CDW_PY_TRY(set_value_item(dict.get(), "rrf_score", *rrf_score));
  CDW_PY_TRY(set_tier_item(dict.get(), static_cast<uint8_t>(pack.tier)));
  CDW_PY_ASSIGN(PyRef layers, layers_to_list(pack.layers, expand_pool));
  CDW_PY_TRY(set_layers_item(dict.get(), std::move(layers)));
  CDW_PY_TRY(set_text_item(dict.get(), pack.text));
  return dict;
}

PyResult<PyRef> packs_to_list(const std::vector<cdw_engine::PackReadResult>& packs, PackCodecPool* expand_pool) {
  return to_python_list(
      packs, [&](const cdw_engine::PackReadResult& pack) { return pack_to_dict(pack, std::nullopt, expand_pool); });
}

}  // namespace cdw_python
