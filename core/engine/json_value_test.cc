#include "core/engine/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/json_reader.h"
#include "core/engine/json_writer.h"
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

// depth containers, arrays and objects by turns, around the innermost value.
JsonValue nested(size_t depth, JsonValue innermost) {
  JsonValue v = std::move(innermost);
  for (size_t d = 0; d < depth; ++d) {
    if (d % 2 == 0) {
      JsonValue::Array a;
      a.push_back(std::move(v));
      v = JsonValue::array(std::move(a));
    } else {
      JsonValue::Object members;  // moved in: a braced list would copy the whole value at every level
      members.emplace_back("k", std::move(v));
      v = JsonValue::object(std::move(members));
    }
  }
  return v;
}

// The fault check agrees with a real round trip through the writer and the
// reader: what it passes reads back equal, what it refuses does not.
TEST_F(JsonValueTest, RoundTripFaultsAreWhatTheWriterAndReaderCannotCarry) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    JsonValue value;
    std::optional<std::string> fault;
  } cases[] = {
      {"flat object", JsonValue::object({{"s", JsonValue::string("\xc3\xa9\n")}, {"f", JsonValue::float_number(-0.0)}}),
       std::nullopt},
      {"127 levels", nested(127, JsonValue::string("deep")), std::nullopt},
      {"128 levels", nested(128, JsonValue::null()), "nested deeper than 127 levels"},
      {"128 levels of empty containers", nested(127, JsonValue::array({})), "nested deeper than 127 levels"},
      {"bare bad string", JsonValue::string("ab\xff"), "a string is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 2)"},
      {"bad string deep down", nested(40, JsonValue::string("\xe2\x82")),
       "a string is not UTF-8 (incomplete utf-8 byte sequence from index 0)"},
      {"bad key", JsonValue::object({{"ok", JsonValue::null()}, {"\xed\xa0\x80", JsonValue::null()}}),
       "a key is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"NaN in an array", JsonValue::object({{"a", JsonValue::array({JsonValue::float_number(std::nan(""))})}}),
       "a float is not finite"},
      {"infinity", JsonValue::float_number(-inf), "a float is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_round_trip_fault(c.value, JsonCursor::kMaxDepth), c.fault);
    auto back = parse_json(to_json(c.value));
    EXPECT_EQ(back.ok() && back.value() == c.value, !c.fault.has_value());
  }
  EXPECT_EQ(json_round_trip_fault(nested(3, JsonValue::null()), 2), "nested deeper than 2 levels");
  EXPECT_EQ(json_round_trip_fault(JsonValue::unsigned_number(1), 0), std::nullopt);
  // A nesting far past any stack is checked, not recursed into.
  EXPECT_EQ(json_round_trip_fault(nested(100000, JsonValue::null()), JsonCursor::kMaxDepth),
            "nested deeper than 127 levels");
}

// Letting go of a value, by its end or by assigning over it, takes any depth
// of nesting apart without recursion (recursion overflowed the stack near a
// million levels, and far sooner in sanitizer builds).
TEST_F(JsonValueTest, DeepValuesAreReleasedWithoutRecursion) {
  { JsonValue deep = nested(1000000, JsonValue::string("x")); }
  JsonValue::Array parts;  // moved in: a braced list would copy, and copying recurses
  parts.push_back(nested(100000, JsonValue::null()));
  parts.push_back(JsonValue::unsigned_number(1));
  parts.push_back(nested(100000, JsonValue::object({})));
  JsonValue wide = JsonValue::array(std::move(parts));
  wide = nested(2, JsonValue::boolean(true));
  EXPECT_EQ(wide, JsonValue::object({{"k", JsonValue::array({JsonValue::boolean(true)})}}));
}

TEST_F(JsonValueTest, ScalarHashAgreesWithEquality) {
  const uint64_t key = 0x1234;
  EXPECT_EQ(scalar_hash(JsonValue::float_number(-0.0), key), scalar_hash(JsonValue::float_number(0.0), key));
  EXPECT_EQ(scalar_hash(JsonValue::unsigned_number(7), key), scalar_hash(JsonValue::integer(7), key));
}

}  // namespace
}  // namespace lumra::engine
