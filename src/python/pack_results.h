// The pack dictionaries every pack read returns:
//   {"pack_id", "owner", "score", ["rrf_score",] "tier", "layers", "text"}
// with "layers" a list of {"layer_idx", "data"} whose "data" is a new float32
// array holding its own copy of the layer's values, expanded into it from
// their stored form.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "engine/read/read_results.h"
#include "python/binding/py_result.h"

namespace cdw_python {

class PackCodecPool;

// One pack; `rrf_score` (the multi-layer read's fused score) goes after
// "score". With `expand_pool`, a large pack's layers are expanded on its
// threads, detached from the interpreter; otherwise on the calling thread.
PyResult<PyRef> pack_to_dict(const cdw_engine::PackReadResult& pack, std::optional<double> rrf_score = std::nullopt,
                             PackCodecPool* expand_pool = nullptr);
// A list of pack dictionaries in the read's order.
PyResult<PyRef> packs_to_list(const std::vector<cdw_engine::PackReadResult>& packs,
                              PackCodecPool* expand_pool = nullptr);

}  // namespace cdw_python
