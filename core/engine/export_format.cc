#include "core/engine/export_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/engine/json_writer.h"
#include "core/util/check.h"

namespace lumra::engine {
namespace {

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kFormatRecord[] = "struct ExportFormat";
constexpr char kVectorRecord[] = "struct ExportVector";
constexpr size_t kChunkBytes = 8192;

void append_components(std::string& out, const std::vector<float>& v, bool pretty) {
  if (v.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (pretty) {
      out.append(i == 0 ? "\n        " : ",\n        ");
    } else if (i != 0) {
      out.push_back(',');
    }
    write_json_f32(out, v[i]);
  }
  out.append(pretty ? "\n      ]" : "]");
}

// An entry sits at nesting level 2: its keys on lines of six spaces, its
// components and metadata members on lines of eight.
void append_entry(std::string& out, const ExportVector& e, bool pretty) {
  out.append(pretty ? "{\n      \"id\": " : "{\"id\":");
  write_json_string(out, e.id);
  out.append(pretty ? ",\n      \"vector\": " : ",\"vector\":");
  append_components(out, e.vector, pretty);
  if (e.metadata) {
    if (pretty) {
      out.append(",\n      \"metadata\": ");
      write_json_pretty(out, *e.metadata, 3);
    } else {
      out.append(",\"metadata\":");
      write_json(out, *e.metadata);
    }
  }
  out.append(pretty ? "\n    }" : "}");
}

// Builds the text piece by piece and hands each piece of at least kChunkBytes to
// emit, so a large collection never exists twice in memory as text.
template <class Emit>
Result<void, IoError> write_format(const ExportFormat& f, bool pretty, Emit&& emit) {
  std::string chunk;
  chunk.append(pretty ? "{\n  \"version\": " : "{\"version\":");
  chunk.append(std::to_string(f.version));
  chunk.append(pretty ? ",\n  \"dim\": " : ",\"dim\":");
  chunk.append(std::to_string(f.dim));
  chunk.append(pretty ? ",\n  \"metric\": " : ",\"metric\":");
  write_json_string(chunk, f.metric);
  chunk.append(pretty ? ",\n  \"vectors\": " : ",\"vectors\":");
  if (f.vectors.empty()) {
    chunk.append("[]");
  } else {
    chunk.push_back('[');
    bool first = true;
    for (const ExportVector& e : f.vectors) {
      if (pretty) {
        chunk.append(first ? "\n    " : ",\n    ");
      } else if (!first) {
        chunk.push_back(',');
      }
      first = false;
      append_entry(chunk, e, pretty);
      if (chunk.size() >= kChunkBytes) {
        LUMRA_TRY(emit(std::string_view(chunk)));
        chunk.clear();
      }
    }
    chunk.append(pretty ? "\n  ]" : "]");
  }
  chunk.append(pretty ? "\n}" : "}");
  return emit(std::string_view(chunk));
}

// A float as an error message shows it: the shortest digits that read back, in
// plain positional notation (never an exponent), ".0" after an integral value.
std::string describe_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(d), std::chars_format::scientific);
  LUMRA_CHECK(ec == std::errc(), "float does not fit its buffer");
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  LUMRA_CHECK(e != std::string_view::npos, "scientific form without exponent");
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  std::string out = std::signbit(d) ? "-" : "";
  if (k < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-k - 1), '0');
    out.append(digits);
  } else if (n <= k + 1) {
    out.append(digits);
    out.append(static_cast<size_t>(k + 1 - n), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(k + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(k + 1));
  }
  return out;
}

// A string quoted and escaped as a debugging display shows it.
std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_number(const JsonCursor::Number& n) {
  switch (n.kind) {
    case JsonValue::NumberKind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case JsonValue::NumberKind::Negative: return "integer `" + std::to_string(n.i) + "`";
    case JsonValue::NumberKind::Float: break;
  }
  return "floating point `" + describe_float(n.f) + "`";
}

// Round to nearest f32, ties to even; beyond the range an infinity of the sign.
float narrow_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half an ulp above the largest f32: from here on the nearest value is infinite.
  constexpr double kOverflow = kMax + 0x1p103;
  const double a = std::abs(d);
  const float sign = d < 0 ? -1.0f : 1.0f;
  if (a >= kOverflow) return sign * std::numeric_limits<float>::infinity();
  if (a > kMax) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

JsonError unpositioned(std::string message) { return JsonError{std::move(message), 0, 0}; }

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_length(size_t got, std::string_view record, size_t fields) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(record) + " with " +
         std::to_string(fields) + " elements";
}

// Maps the JSON text onto the two records. Faults of the text come from the cursor
// with their positions; faults about a record as a whole (a missing, repeated or
// surplus field) are made without one and take the position reached once the
// record's closing bracket has been looked for, as a streaming reader reports them.
class ExportReader {
 public:
  explicit ExportReader(std::string_view text) : c_(text, JsonCursor::Positions::Stream) {}
  explicit ExportReader(JsonCursor::Source& source) : c_(source) {}

  Result<ExportFormat, JsonError> read() {
    LUMRA_ASSIGN_OR_RETURN(ExportFormat f, read_record<ExportFormat>(
                                               kFormatRecord, [this] { return format_fields(); },
                                               [this] { return format_members(); }));
    LUMRA_TRY(c_.finish());
    return f;
  }

 private:
  JsonError positioned(JsonError e) const {
    if (e.line == 0) return c_.error(std::move(e.message));
    return e;
  }

  // "invalid type: {found}, expected {expected}" about the value at the cursor,
  // which is read as far as needed to describe it.
  JsonError invalid_type(std::string_view expected) {
    const auto c = c_.peek_nonspace();
    if (!c) return c_.peek_error(kEofValue);
    std::string found;
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        const std::string_view word = *c == 'n' ? "null" : *c == 't' ? "true" : "false";
        if (auto r = c_.parse_keyword(word); !r.ok()) return std::move(r).error();
        found = *c == 'n' ? "null" : "boolean `" + std::string(word) + "`";
        break;
      }
      case '"': {
        auto s = c_.parse_string();
        if (!s.ok()) return std::move(s).error();
        found = "string " + describe_string(*s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (*c != '-' && (*c < '0' || *c > '9')) return c_.peek_error("expected value");
        auto n = c_.parse_number();
        if (!n.ok()) return std::move(n).error();
        found = describe_number(*n);
      }
    }
    return c_.error("invalid type: " + found + ", expected " + std::string(expected));
  }

  // A number token at the cursor; any other value is an invalid_type fault.
  Result<JsonCursor::Number, JsonError> number(std::string_view expected) {
    const auto c = c_.peek_nonspace();
    if (!c) return c_.peek_error(kEofValue);
    if (*c != '-' && (*c < '0' || *c > '9')) return invalid_type(expected);
    return c_.parse_number();
  }

  template <class U>
  Result<U, JsonError> read_unsigned(std::string_view expected) {
    LUMRA_ASSIGN_OR_RETURN(const JsonCursor::Number n, number(expected));
    switch (n.kind) {
      case JsonValue::NumberKind::Unsigned:
        if (n.u <= std::numeric_limits<U>::max()) return static_cast<U>(n.u);
        break;
      case JsonValue::NumberKind::Negative: break;
      case JsonValue::NumberKind::Float:
        return c_.error("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    }
    return c_.error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
  }

  Result<std::string, JsonError> read_string() {
    const auto c = c_.peek_nonspace();
    if (!c) return c_.peek_error(kEofValue);
    if (*c != '"') return invalid_type("a string");
    return c_.parse_string();
  }

  // A list of values at the cursor; read_element appends one element to out.
  template <class T, class ReadElement>
  Result<void, JsonError> read_list(std::vector<T>& out, ReadElement&& read_element) {
    const auto c = c_.peek_nonspace();
    if (!c) return c_.peek_error(kEofValue);
    if (*c != '[') return invalid_type("a sequence");
    LUMRA_TRY(c_.enter());
    Result<void, JsonError> r;
    for (bool first = true;;) {
      auto more = c_.next_element(first);
      if (!more.ok()) {
        r = std::move(more).error();
        break;
      }
      if (!*more) break;
      r = read_element(out);
      if (!r.ok()) break;
    }
    auto end = c_.end_array();
    c_.leave();
    if (!r.ok()) return r;
    return end;
  }

  // Components go through one reused scratch list and are copied out at their
  // exact length: growth never overshoots, and no length the file states is trusted.
  // null is the export's text for a NaN or an infinity, and reads back as NaN.
  Result<std::vector<float>, JsonError> read_components() {
    scratch_.clear();
    LUMRA_TRY(read_list(scratch_, [this](std::vector<float>& out) -> Result<void, JsonError> {
      if (c_.peek_nonspace() == 'n') {
        LUMRA_TRY(c_.parse_keyword("null"));
        out.push_back(std::numeric_limits<float>::quiet_NaN());
        return {};
      }
      LUMRA_ASSIGN_OR_RETURN(const JsonCursor::Number n, number("f32"));
      out.push_back(narrow_to_f32(n.widened()));
      return {};
    }));
    return std::vector<float>(scratch_.begin(), scratch_.end());
  }

  // null (or nothing) is no metadata; any other value is kept as it stands. Its
  // nesting counts from the value itself, as when the metadata was first stored,
  // so whatever a collection holds comes back.
  Result<std::optional<JsonValue>, JsonError> read_metadata() {
    if (c_.peek_nonspace() == 'n') {
      LUMRA_TRY(c_.parse_keyword("null"));
      return std::optional<JsonValue>();
    }
    LUMRA_ASSIGN_OR_RETURN(JsonValue v, c_.parse_embedded_value());
    return std::optional<JsonValue>(std::move(v));
  }

  // A record given as an array of its fields (seq) or an object of named fields (map).
  template <class T, class Seq, class Map>
  Result<T, JsonError> read_record(std::string_view expected, Seq&& seq, Map&& map) {
    const auto c = c_.peek_nonspace();
    if (!c) return c_.peek_error(kEofValue);
    if (*c != '[' && *c != '{') return invalid_type(expected);
    const bool is_array = *c == '[';
    LUMRA_TRY(c_.enter());
    Result<T, JsonError> r = is_array ? seq() : map();
    // The closing bracket is looked for after a fault too; its own fault then yields.
    auto end = is_array ? c_.end_array() : c_.end_object();
    c_.leave();
    if (!r.ok()) return positioned(std::move(r).error());
    if (!end.ok()) return std::move(end).error();
    return r;
  }

  // Moves to field `index` of a record's array form; an array that ends first has
  // an invalid length.
  Result<void, JsonError> next_field(bool& first, size_t index, std::string_view record, size_t fields) {
    LUMRA_ASSIGN_OR_RETURN(const bool more, c_.next_element(first));
    if (!more) return unpositioned(invalid_length(index, record, fields));
    return {};
  }

  // Reads the value of a named field into slot; a field given twice is a fault.
  template <class T, class Read>
  Result<void, JsonError> read_member(std::optional<T>& slot, std::string_view key, Read&& read) {
    if (slot) return unpositioned(duplicate_field(key));
    LUMRA_TRY(c_.parse_colon());
    LUMRA_ASSIGN_OR_RETURN(slot, read());
    return {};
  }

  Result<void, JsonError> skip_member() {
    LUMRA_TRY(c_.parse_colon());
    return c_.skip_value();
  }

  Result<ExportVector, JsonError> read_entry() {
    return read_record<ExportVector>(
        kVectorRecord, [this] { return entry_fields(); }, [this] { return entry_members(); });
  }

  Result<ExportVector, JsonError> entry_fields() {
    constexpr size_t kFields = 3;
    ExportVector e;
    bool first = true;
    LUMRA_TRY(next_field(first, 0, kVectorRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(e.id, read_string());
    LUMRA_TRY(next_field(first, 1, kVectorRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(e.vector, read_components());
    LUMRA_TRY(next_field(first, 2, kVectorRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(e.metadata, read_metadata());
    return e;
  }

  Result<ExportVector, JsonError> entry_members() {
    std::optional<std::string> id;
    std::optional<std::vector<float>> vector;
    std::optional<std::optional<JsonValue>> metadata;
    for (bool first = true;;) {
      LUMRA_ASSIGN_OR_RETURN(const bool more, c_.next_key(first));
      if (!more) break;
      LUMRA_ASSIGN_OR_RETURN(const std::string key, c_.parse_string());
      if (key == "id") {
        LUMRA_TRY(read_member(id, key, [this] { return read_string(); }));
      } else if (key == "vector") {
        LUMRA_TRY(read_member(vector, key, [this] { return read_components(); }));
      } else if (key == "metadata") {
        LUMRA_TRY(read_member(metadata, key, [this] { return read_metadata(); }));
      } else {
        LUMRA_TRY(skip_member());
      }
    }
    if (!id) return unpositioned(missing_field("id"));
    if (!vector) return unpositioned(missing_field("vector"));
    ExportVector e;
    e.id = std::move(*id);
    e.vector = std::move(*vector);
    if (metadata) e.metadata = std::move(*metadata);
    return e;
  }

  Result<std::vector<ExportVector>, JsonError> read_entries() {
    std::vector<ExportVector> entries;
    LUMRA_TRY(read_list(entries, [this](std::vector<ExportVector>& out) -> Result<void, JsonError> {
      LUMRA_ASSIGN_OR_RETURN(ExportVector e, read_entry());
      out.push_back(std::move(e));
      return {};
    }));
    return entries;
  }

  Result<ExportFormat, JsonError> format_fields() {
    constexpr size_t kFields = 4;
    ExportFormat f;
    bool first = true;
    LUMRA_TRY(next_field(first, 0, kFormatRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(f.version, read_unsigned<uint32_t>("u32"));
    LUMRA_TRY(next_field(first, 1, kFormatRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(f.dim, read_unsigned<uint64_t>("u64"));
    LUMRA_TRY(next_field(first, 2, kFormatRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(f.metric, read_string());
    LUMRA_TRY(next_field(first, 3, kFormatRecord, kFields));
    LUMRA_ASSIGN_OR_RETURN(f.vectors, read_entries());
    return f;
  }

  Result<ExportFormat, JsonError> format_members() {
    std::optional<uint32_t> version;
    std::optional<uint64_t> dim;
    std::optional<std::string> metric;
    std::optional<std::vector<ExportVector>> vectors;
    for (bool first = true;;) {
      LUMRA_ASSIGN_OR_RETURN(const bool more, c_.next_key(first));
      if (!more) break;
      LUMRA_ASSIGN_OR_RETURN(const std::string key, c_.parse_string());
      if (key == "version") {
        LUMRA_TRY(read_member(version, key, [this] { return read_unsigned<uint32_t>("u32"); }));
      } else if (key == "dim") {
        LUMRA_TRY(read_member(dim, key, [this] { return read_unsigned<uint64_t>("u64"); }));
      } else if (key == "metric") {
        LUMRA_TRY(read_member(metric, key, [this] { return read_string(); }));
      } else if (key == "vectors") {
        LUMRA_TRY(read_member(vectors, key, [this] { return read_entries(); }));
      } else {
        LUMRA_TRY(skip_member());
      }
    }
    if (!version) return unpositioned(missing_field("version"));
    if (!dim) return unpositioned(missing_field("dim"));
    if (!metric) return unpositioned(missing_field("metric"));
    if (!vectors) return unpositioned(missing_field("vectors"));
    ExportFormat f;
    f.version = *version;
    f.dim = *dim;
    f.metric = std::move(*metric);
    f.vectors = std::move(*vectors);
    return f;
  }

  JsonCursor c_;
  std::vector<float> scratch_;
};

}  // namespace

Result<void, IoError> write_export(BufferedWriter& out, const ExportFormat& f, bool pretty) {
  return write_format(f, pretty, [&out](std::string_view piece) { return out.write(piece); });
}

std::string export_text(const ExportFormat& f, bool pretty) {
  std::string text;
  auto r = write_format(f, pretty, [&text](std::string_view piece) -> Result<void, IoError> {
    text.append(piece);
    return {};
  });
  LUMRA_CHECK(r.ok(), "writing to memory failed");
  return text;
}

Result<ExportFormat, JsonError> parse_export(std::string_view text) { return ExportReader(text).read(); }

Result<ExportFormat, JsonError> parse_export(JsonCursor::Source& source) { return ExportReader(source).read(); }

namespace {

class FileSource : public JsonCursor::Source {
 public:
  explicit FileSource(File& file) : file_(file) {}
  Result<size_t, IoError> read(char* buf, size_t size) override {
    Result<size_t, IoError> n = file_.read_some(buf, size);
    if (!n.ok() && !failure_) failure_ = n.error();
    return n;
  }
  // The failed read that ended the text, if one did.
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  File& file_;
  std::optional<IoError> failure_;
};

}  // namespace

Result<ExportFormat, DbError> read_export(File& file) {
  FileSource source(file);
  auto parsed = parse_export(source);
  if (parsed.ok()) return std::move(parsed).value();
  // The cursor reports a failed read as the fault of the text that follows it;
  // it is the file that failed, not its contents.
  if (source.failure()) return DbError::io(*source.failure());
  return DbError::corrupt_data("invalid JSON: " + parsed.error().text());
}

}  // namespace lumra::engine
