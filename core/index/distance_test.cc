#include "core/index/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <simsimd/simsimd.h>

#include <cstring>

#include "core/util/check.h"

namespace lumra::index {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class DistanceTest : public testing::Test {
 protected:
  std::vector<float> random_vector(size_t n) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng_);
    return v;
  }

  std::mt19937 rng_{20240611};
};

struct Reference {
  double cosine, euclidean, dot, dot_magnitude;
};

Reference reference(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0, l2 = 0, mag = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    aa += x * x;
    bb += y * y;
    l2 += (x - y) * (x - y);
    mag += std::abs(x * y);
  }
  return {1.0 - dot / (std::sqrt(aa) * std::sqrt(bb)), l2, -dot, mag};
}

TEST_F(DistanceTest, KernelsMatchF64ReferenceAcrossDimensions) {
  std::vector<size_t> dims;
  for (size_t d = 1; d <= 70; ++d) dims.push_back(d);
  for (size_t d : {95, 96, 97, 127, 128, 129, 255, 256, 257, 384, 511, 512, 513, 768, 1000, 1023, 1024, 1025,
                   1536, 1599, 1600}) {
    dims.push_back(d);
  }
  for (size_t d : dims) {
    SCOPED_TRACE("dim " + std::to_string(d));
    const std::vector<float> a = random_vector(d), b = random_vector(d);
    const Reference ref = reference(a, b);
    EXPECT_NEAR(distance(a, b, Metric::Cosine), ref.cosine, 1e-4);
    EXPECT_NEAR(distance(a, b, Metric::Euclidean), ref.euclidean, 1e-5 * ref.euclidean + 1e-6);
    EXPECT_NEAR(distance(a, b, Metric::DotProduct), ref.dot, 1e-5 * ref.dot_magnitude + 1e-6);
    // Any byte above 1 reads as DotProduct.
    EXPECT_EQ(distance(a, b, static_cast<Metric>(7)), distance(a, b, Metric::DotProduct));
  }
}

TEST_F(DistanceTest, KernelSpecialCases) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    Metric metric;
    float expected;  // NaN: expect NaN
  };
  const Case cases[] = {
      {"cosine of two zero vectors", {0, 0, 0}, {0, 0, 0}, Metric::Cosine, 0.0f},
      {"cosine of zero and non-zero", {0, 0, 0}, {1, 2, 3}, Metric::Cosine, 1.0f},
      {"cosine of orthogonal vectors", {1, 0}, {0, 5}, Metric::Cosine, 1.0f},
      {"cosine of opposite vectors", {1, 2}, {-1, -2}, Metric::Cosine, 2.0f},
      {"cosine with a NaN", {kNaN, 1}, {1, 1}, Metric::Cosine, kNaN},
      {"cosine with an infinity", {1, 1}, {-std::numeric_limits<float>::infinity(), 1}, Metric::Cosine, kNaN},
      {"euclidean is squared", {0, 0}, {3, 4}, Metric::Euclidean, 25.0f},
      {"euclidean with a NaN", {kNaN, 0}, {3, 4}, Metric::Euclidean, kNaN},
      {"dot product is negated", {1, 2}, {3, 4}, Metric::DotProduct, -11.0f},
      {"dot product with a NaN", {1, kNaN}, {3, 4}, Metric::DotProduct, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float d = distance(c.a, c.b, c.metric);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(d)) << d;
    } else {
      EXPECT_NEAR(d, c.expected, 1e-6f);
    }
  }
  const std::vector<float> zero(4, 0.0f);
  const float dot_zero = distance(zero, zero, Metric::DotProduct);
  EXPECT_EQ(dot_zero, 0.0f);
  EXPECT_TRUE(std::signbit(dot_zero)) << "the negation follows the rounding, giving -0.0";
}

TEST_F(DistanceTest, CosineOfAVectorWithItselfIsNeverNegative) {
  for (size_t d : {1, 3, 16, 17, 100, 1537}) {
    const std::vector<float> v = random_vector(d);
    const float c = distance(v, v, Metric::Cosine);
    EXPECT_GE(c, 0.0f) << "dim " << d;
    EXPECT_LT(c, 1e-5f) << "dim " << d;
  }
}

TEST_F(DistanceTest, UnequalLengthsTakeTheScalarPath) {
  const std::vector<float> a{1, 2}, b{3, 4, 100};  // only b's first two elements take part
  EXPECT_FLOAT_EQ(distance(a, b, Metric::Cosine), static_cast<float>(1.0 - 11.0 / (5.0 * std::sqrt(5.0))));
  EXPECT_EQ(distance(a, b, Metric::Euclidean), 8.0f);
  EXPECT_EQ(distance(a, b, Metric::DotProduct), -11.0f);

  // The scalar cosine is exactly 1 whenever either norm is zero, and NaN is not clamped.
  const std::vector<float> zero{0, 0}, with_nan{kNaN, 1};
  EXPECT_EQ(distance(zero, b, Metric::Cosine), 1.0f);
  EXPECT_EQ(distance(a, std::vector<float>{0, 0, 7}, Metric::Cosine), 1.0f);
  EXPECT_TRUE(std::isnan(distance(with_nan, b, Metric::Cosine)));

  const std::vector<float> empty;
  EXPECT_EQ(distance(empty, b, Metric::Cosine), 1.0f);
  EXPECT_EQ(distance(empty, b, Metric::Euclidean), 0.0f);
  const float dot_empty = distance(empty, b, Metric::DotProduct);
  EXPECT_EQ(dot_empty, 0.0f);
  EXPECT_TRUE(std::signbit(dot_empty));
}

TEST_F(DistanceTest, ScalarPathSumsInF64) {
  // In f32, 1e8 + 1 + 1 + ... stays 1e8; in f64 the small terms survive.
  std::vector<float> a{1e4f}, b{1e4f, 0};
  for (int i = 0; i < 100; ++i) {
    a.push_back(1.0f);
    b.insert(b.end() - 1, 1.0f);
  }
  EXPECT_EQ(distance(a, b, Metric::DotProduct), -100000100.0f);
}

TEST_F(DistanceTest, FirstLongerThanSecondIsAnInternalFailure) {
  const std::vector<float> a{1, 2, 3}, b{1, 2};
  for (Metric m : {Metric::Cosine, Metric::Euclidean, Metric::DotProduct}) {
    EXPECT_THROW((void)distance(a, b, m), InternalFailure);
  }
  EXPECT_THROW((void)distance(a, std::vector<float>{}, Metric::Euclidean), InternalFailure);
}

TEST_F(DistanceTest, DotBatchGivesPlainInnerProductsInRowOrder) {
  const std::vector<float> query{1, 2};
  const std::vector<float> rows{3, 4, 0, 0, -1, 0.5f, 9, 9};  // the last row is left out (n = 3)
  EXPECT_EQ(dot_batch(query, rows, 2, 3), (std::vector<float>{11, 0, 0}));
  EXPECT_TRUE(dot_batch(query, rows, 2, 0).empty());
  EXPECT_TRUE(dot_batch(query, {}, 2, 0).empty());

  // Random rows agree with the pairwise distance, up to its negation.
  const size_t dim = 37, n = 20;
  const std::vector<float> q = random_vector(dim), many = random_vector(dim * n);
  const std::vector<float> dots = dot_batch(q, many, dim, n);
  ASSERT_EQ(dots.size(), n);
  for (size_t i = 0; i < n; ++i) {
    std::span<const float> row(many.data() + i * dim, dim);
    EXPECT_EQ(dots[i], -distance(q, row, Metric::DotProduct)) << "row " << i;
  }
}

TEST_F(DistanceTest, DotBatchScalarPathAndBounds) {
  const std::vector<float> rows{3, 4, 100, 1, 1, 100};
  // A query shorter than dim reads only the first elements of each row.
  EXPECT_EQ(dot_batch(std::vector<float>{1, 2}, rows, 3, 2), (std::vector<float>{11, 3}));
  EXPECT_EQ(dot_batch(std::vector<float>{}, rows, 3, 2), (std::vector<float>{0, 0}));
  // A query longer than a row, or rows beyond the data, are internal failures.
  EXPECT_THROW((void)dot_batch(std::vector<float>{1, 2, 3, 4}, rows, 3, 2), InternalFailure);
  EXPECT_THROW((void)dot_batch(std::vector<float>{1, 2, 3}, rows, 3, 3), InternalFailure);
  EXPECT_THROW((void)dot_batch(std::vector<float>{1}, rows, std::numeric_limits<size_t>::max() / 2 + 1, 2),
               InternalFailure);
}

TEST_F(DistanceTest, NormSumsSquaresInF32InIndexOrder) {
  EXPECT_EQ(vector_norm(std::vector<float>{3, 4}), 5.0f);
  EXPECT_EQ(vector_norm(std::vector<float>{0, 0, 0}), 0.0f);
  EXPECT_EQ(vector_norm(std::vector<float>{}), 0.0f);
  EXPECT_EQ(vector_norm(std::vector<float>{-2}), 2.0f);

  // 1e8 first absorbs every later 1 in f32; the other order keeps them.
  std::vector<float> big_first{1e4f}, big_last(100, 1.0f);
  big_first.insert(big_first.end(), 100, 1.0f);
  big_last.push_back(1e4f);
  EXPECT_EQ(vector_norm(big_first), 1e4f);
  EXPECT_EQ(vector_norm(big_last), std::sqrt(100.0f + 1e8f));
  EXPECT_NE(vector_norm(big_last), 1e4f);
}

uint64_t bits(float x) {
  uint32_t u = 0;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Whether d is the cosine distance of a and b: within 1e-6 of the f64 value
// (clamped at 0), 1 when either is all zero, NaN when either holds a NaN or
// an infinity.
bool near_true_cosine(const std::vector<float>& a, const std::vector<float>& b, float d) {
  const auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  if (!finite(a) || !finite(b)) return std::isnan(d);
  const auto zero = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
  };
  if (zero(a) || zero(b)) return d == 1.0f;
  return std::abs(d - std::max(0.0, reference(a, b).cosine)) <= 1e-6;
}

// Rows whose squares overflow f32 or sink below its normal range, and rows
// holding a NaN or an infinity, where the kernel's f32 sums give 0 or 1 for
// any partner: the true cosine, or NaN, whichever path scores the pair.
TEST_F(DistanceTest, CosineOutsideTheKernelsRangeIsTheTrueValue) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> a, b;
  };
  std::vector<float> huge = random_vector(48);
  for (float& x : huge) x *= 1e20f;
  std::vector<float> near_huge = huge;
  near_huge[5] *= 1.5f;
  const Case cases[] = {
      {"squares above f32", {3e19f, 4e19f}, {4, 3}},
      {"both above f32", huge, near_huge},
      {"all subnormal", {1e-40f, 2e-40f}, {2e-40f, 1e-40f}},
      {"tiny against unit", {1e-25f, 1e-25f}, {1, 0}},
      {"tiny and orthogonal", {1e-25f, 0}, {0, 1}},
      {"tiny against zero", {1e-25f, 0}, {0, 0}},
      {"a NaN", {kNaN, 1}, {1, 1}},
      {"an infinity", {inf, 1}, {1, 1}},
  };
  const CosineFromSquares& cos = CosineFromSquares::picked();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool swapped : {false, true}) {
      const std::vector<float>& a = swapped ? c.b : c.a;
      const std::vector<float>& b = swapped ? c.a : c.b;
      const float d = distance(a, b, Metric::Cosine);
      EXPECT_TRUE(near_true_cosine(a, b, d)) << d;
      const size_t n = a.size();
      EXPECT_EQ(bits(cos(a.data(), cos.row_square(a.data(), n), b.data(), cos.row_square(b.data(), n), n)), bits(d));
    }
  }
}

// Cosine from the dot kernel and kept squares must give the cosine kernel's
// bits on every pair of rows inside its range: random rows of many lengths and the rows that reach the
// formula's special branches and the approximate root's edges, in both orders
// (the two squares are not symmetric in the formula). Each capability level
// this processor has is tried, so a level that fails its check is seen to
// fall back rather than to differ.
TEST_F(DistanceTest, CosineFromSquaresGivesTheKernelsBits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  const uint64_t levels[] = {simsimd_cap_any_k, simsimd_cap_haswell_k | simsimd_cap_serial_k, simsimd_cap_serial_k};
  size_t enabled = 0;
  for (uint64_t level : levels) {
    const CosineFromSquares cos(level);
    if (!cos.enabled()) continue;
    ++enabled;
    for (size_t n : {1, 2, 7, 15, 16, 17, 31, 33, 48, 96, 100, 128, 255, 384, 1000}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", dim " + std::to_string(n));
      std::vector<std::vector<float>> rows;
      for (int r = 0; r < 40; ++r) rows.push_back(random_vector(n));
      for (float fill : {0.0f, kNaN, inf, -inf, 1e30f, 1e-30f, denorm}) rows.emplace_back(n, fill);
      for (float edge : {kNaN, inf, 3e38f, denorm, 0.0f}) {
        std::vector<float> row = random_vector(n);
        row[n / 2] = edge;
        rows.push_back(row);
      }
      rows.push_back(rows[0]);
      std::vector<RowSquare> squares;
      for (const std::vector<float>& r : rows) squares.push_back(cos.row_square(r.data(), n));
      size_t differing = 0, wide = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < rows.size(); ++j) {
          const float got = cos(rows[i].data(), squares[i], rows[j].data(), squares[j], n);
          if (squares[i].wide() || squares[j].wide()) {
            ++wide;
            EXPECT_TRUE(near_true_cosine(rows[i], rows[j], got)) << i << " " << j << ": " << got;
            continue;
          }
          differing += bits(got) != bits(cos.kernel(rows[i].data(), rows[j].data(), n));
        }
      }
      EXPECT_EQ(differing, 0u);
      EXPECT_GT(wide, 0u);
    }
  }
  // On x86 processors with AVX2 or AVX-512 the check must pass: a failure
  // there means every cosine walk has fallen back to the slower kernel.
  const CosineFromSquares& picked = CosineFromSquares::picked();
  if ((simsimd_capabilities() & (simsimd_cap_haswell_k | simsimd_cap_skylake_k)) == 0) {
    GTEST_SKIP() << "no x86 SIMD level for cosine from squares on this processor";
  }
  EXPECT_TRUE(picked.enabled()) << "the start-up check rejected this processor's kernels";
  // The first two levels pick AVX-512 or AVX2 (the same kernel where the
  // processor lacks AVX-512), and both have a root of their own.
  EXPECT_EQ(enabled, 2u);
  for (size_t n : {3, 128}) {
    const std::vector<float> a = random_vector(n), b = random_vector(n);
    EXPECT_EQ(bits(picked(a.data(), picked.row_square(a.data(), n), b.data(), picked.row_square(b.data(), n), n)),
              bits(distance(a, b, Metric::Cosine)));
  }
}

}  // namespace
}  // namespace lumra::index
