#include "keys/int8_group.h"

#include <algorithm>
#include <cmath>

namespace cdw_keys {
namespace {

// Rounds halves away from zero and clamps before converting: a float outside
// the int8 range (or a NaN) must never reach the conversion itself.
int8_t to_code(float scaled) {
  if (std::isnan(scaled)) return 0;
  const float r = std::clamp(std::round(scaled), -127.0f, 127.0f);
  return static_cast<int8_t>(r);
}

// Largest absolute value, NaNs ignored, starting from `floor`.
float max_abs(std::span<const float> values, float floor) {
  float m = floor;
  for (float x : values) {
    if (std::isnan(x)) continue;
    m = std::max(m, std::fabs(x));
  }
  return m;
}

}  // namespace

Int8GroupQuantized int8_group_quantize(uint64_t dim, std::span<const float> values) {
  if (values.size() != dim) return {};
  const size_t groups = (values.size() + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
  Int8GroupQuantized q;
  q.dim = dim;
  q.data.assign(groups * INT8_GROUP_SIZE, 0);
  q.scales.reserve(groups);
  for (size_t g = 0; g < groups; ++g) {
    const size_t begin = g * INT8_GROUP_SIZE;
    const auto group = values.subspan(begin, std::min(INT8_GROUP_SIZE, values.size() - begin));
    const float scale = max_abs(group, 1e-12f) / 127.0f;
    q.scales.push_back(scale);
    for (size_t i = 0; i < group.size(); ++i) q.data[begin + i] = to_code(group[i] / scale);
  }
  return q;
}

std::vector<float> int8_group_dequantize(const Int8GroupQuantized& q, uint64_t dim) {
  if (q.dim != dim) return {};
  // A hand-built record whose arrays are too short for its dim decodes to
  // nothing rather than reading past them.
  const uint64_t groups = (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE;
  if (q.data.size() < dim || q.scales.size() < groups) return {};
  std::vector<float> out(dim);
  for (size_t i = 0; i < dim; ++i) {
    out[i] = static_cast<float>(q.data[i]) * q.scales[i / INT8_GROUP_SIZE];
  }
  return out;
}

Int8Vector int8_quantize_vector(std::span<const float> values) {
  const float m = max_abs(values, 0.0f);
  Int8Vector q;
  q.scale = m != 0.0f ? m / 127.0f : 1.0f;
  const float reciprocal = 1.0f / q.scale;
  q.values.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) q.values[i] = to_code(values[i] * reciprocal);
  return q;
}

}  // namespace cdw_keys
