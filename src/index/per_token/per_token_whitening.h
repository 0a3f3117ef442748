// The whitening transform of a covariance matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cdw_index {

// W = V diag(1 / sqrt(max(lambda_k, floor))) V^T for the symmetric
// eigendecomposition C = V diag(lambda) V^T of the d x d row-major covariance,
// computed in double precision (a NaN eigenvalue counts as the floor) and
// returned as float32, row-major. nullopt when covariance does not hold d x d
// values or the eigendecomposition fails (for instance on non-finite input).
std::optional<std::vector<float>> whitening_from_covariance(std::span<const float> covariance, uint64_t d,
                                                            float eigen_floor);

}  // namespace cdw_index
