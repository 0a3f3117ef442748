#include "index/per_token/per_token_whitening.h"

#include <algorithm>
#include <cmath>

#include <cblas.h>
#include <lapacke.h>

namespace cdw_index {

// The fit is one eigendecomposition and one product, both cubic in d: the
// decomposition is LAPACK's divide and conquer (dsyevd), the product a
// symmetric rank-k update (dsyrk), both blocked and spread over the cores by
// the BLAS. W = V S V^T with S = diag(s) is written B B^T with
// B = V diag(sqrt(s)), which every s > 0 allows (s is at most 1/sqrt(floor)
// and never 0); the result equals the entry-by-entry sum up to rounding.
std::optional<std::vector<float>> whitening_from_covariance(std::span<const float> covariance, uint64_t d,
                                                            float eigen_floor) {
  if (d == 0 || covariance.size() / d != d || covariance.size() % d != 0) return std::nullopt;
  // Dimensions are bounded far below the BLAS integer range by the store.
  const auto n = static_cast<lapack_int>(d);
  std::vector<double> v(d * d);
  for (size_t i = 0; i < v.size(); ++i) {
    const float x = covariance[i];
    // A solver may report success on NaN input and hand back NaN vectors;
    // such a matrix has no whitening.
    if (!std::isfinite(x)) return std::nullopt;
    v[i] = x;
  }
  // The covariance is symmetric, so its row-major entries read column-major
  // are the same matrix; dsyevd overwrites it with the eigenvectors, one
  // per column.
  std::vector<double> lambda(d);
  if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, v.data(), n, lambda.data()) != 0) return std::nullopt;

  const double floor = eigen_floor;
  for (uint64_t k = 0; k < d; ++k) {
    const double l = std::isnan(lambda[k]) ? floor : std::max(lambda[k], floor);
    // sqrt(1 / sqrt(l)): each factor of B carries half of the weight.
    const double half_weight = 1.0 / std::sqrt(std::sqrt(l));
    double* column = v.data() + k * d;
    for (uint64_t i = 0; i < d; ++i) column[i] *= half_weight;
  }
  std::vector<double> product(d * d);
  cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, n, n, 1.0, v.data(), n, 0.0, product.data(), n);

  // Only the upper triangle is computed (column-major: row i <= column j);
  // W is symmetric, so each entry is mirrored.
  std::vector<float> w(d * d);
  for (uint64_t j = 0; j < d; ++j) {
    for (uint64_t i = 0; i <= j; ++i) {
      const auto entry = static_cast<float>(product[j * d + i]);
      w[i * d + j] = entry;
      w[j * d + i] = entry;
    }
  }
  return w;
}

}  // namespace cdw_index
