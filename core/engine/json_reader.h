#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/json_value.h"
#include "core/util/result.h"

namespace lumra::engine {

// A reader fault: its message and where it was detected. line counts from 1;
// column is the number of bytes read on that line when the fault was found.
// line 0 means the fault has no position (for example a failed file read).
// Plain value type.
struct JsonError {
  std::string message;  // e.g. "expected value", "EOF while parsing an object"
  size_t line = 0;
  size_t column = 0;

  // message + " at line {line} column {column}"; the message alone when line is 0.
  std::string text() const;
};

// Appends the UTF-8 form of a code point below U+110000.
void append_utf8(std::string& out, uint32_t cp);

// Parses one JSON text (RFC 8259, UTF-8) into a value. Integers become unsigned
// or negative numbers when they fit in 64 bits and floats otherwise; repeated
// object keys keep the last value; nesting deeper than 127 levels is refused;
// only space, tab, line feed and carriage return may follow the value.
Result<JsonValue, JsonError> parse_json(std::string_view text);

// The lexer under parse_json, for readers that map JSON onto their own records:
// it walks one text byte by byte, reads tokens and containers with the same
// fault texts and positions as parse_json, and leaves the meaning of the values
// to its caller. Not thread-safe; one cursor per text.
//
// A record reader drives it like parse_json does:
//   c.peek_nonspace() == '{' -> c.enter(); bool first = true;
//   while (next_key(first)) { key = parse_string(); parse_colon(); ...value... }
//   end_object(); leave();
class JsonCursor {
 public:
  // Arrays and objects may nest this deep; one more is "recursion limit exceeded".
  static constexpr size_t kMaxDepth = 127;

  // Whether a fault's column counts a byte that was looked at but not consumed.
  // Text: only for faults about that byte, as for JSON held in memory. Stream:
  // always, as for JSON read through a buffer, where looking means reading.
  enum class Positions : uint8_t { Text, Stream };

  // A number token in the representation parse_json gives it.
  struct Number {
    JsonValue::NumberKind kind = JsonValue::NumberKind::Unsigned;
    uint64_t u = 0;   // kind Unsigned
    int64_t i = 0;    // kind Negative
    double f = 0.0;   // kind Float
    // The number as a JsonValue of the same representation.
    JsonValue to_value() const;
    // The nearest f64 of the number, whatever its kind.
    double widened() const;
  };

  // The cursor reads text, which must outlive it.
  explicit JsonCursor(std::string_view text, Positions positions = Positions::Text)
      : text_(text), positions_(positions) {}

  // The next byte without consuming it, or nullopt at the end.
  std::optional<unsigned char> peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    if (read_end_ <= pos_) read_end_ = pos_ + 1;
    return static_cast<unsigned char>(text_[pos_]);
  }
  // Consumes one byte; at the end it does nothing.
  void advance() {
    if (pos_ < text_.size()) ++pos_;
  }
  // Skips space, tab, line feed and carriage return, then peeks.
  std::optional<unsigned char> peek_nonspace();
  bool at_end() const { return pos_ >= text_.size(); }
  // Bytes consumed so far.
  size_t offset() const { return pos_; }

  // A fault at the bytes consumed so far.
  JsonError error(std::string message) const;
  // A fault about the peeked byte, which counts as read.
  JsonError peek_error(std::string message) const;

  // Reads a string token; the cursor is at its opening quote. The bytes must be
  // UTF-8 and escapes well-formed, surrogates paired.
  Result<std::string, JsonError> parse_string();
  // Reads a number token; the cursor is at its '-' or first digit.
  Result<Number, JsonError> parse_number();
  // Reads the keyword word ("null", "true" or "false"); the cursor is at its
  // first letter, which the caller has matched.
  Result<void, JsonError> parse_keyword(std::string_view word);
  // Reads any value at the cursor (leading whitespace skipped), nested ones
  // counted against kMaxDepth.
  Result<JsonValue, JsonError> parse_value();
  // Reads past any value as parse_value does, with the same faults, keeping nothing.
  Result<void, JsonError> skip_value();

  // Consumes the '[' or '{' at the cursor as one more nesting level; past
  // kMaxDepth it is "recursion limit exceeded" at that bracket. Pair each
  // success with leave().
  Result<void, JsonError> enter();
  void leave() { --depth_; }

  // Inside an array: true when an element follows (its separating comma
  // consumed, the cursor before it), false at the closing ']', which stays.
  // first starts true for each array.
  Result<bool, JsonError> next_element(bool& first);
  // Consumes the closing ']'; anything else left in the array is a fault.
  Result<void, JsonError> end_array();
  // Inside an object: true when a key follows (the cursor at its quote), false
  // at the closing '}', which stays. first starts true for each object.
  Result<bool, JsonError> next_key(bool& first);
  // Consumes the ':' after a key.
  Result<void, JsonError> parse_colon();
  // Consumes the closing '}'; anything else left in the object is a fault.
  Result<void, JsonError> end_object();

  // After the top-level value: only whitespace may follow ("trailing characters").
  Result<void, JsonError> finish();

 private:
  Result<void, JsonError> parse_any(JsonValue* out);
  Result<void, JsonError> parse_escape(std::string& out);
  Result<uint16_t, JsonError> decode_hex_escape();
  JsonError error_at(std::string message, size_t offset) const;

  std::string_view text_;
  Positions positions_;
  size_t pos_ = 0;
  mutable size_t read_end_ = 0;  // end of the bytes peeked so far
  size_t depth_ = 0;
};

}  // namespace lumra::engine
