#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/json_value.h"
#include "core/util/io_error.h"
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

// How a fault's column counts the bytes before it on its line.
enum class JsonColumns : uint8_t { Bytes, Characters };

// Parses one JSON text (RFC 8259, UTF-8) into a value. Integers become unsigned
// or negative numbers when they fit in 64 bits and floats otherwise; repeated
// object keys keep the last value; nesting deeper than 127 levels is refused;
// only space, tab, line feed and carriage return may follow the value.
// A fault's column counts bytes, or with Characters the UTF-8 characters
// (code points) from the line's start.
Result<JsonValue, JsonError> parse_json(std::string_view text, JsonColumns columns = JsonColumns::Bytes);

// The lexer under parse_json, for readers that map JSON onto their own records:
// it walks one text byte by byte, held in memory or streamed from a Source
// through a fixed buffer, reads tokens and containers with the same fault texts
// and positions as parse_json, and leaves the meaning of the values to its
// caller. Not thread-safe; one cursor per text.
//
// A record reader drives it like parse_json does:
//   c.peek_nonspace() == '{' -> c.enter(); bool first = true;
//   while (next_key(first)) { key = parse_string(); parse_colon(); ...value... }
//   end_object(); leave();
class JsonCursor {
 public:
  // Arrays and objects may nest this deep; one more is "recursion limit exceeded".
  static constexpr size_t kMaxDepth = 127;
  // A streamed text is read through a buffer of this size.
  static constexpr size_t kStreamBufferBytes = 8192;

  // Whether a fault's column counts a byte that was looked at but not consumed.
  // Text: only for faults about that byte, as for JSON held in memory. Stream:
  // always, as for JSON read through a buffer, where looking means reading.
  enum class Positions : uint8_t { Text, Stream };

  // Hands a streamed text to the cursor one piece at a time.
  class Source {
   public:
    virtual ~Source() = default;
    // Reads up to size bytes into buf; 0 at the end of the text.
    virtual Result<size_t, IoError> read(char* buf, size_t size) = 0;
  };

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
  explicit JsonCursor(std::string_view text, Positions positions = Positions::Text);
  // The cursor reads from source, which must outlive it, with Stream positions.
  // A failed read ends the text there, and every fault from then on is reported
  // as that failure: its text, with the position only when it came inside the
  // top-level value.
  explicit JsonCursor(Source& source);

  // The next byte without consuming it, or nullopt at the end.
  std::optional<unsigned char> peek() {
    if (cur_ == end_ && !refill()) return std::nullopt;
    if (read_end_ <= position()) read_end_ = position() + 1;
    return static_cast<unsigned char>(*cur_);
  }
  // Consumes one byte (the one peek gave); at the end it does nothing.
  void advance() {
    if (cur_ != end_ || refill()) ++cur_;
  }
  // Skips space, tab, line feed and carriage return, then peeks.
  std::optional<unsigned char> peek_nonspace();
  bool at_end() { return cur_ == end_ && !refill(); }
  // Bytes consumed so far.
  uint64_t position() const { return base_ + static_cast<uint64_t>(cur_ - begin_); }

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
  // As parse_value, but the value's nesting counts from its own outermost
  // bracket, as if it stood alone: a value embedded in a record gets the depth
  // it was allowed when it was made.
  Result<JsonValue, JsonError> parse_embedded_value();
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

  // After the top-level value: only whitespace may follow ("trailing characters"),
  // and a streamed text must have been read without failure.
  Result<void, JsonError> finish();

 private:
  // The next byte consumed, or nullopt at the end.
  std::optional<unsigned char> take() {
    if (cur_ == end_ && !refill()) return std::nullopt;
    return static_cast<unsigned char>(*cur_++);
  }
  // Replaces the window, every byte of which has been consumed, by the next
  // piece of a streamed text; false at its end or after a failed read.
  bool refill();
  Result<void, JsonError> parse_any(JsonValue* out);
  Result<void, JsonError> parse_escape(std::string& out);
  Result<uint16_t, JsonError> decode_hex_escape();
  // A fault at the bytes consumed so far, and the one at the cursor too when
  // count_next is set.
  JsonError error_at(std::string message, bool count_next) const;

  Positions positions_;
  Source* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // streamed texts only
  // The window of the text in memory: [begin_, end_), the cursor at cur_.
  const char* begin_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  uint64_t base_ = 0;            // bytes of the text before begin_
  size_t lines_before_ = 0;      // line feeds before begin_
  uint64_t line_start_ = 0;      // offset of the line that holds begin_
  mutable uint64_t read_end_ = 0;  // end of the bytes peeked so far
  bool ended_ = false;           // the source reported its end or failed
  std::optional<JsonError> read_failure_;
  std::string token_;            // the text of the number being read
  size_t depth_ = 0;
};

}  // namespace lumra::engine
