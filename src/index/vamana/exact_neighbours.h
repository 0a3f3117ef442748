// The exact k-nearest-neighbour lists by dot product that the graph index is
// built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/thread_pool.h"
#include "index/vamana/pair_tile_kernels.h"

namespace cdw_index {

// `vectors` holds n node-major vectors of `dim` floats. For each node i the
// result holds the positions of its min(k, n-1) best-scoring other nodes,
// best first, where the score of (i, j) is their dot product accumulated in
// single precision in index order; equal scores keep ascending position order
// and NaN ranks below every number. The lists are exactly what a stable sort
// of every other node by score would give.
//
// How: every pair is scored once, for both ends, in tiles of PAIR_TILE x
// PAIR_TILE nodes on the widest vector unit (pair_tile_kernels.h: every score
// bit-identical to the scalar in-order sum), into a bounded best-k list per
// node. Where the unit has an 8-bit dot product, each tile is bounded first
// (pair_bound_filter.h) and only its rows with a pair that could still enter
// a list are scored: once the lists fill, most tiles have none. The lists
// depend only on the scores and the order above, not on the order the pairs
// are offered in, so the pairs are spread over the pool's threads: the nodes
// are cut into stripes, and the stripe pairs are handed out so that no two
// being scored share a stripe (stripe_pair_queue.h), so no list is touched
// by two threads at once.
std::vector<std::vector<uint32_t>> exact_neighbour_lists(std::span<const float> vectors, size_t n, size_t dim, size_t k,
                                                         cdw_core::ThreadPool& pool);

// The same with a chosen kernel, which must run here (pair_kernel_runs_here):
// for tests and benchmarks.
std::vector<std::vector<uint32_t>> exact_neighbour_lists_with(PairKernel kernel, std::span<const float> vectors,
                                                              size_t n, size_t dim, size_t k,
                                                              cdw_core::ThreadPool& pool);

// The lists of exact_neighbour_lists over the same vectors, from lists built
// earlier over fewer nodes: only the pairs with a fresh node are scored.
// fresh[i] is KEPT, FRESH_OLD or FRESH_NEW. For a KEPT node, kept_lists[i]
// must be what exact_neighbour_lists gave it over the nodes present then (in
// today's positions, which kept their order), none of which has gone since;
// a node present today but not then must be FRESH_NEW. Fresh nodes get their
// lists in full (FRESH_OLD: an old node whose list lost a member); KEPT ones
// merge their old list with the new nodes under the same total order, so the
// result is bit for bit what a full build gives. Costs about (fresh count) x
// n scores instead of n x n / 2.
inline constexpr uint8_t KEPT = 0;
inline constexpr uint8_t FRESH_OLD = 1;
inline constexpr uint8_t FRESH_NEW = 2;
std::vector<std::vector<uint32_t>> exact_neighbour_lists_forward(PairKernel kernel, std::span<const float> vectors,
                                                                 size_t n, size_t dim, size_t k,
                                                                 std::span<const uint8_t> fresh,
                                                                 std::vector<std::vector<uint32_t>> kept_lists,
                                                                 cdw_core::ThreadPool& pool);

}  // namespace cdw_index
