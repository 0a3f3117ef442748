// The whitening fit against the earlier one it replaced (kept frozen in
// bench/), on covariances of several dimensions and ranks: the same matrix
// up to rounding, whatever the eigensolver and the order of the sums.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "index/per_token/per_token.h"
#include "index/per_token/per_token_whitening.h"
#include "previous_whitening.h"

namespace cdw_index {
namespace {

// The covariance of `rows` token rows of dimension d drawn from a rank-`rank`
// distribution (plus a mean, which the covariance removes), summed in double
// and stored as float32, exactly symmetric as the store's is.
std::vector<float> covariance_of_rank(size_t d, size_t rank, size_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> mix(rank * d);
  for (double& m : mix) m = normal(rng);
  std::vector<double> x(rows * d, 0.0);
  std::vector<double> mean(d, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < rank; ++k) {
      const double z = normal(rng);
      for (size_t j = 0; j < d; ++j) x[r * d + j] += z * mix[k * d + j];
    }
    for (size_t j = 0; j < d; ++j) {
      x[r * d + j] += 3.0;
      mean[j] += x[r * d + j] / static_cast<double>(rows);
    }
  }
  std::vector<float> c(d * d);
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = i; j < d; ++j) {
      double sum = 0.0;
      for (size_t r = 0; r < rows; ++r) sum += (x[r * d + i] - mean[i]) * (x[r * d + j] - mean[j]);
      c[i * d + j] = c[j * d + i] = static_cast<float>(sum / static_cast<double>(rows));
    }
  }
  return c;
}

struct FitCase {
  size_t d;
  size_t rank;  // rank < d: the null space is whitened by the floor
  size_t rows;
};

TEST(WhiteningFit, MatchesTheEarlierFitUpToRounding) {
  const FitCase cases[] = {
      {1, 1, 4},    {2, 1, 8},     {3, 3, 12},    {17, 5, 64},    {17, 17, 64},
      {64, 1, 200}, {64, 16, 200}, {64, 64, 300}, {130, 40, 400}, {256, 256, 800},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.d << " rank=" << c.rank << " rows=" << c.rows);
    const std::vector<float> cov = covariance_of_rank(c.d, c.rank, c.rows, static_cast<uint32_t>(c.d * 31 + c.rank));
    const auto earlier = previous_whitening::whitening_from_covariance(cov, c.d, WHITENING_EIGEN_FLOOR);
    const auto current = whitening_from_covariance(cov, c.d, WHITENING_EIGEN_FLOOR);
    ASSERT_TRUE(earlier.has_value());
    ASSERT_TRUE(current.has_value());
    ASSERT_EQ(current->size(), c.d * c.d);
    float largest = 0.0f;
    float diff = 0.0f;
    for (size_t i = 0; i < earlier->size(); ++i) {
      largest = std::max(largest, std::fabs((*earlier)[i]));
      diff = std::max(diff, std::fabs((*earlier)[i] - (*current)[i]));
    }
    EXPECT_LE(diff, 1e-4f * largest);
    for (size_t i = 0; i < c.d; ++i) {
      for (size_t j = 0; j < i; ++j) ASSERT_EQ((*current)[i * c.d + j], (*current)[j * c.d + i]);
    }
  }
}

TEST(WhiteningFit, RefusesWhatHasNoWhitening) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(whitening_from_covariance({}, 0, WHITENING_EIGEN_FLOOR).has_value());
  EXPECT_FALSE(whitening_from_covariance(std::vector<float>{1.0f, 0.0f, 0.0f}, 2, WHITENING_EIGEN_FLOOR));
  EXPECT_FALSE(whitening_from_covariance(std::vector<float>{1.0f, nan, nan, 1.0f}, 2, WHITENING_EIGEN_FLOOR));
  EXPECT_FALSE(whitening_from_covariance(std::vector<float>{inf, 0.0f, 0.0f, 1.0f}, 2, WHITENING_EIGEN_FLOOR));
  // All-zero covariance: every eigenvalue is floored.
  const auto floored = whitening_from_covariance(std::vector<float>(4, 0.0f), 2, WHITENING_EIGEN_FLOOR);
  ASSERT_TRUE(floored.has_value());
  EXPECT_NEAR((*floored)[0], 1.0f / std::sqrt(WHITENING_EIGEN_FLOOR), 1e-2f);
  EXPECT_EQ((*floored)[1], 0.0f);
}

}  // namespace
}  // namespace cdw_index
