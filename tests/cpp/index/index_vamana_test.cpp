#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/numeric.h"
#include "core/thread_pool.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "index/vamana/exact_neighbours.h"
#include "index/vamana/pair_bound_filter.h"
#include "index/vamana/stripe_pair_queue.h"
#include "index/vamana/vamana_index.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"
#include "power_loss_file_system.h"

namespace cdw_index {
namespace {

namespace cfs = cdw_core::fs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

VamanaIndex make_index(size_t dim) { return VamanaIndex(dim, VAMANA_MAX_DEGREE, VAMANA_ALPHA); }

// n node-major vectors of dim Gaussian values with magnitudes spread over
// several orders, so that a different summation order would round
// differently.
std::vector<float> gaussian_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-3, 3);
  std::vector<float> v(n * dim);
  for (float& x : v) x = std::ldexp(normal(rng), exponent(rng));
  return v;
}

// Values in {-1, 0, 1}: scores are small integers, so ties are everywhere.
std::vector<float> tie_heavy_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(-1, 1);
  std::vector<float> v(n * dim);
  for (float& x : v) x = static_cast<float>(value(rng));
  return v;
}

// The definition, written the slow way: every other node scored by the
// in-order dot product, stable-sorted best first, cut to k.
std::vector<std::vector<uint32_t>> reference_neighbours(const std::vector<float>& v, size_t n, size_t dim, size_t k) {
  std::vector<std::vector<uint32_t>> lists(n);
  for (size_t b = 0; b < n; ++b) {
    std::vector<std::pair<float, uint32_t>> others;
    for (size_t i = 0; i < n; ++i) {
      if (i == b) continue;
      const float s =
          cdw_keys::f32_dot_in_order(std::span(v).subspan(b * dim, dim), std::span(v).subspan(i * dim, dim));
      others.emplace_back(s, static_cast<uint32_t>(i));
    }
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& c) { return cdw_core::score_ranks_above(a.first, c.first); });
    for (size_t i = 0; i < std::min(k, others.size()); ++i) lists[b].push_back(others[i].second);
  }
  return lists;
}

VamanaIndex index_over(const std::vector<float>& v, size_t n, size_t dim) {
  VamanaIndex index = make_index(dim);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(index.insert_vector(1000 + i, i % 3, std::span(v).subspan(i * dim, dim)));
  }
  return index;
}

std::vector<std::vector<uint32_t>> neighbour_lists_of(const VamanaIndex& index) {
  std::vector<std::vector<uint32_t>> lists;
  for (uint32_t node = 0; node < index.len(); ++node) {
    auto span = index.neighbors(node);
    lists.emplace_back(span.begin(), span.end());
  }
  return lists;
}

// ---------------------------------------------------------------- the build

struct BuildCase {
  const char* name;
  size_t n;
  size_t dim;
  std::function<std::vector<float>(size_t, size_t)> data;
};

// Every kernel this processor runs, narrowest first.
std::vector<PairKernel> kernels_here() {
  std::vector<PairKernel> kernels;
  for (PairKernel k : {PairKernel::Portable, PairKernel::Avx, PairKernel::Avx512, PairKernel::Avx512Bounded}) {
    if (pair_kernel_runs_here(k)) kernels.push_back(k);
  }
  return kernels;
}

// Thread counts for the build: one, and counts that cut the nodes into an
// even and an odd number of stripes.
constexpr size_t kPoolSizes[] = {1, 2, 3, 8};

TEST(VamanaBuild, NeighbourListsAreTheExactTopSixteenWithStableTies) {
  auto with_specials = [](size_t n, size_t dim) {
    auto v = tie_heavy_vectors(n, dim, 7);
    v[3 * dim + 1] = kNaN;  // node 3 scores NaN against everyone
    v[5 * dim] = kInf;      // node 5: +/-inf, and NaN against zeros
    v[8 * dim + 2] = -kInf;
    return v;
  };
  // Against node 0, nodes 1 and 2 tie at 2^-11 only when every product is
  // rounded before it is added in index order: a fused multiply-add (or any
  // other order) would score node 2 at 2^-11 + 2^-24.
  auto rounding = [](size_t, size_t) {
    const float t = 1.0f + std::ldexp(1.0f, -12);
    return std::vector<float>{-1.0f, t, -std::ldexp(1.0f, -11), 0.0f, 1.0f, t};
  };
  // 40 distinct vectors, each repeated: every score ties with its copies'.
  auto duplicates = [](size_t n, size_t dim) {
    const auto distinct = gaussian_vectors(40, dim, 9);
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) {
      v.insert(v.end(), distinct.begin() + (i * 7 % 40) * dim, distinct.begin() + (i * 7 % 40 + 1) * dim);
    }
    return v;
  };
  auto unit_vectors = [](size_t n, size_t dim) {
    auto v = gaussian_vectors(n, dim, 12);
    for (size_t i = 0; i < n; ++i) {
      float norm = 0;
      for (size_t d = 0; d < dim; ++d) norm += v[i * dim + d] * v[i * dim + d];
      for (size_t d = 0; d < dim; ++d) v[i * dim + d] /= std::sqrt(norm);
    }
    return v;
  };
  auto spread_norms = [](size_t n, size_t dim) {
    auto v = gaussian_vectors(n, dim, 13);
    std::mt19937 rng(14);
    std::uniform_int_distribution<int> exponent(-60, 50);
    for (size_t i = 0; i < n; ++i) {
      const int e = exponent(rng);
      for (size_t d = 0; d < dim; ++d) v[i * dim + d] = i % 17 == 0 ? 0.0f : std::ldexp(v[i * dim + d], e);
    }
    for (size_t i = 30; i < n; i += 31) std::copy_n(v.begin() + (i - 30) * dim, dim, v.begin() + i * dim);
    return v;
  };
  const BuildCase cases[] = {
      {"products rounded, then summed in order", 3, 2, rounding},
      {"one node", 1, 4, [](size_t n, size_t d) { return gaussian_vectors(n, d, 1); }},
      {"two nodes", 2, 4, [](size_t n, size_t d) { return gaussian_vectors(n, d, 2); }},
      {"one tile plus one", 17, 5, [](size_t n, size_t d) { return gaussian_vectors(n, d, 3); }},
      {"fewer nodes than the degree", 9, 8, [](size_t n, size_t d) { return gaussian_vectors(n, d, 4); }},
      {"ragged tiles, odd dim", 203, 37, [](size_t n, size_t d) { return gaussian_vectors(n, d, 5); }},
      {"many stripes, dim past a register", 1000, 19, [](size_t n, size_t d) { return gaussian_vectors(n, d, 10); }},
      {"ties everywhere", 150, 3, [](size_t n, size_t d) { return tie_heavy_vectors(n, d, 6); }},
      {"duplicate vectors", 300, 33, duplicates},
      {"NaN and infinities", 61, 4, with_specials},
      {"zero dimension", 20, 0, [](size_t n, size_t d) { return gaussian_vectors(n, d, 8); }},
      // Enough nodes that the lists fill early and the bounded kernel passes
      // over most tiles, the floors close above many bounds.
      {"unit keys, most tiles below the floors", 2500, 32, unit_vectors},
      {"norms spread over 2^-60..2^50, zeros, duplicates", 1200, 9, spread_norms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = c.data(c.n, c.dim);
    const auto expected = reference_neighbours(v, c.n, c.dim, VAMANA_MAX_DEGREE);
    for (size_t threads : kPoolSizes) {
      SCOPED_TRACE(threads);
      cdw_core::ThreadPool pool(threads);
      for (PairKernel kernel : kernels_here()) {
        SCOPED_TRACE(pair_kernel_name(kernel));
        EXPECT_EQ(exact_neighbour_lists_with(kernel, v, c.n, c.dim, VAMANA_MAX_DEGREE, pool), expected);
      }
      VamanaIndex index = index_over(v, c.n, c.dim);
      index.build_graph(pool);
      EXPECT_EQ(neighbour_lists_of(index), expected);
    }
    VamanaIndex index = index_over(v, c.n, c.dim);
    index.build_graph();
    EXPECT_EQ(neighbour_lists_of(index), expected);
  }
}

TEST(VamanaBuild, DegreeBelowAndAboveTheNodeCount) {
  const auto v = gaussian_vectors(40, 6, 11);
  cdw_core::ThreadPool pool(3);
  EXPECT_EQ(exact_neighbour_lists(v, 40, 6, 0, pool), std::vector<std::vector<uint32_t>>(40));
  EXPECT_EQ(exact_neighbour_lists(v, 40, 6, 3, pool), reference_neighbours(v, 40, 6, 3));
  EXPECT_EQ(exact_neighbour_lists(v, 40, 6, 100, pool), reference_neighbours(v, 40, 6, 100));
}

// Each kernel's tile, score by score, against the scalar in-order dot product
// (bit for bit, NaN included), and its pass bits against the floors.
TEST(VamanaBuild, EveryKernelScoresEachPairAsTheInOrderSum) {
  constexpr size_t T = PAIR_TILE;
  for (size_t dim : {0, 1, 7, 16, 37, 128, 131}) {
    SCOPED_TRACE(dim);
    auto rows = gaussian_vectors(T, dim, 60 + dim);
    auto cols = gaussian_vectors(T, dim, 61 + dim);
    if (dim > 2) {
      rows[2 * dim + 1] = kNaN;
      cols[5 * dim] = kInf;
      cols[6 * dim] = -kInf;
    }
    // Panels: value d of node c at [d * T + c].
    std::vector<float> row_panel(dim * T), col_panel(dim * T);
    for (size_t c = 0; c < T; ++c) {
      for (size_t d = 0; d < dim; ++d) {
        row_panel[d * T + c] = rows[c * dim + d];
        col_panel[d * T + c] = cols[c * dim + d];
      }
    }
    float expected[T * T];
    for (size_t r = 0; r < T; ++r) {
      for (size_t c = 0; c < T; ++c) {
        expected[r * T + c] =
            cdw_keys::f32_dot_in_order(std::span(rows).subspan(r * dim, dim), std::span(cols).subspan(c * dim, dim));
      }
    }
    // Floors around the scores' middle, one NaN and one -inf.
    std::vector<float> row_floors(T), column_floors(T);
    for (size_t i = 0; i < T; ++i) {
      row_floors[i] = expected[i * T + (i + 3) % T];
      column_floors[i] = expected[((i + 5) % T) * T + i];
    }
    row_floors[4] = kNaN;
    column_floors[9] = -kInf;

    for (PairKernel kernel : kernels_here()) {
      SCOPED_TRACE(pair_kernel_name(kernel));
      float scores[T * T];
      uint32_t row_passes[T], column_passes[T];
      const uint32_t rows_passing = pair_tile_kernel(kernel)(row_panel.data(), col_panel.data(), dim, row_floors.data(),
                                                             column_floors.data(), scores, row_passes, column_passes);
      uint32_t expected_rows_passing = 0;
      for (size_t r = 0; r < T; ++r) {
        uint32_t row_bits = 0, column_bits = 0;
        for (size_t c = 0; c < T; ++c) {
          const float s = expected[r * T + c];
          EXPECT_EQ(std::bit_cast<uint32_t>(scores[r * T + c]), std::bit_cast<uint32_t>(s)) << r << "," << c;
          row_bits |= static_cast<uint32_t>(!(s < row_floors[r])) << c;
          column_bits |= static_cast<uint32_t>(!(s < column_floors[c])) << c;
        }
        EXPECT_EQ(row_passes[r], row_bits) << r;
        EXPECT_EQ(column_passes[r], column_bits) << r;
        if ((row_bits | column_bits) != 0) expected_rows_passing |= uint32_t{1} << r;
      }
      EXPECT_EQ(rows_passing, expected_rows_passing);

      // The few-rows form: the chosen rows as above, nothing for the rest.
      const PairRowsKernel rows_kernel = pair_rows_kernel(kernel);
      if (rows_kernel == nullptr) continue;
      for (uint32_t chosen : {0x0001u, 0x8000u, 0x0006u, 0x8421u, 0x00f7u, 0xffffu}) {
        SCOPED_TRACE(chosen);
        const uint32_t chosen_passing = rows_kernel(row_panel.data(), col_panel.data(), dim, chosen, row_floors.data(),
                                                    column_floors.data(), scores, row_passes, column_passes);
        EXPECT_EQ(chosen_passing, expected_rows_passing & chosen);
        for (size_t r = 0; r < T; ++r) {
          const bool scored = (chosen >> r) & 1;
          uint32_t row_bits = 0, column_bits = 0;
          for (size_t c = 0; c < T; ++c) {
            const float s = expected[r * T + c];
            if (scored) {
              EXPECT_EQ(std::bit_cast<uint32_t>(scores[r * T + c]), std::bit_cast<uint32_t>(s)) << r << "," << c;
            }
            row_bits |= static_cast<uint32_t>(!(s < row_floors[r])) << c;
            column_bits |= static_cast<uint32_t>(!(s < column_floors[c])) << c;
          }
          EXPECT_EQ(row_passes[r], scored ? row_bits : 0u) << r;
          EXPECT_EQ(column_passes[r], scored ? column_bits : 0u) << r;
        }
      }
    }
  }
}

// The bound may only pass over a pair whose exact score is below both of its
// floors: with each floor set to one exact score of its row (or column) in
// turn, or just below it, every pair it drops must score below the floor, so
// the pair at the floor itself is always kept; data whose quantisation is
// exact, lossy, tiny, subnormal, huge, mixed in scale or not finite.
TEST(VamanaBuild, TileBoundsDropOnlyPairsBelowBothFloors) {
  if (!pair_kernel_runs_here(PairKernel::Avx512Bounded)) GTEST_SKIP() << "no 8-bit dot product unit";
  constexpr size_t T = PAIR_TILE;
  struct BoundCase {
    const char* name;
    size_t dim;
    std::function<std::vector<float>(size_t)> data;  // 2T nodes: T rows, then T columns
  };
  auto scaled = [](uint32_t seed, int lowest, int highest) {
    return [=](size_t dim) {
      auto v = gaussian_vectors(2 * T, dim, seed);
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> exponent(lowest, highest);
      for (size_t i = 0; i < 2 * T; ++i) {
        const int e = exponent(rng);
        for (size_t d = 0; d < dim; ++d) v[i * dim + d] = std::ldexp(v[i * dim + d], e);
      }
      return v;
    };
  };
  auto specials = [](size_t dim) {
    auto v = gaussian_vectors(2 * T, dim, 70);
    std::fill_n(v.begin() + 1 * dim, dim, 0.0f);                              // a zero row
    std::fill_n(v.begin() + (T + 2) * dim, dim, 0.0f);                        // a zero column
    v[3 * dim] = kNaN;                                                        // NaN row
    v[(T + 4) * dim] = kInf;                                                  // infinite column
    std::fill_n(v.begin() + 5 * dim, dim, 3e18f);                             // norm past 2^60
    std::fill_n(v.begin() + (T + 6) * dim, dim, std::ldexp(1.0f, -140));      // subnormal
    for (size_t d = 0; d < dim; ++d) v[7 * dim + d] = d % 2 ? 1e-41f : 1.0f;  // subnormal next to normal
    std::copy_n(v.begin() + 8 * dim, dim, v.begin() + (T + 8) * dim);         // a duplicate
    return v;
  };
  // Each row's largest value 127 and every other just below a half-integer,
  // so that 8-bit values (one step per 127th of the largest) round each
  // down by almost half a step; column i is +-1 with row i's signs, so its
  // products add every row error up: the bound must hold at its worst.
  auto aligned_errors = [](size_t dim) {
    std::mt19937 rng(79);
    std::vector<float> v(2 * T * dim);
    for (size_t i = 0; i < T; ++i) {
      for (size_t d = 0; d < dim; ++d) {
        const float sign = rng() % 2 ? 1.0f : -1.0f;
        v[i * dim + d] = d == 0 ? 127.0f : sign * (static_cast<float>(d % 100) + 0.499f);
        v[(T + i) * dim + d] = d == 0 ? 0.0f : sign;
      }
    }
    return v;
  };
  const BoundCase cases[] = {
      {"quantisation errors aligned with the other side", 64, aligned_errors},
      {"unit scale", 128, scaled(71, 0, 0)},
      {"unit scale, dim not a multiple of four", 131, scaled(72, 0, 0)},
      {"one value", 1, scaled(73, -2, 2)},
      {"small integers: no quantisation error", 37, [](size_t dim) { return tie_heavy_vectors(2 * T, dim, 74); }},
      {"norms over 2^-120..2^55", 24, scaled(75, -120, 55)},
      {"tiny norms", 16, scaled(76, -135, -125)},
      {"many dimensions", 3000, scaled(77, -1, 1)},
      {"zeros, NaN, infinity, huge, subnormal, duplicate", 12, specials},
      {"zero dimension", 0, scaled(78, 0, 0)},
  };
  const float inf = kInf;
  size_t dropped_in_unit_scale = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = c.data(c.dim);
    cdw_core::ThreadPool pool(1);
    const PairBounds bounds(v, 2 * T, c.dim, pool);
    float exact[T][T];
    for (size_t r = 0; r < T; ++r) {
      for (size_t col = 0; col < T; ++col) {
        exact[r][col] = cdw_keys::f32_dot_in_order(std::span(v).subspan(r * c.dim, c.dim),
                                                   std::span(v).subspan((T + col) * c.dim, c.dim));
      }
    }
    for (size_t shift = 0; shift < T; ++shift) {
      for (bool just_below : {false, true}) {
        auto floor_of = [&](float s) { return just_below ? std::nextafter(s, -inf) : s; };
        std::vector<float> row_floors(T), column_floors(T), open(T, inf);
        for (size_t i = 0; i < T; ++i) {
          row_floors[i] = floor_of(exact[i][(i + shift) % T]);
          column_floors[i] = floor_of(exact[(i + shift) % T][i]);
        }
        uint32_t keep[T];
        // The row floors alone, then the column floors alone: +inf on the
        // other side drops whatever the one floor lets go.
        uint32_t rows = bounds.keep_tile(0, 1, row_floors.data(), open.data(), keep);
        for (size_t r = 0; r < T; ++r) {
          EXPECT_EQ((rows >> r) & 1, keep[r] != 0 ? 1u : 0u);
          for (size_t col = 0; col < T; ++col) {
            if ((keep[r] >> col) & 1) continue;
            EXPECT_LT(exact[r][col], row_floors[r]) << r << "," << col << " shift " << shift;
            if (c.dim == 128) ++dropped_in_unit_scale;
          }
        }
        rows = bounds.keep_tile(0, 1, open.data(), column_floors.data(), keep);
        for (size_t r = 0; r < T; ++r) {
          EXPECT_EQ((rows >> r) & 1, keep[r] != 0 ? 1u : 0u);
          for (size_t col = 0; col < T; ++col) {
            if ((keep[r] >> col) & 1) continue;
            EXPECT_LT(exact[r][col], column_floors[col]) << r << "," << col << " shift " << shift;
          }
        }
      }
    }
  }
  // The bound is tight enough to be worth its work: at a row's own scores
  // it lets most of the lower ones go.
  EXPECT_GT(dropped_in_unit_scale, T * T * T / 4);
}

// Every pair of stripes once, and never two pairs that share a stripe at the
// same time: what lets the build write each node's list without a lock.
TEST(VamanaBuild, StripePairsComeOnceAndNeverShareAStripeWhileScored) {
  for (size_t stripes : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(stripes);
    StripePairQueue queue(stripes);
    std::vector<std::atomic<int>> in_use(stripes);
    std::atomic<int> overlaps{0};
    std::mutex seen_mutex;
    std::vector<std::pair<size_t, size_t>> seen;
    cdw_core::ThreadPool pool(4);
    pool.parallel_for(pool.threads(), [&](size_t) {
      queue.work([&](size_t a, size_t b) {
        if (in_use[a]++ != 0) ++overlaps;
        if (b != a && in_use[b]++ != 0) ++overlaps;
        {
          std::lock_guard lock(seen_mutex);
          seen.emplace_back(a, b);
        }
        std::this_thread::yield();
        --in_use[a];
        if (b != a) --in_use[b];
      });
    });
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<std::pair<size_t, size_t>> expected;
    for (size_t a = 0; a < stripes; ++a) {
      for (size_t b = a; b < stripes; ++b) expected.emplace_back(a, b);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
  }
}

TEST(VamanaBuild, AFailingStripePairStopsTheQueueAndReachesTheCaller) {
  StripePairQueue queue(16);
  std::atomic<size_t> scored{0};
  cdw_core::ThreadPool pool(4);
  EXPECT_THROW(pool.parallel_for(pool.threads(),
                                 [&](size_t) {
                                   queue.work([&](size_t a, size_t b) {
                                     ++scored;
                                     if (a == 3 && b == 3) throw cdw_core::AbnormalTermination("stripe 3");
                                   });
                                 }),
               cdw_core::AbnormalTermination);
  EXPECT_LT(scored.load(), 16u * 17u / 2u);
}

struct EntryCase {
  const char* name;
  std::vector<std::vector<float>> vectors;
  uint32_t expected;
};

TEST(VamanaBuild, EntryPointIsTheFirstBestNodeForTheMean) {
  const EntryCase cases[] = {
      {"last node best", {{0, 0}, {1, 1}, {2, 2}}, 2},
      {"tie: first maximum wins", {{1, 0}, {0, 1}}, 0},
      {"tie after a lower score", {{-1, -1}, {3, 0}, {0, 3}}, 1},
      {"no comparable score: node 0", {{kNaN, 1}, {1, 1}, {2, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VamanaIndex index = make_index(2);
    for (size_t i = 0; i < c.vectors.size(); ++i) index.insert_vector(i, 0, c.vectors[i]);
    EXPECT_FALSE(index.entry_point().has_value());
    index.build_graph();
    EXPECT_EQ(index.entry_point(), std::optional<uint32_t>(c.expected));
  }
}

TEST(VamanaBuild, SecondBuildOnlyMovesTheEntryPointOnceEdgesExist) {
  VamanaIndex index = make_index(2);
  index.insert_vector(1, 0, std::vector<float>{1, 0});
  index.build_graph();  // one node: no neighbours, so the next build is a full one
  EXPECT_EQ(index.entry_point(), std::optional<uint32_t>(0));
  EXPECT_TRUE(index.neighbors(0).empty());

  index.insert_vector(2, 0, std::vector<float>{0, 5});
  index.insert_vector(3, 0, std::vector<float>{0, 4});
  index.build_graph();
  EXPECT_EQ(neighbour_lists_of(index), (std::vector<std::vector<uint32_t>>{{1, 2}, {2, 0}, {1, 0}}));
  EXPECT_EQ(index.entry_point(), std::optional<uint32_t>(1));

  index.insert_vector(4, 0, std::vector<float>{100, 0});
  index.build_graph();
  EXPECT_EQ(neighbour_lists_of(index), (std::vector<std::vector<uint32_t>>{{1, 2}, {2, 0}, {1, 0}, {}}));
  EXPECT_EQ(index.entry_point(), std::optional<uint32_t>(3));
}

// ---------------------------------------------------------------- search

TEST(VamanaSearch, SeedCountsAtTheBoundaries) {
  struct SeedCase {
    size_t n;
    std::vector<uint32_t> expected;
  };
  auto spaced = [](uint32_t count, uint32_t stride) {
    std::vector<uint32_t> v;
    for (uint32_t j = 0; j < count; ++j) v.push_back(j * stride);
    return v;
  };
  const SeedCase cases[] = {
      {1, {0}},
      {99, {0}},
      {100, {0}},
      {199, {0}},
      {250, {0, 125}},
      {999, spaced(9, 111)},
      {5000, spaced(10, 500)},
      {123456, spaced(10, 12345)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    VamanaIndex index = make_index(1);
    for (size_t i = 0; i < c.n; ++i) index.insert_vector(i, 0, std::vector<float>{1.0f});
    EXPECT_EQ(index.seed_positions(), c.expected);
    // Without edges a search sees exactly the seeds (here all scoring 1).
    std::vector<uint32_t> found;
    for (const auto& cand : index.greedy_search(std::vector<float>{1.0f}, 100)) found.push_back(cand.node);
    EXPECT_EQ(found, c.expected);
  }
}

TEST(VamanaSearch, TheEntryPointIsTheFirstSeed) {
  VamanaIndex index = make_index(1);
  for (size_t i = 0; i < 250; ++i) index.insert_vector(i, 0, std::vector<float>{static_cast<float>(i % 7)});
  index.build_graph();
  ASSERT_TRUE(index.entry_point().has_value());
  EXPECT_EQ(*index.entry_point(), 6u);  // first node scoring 6 against a positive mean
  EXPECT_EQ(index.seed_positions(), (std::vector<uint32_t>{6, 125}));
}

// A graph over clustered points with owners 0..2.
class BuiltGraph : public ::testing::Test {
 protected:
  static constexpr size_t kN = 300;
  static constexpr size_t kDim = 16;
  void SetUp() override {
    vectors_ = gaussian_vectors(kN, kDim, 21);
    for (size_t i = 0; i < kN; ++i) {
      index_.insert_vector(500 + i, 7 + i % 3, std::span(vectors_).subspan(i * kDim, kDim));
    }
    index_.build_graph();
  }
  std::vector<float> query(uint32_t seed) const { return gaussian_vectors(1, kDim, seed); }

  std::vector<float> vectors_;
  VamanaIndex index_ = make_index(kDim);
};

TEST_F(BuiltGraph, SearchKeepsTwiceMaxOfKAndDegreeAndReportsOwners) {
  const auto q = query(99);
  struct {
    size_t k;
    size_t beam;
  } cases[] = {{3, 32}, {16, 32}, {20, 40}, {0, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const auto candidates = index_.greedy_search(q, c.beam);
    EXPECT_EQ(candidates.size(), c.beam);
    const auto hits = index_.search(q, c.k, std::nullopt);
    ASSERT_EQ(hits.size(), c.k);
    for (size_t i = 0; i < hits.size(); ++i) {
      const uint32_t node = candidates[i].node;
      EXPECT_EQ(hits[i].cell_id, index_.cell_id(node));
      EXPECT_EQ(hits[i].owner, 7 + node % 3);
      EXPECT_EQ(hits[i].score, candidates[i].score);
      EXPECT_EQ(hits[i].score, cdw_keys::f32_dot_in_order(q, index_.vector(node)));
    }
  }
  // An owner's hits are the owner's candidates in order, filtered before
  // the cut: other owners' cells never take their places.
  const auto candidates = index_.greedy_search(q, 32);
  std::vector<CellId> owned;
  for (const VamanaCandidate& c : candidates) {
    if (index_.owner(c.node) == 8 && owned.size() < 10) owned.push_back(index_.cell_id(c.node));
  }
  std::vector<CellId> found;
  for (const IndexHit& hit : index_.search(q, 10, 8)) {
    EXPECT_EQ(hit.owner, 8u);
    found.push_back(hit.cell_id);
  }
  EXPECT_EQ(found, owned);
  EXPECT_TRUE(index_.search(q, 10, 99).empty());
}

// A removed cell's node stays a tombstone: its place, its list and the saved
// file are as built, its vector leaves the shared arena at once, and no search
// scores or returns it. Removing every node leaves a graph that finds nothing.
TEST(GraphTombstones, RemovedNodesLoseTheirKeysAndLeaveSearchesButNotTheFile) {
  constexpr size_t n = 200;
  constexpr size_t dim = 8;
  const std::vector<float> vectors = gaussian_vectors(n, dim, 5);
  auto arena = std::make_shared<DenseKeyArena>();
  VamanaIndex index(dim, VAMANA_MAX_DEGREE, VAMANA_ALPHA, arena);
  for (size_t i = 0; i < n; ++i) index.insert_vector(1000 + i, 1 + i % 2, std::span(vectors).subspan(i * dim, dim));
  index.build_graph();
  cdw_test::TempDir before{"tomb_before"};
  cdw_test::TempDir after{"tomb_after"};
  ASSERT_TRUE(index.save(before.path(), cfs::real_file_system()).has_value());

  index.remove(1000);
  index.remove(1000);  // again: no fault
  std::vector<CellId> removed{1000};
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 != 0) removed.push_back(1000 + i);
  }
  index.remove_many(std::span(removed).subspan(1));
  EXPECT_EQ(index.len(), n);
  EXPECT_EQ(index.live_nodes(), n - removed.size());
  for (const CellId cell : removed) {
    EXPECT_FALSE(arena->find(cell, DenseKeyHolder::Graph).has_value());
    EXPECT_TRUE(index.is_removed(*index.position_of(cell)));
  }
  EXPECT_EQ(arena->shard(dim)->size(), n - removed.size());  // the arena compacted
  ASSERT_TRUE(index.save(after.path(), cfs::real_file_system()).has_value());
  EXPECT_EQ(*cfs::real_file_system().read_file(before.path() + "/" + VAMANA_FILE_NAME),
            *cfs::real_file_system().read_file(after.path() + "/" + VAMANA_FILE_NAME));

  const CellIdSet gone(removed.begin(), removed.end());
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<float> q = gaussian_vectors(1, dim, 100 + seed);
    for (const VamanaCandidate& c : index.greedy_search(q, 40)) EXPECT_FALSE(index.is_removed(c.node));
    const auto hits = index.search(q, 10, std::nullopt);
    EXPECT_EQ(hits.size(), 10u);
    for (const IndexHit& hit : hits) {
      EXPECT_FALSE(gone.contains(hit.cell_id));
      EXPECT_EQ(hit.score, cdw_keys::f32_dot_in_order(q, index.vector(*index.position_of(hit.cell_id))));
    }
  }
  std::vector<CellId> all;
  for (size_t i = 0; i < n; ++i) all.push_back(1000 + i);
  index.remove_many(all);
  EXPECT_EQ(index.live_nodes(), 0u);
  EXPECT_TRUE(index.search(gaussian_vectors(1, dim, 7), 5, std::nullopt).empty());
  EXPECT_EQ(arena->shard(dim)->size(), 0u);
}

// The search as defined, written the slow way: seeds appended unsorted, the
// best unexpanded candidate (the later on ties) expanded, then the whole list
// stable-sorted and cut.
std::vector<VamanaCandidate> reference_greedy_search(const VamanaIndex& index, std::span<const float> query,
                                                     size_t beam) {
  struct Entry {
    uint32_t node;
    float score;
    bool expanded;
  };
  auto score = [&](uint32_t node) { return cdw_keys::f32_dot_in_order(query, index.vector(node)); };
  std::vector<bool> visited(index.len(), false);
  std::vector<Entry> list;
  for (uint32_t seed : index.seed_positions()) {
    if (!visited[seed]) {
      visited[seed] = true;
      list.push_back({seed, score(seed), false});
    }
  }
  for (;;) {
    int next = -1;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].expanded) continue;
      if (next < 0 || !cdw_core::score_ranks_above(list[next].score, list[i].score)) next = static_cast<int>(i);
    }
    if (next < 0) break;
    list[next].expanded = true;
    for (uint32_t neighbor : index.neighbors(list[next].node)) {
      if (!visited[neighbor]) {
        visited[neighbor] = true;
        list.push_back({neighbor, score(neighbor), false});
      }
    }
    if (list.size() > 1) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Entry& a, const Entry& b) { return cdw_core::score_ranks_above(a.score, b.score); });
      if (list.size() > beam) list.resize(beam);
    }
  }
  std::vector<VamanaCandidate> out;
  for (const auto& e : list) out.push_back({e.node, e.score});
  return out;
}

TEST(VamanaSearch, GreedySearchMatchesTheDefinition) {
  struct Case {
    const char* name;
    size_t n;
    size_t dim;
    std::vector<float> (*data)(size_t, size_t, uint32_t);
  };
  const Case cases[] = {
      {"gaussian, 3 seeds", 350, 19, gaussian_vectors},
      {"ties everywhere, 10 seeds", 1200, 3, tie_heavy_vectors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = c.data(c.n, c.dim, 41);
    VamanaIndex index = index_over(v, c.n, c.dim);
    index.build_graph();
    // Nodes inserted after the build (no edges) take part too.
    const auto extra = c.data(5, c.dim, 43);
    for (size_t i = 0; i < 5; ++i) index.insert_vector(90000 + i, 0, std::span(extra).subspan(i * c.dim, c.dim));
    for (uint32_t seed = 0; seed < 12; ++seed) {
      const auto q = c.data(1, c.dim + seed % 3, 50 + seed);  // queries also longer than dim
      for (size_t beam : {0, 1, 5, 32, 40, 200}) {
        SCOPED_TRACE(beam);
        const auto expected = reference_greedy_search(index, q, beam);
        const auto got = index.greedy_search(q, beam);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].node, expected[i].node);
          EXPECT_EQ(got[i].score, expected[i].score);
        }
      }
    }
  }
}

TEST_F(BuiltGraph, CandidatesComeBestFirstAndUnique) {
  const auto candidates = index_.greedy_search(query(5), 64);
  std::vector<uint32_t> nodes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    nodes.push_back(candidates[i].node);
    if (i > 0) {
      EXPECT_GE(candidates[i - 1].score, candidates[i].score);
    }
  }
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(std::unique(nodes.begin(), nodes.end()), nodes.end());
}

TEST_F(BuiltGraph, NodeInsertedAfterTheBuildIsReachedOnlyAsASeed) {
  std::vector<float> far(kDim, 50.0f);
  ASSERT_TRUE(index_.insert_vector(9999, 1, far));
  EXPECT_TRUE(index_.neighbors(kN).empty());
  for (const auto& hit : index_.search(far, 20, std::nullopt)) EXPECT_NE(hit.cell_id, 9999u);
}

TEST_F(BuiltGraph, RejectedOrPerTokenQueries) {
  // A rejected key is searched as an empty vector: every score is 0.
  std::vector<float> rejected(10, 1.0f);
  rejected[0] = -5e8f;
  const auto hits = index_.search(rejected, 5, std::nullopt);
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& hit : hits) EXPECT_EQ(hit.score, 0.0f);

  // An encoded per-token query searches with its dense view (the row mean).
  const auto a = query(1), b = query(2);
  const auto encoded = cdw_keys::encode_per_token(std::vector<std::vector<float>>{a, b});
  const auto mean = cdw_keys::dense_view(encoded).value();
  const auto via_tokens = index_.search(encoded, 8, std::nullopt);
  const auto via_mean = index_.search(mean, 8, std::nullopt);
  ASSERT_EQ(via_tokens.size(), via_mean.size());
  for (size_t i = 0; i < via_tokens.size(); ++i) EXPECT_EQ(via_tokens[i].cell_id, via_mean[i].cell_id);
}

TEST(VamanaIndexInterface, InsertKeepsOnlyUsableKeysAndRemoveKeepsNodes) {
  VamanaIndex index = make_index(2);
  EXPECT_TRUE(index.is_empty());
  EXPECT_TRUE(index.search(std::vector<float>{1, 1}, 5, std::nullopt).empty());

  std::vector<float> rejected(70, 0.0f);
  rejected[0] = -1e9f;
  rejected[33] = 4.0f;  // 6 row floats do not divide by 4
  const auto per_token = cdw_keys::encode_per_token(std::vector<std::vector<float>>{{1, 2}, {3, 6}});

  index.insert(1, 11, std::vector<float>{1, 0});
  index.insert(2, 12, rejected);                     // rejected: ignored
  index.insert(3, 13, std::vector<float>{1, 0, 0});  // other length: ignored
  index.insert(1, 14, std::vector<float>{0, 1});     // repeated cell id: ignored
  index.insert(4, 15, per_token);                    // inserted as its mean [2, 4]
  EXPECT_FALSE(index.insert_vector(5, 0, std::vector<float>{1}));
  ASSERT_EQ(index.len(), 2u);
  EXPECT_EQ(index.cell_id(0), 1u);
  EXPECT_EQ(index.owner(0), 11u);
  EXPECT_EQ(index.vector(0), (std::vector<float>{1, 0}));
  EXPECT_EQ(index.cell_id(1), 4u);
  EXPECT_EQ(index.vector(1), (std::vector<float>{2, 4}));

  index.remove(1);
  EXPECT_EQ(index.len(), 2u);
  EXPECT_EQ(index.as_per_token(), nullptr);
}

// ---------------------------------------------------------------- the file

class VamanaFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  std::string path() const { return dir_ + "/vamana.idx"; }
  std::vector<uint8_t> file_bytes() const { return *cfs::real_file_system().read_file(path()); }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(path(), bytes); }
  // Saves the small graph, then rewrites its file as `damage` leaves it.
  void save_damaged(const std::function<void(std::vector<uint8_t>&)>& damage) const {
    ASSERT_TRUE(small_graph().save(dir_, cdw_core::fs::real_file_system()).has_value());
    auto bytes = file_bytes();
    damage(bytes);
    write_file(bytes);
  }

  // Cells 10, 20, 30 (owners 1, 2, 3) at [1, 0], [0, 1], [1, 1]: pair scores
  // 0, 1 and 1, so node 30 holds a tie; the mean [2/3, 2/3] makes 30 the
  // entry point.
  static VamanaIndex small_graph() {
    VamanaIndex index = make_index(2);
    index.insert_vector(10, 1, std::vector<float>{1, 0});
    index.insert_vector(20, 2, std::vector<float>{0, 1});
    index.insert_vector(30, 3, std::vector<float>{1, 1});
    index.build_graph();
    return index;
  }
  static VamanaCellMap small_cells() { return {{10, {{1, 0}, 1}}, {20, {{0, 1}, 2}}, {30, {{1, 1}, 3}}}; }
  std::optional<VamanaIndex> load_ok(size_t dim, const VamanaCellMap& cells) const {
    auto loaded = VamanaIndex::load(dir_, dim, cells, cdw_core::fs::real_file_system());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  cdw_test::TempDir scratch_{"vamana"};
  std::string dir_;
};

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

template <typename T>
void put_at(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST_F(VamanaFile, ExactBytesOfASmallGraph) {
  ASSERT_TRUE(small_graph().save(dir_, cdw_core::fs::real_file_system()).has_value());
  const std::string expected =
      "56414D47"
      "01000000"
      "02000000"
      "10000000"  // "VAMG", version 1, dim 2, degree 16
      "1E00000000000000"
      "0300000000000000"  // entry cell 30, 3 nodes
      "0A00000000000000"
      "02000000"
      "1E00000000000000"
      "1400000000000000"  // 10 -> 30, 20
      "1400000000000000"
      "02000000"
      "1E00000000000000"
      "0A00000000000000"  // 20 -> 30, 10
      "1E00000000000000"
      "02000000"
      "0A00000000000000"
      "1400000000000000";  // 30 -> 10, 20 (tie)
  EXPECT_EQ(hex(file_bytes()), expected);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vamana.idx.tmp"));
}

TEST_F(VamanaFile, IndexWithoutEntryPointWritesAllOnes) {
  VamanaIndex index = make_index(5);
  index.insert_vector(42, 0, std::vector<float>(5, 1.0f));
  ASSERT_TRUE(index.save(dir_, cdw_core::fs::real_file_system()).has_value());
  EXPECT_EQ(hex(file_bytes()),
            "56414D47"
            "01000000"
            "05000000"
            "10000000"
            "FFFFFFFFFFFFFFFF"
            "0100000000000000"
            "2A00000000000000"
            "00000000");
  auto loaded = load_ok(5, {{42, {std::vector<float>(5, 1.0f), 9}}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->entry_point().has_value());
  EXPECT_EQ(loaded->owner(0), 9u);
}

TEST_F(VamanaFile, SearchIsIdenticalAfterSaveAndLoad) {
  constexpr size_t n = 400, dim = 24;
  const auto v = gaussian_vectors(n, dim, 31);
  VamanaIndex built = make_index(dim);
  VamanaCellMap cells;
  for (size_t i = 0; i < n; ++i) {
    const auto vec = std::span(v).subspan(i * dim, dim);
    built.insert_vector(7000 + 3 * i, i % 5, vec);
    cells[7000 + 3 * i] = {std::vector<float>(vec.begin(), vec.end()), i % 5};
  }
  built.build_graph();
  ASSERT_TRUE(built.save(dir_, cdw_core::fs::real_file_system()).has_value());
  auto loaded = load_ok(dim, cells);
  ASSERT_TRUE(loaded.has_value());

  EXPECT_EQ(loaded->len(), n);
  EXPECT_EQ(loaded->entry_point(), built.entry_point());
  EXPECT_EQ(neighbour_lists_of(*loaded), neighbour_lists_of(built));
  EXPECT_EQ(loaded->alpha(), VAMANA_ALPHA);
  for (uint32_t seed = 100; seed < 110; ++seed) {
    const auto q = gaussian_vectors(1, dim, seed);
    const auto a = built.search(q, 10, std::nullopt);
    const auto b = loaded->search(q, 10, std::nullopt);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].cell_id, b[i].cell_id);
      EXPECT_EQ(a[i].owner, b[i].owner);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
}

TEST_F(VamanaFile, SaveReplacesTheFileWhole) {
  ASSERT_TRUE(small_graph().save(dir_, cdw_core::fs::real_file_system()).has_value());
  VamanaIndex other = make_index(2);
  other.insert_vector(1, 0, std::vector<float>{1, 1});
  ASSERT_TRUE(other.save(dir_, cdw_core::fs::real_file_system()).has_value());
  EXPECT_EQ(file_bytes().size(), 32u + 12u);
}

TEST_F(VamanaFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_TRUE(small_graph().save(dir_, cdw_core::fs::real_file_system()).has_value());
  const auto before = file_bytes();
  VamanaIndex other = make_index(2);
  other.insert_vector(1, 0, std::vector<float>{1, 1});
  for (auto op : {cdw_test::Op::Open, cdw_test::Op::Write, cdw_test::Op::Sync, cdw_test::Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    cdw_test::FaultInjectingFileSystem disk;
    auto armed = disk.inject({.op = op});
    auto saved = other.save(dir_, disk);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().os_code(), EIO);
    EXPECT_EQ(file_bytes(), before);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/vamana.idx.tmp"));
  }
}

// A save that returned has made the file's name durable too: a power cut
// right after it still finds the graph.
TEST_F(VamanaFile, SavedGraphSurvivesAPowerCut) {
  {
    cdw_test::PowerLossFileSystem disk(dir_);
    ASSERT_TRUE(small_graph().save(dir_, disk).has_value());
    disk.apply_power_cut();
  }
  auto loaded = load_ok(2, small_cells());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->len(), 3u);
}

TEST_F(VamanaFile, FileThatDoesNotFitIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t dim;
    VamanaCellMap cells;
  };
  const auto cells = small_cells();
  auto two_cells = cells;
  two_cells.erase(30);
  const Case cases[] = {
      {"other dimension", [](auto&) {}, 3, cells},
      {"degree 8", [](auto& b) { put_at<uint32_t>(b, 12, 8); }, 2, cells},
      {"repeated node id", [](auto& b) { put_at<uint64_t>(b, 60, 10); }, 2, cells},
      {"more nodes than cells", [](auto& b) { put_at<uint64_t>(b, 24, 4); }, 2, cells},
      {"fewer cells than nodes", [](auto&) {}, 2, two_cells},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(save_damaged(c.damage));
    auto loaded = VamanaIndex::load(dir_, c.dim, c.cells, cdw_core::fs::real_file_system());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_FALSE(loaded->has_value());
  }
  std::filesystem::remove(path());
  auto missing = VamanaIndex::load(dir_, 2, cells, cdw_core::fs::real_file_system());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(VamanaFile, DamagedFilesFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  const char* kEof = "failed to fill whole buffer";
  const Case cases[] = {
      {"bad magic", [](auto& b) { b[0] = 'X'; }, "bad vamana magic"},
      {"bad magic in a short file",
       [](auto& b) {
         b.resize(4);
         b[3] = 0;
       },
       "bad vamana magic"},
      {"version 2", [](auto& b) { put_at<uint32_t>(b, 4, 2); }, "unsupported vamana version"},
      {"empty file", [](auto& b) { b.clear(); }, kEof},
      {"cut inside the magic", [](auto& b) { b.resize(3); }, kEof},
      {"cut inside the header", [](auto& b) { b.resize(20); }, kEof},
      {"header only", [](auto& b) { b.resize(32); }, kEof},
      {"cut inside a node record", [](auto& b) { b.resize(b.size() - 5); }, kEof},
      {"cut between node records", [](auto& b) { b.resize(88); }, kEof},
      {"huge node count", [](auto& b) { put_at<uint64_t>(b, 24, uint64_t{1} << 62); }, kEof},
      {"all-ones node count", [](auto& b) { put_at<uint64_t>(b, 24, ~uint64_t{0}); }, kEof},
      {"huge neighbour count", [](auto& b) { put_at<uint32_t>(b, 40, 0xFFFFFFFFu); }, kEof},
      {"neighbour count past the end", [](auto& b) { put_at<uint32_t>(b, 96, 3); }, kEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(save_damaged(c.damage));
    auto loaded = VamanaIndex::load(dir_, 2, small_cells(), cdw_core::fs::real_file_system());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

// Writes and loads a hand-made graph of dim 1: node i is cell i with the vector
// [scores[i]] (so the query [1] scores it scores[i]) and the given links.
std::optional<VamanaIndex> hand_made_graph(const std::string& dir, uint64_t entry, const std::vector<float>& scores,
                                           const std::vector<std::vector<uint64_t>>& links) {
  std::vector<uint8_t> bytes;
  auto u32 = [&](uint32_t v) {
    bytes.resize(bytes.size() + 4);
    put_at(bytes, bytes.size() - 4, v);
  };
  auto u64 = [&](uint64_t v) {
    bytes.resize(bytes.size() + 8);
    put_at(bytes, bytes.size() - 8, v);
  };
  u32(VAMANA_MAGIC);
  u32(1);   // version
  u32(1);   // dim
  u32(16);  // degree
  u64(entry);
  u64(scores.size());
  VamanaCellMap cells;
  for (uint64_t id = 0; id < scores.size(); ++id) {
    u64(id);
    const auto& out = id < links.size() ? links[id] : std::vector<uint64_t>{};
    u32(static_cast<uint32_t>(out.size()));
    for (uint64_t to : out) u64(to);
    cells[id] = {{scores[id]}, 0};
  }
  cdw_test::write_bytes(dir + "/vamana.idx", bytes);
  auto loaded = VamanaIndex::load(dir, 1, cells, cdw_core::fs::real_file_system());
  EXPECT_TRUE(loaded.has_value() && loaded->has_value());
  return loaded ? std::move(*loaded) : std::nullopt;
}

std::vector<uint32_t> nodes_found(const VamanaIndex& index, size_t beam) {
  std::vector<uint32_t> found;
  for (const auto& c : index.greedy_search(std::vector<float>{1.0f}, beam)) found.push_back(c.node);
  return found;
}

// Entry E=0 scores 0 and links to A=1 and B=2, which tie at 1; A links to X=3
// (score 3), B to Y=4 (score 2). With a beam of 2, B (the later of the tie)
// is expanded first, and both X and Y are found. Expanding A first would cut
// B unexpanded and return X and A.
TEST_F(VamanaFile, GreedySearchExpandsTheLaterOfEqualCandidatesFirst) {
  auto index = hand_made_graph(dir_, 0, {0, 1, 1, 3, 2}, {{1, 2}, {3}, {4}});
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(nodes_found(*index, 2), (std::vector<uint32_t>{3, 4}));
}

// 1000 nodes give 10 seeds (0, 100, ..., 900) that all score 1; only the last
// links to node 901 (score 5). The first pick sees every seed, so 900 is
// expanded before the beam of 5 cuts the list.
TEST_F(VamanaFile, FirstPickSeesEverySeed) {
  std::vector<float> scores(1000, 0.0f);
  for (size_t s = 0; s < 1000; s += 100) scores[s] = 1.0f;
  scores[901] = 5.0f;
  std::vector<std::vector<uint64_t>> links(901);
  links[900] = {901};
  auto index = hand_made_graph(dir_, 0, scores, links);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(nodes_found(*index, 5), (std::vector<uint32_t>{901, 0, 100, 200, 300}));
}

TEST_F(VamanaFile, LoadRepairsWhatItCanTrust) {
  ASSERT_TRUE(small_graph().save(dir_, cdw_core::fs::real_file_system()).has_value());
  auto bytes = file_bytes();
  put_at<uint64_t>(bytes, 44, 999);  // node 10's first neighbour (30) becomes unknown
  put_at<uint64_t>(bytes, 16, 777);  // entry cell that is not a node
  write_file(bytes);
  // Cell 30 is missing from the map (cell 99 stands in); cell 20's vector is
  // longer than dim.
  const VamanaCellMap cells = {{10, {{1, 0}, 1}}, {20, {{0, 1, 9}, 2}}, {99, {{5, 5}, 4}}};
  auto loaded = load_ok(2, cells);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->entry_point().has_value());
  EXPECT_EQ(neighbour_lists_of(*loaded), (std::vector<std::vector<uint32_t>>{{1}, {2, 0}, {0, 1}}));
  EXPECT_EQ(loaded->vector(1), (std::vector<float>{0, 1}));
  EXPECT_EQ(loaded->vector(2), (std::vector<float>{0, 0}));
  EXPECT_EQ(loaded->owner(2), 0u);
  EXPECT_EQ(loaded->position_of(30), std::optional<uint32_t>(2));
  EXPECT_FALSE(loaded->position_of(99).has_value());
}

// ---- Bringing a saved graph forward ------------------------------------------

// A store's history between two opens: the graph saved over cells 1..n0, then
// some of them deleted and `added` cells appended. The graph brought forward
// must be the full build's, bit for bit; where it cannot be shown, the index
// is left as it was for the build to take over.
struct ForwardCase {
  const char* name;
  size_t n0;
  size_t dim;
  size_t added;
  std::vector<size_t> deleted;  // rows of the saved graph
  enum class Keys { Gaussian, Ties, Duplicates } keys = Keys::Gaussian;
  float poison = 0.0f;   // when not 0: value 0 of the last row (new, else old)
  bool reorder = false;  // today's nodes in another order than saved
  bool forward = true;
  bool changed = true;
};

std::vector<float> forward_case_vectors(const ForwardCase& c) {
  const size_t total = c.n0 + c.added;
  switch (c.keys) {
    case ForwardCase::Keys::Ties:
      return tie_heavy_vectors(total, c.dim, 11);
    case ForwardCase::Keys::Duplicates: {
      // New rows repeat old ones: equal scores that only position breaks.
      auto v = gaussian_vectors(total, c.dim, 12);
      for (size_t row = c.n0; row < total; ++row) {
        std::copy_n(v.begin() + static_cast<ptrdiff_t>(((row * 7) % c.n0) * c.dim), c.dim,
                    v.begin() + static_cast<ptrdiff_t>(row * c.dim));
      }
      return v;
    }
    case ForwardCase::Keys::Gaussian:
      break;
  }
  return gaussian_vectors(total, c.dim, 13);
}

TEST(VamanaForward, BroughtForwardGraphIsTheFullBuild) {
  const std::vector<ForwardCase> cases = {
      {"appended", 300, 16, 40, {}},
      {"appended and deleted, ties everywhere", 300, 6, 50, {200, 290, 299}, ForwardCase::Keys::Ties},
      {"appended duplicates", 300, 12, 60, {7}, ForwardCase::Keys::Duplicates},
      {"deleted only", 300, 16, 0, {0, 5, 17, 100, 250}},
      {"ragged tiles", 33, 7, 5, {}},
      {"short lists grow", 5, 4, 1, {}},
      {"most lists lost a member", 20, 4, 0, {2}, ForwardCase::Keys::Gaussian, 0.0f, false, false},
      {"nothing changed", 120, 8, 0, {}, ForwardCase::Keys::Gaussian, 0.0f, false, true, false},
      {"NaN in a new key", 200, 8, 10, {}, ForwardCase::Keys::Gaussian, kNaN, false, false},
      {"infinity in an old key", 200, 8, 0, {3}, ForwardCase::Keys::Gaussian, kInf, false, false},
      {"another order", 100, 8, 5, {}, ForwardCase::Keys::Gaussian, 0.0f, true, false},
      {"too much new", 40, 8, 100, {}, ForwardCase::Keys::Gaussian, 0.0f, false, false},
  };
  cdw_core::ThreadPool pool(4);
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.name);
    cdw_test::TempDir scratch("vamana-forward");
    auto v = forward_case_vectors(c);
    if (c.poison != 0.0f) v[(c.n0 + c.added - 1) * c.dim] = c.poison;
    auto row_of = [&](size_t row) { return std::span<const float>(v).subspan(row * c.dim, c.dim); };

    VamanaIndex before = make_index(c.dim);
    for (size_t row = 0; row < c.n0; ++row) before.insert_vector(row + 1, 0, row_of(row));
    before.build_graph(pool);
    ASSERT_TRUE(before.save(scratch.path(), cdw_core::fs::real_file_system()).has_value());

    std::vector<size_t> rows;
    for (size_t row = 0; row < c.n0 + c.added; ++row) {
      if (std::find(c.deleted.begin(), c.deleted.end(), row) == c.deleted.end()) rows.push_back(row);
    }
    if (c.reorder) std::reverse(rows.begin(), rows.end());
    VamanaIndex forward = make_index(c.dim);
    VamanaIndex full = make_index(c.dim);
    for (size_t row : rows) {
      forward.insert_vector(row + 1, 0, row_of(row));
      full.insert_vector(row + 1, 0, row_of(row));
    }
    full.build_graph(pool);

    auto saved = VamanaIndex::read_saved(scratch.path(), c.dim, cdw_core::fs::real_file_system());
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ASSERT_TRUE(saved->has_value());
    bool changed = true;
    ASSERT_EQ(forward.bring_forward(**saved, pool, changed), c.forward);
    if (c.forward) {
      EXPECT_EQ(changed, c.changed);
    } else {
      for (uint32_t node = 0; node < forward.len(); ++node) ASSERT_TRUE(forward.neighbors(node).empty());
      forward.build_graph(pool);
    }
    EXPECT_EQ(forward.entry_point(), full.entry_point());
    for (uint32_t node = 0; node < full.len(); ++node) {
      ASSERT_EQ(std::vector<uint32_t>(forward.neighbors(node).begin(), forward.neighbors(node).end()),
                std::vector<uint32_t>(full.neighbors(node).begin(), full.neighbors(node).end()))
          << "node " << node;
    }
  }
}

}  // namespace
}  // namespace cdw_index

namespace cdw_index {
namespace {

// The forward lists on every kernel this processor runs, bounded or not,
// against the full build on the same kernel: appended rows (some repeating
// old ones, so that only position breaks their ties), an old row whose list
// is redone in full, and enough nodes for tiles that every list can and
// cannot take from.
TEST(VamanaForward, ForwardListsAreTheFullBuildOnEveryKernel) {
  const size_t n0 = 700, added = 90, dim = 24, k = 16;
  const size_t n = n0 + added;
  auto v = gaussian_vectors(n, dim, 31);
  for (size_t row = n0; row < n; row += 3) {
    std::copy_n(v.begin() + static_cast<ptrdiff_t>(((row * 5) % n0) * dim), dim,
                v.begin() + static_cast<ptrdiff_t>(row * dim));
  }
  for (PairKernel kernel : kernels_here()) {
    SCOPED_TRACE(pair_kernel_name(kernel));
    for (size_t threads : {size_t{1}, size_t{3}}) {
      cdw_core::ThreadPool pool(threads);
      auto kept = exact_neighbour_lists_with(kernel, std::span<const float>(v).first(n0 * dim), n0, dim, k, pool);
      kept.resize(n);
      std::vector<uint8_t> fresh(n, KEPT);
      std::fill(fresh.begin() + static_cast<ptrdiff_t>(n0), fresh.end(), FRESH_NEW);
      fresh[123] = FRESH_OLD;
      kept[123].clear();
      const auto forward = exact_neighbour_lists_forward(kernel, v, n, dim, k, fresh, std::move(kept), pool);
      const auto full = exact_neighbour_lists_with(kernel, v, n, dim, k, pool);
      ASSERT_EQ(forward.size(), full.size());
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(forward[i], full[i]) << "node " << i << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace cdw_index
