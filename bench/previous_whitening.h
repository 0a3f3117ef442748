// The whitening fit as it was when it took its eigendecomposition from a
// header-only solver and summed W = V diag(1/sqrt(max(lambda, floor))) V^T
// one entry at a time. Kept, frozen, as the reference the whitening
// benchmark measures the current fit against and the test compares it with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Eigenvalues>

namespace previous_whitening {

inline std::optional<std::vector<float>> whitening_from_covariance(std::span<const float> covariance, uint64_t d,
                                                                   float eigen_floor) {
  if (d == 0 || covariance.size() / d != d || covariance.size() % d != 0) return std::nullopt;
  const auto n = static_cast<Eigen::Index>(d);
  Eigen::MatrixXd c(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const float x = covariance[static_cast<size_t>(i * n + j)];
      if (!std::isfinite(x)) return std::nullopt;
      c(i, j) = x;
    }
  }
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
      w[static_cast<size_t>(i * n + j)] = static_cast<float>(sum);
      w[static_cast<size_t>(j * n + i)] = static_cast<float>(sum);
    }
  }
  return w;
}

}  // namespace previous_whitening
