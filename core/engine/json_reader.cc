/*
 * Reads JSON into JsonValue trees, either from one in-memory text or from a Source read through a
 * fixed-size window that is refilled as the cursor runs past its end. parse_any dispatches on the
 * first non-space byte and recurses through arrays and objects, with enter bounding the depth; the
 * same walk with a null output only validates, which is what skip_value runs. Faults carry a line
 * and byte column worked out when the fault is made, from the window plus counts carried across
 * refills. parse_json also requires nothing but whitespace after the value and can turn byte
 * columns into character columns.
 */
#include "core/engine/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/util/check.h"

namespace lumra::engine {
namespace {

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kOutOfRange[] = "number out of range";
constexpr char kTrailingComma[] = "trailing comma";
constexpr char kTrailingCharacters[] = "trailing characters";
constexpr char kKeyMustBeString[] = "key must be a string";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kEndOfHexEscape[] = "unexpected end of hex escape";

// Only the four JSON whitespace bytes count; form feed and vertical tab do not.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which decode_hex_escape turns into one invalid-escape fault after
// reading all four bytes.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // The second byte's range narrows per lead byte: E0 needs A0..BF against overlong three-byte
    // forms, ED stops at 9F to exclude surrogates, F0 needs 90..BF against overlong four-byte
    // forms, and F4 stops at 8F to stay at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only lead overlong two-byte forms, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes 80..BF and the bytes F5..FF never lead a character.
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (s.size() - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// The members of the objects being read on this thread, innermost last. Each
// object owns the stack from where it found it; what it leaves, on any road
// out, is cut away again.
class MemberStack {
 public:
  // base_ records where this object's members begin on the shared stack, so a nested object sees
  // only its own slice above its parent's members.
  MemberStack() : members(shared()), base_(members.size()) {}
  // Only the outermost object, at base_ 0, may release the storage; an inner one doing so would
  // destroy the members its parents still hold below base_.
  ~MemberStack() {
    // This erase runs on every exit, an early error return included, so a failed inner object
    // leaves none of its members for its parent.
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(base_), members.end());
    // A huge object's room is not kept for the thread's lifetime.
    if (base_ == 0 && members.capacity() > kKeptMembers) std::vector<JsonValue::Member>().swap(members);
  }
  MemberStack(const MemberStack&) = delete;
  MemberStack& operator=(const MemberStack&) = delete;

  // This object's members, moved out into an array of their own.
  JsonValue::Object take() {
    JsonValue::Object out;
    // The moved-from entries stay on the stack until the destructor erases them.
    out.reserve(members.size() - base_);
    for (size_t i = base_; i < members.size(); ++i) out.push_back(std::move(members[i]));
    return out;
  }

  // A reference to the thread's stack, not a copy; parse_any pushes this object's members onto its
  // end.
  std::vector<JsonValue::Member>& members;

 private:
  static constexpr size_t kKeptMembers = 4096;
  static std::vector<JsonValue::Member>& shared() {
    thread_local std::vector<JsonValue::Member> stack;
    return stack;
  }
  size_t base_;
};

}  // namespace

// Encodes a code point of at most U+10FFFF as one to four UTF-8 bytes; U+00E9 gives 0xC3 (0xC0|3)
// then 0xA9 (0x80|0x29). parse_escape passes it only non-surrogate units or combined pairs.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A line of 0 marks a fault with no position, such as a read failure outside any array or object,
// and yields the bare message.
std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonValue JsonCursor::Number::to_value() const {
  switch (kind) {
    case JsonValue::NumberKind::Unsigned: return JsonValue::unsigned_number(u);
    case JsonValue::NumberKind::Negative: return JsonValue::integer(i);
    case JsonValue::NumberKind::Float: break;
  }
  return JsonValue::float_number(f);
}

// Gives any kind as a double; integers beyond 2^53 in magnitude lose low bits.
double JsonCursor::Number::widened() const {
  switch (kind) {
    case JsonValue::NumberKind::Unsigned: return static_cast<double>(u);
    case JsonValue::NumberKind::Negative: return static_cast<double>(i);
    case JsonValue::NumberKind::Float: break;
  }
  return f;
}

// The whole text is the cursor's one window, so ended_ starts true and refill never reads.
JsonCursor::JsonCursor(std::string_view text, Positions positions)
    : positions_(positions), begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()),
      ended_(true) {}

// A stream cursor starts with an empty window and ended_ false, so the first refill reads from
// source.
JsonCursor::JsonCursor(Source& source)
    : positions_(Positions::Stream), source_(&source), buffer_(new char[kStreamBufferBytes]),
      begin_(buffer_.get()), cur_(begin_), end_(begin_) {}

// Before the window is overwritten, its line feeds fold into lines_before_ and line_start_, and
// base_ advances by its length, so positions stay absolute. A 100-byte first window whose last
// line feed is byte 40 leaves line_start_ 41 and base_ 100.
bool JsonCursor::refill() {
  if (ended_) return false;
  // The window's line feeds move into the counts before its bytes go.
  for (const char* p = begin_; p != end_; ++p) {
    if (*p == '\n') {
      ++lines_before_;
      line_start_ = base_ + static_cast<uint64_t>(p - begin_) + 1;
    }
  }
  base_ += static_cast<uint64_t>(end_ - begin_);
  cur_ = end_ = begin_;
  auto n = source_->read(buffer_.get(), kStreamBufferBytes);
  if (!n.ok()) {
    ended_ = true;
    JsonError at = error_at(std::string(), false);
    read_failure_ = JsonError{n.error().text(), depth_ > 0 ? at.line : 0, depth_ > 0 ? at.column : 0};
    return false;
  }
  // A zero-byte read is the end of the input.
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  end_ = begin_ + *n;
  return true;
}

JsonError JsonCursor::error_at(std::string message, bool count_next) const {
  if (read_failure_) return *read_failure_;
  const char* stop = cur_ + (count_next && cur_ != end_ ? 1 : 0);
  size_t lines = lines_before_;
  uint64_t line_start = line_start_;
  for (const char* p = begin_; p != stop; ++p) {
    if (*p == '\n') {
      ++lines;
      line_start = base_ + static_cast<uint64_t>(p - begin_) + 1;
    }
  }
  const uint64_t offset = base_ + static_cast<uint64_t>(stop - begin_);
  return JsonError{std::move(message), lines + 1, static_cast<size_t>(offset - line_start)};
}

// error serves faults found after a byte was taken and counts the byte at cur_ only for streams
// whose read_end_ lies beyond position(); peek_error, used while the offending byte is still at
// cur_, always counts it for text.
JsonError JsonCursor::error(std::string message) const {
  return error_at(std::move(message), positions_ == Positions::Stream && read_end_ > position());
}

JsonError JsonCursor::peek_error(std::string message) const {
  return error_at(std::move(message), positions_ == Positions::Text || read_end_ > position());
}

// Consumes whitespace and returns the next other byte without taking it, or nothing at the end of
// input.
std::optional<unsigned char> JsonCursor::peek_nonspace() {
  for (;;) {
    auto c = peek();
    if (!c || !is_space(*c)) return c;
    advance();
  }
}

// A mismatch is reported after the wrong byte is taken, so for "nulx" the position falls just past
// the x.
Result<void, JsonError> JsonCursor::parse_keyword(std::string_view word) {
  advance();  // the first letter, already matched by the caller
  for (size_t k = 1; k < word.size(); ++k) {
    const auto c = take();
    if (!c) return error(kEofValue);
    if (*c != static_cast<unsigned char>(word[k])) return error("expected ident");
  }
  return {};
}

// All four bytes are read even after a bad one, with invalid digits adding 0, so the fault comes
// after the whole escape; "00e9" gives 14*16+9 = 233.
Result<uint16_t, JsonError> JsonCursor::decode_hex_escape() {
  int n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const auto c = take();
    if (!c) return error(kEofString);
    const int h = hex_value(*c);
    ok = ok && h >= 0;
    n = n * 16 + std::max(h, 0);
  }
  if (!ok) return error(kInvalidEscape);
  return static_cast<uint16_t>(n);
}

Result<void, JsonError> JsonCursor::parse_escape(std::string& out) {
  const auto c = take();
  if (!c) return error(kEofString);
  switch (*c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  LUMRA_ASSIGN_OR_RETURN(const uint16_t n1, decode_hex_escape());
  // A trailing surrogate with no leading one is rejected; any unit outside D800..DFFF is appended
  // as it stands.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one;
  // the byte that breaks the pair is consumed before the fault is reported.
  for (const char expected : {'\\', 'u'}) {
    const auto next = take();
    if (!next) return error(kEofString);
    if (*next != static_cast<unsigned char>(expected)) return error(kEndOfHexEscape);
  }
  LUMRA_ASSIGN_OR_RETURN(const uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  const uint32_t high = static_cast<uint32_t>(n1) - 0xD800;
  const uint32_t low = static_cast<uint32_t>(n2) - 0xDC00;
  append_utf8(out, 0x10000 + (high << 10) + low);
  return {};
}

// Expects the opening quote at cur_. The run stops at a quote, backslash or control byte, or at
// the window's end, where it refills and goes on, so a string may span any number of windows.
Result<std::string, JsonError> JsonCursor::parse_string() {
  advance();  // the opening quote
  std::string out;
  for (;;) {
    // Plain bytes are copied a window's run at a time.
    const char* run = cur_;
    while (cur_ != end_) {
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++cur_;
    }
    out.append(run, static_cast<size_t>(cur_ - run));
    if (cur_ == end_) {
      if (!refill()) return error(kEofString);
      continue;
    }
    // Bytes of 0x80 and up pass through the run; only a quote, a backslash or a control byte
    // reaches here.
    const auto c = static_cast<unsigned char>(*cur_++);
    if (c == '"') {
      // Raw bytes are checked once the whole string is read, as a reader that
      // decodes the finished string would.
      if (!is_valid_utf8(out)) return error("invalid unicode code point");
      return out;
    }
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    LUMRA_TRY(parse_escape(out));
  }
}

// Follows the JSON number grammar: an optional minus, a single zero or a digit run led by a
// nonzero, an optional fraction of at least one digit, an optional exponent. Integers that fit
// come back Unsigned or Negative; fractions, exponents, -0 and integers too large come back Float.
Result<JsonCursor::Number, JsonError> JsonCursor::parse_number() {
  LUMRA_CHECK(!at_end(), "parse_number at the end of the text");
  // The token's text is kept for the float conversion; the window may move on.
  token_.clear();
  const auto keep = [this](unsigned char c) {
    token_.push_back(static_cast<char>(c));
    advance();
  };
  // Reading cur_ directly relies on the check above and on parse_any calling this only with '-' or
  // a digit at the cursor.
  const bool negative = *cur_ == '-';
  if (negative) keep('-');

  const auto first_byte = take();
  if (!first_byte) return error(kEofValue);
  const unsigned char first = *first_byte;
  token_.push_back(static_cast<char>(first));
  if (!is_digit(first)) return error(kInvalidNumber);

  // significand stops growing once a digit would overflow u64, while token_ keeps every digit for
  // from_chars. 18446744073709551616 reaches 1844674407370955161 after 19 digits, and its last
  // digit 6 exceeds kMax % 10 = 5, so it becomes Float.
  uint64_t significand = first - '0';
  bool fits = true;         // the integer digits fit in u64
  // nonzero lets any zero, such as 0.000e5, come back as a signed zero without conversion.
  bool nonzero = first != '0';
  size_t int_digits = 1;
  if (first == '0') {
    // One leading zero only.
    if (auto c = peek(); c && is_digit(*c)) return peek_error(kInvalidNumber);
  } else {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (auto c = peek(); c && is_digit(*c); c = peek()) {
      const uint64_t digit = *c - '0';
      if (fits && (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10))) fits = false;
      if (fits) significand = significand * 10 + digit;
      keep(*c);
      ++int_digits;
    }
  }

  bool is_float = !fits;
  size_t frac_begin = token_.size(), frac_end = token_.size();
  if (auto c = peek(); c && *c == '.') {
    is_float = true;
    keep('.');
    frac_begin = token_.size();
    for (auto d = peek(); d && is_digit(*d); d = peek()) {
      nonzero = nonzero || *d != '0';
      keep(*d);
    }
    frac_end = token_.size();
    // A '.' with no digit after it is invalid, reported as EOF when the input ends there.
    if (frac_begin == frac_end) return peek() ? peek_error(kInvalidNumber) : peek_error(kEofValue);
  }

  int64_t exponent = 0;
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    is_float = true;
    keep(*c);
    bool exp_negative = false;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      exp_negative = *s == '-';
      keep(*s);
    }
    const auto d0 = take();
    if (!d0) return error(kEofValue);
    token_.push_back(static_cast<char>(*d0));
    if (!is_digit(*d0)) return error(kInvalidNumber);
    constexpr int32_t kMaxExp = std::numeric_limits<int32_t>::max();
    int32_t exp = *d0 - '0';
    for (auto d = peek(); d && is_digit(*d); d = peek()) {
      keep(*d);
      const int32_t digit = *d - '0';
      if (exp > kMaxExp / 10 || (exp == kMaxExp / 10 && digit > kMaxExp % 10)) {
        // An exponent beyond 32 bits: a huge nonzero value is out of range,
        // anything else is a zero of the number's sign.
        if (nonzero && !exp_negative) return error(kOutOfRange);
        // The remaining exponent digits are consumed so the cursor ends where the number's text
        // does.
        for (auto rest = peek(); rest && is_digit(*rest); rest = peek()) advance();
        Number zero;
        zero.kind = JsonValue::NumberKind::Float;
        zero.f = negative ? -0.0 : 0.0;
        return zero;
      }
      exp = exp * 10 + digit;
    }
    exponent = exp_negative ? -static_cast<int64_t>(exp) : exp;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = JsonValue::NumberKind::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond i64 become floats.
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Magnitude 2^63 (-9223372036854775808) has no positive i64, so it maps straight to min()
    // instead of being negated.
    if (significand != 0 && significand <= kMinMagnitude) {
      n.kind = JsonValue::NumberKind::Negative;
      n.i = significand == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(significand);
      return n;
    }
  }

  n.kind = JsonValue::NumberKind::Float;
  if (!nonzero) {
    n.f = negative ? -0.0 : 0.0;
    return n;
  }
  // Decimal exponent of the first significant digit, to tell overflow from
  // underflow without trusting what from_chars leaves on a range error.
  int64_t k;
  if (first != '0') {
    // For 123.4e5, int_digits is 3, so k = 3 - 1 + 5 = 7, the value being about 1.2e7.
    k = static_cast<int64_t>(int_digits) - 1 + exponent;
  } else {
    const std::string_view frac = std::string_view(token_).substr(frac_begin, frac_end - frac_begin);
    // nonzero guarantees a nonzero fraction digit here; for 0.00123e1 it sits at index 2, so k =
    // -2 - 1 + 1 = -2, matching 0.0123.
    k = -static_cast<int64_t>(frac.find_first_not_of('0')) - 1 + exponent;
  }
  // Past 400 either way the value lies beyond double's decimal range (about 1e308 up, 5e-324
  // down), so no conversion is needed.
  if (k > 400) return error(kOutOfRange);
  if (k < -400) {
    n.f = negative ? -0.0 : 0.0;
    return n;
  }
  double value = 0.0;
  const char* begin = token_.data();
  const char* end = token_.data() + token_.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars reports range errors for both overflow and underflow; the sign of k tells them
  // apart, underflow giving a signed zero.
  if (ec == std::errc::result_out_of_range) {
    if (k > 0) return error(kOutOfRange);
    value = negative ? -0.0 : 0.0;
  } else {
    LUMRA_CHECK(ec == std::errc() && ptr == end, "validated number did not convert");
  }
  n.f = value;
  return n;
}

// The limit is checked before the bracket is consumed; each successful enter is paired with leave
// in parse_any.
Result<void, JsonError> JsonCursor::enter() {
  if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  advance();
  return {};
}

// first belongs to the caller and flips on the first element, so ']' right after '[' ends an empty
// array; after a comma, a ']' is a trailing-comma fault. The element itself is left unconsumed.
Result<bool, JsonError> JsonCursor::next_element(bool& first) {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofList);
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return peek_error("expected `,` or `]`");
  advance();
  const auto next = peek_nonspace();
  if (!next) return peek_error(kEofValue);
  if (*next == ']') return peek_error(kTrailingComma);
  return true;
}

// In parse_any this follows next_element returning false, with ']' at the cursor.
Result<void, JsonError> JsonCursor::end_array() {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofList);
  if (*c == ']') {
    advance();
    return {};
  }
  if (*c == ',') {
    advance();
    const auto next = peek_nonspace();
    return peek_error(next && *next == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return peek_error(kTrailingCharacters);
}

// Works like next_element, and also demands that each key starts with a quote, left unconsumed for
// parse_string.
Result<bool, JsonError> JsonCursor::next_key(bool& first) {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofObject);
  if (*c == '}') return false;
  if (first) {
    first = false;
    if (*c != '"') return peek_error(kKeyMustBeString);
    return true;
  }
  if (*c != ',') return peek_error("expected `,` or `}`");
  advance();
  const auto next = peek_nonspace();
  if (!next) return peek_error(kEofValue);
  if (*next == '}') return peek_error(kTrailingComma);
  if (*next != '"') return peek_error(kKeyMustBeString);
  return true;
}

Result<void, JsonError> JsonCursor::parse_colon() {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofObject);
  if (*c != ':') return peek_error("expected `:`");
  advance();
  return {};
}

Result<void, JsonError> JsonCursor::end_object() {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofObject);
  if (*c == '}') {
    advance();
    return {};
  }
  return peek_error(*c == ',' ? kTrailingComma : kTrailingCharacters);
}

// Only whitespace may follow the value; a read failure that looked like the end of input surfaces
// here.
Result<void, JsonError> JsonCursor::finish() {
  if (peek_nonspace()) return peek_error(kTrailingCharacters);
  if (read_failure_) return *read_failure_;
  return {};
}

// With out null the grammar is checked but no arrays, objects or values are assembled and no
// members are pushed; nested calls get null as well, which is how skip_value works.
Result<void, JsonError> JsonCursor::parse_any(JsonValue* out) {
  const auto c = peek_nonspace();
  if (!c) return peek_error(kEofValue);
  switch (*c) {
    case 'n':
      LUMRA_TRY(parse_keyword("null"));
      if (out) *out = JsonValue::null();
      return {};
    case 't':
      LUMRA_TRY(parse_keyword("true"));
      if (out) *out = JsonValue::boolean(true);
      return {};
    case 'f':
      LUMRA_TRY(parse_keyword("false"));
      if (out) *out = JsonValue::boolean(false);
      return {};
    case '"': {
      LUMRA_ASSIGN_OR_RETURN(std::string s, parse_string());
      if (out) *out = JsonValue::string(std::move(s));
      return {};
    }
    case '[': {
      LUMRA_TRY(enter());
      JsonValue::Array elements;
      bool first = true;
      for (;;) {
        LUMRA_ASSIGN_OR_RETURN(const bool more, next_element(first));
        if (!more) break;
        JsonValue element;
        LUMRA_TRY(parse_any(out ? &element : nullptr));
        if (out) elements.push_back(std::move(element));
      }
      LUMRA_TRY(end_array());
      leave();
      if (out) *out = JsonValue::array(std::move(elements));
      return {};
    }
    case '{': {
      LUMRA_TRY(enter());
      // The members wait on this thread's stack and then move into an array
      // of exactly their number, one allocation per object rather than one
      // per growth of its own array.
      MemberStack stack;
      bool first = true;
      for (;;) {
        LUMRA_ASSIGN_OR_RETURN(const bool more, next_key(first));
        if (!more) break;
        LUMRA_ASSIGN_OR_RETURN(std::string key, parse_string());
        LUMRA_TRY(parse_colon());
        JsonValue value;
        LUMRA_TRY(parse_any(out ? &value : nullptr));
        if (out) stack.members.emplace_back(std::move(key), std::move(value));
      }
      LUMRA_TRY(end_object());
      leave();
      if (out) *out = JsonValue::object(stack.take());
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        LUMRA_ASSIGN_OR_RETURN(const Number n, parse_number());
        if (out) *out = n.to_value();
        return {};
      }
      return peek_error("expected value");
  }
}

Result<JsonValue, JsonError> JsonCursor::parse_value() {
  JsonValue v;
  LUMRA_TRY(parse_any(&v));
  return v;
}

// Depth restarts at 0 so the embedded value gets a full kMaxDepth of its own, and the outer depth
// comes back whatever the result.
Result<JsonValue, JsonError> JsonCursor::parse_embedded_value() {
  const size_t outer = depth_;
  depth_ = 0;
  auto v = parse_value();
  depth_ = outer;
  return v;
}

Result<void, JsonError> JsonCursor::skip_value() { return parse_any(nullptr); }

namespace {

// The column of a fault counted in characters: the bytes of its line up to the
// column, less the continuation bytes of multi-byte characters.
JsonError with_character_column(std::string_view text, JsonError e) {
  // Finds the start of line e.line by its line feeds, then counts the bytes of the first e.column
  // that are not 10xxxxxx continuations; in "éx" with a fault at x, byte column 2 becomes
  // character column 1.
  size_t line_start = 0;
  for (size_t line = 1; line < e.line; ++line) line_start = text.find('\n', line_start) + 1;
  const std::string_view before = text.substr(line_start, e.column);
  e.column = static_cast<size_t>(
      std::count_if(before.begin(), before.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  return e;
}

}  // namespace

// A parse fault skips finish; only faults with a position get the character-column conversion.
Result<JsonValue, JsonError> parse_json(std::string_view text, JsonColumns columns) {
  JsonCursor cursor(text);
  auto v = cursor.parse_value();
  Result<void, JsonError> end = v.ok() ? cursor.finish() : Result<void, JsonError>(std::move(v).error());
  if (!end.ok()) {
    JsonError e = std::move(end).error();
    if (columns == JsonColumns::Characters && e.line != 0) e = with_character_column(text, std::move(e));
    return e;
  }
  return v;
}

}  // namespace lumra::engine
