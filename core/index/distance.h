#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumra::index {

// The collection's metric; smaller distances are closer under all three.
enum class Metric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// distance() for two rows of one length through the SimSIMD kernel that its
// run-time dispatch picks for the metric, looked up once at construction:
// the same bits as distance(), without the per-call dispatch. Immutable.
class DistanceKernel {
 public:
  explicit DistanceKernel(Metric metric);
  // distance(a[0..n), b[0..n), metric).
  float operator()(const float* a, const float* b, size_t n) const {
    double out = 0.0;
    fn_(a, b, n, &out);
    const float f = static_cast<float>(out);
    return negate_ ? -f : f;
  }

 private:
  using Fn = void (*)(const void* a, const void* b, unsigned long long n, double* out);
  Fn fn_;
  bool negate_;  // dot product: the negated f32 inner product
};

// The cosine distance as the cosine kernel computes it, from the dot kernel's
// a·b and the two rows' own squares a·a and b·b (square()), finished with the
// cosine kernel's own formula. The cosine kernel accumulates a·b, a·a and b·b
// side by side exactly as the dot kernel accumulates each of them, so a
// stored row's square can be kept beside it and every distance to the row
// costs one dot product: the same bits as distance(), not an approximation.
// Only where a check at construction proved that on this processor's kernels
// (edge rows and random rows, many lengths) is enabled() true; elsewhere
// callers use DistanceKernel. Immutable after construction.
class CosineFromSquares {
 public:
  // The kernels the dispatch picks for this processor; the check runs once
  // per process.
  static const CosineFromSquares& picked();
  // The kernels the dispatch would pick when only the capabilities in the
  // SimSIMD capability mask were present (tests try each level this
  // processor has). Runs the check.
  explicit CosineFromSquares(uint64_t capability_mask);
  // Disabled, with no kernels: a placeholder to assign picked() to.
  CosineFromSquares() = default;

  bool enabled() const { return finish_ != nullptr; }
  // a·a through the dot kernel: the term the cosine kernel accumulates.
  double square(const float* a, size_t n) const {
    double out = 0.0;
    dot_(a, a, n, &out);
    return out;
  }
  // The cosine distance of a and b given a2 = square(a) and b2 = square(b);
  // enabled() only.
  float operator()(const float* a, double a2, const float* b, double b2, size_t n) const {
    double ab = 0.0;
    dot_(a, b, n, &ab);
    return static_cast<float>(finish_(ab, a2, b2));
  }
  // The picked cosine kernel itself, f32 as distance() narrows it.
  float kernel(const float* a, const float* b, size_t n) const {
    double out = 0.0;
    cos_(a, b, n, &out);
    return static_cast<float>(out);
  }

 private:
  using Fn = void (*)(const void* a, const void* b, unsigned long long n, double* out);
  using Finish = double (*)(double ab, double a2, double b2);
  bool proven() const;
  Fn cos_ = nullptr;
  Fn dot_ = nullptr;
  Finish finish_ = nullptr;
};

// Distance of a to b under metric (any byte above 1 reads as DotProduct).
// Equal lengths go to SimSIMD's kernels; unequal lengths take the scalar f64
// path, where a b shorter than a non-empty a is an internal failure. Pure.
float distance(std::span<const float> a, std::span<const float> b, Metric metric);

// The inner products query·row_i for the n rows of dim floats at the start of
// rows, in row order, not negated. Rows must lie inside `rows`.
std::vector<float> dot_batch(std::span<const float> query, std::span<const float> rows, size_t dim, size_t n);

// The Euclidean norm stored beside every row: the f32 sum of squares in index
// order, starting from -0.0, then the f32 square root. Pure.
float vector_norm(std::span<const float> v);

// A total order on distances for sorts, selections and heaps: ascending, NaN last.
inline bool distance_less(float a, float b) {
  if (a != a) return false;  // NaN is never less
  if (b != b) return true;   // every number is less than NaN
  return a < b;
}

}  // namespace lumra::index
