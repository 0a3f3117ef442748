// The terms both 8-bit score bounds rest on: the graph build's pair filter
// (vamana/pair_bound_filter) and the flat read's codes (dense_key_codes).
// A vector is quantised to symmetric 8-bit codes with one scale, its largest
// magnitude / 127, and two norms are computed exactly in double: the norm of
// its quantisation error, and a norm at least both its own and its codes'.
// A score of two such vectors is then within reach of the codes' integer dot
// product, by Cauchy-Schwarz on the two errors plus a rounding term that
// each bound adds for its own arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace cdw_index {

// Values per 8-bit step: a vector's codes are padded with zeros to a
// multiple.
inline constexpr size_t CODE_GROUP = 4;
// Past this many values the 32-bit integer sums could overflow.
inline constexpr size_t MOST_CODED_VALUES = size_t{1} << 16;
// Codes are stored plus this, as unsigned bytes, on the side the 8-bit
// multiply-add instructions take unsigned. What the offset adds to a dot
// product is the other side's alone (the offset times the sum of its codes),
// taken off once.
inline constexpr int32_t CODE_OFFSET = 128;

inline size_t code_groups(size_t dim) { return (dim + CODE_GROUP - 1) / CODE_GROUP; }

// Past this norm a sum of products could overflow single precision, where
// the bounds no longer hold.
inline constexpr double INT8_LARGEST_BOUNDED_NORM = 0x1p60;
// Every norm counts as at least this much: with a rounding coefficient G of
// at least 2^-20 in either bound, G n n' >= 2^-100 is an absolute slack far
// above what underflow can take from any sum the bounds cover.
inline constexpr double INT8_SMALLEST_NORM = 0x1p-40;
// The terms are computed in double and stored in single precision rounded
// up, and the bounds sum a few of them in single precision: growing each by
// this factor covers those roundings with room to spare.
inline constexpr double INT8_TERM_GROWTH = 1.0 + 0x1p-16;

// A term for single precision: grown by INT8_TERM_GROWTH, rounded up.
inline float grown_bound_term(double v) {
  const double g = v * INT8_TERM_GROWTH;
  const auto f = static_cast<float>(g);
  return static_cast<double>(f) >= g ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// G: the in-order single-precision sum of D rounded products is within
// gamma_D = D u / (1 - D u) (u = 2^-24) of the real sum, relative to the sum
// of |x_d y_d| <= n n'; each bound adds a `margin` for its own
// arithmetic. Infinite past the values the integer sums hold.
inline double rounding_coefficient(size_t dim, double margin) {
  if (dim > MOST_CODED_VALUES) return std::numeric_limits<double>::infinity();
  const double du = static_cast<double>(dim) * 0x1p-24;
  return du / (1.0 - du) + margin;
}

struct Int8Terms {
  double scale = 0;
  double error_norm = 0;
  double norm = 0;
  bool bounded = false;  // false for a NaN, an infinity or a norm past INT8_LARGEST_BOUNDED_NORM
};

// Round to nearest, ties to even, without a library call (the baseline
// instruction set has no rounding instruction): exact for |v| < 2^51.
inline double round_to_integer(double v) {
  constexpr double kShift = 0x1.8p52;
  return (v + kShift) - kShift;
}

// Quantises x, handing code i (in [-127, 127]) to store(i, code) for every
// value; a vector that cannot be bounded gets code 0 throughout and terms
// with `bounded` false.
template <typename Store>
Int8Terms quantise_int8(std::span<const float> x, Store&& store) {
  float largest = 0;
  double norm_sq = 0;
  bool finite = true;
  for (float v : x) {
    finite = finite && std::isfinite(v);
    largest = std::max(largest, std::fabs(v));
    norm_sq += static_cast<double>(v) * v;
  }
  if (!finite || !(std::sqrt(norm_sq) <= INT8_LARGEST_BOUNDED_NORM)) {
    for (size_t i = 0; i < x.size(); ++i) store(i, 0);
    return {};
  }
  const float scale = largest / 127.0f;
  // Any code will do for the bounds, which measure the error of the codes
  // taken; the reciprocal only saves a division per value.
  const double reciprocal = scale > 0 ? 1.0 / static_cast<double>(scale) : 0.0;
  double error_sq = 0, quantised_sq = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const auto code = static_cast<int32_t>(std::clamp(round_to_integer(x[i] * reciprocal), -127.0, 127.0));
    store(i, code);
    // Exact: a float times a small integer fits a double.
    const double approx = static_cast<double>(scale) * code;
    const double error = static_cast<double>(x[i]) - approx;
    error_sq += error * error;
    quantised_sq += approx * approx;
  }
  return {scale, std::sqrt(error_sq), std::max({std::sqrt(norm_sq), std::sqrt(quantised_sq), INT8_SMALLEST_NORM}),
          true};
}

}  // namespace cdw_index
