#include "retrieval/per_token_whitening.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace cdw_retrieval {

std::optional<std::vector<float>> whitening_from_covariance(std::span<const float> covariance, uint64_t d,
                                                            float eigen_floor) {
  if (d == 0 || covariance.size() / d != d || covariance.size() % d != 0) return std::nullopt;
  const auto n = static_cast<Eigen::Index>(d);
  Eigen::MatrixXd c(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const float x = covariance[static_cast<size_t>(i * n + j)];
      // The solver may report success on NaN input and hand back NaN
      // vectors; such a matrix has no whitening.
      if (!std::isfinite(x)) return std::nullopt;
      c(i, j) = x;
    }
  }
  // The decomposition is the only thing borrowed from the library; the
  // product that rebuilds W below is ours, summed in a fixed order.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(c, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd& lambda = solver.eigenvalues();
  const Eigen::MatrixXd& v = solver.eigenvectors();

  const double floor = eigen_floor;
  std::vector<double> inv_sqrt(d);
  for (uint64_t k = 0; k < d; ++k) {
    const double l = lambda(static_cast<Eigen::Index>(k));
    inv_sqrt[k] = 1.0 / std::sqrt(std::isnan(l) ? floor : std::max(l, floor));
  }
  std::vector<float> w(d * d);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = i; j < n; ++j) {
      double sum = 0.0;
      for (Eigen::Index k = 0; k < n; ++k) sum += inv_sqrt[static_cast<size_t>(k)] * v(i, k) * v(j, k);
      // W is symmetric: the upper triangle is mirrored instead of summed
      // again, which halves the work (the mirrored entry may differ from a
      // direct sum in the last bit of a double).
      w[static_cast<size_t>(i * n + j)] = static_cast<float>(sum);
      w[static_cast<size_t>(j * n + i)] = static_cast<float>(sum);
    }
  }
  return w;
}

}  // namespace cdw_retrieval
