#include "core/engine/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "core/util/check.h"

namespace lumra::engine {
namespace {

class JsonValueTest : public ::testing::Test {};

TEST_F(JsonValueTest, ObjectKeysAreUniqueInUnsignedByteOrder) {
  const JsonValue v = JsonValue::object({
      {"\xc3\xa9", JsonValue::unsigned_number(1)},  // a lead byte above 0x7f sorts after ASCII
      {"ab", JsonValue::unsigned_number(2)},
      {"a", JsonValue::unsigned_number(3)},
      {"ab", JsonValue::unsigned_number(4)},
      {"Z", JsonValue::unsigned_number(5)},
  });
  const auto& m = v.as_object();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "Z");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "ab");
  EXPECT_EQ(m[3].first, "\xc3\xa9");
  EXPECT_EQ(m[2].second, JsonValue::unsigned_number(4));  // the later of the repeated key
  ASSERT_NE(v.find("ab"), nullptr);
  EXPECT_EQ(*v.find("ab"), JsonValue::unsigned_number(4));
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(JsonValue::string("ab").find("ab"), nullptr);
}

TEST_F(JsonValueTest, EqualityNeedsTheSameKindAndRepresentation) {
  const struct {
    JsonValue a, b;
    bool equal;
  } cases[] = {
      {JsonValue::unsigned_number(5), JsonValue::integer(5), true},
      {JsonValue::unsigned_number(5), JsonValue::float_number(5.0), false},
      {JsonValue::float_number(-0.0), JsonValue::float_number(0.0), true},
      {JsonValue::float_number(0.0), JsonValue::unsigned_number(0), false},
      {JsonValue::boolean(true), JsonValue::unsigned_number(1), false},
      {JsonValue::null(), JsonValue::null(), true},
      {JsonValue::null(), JsonValue::boolean(false), false},
      {JsonValue::string("1"), JsonValue::unsigned_number(1), false},
      {JsonValue::array({JsonValue::integer(1), JsonValue::integer(2)}),
       JsonValue::array({JsonValue::integer(2), JsonValue::integer(1)}), false},
      {JsonValue::object({{"a", JsonValue::null()}, {"b", JsonValue::integer(-1)}}),
       JsonValue::object({{"b", JsonValue::integer(-1)}, {"a", JsonValue::null()}}), true},
      {JsonValue::object({{"a", JsonValue::null()}}), JsonValue::object({}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
  }
}

TEST_F(JsonValueTest, NumbersKeepTheirRepresentation) {
  EXPECT_EQ(JsonValue::integer(-1).number_kind(), JsonValue::NumberKind::Negative);
  EXPECT_EQ(JsonValue::integer(0).number_kind(), JsonValue::NumberKind::Unsigned);
  EXPECT_EQ(JsonValue::float_number(1).number_kind(), JsonValue::NumberKind::Float);
  // 2^53 + 1 widens to 2^53 (round to nearest, ties to even).
  EXPECT_EQ(JsonValue::unsigned_number((uint64_t{1} << 53) + 1).widened(), 9007199254740992.0);
  EXPECT_EQ(JsonValue::integer(INT64_MIN).widened(), -9223372036854775808.0);
}

TEST_F(JsonValueTest, AccessorsOfAnotherKindAreInternalFailures) {
  EXPECT_THROW((void)JsonValue::integer(-1).as_unsigned(), InternalFailure);
  EXPECT_THROW((void)JsonValue::unsigned_number(1).as_float(), InternalFailure);
  EXPECT_THROW((void)JsonValue::string("x").number_kind(), InternalFailure);
  EXPECT_THROW((void)JsonValue::null().as_object(), InternalFailure);
  EXPECT_THROW((void)JsonValue::boolean(true).widened(), InternalFailure);
}

}  // namespace
}  // namespace lumra::engine
