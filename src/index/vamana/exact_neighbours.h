// The exact k-nearest-neighbour lists by dot product that the graph index is
// built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cdw_index {

// `vectors` holds n node-major vectors of `dim` floats. For each node i the
// result holds the positions of its min(k, n-1) best-scoring other nodes,
// best first, where the score of (i, j) is their dot product accumulated in
// single precision in index order; equal scores keep ascending position order
// and NaN ranks below every number. The lists are exactly what a stable sort
// of every other node by score would give, but the work is done in tiles of
// 8 x 8 node pairs with SIMD lanes running one pair each (so every score is
// bit-identical to the scalar in-order sum), each pair scored once for both
// ends, and a bounded best-k list per node. Single-threaded.
std::vector<std::vector<uint32_t>> exact_neighbour_lists(std::span<const float> vectors, size_t n,
                                                         size_t dim, size_t k);

// The same without SIMD, for tests and benchmarks; the dispatching function
// above picks the AVX tile kernel when the processor has it.
std::vector<std::vector<uint32_t>> exact_neighbour_lists_portable(std::span<const float> vectors, size_t n,
                                                                  size_t dim, size_t k);

}  // namespace cdw_index
