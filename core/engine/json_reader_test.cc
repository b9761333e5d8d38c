/*
 * Checks parse_json and JsonCursor against fixed cases and random values: numbers taking their
 * narrowest representation, string escapes, member order and repeated keys, fault texts with their
 * line and column, nesting limits, a record reader built on the cursor, and a round trip through
 * the writer. Each table-driven test sends its cases through one of two fixture helpers. parse_ok
 * expects success. fault drives a cursor the way parse_json does, so Positions::Stream can be
 * tested too. identical is the comparison used throughout because it tells 0.0 from -0.0.
 */
#include "core/engine/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/engine/json_writer.h"

namespace lumra::engine {
namespace {

using NK = JsonValue::NumberKind;

// Structural identity: like ==, but floats must match bit for bit, so a
// lost sign of zero shows.
bool identical(const JsonValue& a, const JsonValue& b) {
  // A kind mismatch ends the comparison before any content is looked at.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Number:
      if (a.number_kind() != b.number_kind()) return false;
      // Floats are compared as raw bytes because == treats 0.0 and -0.0 as equal; memcmp sees the
      // differing sign bit.
      if (a.number_kind() == NK::Float) {
        const double x = a.as_float(), y = b.as_float();
        return std::memcmp(&x, &y, sizeof x) == 0;
      }
      // Unsigned and Negative numbers already share a number_kind here, so == compares like with
      // like.
      return a == b;
    case JsonValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Members are compared pairwise in stored order, so two objects holding the same members in
      // a different order are not identical.
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !identical(x[i].second, y[i].second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

class JsonReaderTest : public ::testing::Test {
 protected:
  // On failure it records the fault text as a test failure and returns a default value, so the
  // caller's own assertions still run and report the case.
  static JsonValue parse_ok(std::string_view text) {
    auto r = parse_json(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(r).value() : JsonValue();
  }
  // Runs parse_value and then finish, the same order as parse_json, but with a chosen Positions so
  // Stream columns can be tested. Returns "ok" or the fault text.
  static std::string fault(std::string_view text,
                           JsonCursor::Positions positions = JsonCursor::Positions::Text) {
    JsonCursor c(text, positions);
    auto v = c.parse_value();
    if (!v.ok()) return v.error().text();
    // Trailing bytes are only detected here: "1 2" passes parse_value and fails in finish with
    // "trailing characters".
    auto end = c.finish();
    return end.ok() ? "ok" : end.error().text();
  }
};

TEST_F(JsonReaderTest, NumbersTakeTheNarrowestRepresentationThatHoldsThem) {
  // 2^64 is one past the largest uint64_t, so it is the first integer that must become a Float.
  const double two64 = 18446744073709551616.0;
  const struct {
    const char* text;
    NK kind;
    uint64_t u;
    int64_t i;
    double f;
  } cases[] = {
      {"0", NK::Unsigned, 0, 0, 0},
      {"18446744073709551615", NK::Unsigned, std::numeric_limits<uint64_t>::max(), 0, 0},
      {"18446744073709551616", NK::Float, 0, 0, two64},
      {"-1", NK::Negative, 0, -1, 0},
      {"-9223372036854775808", NK::Negative, 0, std::numeric_limits<int64_t>::min(), 0},
      {"-9223372036854775809", NK::Float, 0, 0, -9223372036854775809.0},
      {"-18446744073709551616", NK::Float, 0, 0, -two64},
      {"-0", NK::Float, 0, 0, -0.0},  // no negative integer holds -0: the float keeps its sign
      {"123456789012345678901234567890", NK::Float, 0, 0, 123456789012345678901234567890.0},
      {"5.0", NK::Float, 0, 0, 5.0},
      {"1e2", NK::Float, 0, 0, 100.0},
      {"1E+2", NK::Float, 0, 0, 100.0},
      {"-2.5e-3", NK::Float, 0, 0, -2.5e-3},
      {"0.1", NK::Float, 0, 0, 0.1},
      {"-0.0", NK::Float, 0, 0, -0.0},
      {"2.2250738585072011e-308", NK::Float, 0, 0, 2.2250738585072011e-308},
      {"4.9e-324", NK::Float, 0, 0, 4.9e-324},
      {"1.7976931348623157e308", NK::Float, 0, 0, 1.7976931348623157e308},
      {"1e-400", NK::Float, 0, 0, 0.0},
      {"-1e-400", NK::Float, 0, 0, -0.0},
      {"0e99999999999", NK::Float, 0, 0, 0.0},
      {"1e-99999999999", NK::Float, 0, 0, 0.0},
      {"0.00000000000000000000000000001e29", NK::Float, 0, 0, 1.0},
  };
  // Only the field matching the expected kind is checked; the other fields of each case are left
  // as zero.
  for (const auto& c : cases) {
    const JsonValue v = parse_ok(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    ASSERT_EQ(v.number_kind(), c.kind) << c.text;
    switch (c.kind) {
      case NK::Unsigned: EXPECT_EQ(v.as_unsigned(), c.u) << c.text; break;
      case NK::Negative: EXPECT_EQ(v.as_negative(), c.i) << c.text; break;
      case NK::Float:
        // EXPECT_EQ on doubles would accept 0.0 for "-0" or "-1e-400"; identical rejects it.
        EXPECT_TRUE(identical(v, JsonValue::float_number(c.f))) << c.text << " gave " << v.as_float();
        break;
    }
  }
}

TEST_F(JsonReaderTest, StringEscapesDecodeToUtf8) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", "raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f"},
  };
  for (const auto& c : cases) {
    const JsonValue v = parse_ok(c.text);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.as_string(), c.value) << c.text;
  }
}

TEST_F(JsonReaderTest, ObjectsSortKeysAndKeepTheLastOfRepeatedKeys) {
  // Four members are given, "b" twice, so three remain. The later "b" (2.5) wins, and the keys
  // come back sorted, with the empty key first.
  const JsonValue v = parse_ok(R"( {"b": 1, "a": [true, false, null], "b": 2.5, "": {}} )");
  ASSERT_TRUE(v.is_object());
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_TRUE(identical(members[2].second, JsonValue::float_number(2.5)));
  const JsonValue flags =
      JsonValue::array({JsonValue::boolean(true), JsonValue::boolean(false), JsonValue::null()});
  EXPECT_TRUE(identical(members[1].second, flags));
  // All four whitespace bytes may appear both before and after the value.
  EXPECT_TRUE(parse_ok(" \t\r\n[ ] \t\r\n").is_array());
}

// Objects nested in objects, a fault inside one, and an object far larger
// than the rest: each object gets exactly its own members, and a fault leaves
// nothing behind for the next text read on the thread.
TEST_F(JsonReaderTest, EachObjectGetsExactlyItsOwnMembers) {
  const auto u = [](uint64_t v) { return JsonValue::unsigned_number(v); };
  const JsonValue nested = JsonValue::object(
      {{"a", JsonValue::object({{"x", u(1)}, {"y", JsonValue::object({{"z", u(2)}})}})}, {"b", u(3)}});
  EXPECT_TRUE(identical(parse_ok(R"({"a":{"x":1,"y":{"z":2}},"b":3})"), nested));
  EXPECT_TRUE(identical(parse_ok(R"({"b":3,"a":{"y":{"z":2},"x":1}})"), nested));
  // A fault deep inside nested objects; the next parse must still produce exactly one member.
  EXPECT_FALSE(parse_json(R"({"p":1,"a":{"x":1,"y":{"z":)").ok());
  EXPECT_TRUE(identical(parse_ok(R"({"k":1})"), JsonValue::object({{"k", u(1)}})));

  // 100000 + i keeps every key at six digits, so the sorted order equals the creation order and
  // `want` can list members as they were built.
  std::string big = R"([{"first":0},{)";
  JsonValue::Object members;
  for (uint64_t i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(100000 + i);
    big += (i ? "," : "") + ("\"" + key + "\":") + std::to_string(i);
    members.emplace_back(key, u(i));
  }
  big += R"(},{"last":1}])";
  const JsonValue want = JsonValue::array({JsonValue::object({{"first", u(0)}}), JsonValue::object(std::move(members)),
                                           JsonValue::object({{"last", u(1)}})});
  EXPECT_TRUE(identical(parse_ok(big), want));
  // The same small parse after the 5000-member object must not pick up any of its members.
  EXPECT_TRUE(identical(parse_ok(R"({"k":1})"), JsonValue::object({{"k", u(1)}})));
}

// Each fault with its text and position. The column counts the bytes read on
// the line when the fault was found: a fault about a byte the reader only
// looked at (an unexpected character, a missing bracket) counts that byte; a
// fault found on a byte it had to consume (a bad escape, a bad letter in a
// keyword, a number that ends out of range) counts what was consumed.
TEST_F(JsonReaderTest, FaultsReportTheirTextLineAndColumn) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"({"a": NaN})", "expected value at line 1 column 7"},
      {R"({"a": Infinity})", "expected value at line 1 column 7"},
      {R"({"a": -Infinity})", "invalid number at line 1 column 8"},
      {"\f1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      // numbers
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"1e99999999999", "number out of range at line 1 column 12"},  // stops at the digit that overflows
      // keywords
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[truE]", "expected ident at line 1 column 5"},
      // arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
      // strings
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},       // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},   // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},       // cut short
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      // after the value
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"123abc", "trailing characters at line 1 column 4"},
      {"{}\f", "trailing characters at line 1 column 3"},
      // several lines: the line counts line feeds, a carriage return is a byte of its line
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1,\r\n 2 3]", "expected `,` or `]` at line 2 column 4"},
      {"[1.\n]", "invalid number at line 2 column 0"},
      {"[\n\n", "EOF while parsing a list at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
}

TEST_F(JsonReaderTest, NestingStopsAtTheLevelPastTheLimit) {
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(arrays(127)).ok());
  // The 128th '[' is the refused one, and its column counts that bracket: 127 + 1 = 128.
  EXPECT_EQ(fault(arrays(128)), "recursion limit exceeded at line 1 column 128");

  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
  };
  EXPECT_TRUE(parse_json(objects(127)).ok());
  // Each level `{"a":` is 5 bytes. 127 levels take 635 bytes, and the refused 128th '{' makes
  // column 636.
  EXPECT_EQ(fault(objects(128)), "recursion limit exceeded at line 1 column 636");

  // Siblings do not add up: the depth is restored when a container closes.
  std::string siblings = "[";
  // Each sibling reaches depth 127 (the outer '[' plus 126). This passes only because depth drops
  // back as each container closes.
  for (int i = 0; i < 3; ++i) siblings += arrays(126) + ",";
  siblings += "1]";
  EXPECT_TRUE(parse_json(siblings).ok());
}

// A buffered stream has read every byte it looked at; the positions differ
// from those of text in memory only where a fault is found past such a byte.
TEST_F(JsonReaderTest, StreamPositionsCountBytesLookedAt) {
  const struct {
    const char* text;
    const char* in_text;
    const char* in_stream;
  } cases[] = {
      {"[1e400]", "number out of range at line 1 column 6", "number out of range at line 1 column 7"},
      {"[1e400\n]", "number out of range at line 1 column 6", "number out of range at line 2 column 0"},
      {"[1,]", "trailing comma at line 1 column 4", "trailing comma at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf", "expected value at line 1 column 1", "expected value at line 1 column 1"},
      {"[1 x", "expected `,` or `]` at line 1 column 4", "expected `,` or `]` at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3", "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault(c.text, JsonCursor::Positions::Text), c.in_text) << c.text;
    EXPECT_EQ(fault(c.text, JsonCursor::Positions::Stream), c.in_stream) << c.text;
  }
}

// Metadata texts count columns in characters; the line's earlier lines and the
// bytes of its multi-byte characters before the fault count once each.
TEST_F(JsonReaderTest, CharacterColumnsCountCodePoints) {
  // First row: `{"é": ` is 7 bytes but 6 characters, and the peeked 'N' adds one to each, giving 8
  // and 7. Second row: `["😀€", ` is 12 bytes or 7 characters; the '0' consumed plus the '1'
  // counted add 2, giving 14 and 9.
  const struct {
    std::string text;
    const char* in_bytes;
    const char* in_characters;
  } cases[] = {
      {"{\"\xC3\xA9\": NaN}", "expected value at line 1 column 8", "expected value at line 1 column 7"},
      {"[\"\xF0\x9F\x98\x80\xE2\x82\xAC\", 01]", "invalid number at line 1 column 14",
       "invalid number at line 1 column 9"},
      {"{\"\xC3\xA9\": 1,\n\"x\xC3\xA9\": -Infinity}", "invalid number at line 2 column 9",
       "invalid number at line 2 column 8"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto bytes = parse_json(c.text);
    auto characters = parse_json(c.text, JsonColumns::Characters);
    ASSERT_FALSE(bytes.ok() || characters.ok()) << c.text;
    EXPECT_EQ(bytes.error().text(), c.in_bytes) << c.text;
    EXPECT_EQ(characters.error().text(), c.in_characters) << c.text;
  }
}

TEST_F(JsonReaderTest, ErrorTextOmitsThePositionWhenThereIsNone) {
  EXPECT_EQ((JsonError{"failed to fill whole buffer", 0, 0}.text()), "failed to fill whole buffer");
  EXPECT_EQ((JsonError{"expected value", 2, 5}.text()), "expected value at line 2 column 5");
}

// A record reader built on the cursor: {"id": string, "n": number} with other
// keys skipped, or the array form [id, n] of exactly two elements.
struct Record {
  std::string id;
  double n = 0;
};
// Returns the record or the cursor's first fault. On success the cursor stands just past the
// record's closing bracket, ready for finish.
Result<Record, JsonError> read_record(JsonCursor& c) {
  Record r;
  const auto open = c.peek_nonspace();
  // Only '[' selects the array form; any other byte is handed to enter as the start of an object.
  if (open == '[') {
    LUMRA_TRY(c.enter());
    bool first = true;
    // Exactly two elements are read here. A third is left for end_array, which reports it as
    // "trailing characters", as the first fault row shows.
    for (int field = 0; field < 2; ++field) {
      LUMRA_ASSIGN_OR_RETURN(const bool more, c.next_element(first));
      // field counts the elements already read. The ']' is not consumed, so for ["b"] the column
      // is the 4 bytes before it.
      if (!more) return c.error("invalid length " + std::to_string(field) + ", expected 2 elements");
      if (field == 0) {
        // peek_error counts the looked-at byte in the column, because the fault is about that
        // byte.
        if (c.peek_nonspace() != '"') return c.peek_error("expected a string");
        LUMRA_ASSIGN_OR_RETURN(r.id, c.parse_string());
      } else {
        // Skips whitespace so parse_number starts at the '-' or first digit it requires; the
        // peeked byte itself is not used.
        c.peek_nonspace();
        LUMRA_ASSIGN_OR_RETURN(const JsonCursor::Number n, c.parse_number());
        // widened makes every number kind a double, so the Negative -2 becomes -2.0.
        r.n = n.widened();
      }
    }
    LUMRA_TRY(c.end_array());
    c.leave();
    return r;
  }
  LUMRA_TRY(c.enter());
  bool first = true;
  for (;;) {
    // next_key consumes the separating comma and stops at the key's quote, or returns false at '}'
    // without consuming it.
    LUMRA_ASSIGN_OR_RETURN(const bool more, c.next_key(first));
    if (!more) break;
    LUMRA_ASSIGN_OR_RETURN(const std::string key, c.parse_string());
    LUMRA_TRY(c.parse_colon());
    if (key == "id") {
      // Skips whitespace so parse_string starts at the opening quote it requires.
      c.peek_nonspace();
      LUMRA_ASSIGN_OR_RETURN(r.id, c.parse_string());
    } else if (key == "n") {
      c.peek_nonspace();
      LUMRA_ASSIGN_OR_RETURN(const JsonCursor::Number n, c.parse_number());
      r.n = n.widened();
    } else {
      // Unknown values are checked as strictly as parsed ones: a trailing comma or a bad keyword
      // inside them is still a fault.
      LUMRA_TRY(c.skip_value());
    }
  }
  LUMRA_TRY(c.end_object());
  c.leave();
  return r;
}

TEST_F(JsonReaderTest, CursorCarriesARecordReader) {
  {
    JsonCursor c(R"({"skip": [1, {"x": "y"}], "id": "a", "n": -2, "more": null})");
    auto r = read_record(c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->id, "a");
    EXPECT_EQ(r->n, -2.0);
    // The record consumed everything up to its '}', so only the end of the text remains.
    EXPECT_TRUE(c.finish().ok());
  }
  {
    JsonCursor c(R"(["b", 1.5])");
    auto r = read_record(c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->id, "b");
    EXPECT_EQ(r->n, 1.5);
  }
  const struct {
    const char* text;
    const char* expected;
  } faults[] = {
      {R"(["b", 1, 2])", "trailing characters at line 1 column 10"},  // one element too many
      {R"(["b", 1,])", "trailing comma at line 1 column 9"},
      {R"(["b"])", "invalid length 1, expected 2 elements at line 1 column 4"},
      {R"({"skip": [1,], "id": "a"})", "trailing comma at line 1 column 13"},  // skipped values are checked
      {R"({"skip": tru})", "expected ident at line 1 column 13"},
  };
  for (const auto& f : faults) {
    JsonCursor c(f.text);
    auto r = read_record(c);
    ASSERT_FALSE(r.ok()) << f.text;
    EXPECT_EQ(r.error().text(), f.expected) << f.text;
  }
}

// skip_value keeps nothing but still counts depth. 127 levels pass; one more fails at the 128th
// bracket, as parse_value would.
TEST_F(JsonReaderTest, SkippingANestedValueStillCountsItsDepth) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  JsonCursor ok(deep);
  EXPECT_TRUE(ok.skip_value().ok());
  std::string too_deep = "[" + deep + "]";
  JsonCursor bad(too_deep);
  auto r = bad.skip_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

JsonValue random_value(std::mt19937_64& rng, int depth) {
  // Below depth 4 all nine kinds are possible; from depth 4 only kinds 0-6 (scalars and strings)
  // can appear, so generated trees stop nesting there.
  const int kind = static_cast<int>(rng() % (depth < 4 ? 9 : 7));
  switch (kind) {
    case 0: return JsonValue::null();
    case 1: return JsonValue::boolean(rng() & 1);
    // Shifting by 0-63 bits spreads magnitudes from the full 64-bit range down to 0.
    case 2: return JsonValue::unsigned_number(rng() >> (rng() % 64));
    // Shifting by 1-63 keeps the magnitude at most 2^63 - 1. Negating and subtracting 1 then gives
    // values from -2^63 to -1, all of which fit a Negative.
    case 3: return JsonValue::integer(-static_cast<int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
      double d;
      do {
        // Random bit patterns cover subnormals, extremes and -0.0. Infinities and NaN are drawn
        // again because parse_json refuses them.
        const uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      // One float in four becomes a multiple of 1/8 between -125 and 124.875, including whole
      // values such as 5.0, which must still read back as Float.
      if (rng() % 4 == 0) d = static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8;
      return JsonValue::float_number(d);
    }
    case 5:
    case 6: {
      // The pieces mix bytes the writer must escape (quote, backslash, line feed, 0x01) with raw
      // DEL and multi-byte UTF-8.
      static const char* pieces[] = {"a",  "\"",       "\\",               "\n", "\x01",
                                     "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", " ",  "/"};
      std::string s;
      for (size_t n = rng() % 6; n > 0; --n) s += pieces[rng() % 10];
      return JsonValue::string(s);
    }
    case 7: {
      JsonValue::Array a;
      for (size_t n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return JsonValue::array(std::move(a));
    }
    default: {
      JsonValue::Object o;
      for (size_t n = rng() % 4; n > 0; --n) {
        static const char* keys[] = {"", "a", "b", "ab", "\xc3\xa9", "\"\n"};
        o.emplace_back(keys[rng() % 6], random_value(rng, depth + 1));
      }
      return JsonValue::object(std::move(o));
    }
  }
}

TEST_F(JsonReaderTest, WrittenValuesReadBackIdenticallyInBothLayouts) {
  // A fixed seed makes every failing value reproducible.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    const JsonValue v = random_value(rng, 0);
    const std::string compact = to_json(v);
    const std::string pretty = [&] {
      std::string out;
      write_json_pretty(out, v);
      return out;
    }();
    // Both layouts must parse, and the parsed values must match the original, with floats compared
    // bit for bit.
    for (const std::string* text : {&compact, &pretty}) {
      auto back = parse_json(*text);
      ASSERT_TRUE(back.ok()) << *text << ": " << back.error().text();
      ASSERT_TRUE(identical(*back, v)) << *text;
    }
    // Writing the parsed compact text again must give exactly the same bytes.
    EXPECT_EQ(to_json(*parse_json(compact)), compact);
  }
}

}  // namespace
}  // namespace lumra::engine
