#include "core/index/distance.h"

#include <simsimd/simsimd.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/util/check.h"

namespace lumra::index {
namespace {

// With IEEE floats every f64 lies between two f32 values (infinity included),
// so narrowing is a defined round-to-nearest.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

inline float to_f32(double x) { return static_cast<float>(x); }

static_assert(std::is_same_v<simsimd_size_t, unsigned long long> && std::is_same_v<simsimd_distance_t, double>);

// The f32 kernel of one kind exactly as simsimd_<kind>_f32 picks it on its
// first call: the best one this processor supports.
simsimd_metric_dense_punned_t find_kernel(simsimd_metric_kind_t kind) {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(kind, simsimd_datatype_f32_k, simsimd_capabilities(), simsimd_cap_any_k, &kernel,
                             &used);
  LUMRA_CHECK(kernel != nullptr, "no SimSIMD f32 kernel for the metric");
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
inline double kernel_cos(const float* a, const float* b, size_t n) {
  simsimd_distance_t out = 0.0;
  kernels().cos(a, b, n, &out);
  return out;
}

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

}  // namespace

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
    case Metric::Cosine:
      return to_f32(kernel_cos(a.data(), b.data(), a.size()));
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
