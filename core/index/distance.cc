#include "core/index/distance.h"

#include <simsimd/simsimd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/util/check.h"

namespace lumra::index {
namespace {

// With IEEE floats every f64 lies between two f32 values (infinity included),
// so narrowing is a defined round-to-nearest.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

inline float to_f32(double x) { return static_cast<float>(x); }

static_assert(std::is_same_v<simsimd_size_t, unsigned long long> && std::is_same_v<simsimd_distance_t, double>);

// The f32 kernel of one kind exactly as simsimd_<kind>_f32 picks it on its
// first call: the best one this processor supports among `allowed`.
simsimd_metric_dense_punned_t find_kernel(simsimd_metric_kind_t kind,
                                          simsimd_capability_t allowed = simsimd_cap_any_k,
                                          simsimd_capability_t* used_out = nullptr) {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(kind, simsimd_datatype_f32_k, simsimd_capabilities(), allowed, &kernel, &used);
  LUMRA_CHECK(kernel != nullptr, "no SimSIMD f32 kernel for the metric");
  if (used_out != nullptr) *used_out = used;
  // SimSIMD's own dispatch stores the punned pointer the same way; void(*)()
  // is the generic function pointer type a conversion may pass through.
  return reinterpret_cast<simsimd_metric_dense_punned_t>(reinterpret_cast<void (*)()>(kernel));
}

struct Kernels {
  simsimd_metric_dense_punned_t cos = find_kernel(simsimd_metric_cos_k);
  simsimd_metric_dense_punned_t l2sq = find_kernel(simsimd_metric_l2sq_k);
  simsimd_metric_dense_punned_t dot = find_kernel(simsimd_metric_dot_k);
};

const Kernels& kernels() {
  static const Kernels k;
  return k;
}

// The kernels write their result into out; it starts from 0.0 on every call so
// that nothing from an earlier call can leak through.
inline double kernel_l2sq(const float* a, const float* b, size_t n) {
  simsimd_distance_t out = 0.0;
  kernels().l2sq(a, b, n, &out);
  return out;
}

inline double kernel_dot(const float* a, const float* b, size_t n) {
  simsimd_distance_t out = 0.0;
  kernels().dot(a, b, n, &out);
  return out;
}

// Unequal lengths: only the first len(a) elements of b take part, summed in f64.
float scalar_distance(std::span<const float> a, std::span<const float> b, Metric metric) {
  LUMRA_CHECK(a.empty() || b.size() >= a.size(), "distance: index out of range");
  switch (metric) {
    case Metric::Cosine: {
      double dot = 0.0, aa = 0.0, bb = 0.0;
      for (size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        aa += x * x;
        bb += y * y;
      }
      const double p = std::sqrt(bb) * std::sqrt(aa);
      if (p == 0.0) return 1.0f;
      return to_f32(1.0 - dot / p);
    }
    case Metric::Euclidean: {
      double sum = 0.0;
      for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
      }
      return to_f32(sum);
    }
    default: {
      double dot = 0.0;
      for (size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      return -to_f32(dot);
    }
  }
}

#if defined(__x86_64__)
// The per-row half of the last step of SimSIMD's x86 cosine kernels, the same
// operations in the same order on one lane: from a first estimate of
// 1/sqrt(square), one Newton step. The kernels run it on both squares at once,
// one per lane; every operation is lane by lane, so each lane's result depends
// on its own square only.
__attribute__((target("avx2"))) inline double newton_step(__m128d squares, __m128d rsqrts) {
  rsqrts = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1.5), rsqrts),
                      _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(squares, _mm_set1_pd(-0.5)), rsqrts), _mm_mul_pd(rsqrts, rsqrts)));
  return _mm_cvtsd_f64(rsqrts);
}

// The AVX-512 kernel (SimSIMD's skylake level) estimates in f64.
__attribute__((target("avx2,avx512f,avx512vl"))) double root_reciprocal_skylake(double square) {
  const __m128d squares = _mm_set1_pd(square);
  return newton_step(squares, _mm_maskz_rsqrt14_pd(0xFF, squares));
}

// The AVX2 kernel (haswell level) estimates through the f32 reciprocal root.
__attribute__((target("avx2"))) double root_reciprocal_haswell(double square) {
  const __m128d squares = _mm_set1_pd(square);
  return newton_step(squares, _mm_cvtps_pd(_mm_rsqrt_ps(_mm_cvtpd_ps(squares))));
}
#endif

// Rows of length n that the check pairs with each other: the edge cases of
// the formula's branches and of the approximate root (zero, NaN, infinite,
// huge, tiny, subnormal, a duplicate and a scaled copy) and random rows, some
// with one edge element.
std::vector<std::vector<float>> check_rows(size_t n) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  uint64_t state = 0x9E3779B97F4A7C15ull ^ n;
  const auto next = [&state] {  // a fixed sequence of values in [-2, 2)
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<int32_t>(state >> 40) - (1 << 23)) / static_cast<float>(1 << 22);
  };
  std::vector<std::vector<float>> rows;
  for (float fill : {0.0f, -0.0f, nan, inf, -inf, 3e38f, 4e18f, 1e-15f, 1e-20f, denorm, 1e-40f, 1.0f}) {
    rows.emplace_back(n, fill);
  }
  for (int r = 0; r < 8; ++r) {
    std::vector<float> row(n);
    for (float& x : row) x = next();
    rows.push_back(row);
  }
  rows.push_back(rows.back());
  std::vector<float> scaled = rows.back();
  for (float& x : scaled) x *= 1e18f;
  rows.push_back(scaled);
  const float edges[] = {nan, inf, -inf, 3e38f, denorm, 0.0f};
  for (size_t e = 0; e < std::size(edges); ++e) {
    std::vector<float> row = rows[12 + e];
    row[(e * 7) % n] = edges[e];
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

const CosineFromSquares& CosineFromSquares::picked() {
  static const CosineFromSquares picked(simsimd_cap_any_k);
  return picked;
}

CosineFromSquares::CosineFromSquares(uint64_t capability_mask) {
  const auto allowed = static_cast<simsimd_capability_t>(capability_mask);
  simsimd_capability_t cos_level = simsimd_cap_serial_k, dot_level = simsimd_cap_serial_k;
  cos_ = find_kernel(simsimd_metric_cos_k, allowed, &cos_level);
  dot_ = find_kernel(simsimd_metric_dot_k, allowed, &dot_level);
  // Only a dot kernel of the cosine kernel's own level accumulates as it does.
  if (cos_level != dot_level) return;
#if defined(__x86_64__)
  if (cos_level == simsimd_cap_skylake_k) root_reciprocal_ = root_reciprocal_skylake;
  if (cos_level == simsimd_cap_haswell_k) root_reciprocal_ = root_reciprocal_haswell;
#endif
  if (root_reciprocal_ != nullptr && !proven()) root_reciprocal_ = nullptr;
}

bool CosineFromSquares::all_zero(const float* a, size_t n) {
  return std::all_of(a, a + n, [](float x) { return x == 0.0f; });
}

float CosineFromSquares::wide(const float* a, const float* b, size_t n) {
  // Every f32 squared and summed in f64 stays finite and exact enough.
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  const double p = std::sqrt(aa) * std::sqrt(bb);
  if (p == 0) return 1.0f;  // a wide row is never zero, so the other one is
  const double result = 1 - ab / p;
  return static_cast<float>(result < 0 ? 0 : result);  // NaN stays NaN
}

// Only pairs of rows the kernel can score take the formula.
bool CosineFromSquares::proven() const {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {63, 64, 65, 96, 127, 128, 129, 384, 385, 768, 1536}) lengths.push_back(n);
  for (size_t n : lengths) {
    const std::vector<std::vector<float>> rows = check_rows(n);
    std::vector<RowSquare> squares;
    for (const std::vector<float>& row : rows) squares.push_back(row_square(row.data(), n));
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = 0; j < rows.size(); ++j) {
        if (squares[i].wide() || squares[j].wide()) continue;
        const float want = kernel(rows[i].data(), rows[j].data(), n);
        const float got = (*this)(rows[i].data(), squares[i], rows[j].data(), squares[j], n);
        if (std::memcmp(&got, &want, sizeof got) != 0) return false;
      }
    }
  }
  return true;
}

DistanceKernel::DistanceKernel(Metric metric) {
  const Kernels& k = kernels();
  switch (metric) {
    case Metric::Cosine:
      fn_ = k.cos;
      break;
    case Metric::Euclidean:
      fn_ = k.l2sq;
      break;
    default:
      fn_ = k.dot;
      break;
  }
  negate_ = metric != Metric::Cosine && metric != Metric::Euclidean;
}

float distance(std::span<const float> a, std::span<const float> b, Metric metric) {
  if (a.size() != b.size()) return scalar_distance(a, b, metric);
  switch (metric) {
    case Metric::Cosine: {
      const CosineFromSquares& cos = CosineFromSquares::picked();
      const size_t n = a.size();
      return cos(a.data(), cos.row_square(a.data(), n), b.data(), cos.row_square(b.data(), n), n);
    }
    case Metric::Euclidean:
      return to_f32(kernel_l2sq(a.data(), b.data(), a.size()));
    default:
      // Negating after the rounding keeps -(x) exactly the negation of the f32 inner product.
      return -to_f32(kernel_dot(a.data(), b.data(), a.size()));
  }
}

std::vector<float> dot_batch(std::span<const float> query, std::span<const float> rows, size_t dim, size_t n) {
  std::vector<float> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i * dim;  // cannot overflow once the previous end did not
    LUMRA_CHECK(dim == 0 || i + 1 <= std::numeric_limits<size_t>::max() / dim, "dot_batch: slice range");
    const size_t end = begin + dim;
    LUMRA_CHECK(end <= rows.size(), "dot_batch: slice range");
    const float* row = rows.data() + begin;
    if (dim == query.size()) {
      out.push_back(to_f32(kernel_dot(query.data(), row, dim)));
      continue;
    }
    LUMRA_CHECK(query.size() <= dim, "dot_batch: index out of range");
    double sum = 0.0;
    for (size_t j = 0; j < query.size(); ++j) sum += static_cast<double>(query[j]) * static_cast<double>(row[j]);
    out.push_back(to_f32(sum));
  }
  return out;
}

float vector_norm(std::span<const float> v) {
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace lumra::index
