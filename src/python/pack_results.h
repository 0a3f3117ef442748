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

// One pack; `rrf_score` (the multi-layer read's fused score) goes after "score".
PyResult<PyRef> pack_to_dict(const cdw_engine::PackReadResult& pack, std::optional<double> rrf_score = std::nullopt);
// A list of pack dictionaries in the read's order.
PyResult<PyRef> packs_to_list(const std::vector<cdw_engine::PackReadResult>& packs);

}  // namespace cdw_python
