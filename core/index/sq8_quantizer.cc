#include "core/index/sq8_quantizer.h"

#include <cmath>
#include <limits>

#include "core/util/check.h"

namespace lumra::index {
namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

// One element's code: clamp to [0, 255] (NaN passes through), round half away
// from zero, then NaN becomes 0.
inline uint8_t encode_one(float v, float min, float scale) {
  float x = (v - min) / scale;
  // A range near the f32 limits can overflow v - min although the quotient is
  // small: then the quotient is taken in f64 and rounded once.
  if (std::isinf(x) && std::isfinite(v) && std::isfinite(min) && std::isfinite(scale)) {
    x = static_cast<float>((static_cast<double>(v) - static_cast<double>(min)) / static_cast<double>(scale));
  }
  if (x < 0.0f) x = 0.0f;
  if (x > 255.0f) x = 255.0f;
  x = std::round(x);
  if (x != x) return 0;
  return static_cast<uint8_t>(x);
}

}  // namespace

Sq8Quantizer Sq8Quantizer::train(std::span<const float> floats, size_t dim) {
  LUMRA_CHECK(dim != 0, "SQ8 training with dim 0");
  const size_t rows = floats.size() / dim;
  std::vector<float> mins(dim, kFloatMax);
  std::vector<float> maxs(dim, -kFloatMax);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = floats.data() + r * dim;
    for (size_t j = 0; j < dim; ++j) {
      const float v = row[j];
      // Infinities are skipped like NaN: they would give an infinite minimum or step.
      if (!std::isfinite(v)) continue;
      if (v < mins[j]) mins[j] = v;
      if (v > maxs[j]) maxs[j] = v;
    }
  }
  std::vector<float> scales(dim);
  for (size_t j = 0; j < dim; ++j) {
    if (maxs[j] < mins[j]) {  // no finite value in this dimension
      mins[j] = 0.0f;
      scales[j] = 1.0f;
      continue;
    }
    const float d = maxs[j] - mins[j];
    float scale;
    if (d == 0.0f) {
      scale = 1.0f;
    } else if (std::isinf(d)) {
      scale = maxs[j] / 255.0f - mins[j] / 255.0f;  // the range itself overflows f32
    } else {
      scale = d / 255.0f;
    }
    // A range of a few subnormals divides down to 0; keep the step positive.
    if (scale == 0.0f) scale = std::numeric_limits<float>::denorm_min();
    scales[j] = scale;
  }
  return Sq8Quantizer{std::move(mins), std::move(scales), dim};
}

std::vector<uint8_t> Sq8Quantizer::encode(std::span<const float> v) const {
  LUMRA_CHECK(v.size() <= mins.size() && v.size() <= scales.size(), "SQ8 encode: vector longer than dim");
  std::vector<uint8_t> out(v.size());
  for (size_t j = 0; j < v.size(); ++j) out[j] = encode_one(v[j], mins[j], scales[j]);
  return out;
}

std::vector<uint8_t> Sq8Quantizer::encode_all(std::span<const float> floats, size_t dim) const {
  LUMRA_CHECK(dim != 0, "SQ8 encode_all with dim 0");
  LUMRA_CHECK(dim <= mins.size() && dim <= scales.size(), "SQ8 encode_all: rows longer than dim");
  const size_t rows = floats.size() / dim;
  std::vector<uint8_t> out;
  out.reserve(rows * dim);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = floats.data() + r * dim;
    for (size_t j = 0; j < dim; ++j) out.push_back(encode_one(row[j], mins[j], scales[j]));
  }
  return out;
}

void Sq8Quantizer::decode(std::span<const uint8_t> code, std::span<float> out) const {
  LUMRA_CHECK(code.size() >= dim && out.size() >= dim, "SQ8 decode: row shorter than dim");
  LUMRA_CHECK(mins.size() >= dim && scales.size() >= dim, "SQ8 decode: quantizer shorter than dim");
  // The row never overlaps the quantizer, so the loop may run on vectors.
  const uint8_t* __restrict c = code.data();
  const float* __restrict scale = scales.data();
  const float* __restrict min = mins.data();
  float* __restrict o = out.data();
  int overflow = 0;
  for (size_t j = 0; j < dim; ++j) {
    // Two roundings, never a fused multiply-add: codes decode the same on every processor.
    const float scaled = static_cast<float>(c[j]) * scale[j];
    const float value = scaled + min[j];
    o[j] = value;
    overflow |= std::fabs(value) > kFloatMax ? 1 : 0;
  }
  if (!overflow) return;
  // code × scale can overflow where the sum would not (a range near the f32
  // limits): there the value is taken in f64 and rounded once.
  for (size_t j = 0; j < dim; ++j) {
    if (std::isinf(out[j]) && std::isfinite(scales[j]) && std::isfinite(mins[j])) {
      out[j] = static_cast<float>(static_cast<double>(code[j]) * static_cast<double>(scales[j]) +
                                  static_cast<double>(mins[j]));
    }
  }
}

}  // namespace lumra::index
