#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace lumra::index {

// The collection's metric; smaller distances are closer under all three.
enum class Metric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// distance() for two rows of one length through the SimSIMD kernel that its
// run-time dispatch picks for the metric, looked up once at construction:
// the same bits as distance(), without the per-call dispatch, except that
// cosine is the kernel's own value also for rows outside its range (see
// CosineFromSquares), as the walks on decoded SQ8 rows take it. Immutable.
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

// What the cosine kernel derives from one row alone: the row's square a·a as
// the kernel accumulates it, and the kernel's refined estimate of 1/sqrt(a·a)
// (an f64 approximate root and one Newton step, per row independently of the
// other row). A row whose square the kernel's f32 sums cannot hold (one that
// overflows f32 or sinks below its normal range, or a NaN or infinite
// element) is marked wide: its square is NaN.
struct RowSquare {
  double square;
  double root_reciprocal;
  bool wide() const { return square != square; }
};

// The collection's one cosine distance. For rows whose squares lie inside
// the range the kernel's f32 sums hold, it is the cosine kernel's own value;
// a pair with a wide row is scored in f64 instead, where the kernel's sums
// would overflow or vanish and put the row at distance 0 or 1 from every
// other (1 - a·b / (|a| |b|), clamped at 0; NaN for a NaN or infinite
// element, so such a row ranks last). Where a check at construction proved
// that on this processor's kernels (edge rows and random rows, many lengths),
// enabled() is true and a pair costs one dot product: the cosine kernel
// accumulates a·b, a·a and b·b side by side exactly as the dot kernel
// accumulates each, and its last step treats each row's square on its own,
// so a stored row's terms are kept beside it, the same bits, not an
// approximation. Elsewhere a pair costs the cosine kernel. Immutable after
// construction.
class CosineFromSquares {
 public:
  // The kernels the dispatch picks for this processor; the check runs once
  // per process.
  static const CosineFromSquares& picked();
  // The kernels the dispatch would pick when only the capabilities in the
  // SimSIMD capability mask were present (tests try each level this
  // processor has). Runs the check.
  explicit CosineFromSquares(uint64_t capability_mask);
  // No kernels: a placeholder to assign picked() to.
  CosineFromSquares() = default;

  // Whether a pair costs one dot product rather than the cosine kernel.
  bool enabled() const { return root_reciprocal_ != nullptr; }
  // The row's own terms.
  RowSquare row_square(const float* a, size_t n) const {
    double square = 0.0;
    dot_(a, a, n, &square);
    if (!(square >= kSmallestSquare && square < kLargestSquare) && !(square == 0 && all_zero(a, n))) {
      return {std::numeric_limits<double>::quiet_NaN(), 0.0};
    }
    return {square, enabled() ? root_reciprocal_(square) : 0.0};
  }
  // The cosine distance of a and b given their row_square()s.
  float operator()(const float* a, const RowSquare& at, const float* b, const RowSquare& bt, size_t n) const {
    if (at.wide() || bt.wide()) [[unlikely]] return wide(a, b, n);
    if (!enabled()) return kernel(a, b, n);
    double ab = 0.0;
    dot_(a, b, n, &ab);
    // The kernel's last step: both squares zero is distance 0, a zero a·b
    // is 1, else 1 - a·b / (|a| |b|) from the two estimates, clamped at 0.
    if (at.square == 0 && bt.square == 0) return 0.0f;
    if (ab == 0) return 1.0f;
    const double result = 1 - ab * at.root_reciprocal * bt.root_reciprocal;
    return static_cast<float>(result > 0 ? result : 0);
  }
  // The picked cosine kernel itself, f32 as distance() narrows it.
  float kernel(const float* a, const float* b, size_t n) const {
    double out = 0.0;
    cos_(a, b, n, &out);
    return static_cast<float>(out);
  }

 private:
  // Squares in [2^-100, 2^126) keep every f32 sum of the kernels finite,
  // whatever the order of accumulation (each partial sum of a·a is at most
  // a·a, and of a·b at most |a| |b|), and their rounding far below the f32
  // precision of the distance.
  static constexpr double kSmallestSquare = 0x1p-100;
  static constexpr double kLargestSquare = 0x1p126;
  using Fn = void (*)(const void* a, const void* b, unsigned long long n, double* out);
  static bool all_zero(const float* a, size_t n);
  static float wide(const float* a, const float* b, size_t n);
  bool proven() const;
  Fn cos_ = nullptr;
  Fn dot_ = nullptr;
  double (*root_reciprocal_)(double square) = nullptr;
};

// Distance of a to b under metric (any byte above 1 reads as DotProduct).
// Equal lengths go to SimSIMD's kernels, cosine as CosineFromSquares::picked()
// scores the pair; unequal lengths take the scalar f64 path, where a b
// shorter than a non-empty a is an internal failure. Pure.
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
