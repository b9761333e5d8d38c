/*
 * Checks the JSON writer's output text exactly, case by case. Covered are float notation on both
 * sides of each fixed-notation boundary, f32 shortest digits, null for non-finite floats, string
 * escaping, compact key order and number kinds, pretty indentation and very deep nesting. The
 * fixture helpers wrap each append-only writer so that its result is compared alone.
 */
#include "core/engine/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lumra::engine {
namespace {

class JsonWriterTest : public ::testing::Test {
 protected:
  // Each helper starts from an empty string, so the result is exactly what one writer call
  // appended.
  static std::string f64(double d) {
    std::string out;
    write_json_f64(out, d);
    return out;
  }
  static std::string f32(float f) {
    std::string out;
    write_json_f32(out, f);
    return out;
  }
  static std::string quoted(std::string_view s) {
    std::string out;
    write_json_string(out, s);
    return out;
  }
};

// k is the decimal exponent of the first digit: 1e-5 (k = -5) stays fixed while 1e-6 switches to
// exponent form. 2^64 has twenty integer digits (k = 19), so it prints in exponent form with the
// shortest round-trip digits.
TEST_F(JsonWriterTest, F64UsesShortestDigitsAndFixedNotationForExponentsMinus5To15) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {-2.5, "-2.5"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-5, "0.00001"},               // k = -5: the last fixed one below 1
      {1.23e-5, "0.0000123"},
      {1e-6, "1e-6"},                  // k = -6: exponent form, one digit, no ".0"
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},    // k = 15: the last fixed one above 1
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e100, "-1e+100"},
  };
  // Streaming the expected text names the failing case among the many in one test.
  for (const auto& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.text;
}

// 16777217 is not representable as a float, so the literal already holds 16777216, and that is
// what prints.
TEST_F(JsonWriterTest, F32UsesItsOwnShortestDigitsAndFixedNotationForExponentsMinus6To12) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},  // not the digits of the widened double 0.10000000149011612
      {1.1f, "1.1"},
      {1.0f, "1.0"},
      {-12.5f, "-12.5"},
      {16777217.0f, "16777216.0"},
      {1e-6f, "0.000001"},          // k = -6: fixed
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},              // k = -7: exponent form
      {1e12f, "1000000000000.0"},   // k = 12: fixed
      {1e13f, "1e+13"},             // k = 13: exponent form
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32(c.value), c.text) << c.text;
}

TEST_F(JsonWriterTest, NonFiniteFloatsAreWrittenAsNull) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(f64(d), "null");
    // Converting NaN or an infinity to float keeps it non-finite, so the f32 path is checked on
    // the same three inputs.
    EXPECT_EQ(f32(static_cast<float>(d)), "null");
    // The same rule must hold through a whole-value write, not only the direct float writer.
    EXPECT_EQ(to_json(JsonValue::float_number(d)), "null");
  }
}

TEST_F(JsonWriterTest, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
  const struct {
    std::string raw;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.raw), c.text) << c.text;
}

// Members are given as b, a, c… and nested y, x, but come out in key byte order. Float 5.0 keeps
// its ".0" while unsigned 5 does not, and the int64 and uint64 extremes print exactly.
TEST_F(JsonWriterTest, CompactTextHasNoWhitespaceAndKeepsNumberKinds) {
  const JsonValue v = JsonValue::object({
      {"b", JsonValue::array({JsonValue::unsigned_number(5), JsonValue::float_number(5.0),
                              JsonValue::integer(std::numeric_limits<int64_t>::min()),
                              JsonValue::unsigned_number(std::numeric_limits<uint64_t>::max())})},
      {"a", JsonValue::object({{"y", JsonValue::null()}, {"x", JsonValue::boolean(true)}})},
      {"c", JsonValue::array({})},
      {"d", JsonValue::object({})},
      {"e", JsonValue::string("s")},
      {"f", JsonValue::boolean(false)},
  });
  EXPECT_EQ(to_json(v),
            R"({"a":{"x":true,"y":null},"b":[5,5.0,-9223372036854775808,18446744073709551615],)"
            R"("c":[],"d":{},"e":"s","f":false})");
  // write_json appends after existing text rather than replacing it.
  std::string appended = "prefix:";
  write_json(appended, JsonValue::integer(-3));
  EXPECT_EQ(appended, "prefix:-3");
}

TEST_F(JsonWriterTest, PrettyLayoutIndentsTwoSpacesPerLevelWithoutTrailingNewline) {
  const JsonValue v = JsonValue::object({
      {"a", JsonValue::array({JsonValue::unsigned_number(1),
                              JsonValue::object({{"b", JsonValue::array({})},
                                                 {"c", JsonValue::object({})}})})},
      {"z", JsonValue::string("t")},
  });
  std::string out;
  write_json_pretty(out, v);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": [],\n"
            "      \"c\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"z\": \"t\"\n"
            "}");

  // At indent_level 1 the element sits at 2 * (1 + 1) = 4 spaces and the closing bracket at 2,
  // with nothing before the opening bracket.
  std::string nested;  // a value that sits one level down, as an entry's metadata does
  write_json_pretty(nested, JsonValue::array({JsonValue::float_number(0.5)}), 1);
  EXPECT_EQ(nested, "[\n    0.5\n  ]");

  // Empty containers and scalars take no lines, so at any level the pretty text equals the compact
  // text.
  const JsonValue flat[] = {JsonValue::array({}), JsonValue::object({}), JsonValue::float_number(1e16)};
  for (const JsonValue& v : flat) {
    std::string s;
    write_json_pretty(s, v, 3);
    EXPECT_EQ(s, to_json(v));
  }
}

// Each level holds the next one and then its own number, so every level is
// closed and continued after a child, across the writer's inline stack and
// past it: A(0) = 0, A(d) = [A(d - 1), d], and objects {"k": A(d - 1), "n": d}
// on odd levels.
JsonValue ladder(size_t depth, bool with_objects) {
  JsonValue v = JsonValue::unsigned_number(0);
  for (size_t d = 1; d <= depth; ++d) {
    if (with_objects && d % 2 == 1) {
      JsonValue::Object members;  // moved in: a braced list would copy the whole value at every level
      members.emplace_back("k", std::move(v));
      members.emplace_back("n", JsonValue::unsigned_number(d));
      v = JsonValue::object(std::move(members));
    } else {
      JsonValue::Array a;
      a.push_back(std::move(v));
      a.push_back(JsonValue::unsigned_number(d));
      v = JsonValue::array(std::move(a));
    }
  }
  return v;
}

TEST_F(JsonWriterTest, AnyNestingDepthIsWrittenWithoutRecursion) {
  // The expected text is built directly rather than by a recursive walk. Opening markers go from
  // the outermost level (depth) down to 1, then the innermost 0. Each level then appends its own
  // number and closes, from level 1 outward.
  const size_t depth = 100000;
  std::string expected;
  // Odd levels are objects, so they open with their first key, "k", before the child.
  for (size_t d = depth; d >= 1; --d) expected.append(d % 2 == 1 ? "{\"k\":" : "[");
  expected.push_back('0');
  for (size_t d = 1; d <= depth; ++d) {
    expected.append(d % 2 == 1 ? ",\"n\":" : ",");
    expected.append(std::to_string(d));
    expected.push_back(d % 2 == 1 ? '}' : ']');
  }
  EXPECT_EQ(to_json(ladder(depth, true)), expected);

  // The pretty case uses arrays only, so every line's indent follows directly from its depth.
  const size_t pretty_depth = 40;
  auto indent = [](size_t level) { return std::string(2 * level, ' '); };
  std::string pretty_expected = "[";
  // The bracket opened k levels in sits at 2k spaces on its own line.
  for (size_t k = 1; k < pretty_depth; ++k) pretty_expected += "\n" + indent(k) + "[";
  pretty_expected += "\n" + indent(pretty_depth) + "0";
  for (size_t d = 1; d <= pretty_depth; ++d) {
    // Level d's number lies inside the array at depth pretty_depth - d, so it is one step deeper
    // than that array's closing bracket. For d = 40 (outermost) this appends ",\n  40\n]".
    pretty_expected += ",\n" + indent(pretty_depth - d + 1) + std::to_string(d) + "\n" + indent(pretty_depth - d) + "]";
  }
  std::string pretty;
  write_json_pretty(pretty, ladder(pretty_depth, false));
  EXPECT_EQ(pretty, pretty_expected);
}

}  // namespace
}  // namespace lumra::engine
