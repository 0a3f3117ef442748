// The whitening fit of the per-token store (eigendecomposition of a d x d
// covariance and the product W = V diag(1/sqrt(lambda)) V^T) against the
// frozen earlier fit, on the same covariance matrices: token rows of a
// corpus of dimension d with a decaying spectrum, as real token rows have.
// Prints both times, their ratio and the largest difference between the two
// matrices relative to W's largest entry.
// The BLAS runs on as many threads as OpenBLAS is given (OPENBLAS_NUM_THREADS,
// all cores by default); on a loaded machine fewer threads can be faster.
// Run: build with -DCDW_BUILD_BENCH=ON, then ./whitening_bench [max_d]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "bench_data.h"
#include "index/per_token/per_token.h"
#include "index/per_token/per_token_whitening.h"
#include "previous_whitening.h"

namespace {

using Clock = std::chrono::steady_clock;

// The covariance of 2d token rows whose coordinates have standard deviations
// falling from 1 to 0.01, mixed by a random matrix; summed in double, stored
// as the float32 matrix the store hands to the fit.
std::vector<float> corpus_covariance(size_t d) {
  const size_t rows = 2 * d;
  const std::vector<float> z = random_floats(rows * d, 11);
  const std::vector<float> mix = random_floats(d * d, 12);
  std::vector<double> x(rows * d, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < d; ++k) {
      const double scaled = z[r * d + k] * std::pow(0.01, static_cast<double>(k) / static_cast<double>(d));
      const float* m = mix.data() + k * d;
      double* out = x.data() + r * d;
      for (size_t j = 0; j < d; ++j) out[j] += scaled * m[j] / std::sqrt(static_cast<double>(d));
    }
  }
  std::vector<float> c(d * d);
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = i; j < d; ++j) {
      double sum = 0.0;
      for (size_t r = 0; r < rows; ++r) sum += x[r * d + i] * x[r * d + j];
      c[i * d + j] = c[j * d + i] = static_cast<float>(sum / static_cast<double>(rows));
    }
  }
  return c;
}

template <typename Fit>
double seconds(Fit&& fit, std::vector<float>& out) {
  const auto start = Clock::now();
  auto w = fit();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(w);
  out = std::move(*w);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t max_d = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  const float floor = cdw_index::WHITENING_EIGEN_FLOOR;
  // One small fit first, so that the BLAS threads are started before timing.
  (void)cdw_index::whitening_from_covariance(corpus_covariance(64), 64, floor);
  std::printf("Whitening fit, earlier (entry-by-entry product) vs current (LAPACK dsyevd + dsyrk, %d BLAS threads)\n",
              openblas_get_num_threads());
  std::printf("  %6s %12s %12s %10s %14s\n", "d", "earlier s", "current s", "cur/earl", "max rel diff");
  for (size_t d = 128; d <= max_d; d *= 2) {
    const std::vector<float> c = corpus_covariance(d);
    std::vector<float> earlier;
    std::vector<float> current;
    const double earlier_s =
        seconds([&] { return previous_whitening::whitening_from_covariance(c, d, floor); }, earlier);
    const double current_s = seconds([&] { return cdw_index::whitening_from_covariance(c, d, floor); }, current);
    float largest = 0.0f;
    float diff = 0.0f;
    for (size_t i = 0; i < c.size(); ++i) {
      largest = std::max(largest, std::fabs(earlier[i]));
      diff = std::max(diff, std::fabs(earlier[i] - current[i]));
    }
    std::printf("  %6zu %12.3f %12.3f %9.3fx %14.2e\n", d, earlier_s, current_s, current_s / earlier_s, diff / largest);
    std::fflush(stdout);
  }
  return 0;
}
