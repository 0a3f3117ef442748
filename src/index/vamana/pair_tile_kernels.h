// The inner loop of the exact neighbour build: the dot products of every pair
// in a tile of PAIR_TILE x PAIR_TILE nodes, on the widest vector unit the
// processor has.
//
// Nodes come in panels of PAIR_TILE, transposed: value d of the panel's node c
// is at panel[d * PAIR_TILE + c]. A vector lane holds one pair for the whole
// sum, fed its products in index order, each product rounded before it is
// added (no fused multiply-add). So every kernel gives every score bit for bit
// as the scalar in-order dot product does, however wide its registers; a
// wider unit scores more pairs at once, never one pair in pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace cdw_index {

inline constexpr size_t PAIR_TILE = 16;

// Panel memory, aligned to a cache line so that panel rows never straddle
// two. Uninitialised; at least one element, so a build of no nodes still
// holds a valid pointer.
inline constexpr std::align_val_t PANEL_ALIGNMENT{64};
struct PanelDelete {
  void operator()(void* p) const { ::operator delete[](p, PANEL_ALIGNMENT); }
};
template <typename T>
using PanelArray = std::unique_ptr<T[], PanelDelete>;
template <typename T>
PanelArray<T> new_panel_array(size_t count) {
  return PanelArray<T>(static_cast<T*>(::operator new[](std::max<size_t>(count, 1) * sizeof(T), PANEL_ALIGNMENT)));
}

// The kernels, narrowest first.
enum class PairKernel {
  Portable,  // plain C++ (whatever the compiler's baseline vectorises it to)
  Avx,       // 256-bit registers
  Avx512,    // 512-bit registers
  // 512-bit registers, and a tile is first bounded on 8-bit integers
  // (pair_bound_filter.h): one that no best list can take is not scored.
  Avx512Bounded,
};

std::string_view pair_kernel_name(PairKernel kernel);

// Whether this processor can run the kernel (Portable always).
bool pair_kernel_runs_here(PairKernel kernel);

// The widest kernel this processor runs; asked of the processor once.
PairKernel widest_pair_kernel();

// Scores the tile of a row panel against a column panel over `dim` values:
//   scores[r * PAIR_TILE + c] = sum over d in order of rows[d*T + r] * cols[d*T + c]
// and reports which scores could still enter a best list: bit c of
// row_passes[r] is set unless score (r, c) < row_floors[r], bit c of
// column_passes[r] unless score (r, c) < column_floors[c] (a NaN score
// passes). `scores` holds PAIR_TILE * PAIR_TILE floats, the others PAIR_TILE
// entries. Returns the rows that have a bit set in either: bit r is set when
// row_passes[r] | column_passes[r] is not 0.
using PairTileKernel = uint32_t (*)(const float* rows, const float* cols, size_t dim, const float* row_floors,
                                    const float* column_floors, float* scores, uint32_t* row_passes,
                                    uint32_t* column_passes);

// The function of a kernel this processor runs.
PairTileKernel pair_tile_kernel(PairKernel kernel);

// Whether the kernel bounds tiles before it scores them.
bool pair_kernel_bounds_tiles(PairKernel kernel);

// For a kernel that bounds tiles: the tile kernel for the rows in `row_mask`
// only, each of their scores the same as the full tile's. The other rows'
// scores are not written and their passes are 0 (the bound showed that
// every pair in them is below both floors).
using PairRowsKernel = uint32_t (*)(const float* rows, const float* cols, size_t dim, uint32_t row_mask,
                                    const float* row_floors, const float* column_floors, float* scores,
                                    uint32_t* row_passes, uint32_t* column_passes);
PairRowsKernel pair_rows_kernel(PairKernel kernel);

}  // namespace cdw_index
