/*
 * Checks the SQ8 quantizer against exact expected codes, trained minimums and steps. The cases
 * cover rounding and clamping, per-dimension training on whole rows, degenerate and near-f32-limit
 * ranges, bit-exact decoding and the LUMRA_CHECK failures on misuse. Most cases go through
 * one-dimensional quantizers so that each expected code can be traced by hand from (v - min) /
 * scale.
 */
#include "core/index/sq8_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/util/check.h"

namespace lumra::index {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

class Sq8QuantizerTest : public testing::Test {
 protected:
  // Trained on 0 and 255 in one dimension: minimum 0, scale 1.
  static Sq8Quantizer unit_quantizer() { return Sq8Quantizer::train(std::vector<float>{0, 255}, 1); }

  // Encodes a one-element vector, so q must have at least one dimension.
  static uint8_t code_of(const Sq8Quantizer& q, float v) { return q.encode(std::vector<float>{v})[0]; }
};

// With min 0 and step 1 the code is just the value rounded and clamped, so each case reads
// directly: 2.5 goes up to 3 and 1.5 to 2, which shows half away from zero rather than to even.
TEST_F(Sq8QuantizerTest, EncodeRoundsHalfAwayFromZeroAndClamps) {
  const Sq8Quantizer q = unit_quantizer();
  ASSERT_EQ(q.mins, std::vector<float>{0.0f});
  ASSERT_EQ(q.scales, std::vector<float>{1.0f});
  struct Case {
    float value;
    uint8_t code;
  };
  // 0.49999997 and 254.49998 sit just below a half and must round down; NaN maps to 0, and
  // ±infinity reach the clamp as infinite quotients because the f64 retry only runs for finite
  // inputs.
  const Case cases[] = {
      {2.5f, 3},   {2.4f, 2},   {0.5f, 1},     {0.49999997f, 0}, {1.5f, 2},  {254.5f, 255}, {254.49998f, 254},
      {-7.0f, 0},  {300.0f, 255}, {kNaN, 0},   {kInf, 255},      {-kInf, 0}, {0.0f, 0},     {255.0f, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(q, c.value), c.code) << "value " << c.value;
}

// Eleven floats with dim 3 give three whole rows. Dimension 0 spans -1..3, so its step is 4/255;
// dimension 1 is always 5 and dimension 2 has only the finite value 2, so both get step 1.
TEST_F(Sq8QuantizerTest, TrainTakesPerDimensionRangesOfWholeRows) {
  // dim 3; NaN takes no part, and the partial tail row (-100, 100) is ignored.
  const std::vector<float> floats{1, 5, kNaN, 3, 5, 2, -1, 5, kNaN, -100, 100};
  const Sq8Quantizer q = Sq8Quantizer::train(floats, 3);
  EXPECT_EQ(q.dim, 3u);
  EXPECT_EQ(q.mins, (std::vector<float>{-1, 5, 2}));
  EXPECT_EQ(q.scales, (std::vector<float>{4.0f / 255.0f, 1.0f, 1.0f}));

  // Equal values: scale 1, code 0, and decoding gives the value back exactly.
  EXPECT_EQ(q.encode(std::vector<float>{-1, 5, 2}), (std::vector<uint8_t>{0, 0, 0}));
  std::vector<float> out(3);
  q.decode(std::vector<uint8_t>{255, 0, 0}, out);
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_EQ(out[2], 2.0f);
  // 255 × (4/255) - 1 passes through two f32 roundings, so it lands near 3 but not necessarily on
  // it.
  EXPECT_NEAR(out[0], 3.0f, 1e-6f);

  EXPECT_EQ(q.encode_all(floats, 3), (std::vector<uint8_t>{127, 0, 0, 255, 0, 0, 0, 0, 0}));
}

// Every case must leave a finite minimum and a step above zero, whatever mix of NaN, infinities or
// tiny ranges is given.
TEST_F(Sq8QuantizerTest, DegenerateTrainingGivesFiniteMinimumsAndPositiveSteps) {
  struct Case {
    const char* name;
    std::vector<float> values;  // one dimension
    float min, scale;
  };
  const Case cases[] = {
      {"no rows", {}, 0.0f, 1.0f},
      {"only NaN", {kNaN, kNaN}, 0.0f, 1.0f},
      {"only infinities", {kInf, -kInf, kNaN}, 0.0f, 1.0f},
      {"infinities are skipped", {kInf, 1.0f, -kInf, 3.0f}, 1.0f, 2.0f / 255.0f},
      {"largest finite value alone", {kMax}, kMax, 1.0f},
      {"range overflowing f32", {-kMax, kMax, 0.0f}, -kMax, kMax / 255.0f - (-kMax) / 255.0f},
      {"range of one subnormal step", {0.0f, kTiny}, 0.0f, kTiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sq8Quantizer q = Sq8Quantizer::train(c.values, 1);
    ASSERT_EQ(q.mins.size(), 1u);
    EXPECT_EQ(q.mins[0], c.min);
    EXPECT_EQ(q.scales[0], c.scale);
    EXPECT_TRUE(std::isfinite(q.mins[0]));
    EXPECT_TRUE(std::isfinite(q.scales[0]) && q.scales[0] > 0.0f);
  }

  // A huge range still spreads its values over the whole code range.
  const Sq8Quantizer wide = Sq8Quantizer::train(std::vector<float>{-kMax, kMax}, 1);
  // Here v - min overflows f32, and the f64 retry in encoding gives 255 at the top. At 0 the
  // quotient is kMax / (2·kMax/255) = 127.5, which rounds to 128; at -kMax/2 it is 63.75, which
  // rounds to 64.
  EXPECT_EQ(code_of(wide, -kMax), 0);
  EXPECT_EQ(code_of(wide, kMax), 255);
  EXPECT_EQ(code_of(wide, 0.0f), 128);
  EXPECT_EQ(code_of(wide, -kMax / 2), 64);

  // A range of one denorm_min step divides by 255 down to 0, so the step becomes denorm_min itself
  // and kTiny / kTiny gives code 1.
  const Sq8Quantizer tiny = Sq8Quantizer::train(std::vector<float>{0.0f, kTiny}, 1);
  EXPECT_EQ(code_of(tiny, 0.0f), 0);
  EXPECT_EQ(code_of(tiny, kTiny), 1);
}

// The range 6e38 overflows, so the step is 3e38/255 - (-3e38/255). The loop decodes all 256 codes
// and checks that values are finite, strictly increasing and re-encode to the same code.
TEST_F(Sq8QuantizerTest, RangesNearTheFloatLimitsEncodeAndDecodeWithoutOverflow) {
  // Trained on ±3e38: v − min and code × scale overflow f32 for half the codes.
  const Sq8Quantizer q = Sq8Quantizer::train(std::vector<float>{-3e38f, 3e38f}, 1);
  const double step = static_cast<double>(q.scales[0]);
  float previous = -kInf;
  for (int c = 0; c < 256; ++c) {
    std::vector<float> out(1);
    q.decode(std::vector<uint8_t>{static_cast<uint8_t>(c)}, out);
    SCOPED_TRACE("code " + std::to_string(c));
    ASSERT_TRUE(std::isfinite(out[0]));
    // Where f32 stays finite its two roundings stand; else one f64 rounding.
    volatile float scaled = static_cast<float>(c) * q.scales[0];
    const float in_f32 = scaled + q.mins[0];
    EXPECT_EQ(out[0], std::isfinite(in_f32) ? in_f32 : static_cast<float>(c * step + static_cast<double>(q.mins[0])));
    EXPECT_GT(out[0], previous);
    previous = out[0];
    EXPECT_EQ(code_of(q, out[0]), c);
  }
  struct Case {
    float value;
    uint8_t code;
  };
  // For example 1.5e38 gives (1.5e38 + 3e38) / step = 4.5/6 × 255 = 191.25, which rounds to 191;
  // 2.9e38 gives 250.75, which rounds to 251.
  for (const Case& c : {Case{1.5e38f, 191}, Case{2.9e38f, 251}, Case{3e38f, 255}, Case{kMax, 255},
                        Case{kInf, 255}, Case{-kInf, 0}, Case{-3e38f, 0}, Case{0.0f, 128}}) {
    EXPECT_EQ(code_of(q, c.value), c.code) << c.value;
  }
}

TEST_F(Sq8QuantizerTest, DecodeIsASeparateMultiplyThenAdd) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  const size_t dim = 4096;
  Sq8Quantizer q;
  q.dim = dim;
  std::vector<uint8_t> code(dim);
  for (size_t j = 0; j < dim; ++j) {
    q.mins.push_back(dist(rng));
    // Adding 1e-3 keeps every step positive even when the drawn magnitude is 0.
    q.scales.push_back(std::abs(dist(rng)) / 255.0f + 1e-3f);
    code[j] = static_cast<uint8_t>(rng());
  }
  std::vector<float> out(dim);
  q.decode(code, out);
  size_t differs_from_fma = 0;
  for (size_t j = 0; j < dim; ++j) {
    volatile float product = static_cast<float>(code[j]) * q.scales[j];
    const float expected = product + q.mins[j];
    EXPECT_EQ(out[j], expected) << "dimension " << j;
    if (std::fma(static_cast<float>(code[j]), q.scales[j], q.mins[j]) != expected) ++differs_from_fma;
  }
  // If no dimension differed under fma, the test would pass even against a fused decode, so the
  // random fixture itself is checked.
  EXPECT_GT(differs_from_fma, 0u) << "the fixture must tell fused from separate arithmetic";
}

TEST_F(Sq8QuantizerTest, EncodeAllConcatenatesRowsAndIgnoresATail) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  const size_t dim = 5;
  // Seven whole rows plus a tail of 3 floats that training and encode_all must both skip.
  std::vector<float> floats(dim * 7 + 3);
  for (float& x : floats) x = dist(rng);
  const Sq8Quantizer q = Sq8Quantizer::train(floats, dim);
  const std::vector<uint8_t> all = q.encode_all(floats, dim);
  ASSERT_EQ(all.size(), dim * 7);
  for (size_t r = 0; r < 7; ++r) {
    const std::vector<uint8_t> row = q.encode(std::span<const float>(floats.data() + r * dim, dim));
    EXPECT_TRUE(std::equal(row.begin(), row.end(), all.begin() + r * dim)) << "row " << r;
  }
  // Every trained dimension reaches both ends of the code range.
  for (size_t j = 0; j < dim; ++j) {
    uint8_t lo = 255, hi = 0;
    for (size_t r = 0; r < 7; ++r) {
      lo = std::min(lo, all[r * dim + j]);
      hi = std::max(hi, all[r * dim + j]);
    }
    EXPECT_EQ(lo, 0) << "dimension " << j;
    EXPECT_EQ(hi, 255) << "dimension " << j;
  }
  // Two floats are fewer than one row of 5, so no row is encoded.
  EXPECT_TRUE(q.encode_all(std::vector<float>{1, 2}, dim).empty());
}

TEST_F(Sq8QuantizerTest, MisuseIsAnInternalFailure) {
  // Trained with dim 2. Each misuse below breaks one LUMRA_CHECK: a zero dim, a row or vector
  // longer than the two trained dimensions, or a code or output span shorter than dim.
  const Sq8Quantizer q = Sq8Quantizer::train(std::vector<float>{0, 1, 2, 3}, 2);
  std::vector<float> out(2);
  EXPECT_THROW((void)Sq8Quantizer::train(std::vector<float>{1}, 0), InternalFailure);
  EXPECT_THROW((void)q.encode_all(std::vector<float>{1}, 0), InternalFailure);
  EXPECT_THROW((void)q.encode_all(std::vector<float>{1, 2, 3}, 3), InternalFailure);
  EXPECT_THROW((void)q.encode(std::vector<float>{1, 2, 3}), InternalFailure);
  EXPECT_THROW(q.decode(std::vector<uint8_t>{1}, out), InternalFailure);
  std::vector<float> short_out(1);
  EXPECT_THROW(q.decode(std::vector<uint8_t>{1, 2}, short_out), InternalFailure);
  // A shorter vector encodes only its own elements.
  EXPECT_EQ(q.encode(std::vector<float>{2}), std::vector<uint8_t>{255});
}

}  // namespace
}  // namespace lumra::index
