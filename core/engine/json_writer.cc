#include "core/engine/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/util/check.h"

namespace lumra::engine {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Lays out the shortest round-trip digits of a finite nonzero value. digits holds
// d1..dn without a sign; k is the decimal exponent of d1. Fixed notation when
// k lies in [min_fixed, max_fixed], else d1.d2..dn e±|k|.
void write_decimal(std::string& out, bool negative, std::string_view digits, int k, int min_fixed,
                   int max_fixed) {
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (k >= min_fixed && k <= max_fixed) {
    if (n <= k + 1) {
      out.append(digits);
      out.append(static_cast<size_t>(k + 1 - n), '0');
      out.append(".0");
    } else if (k < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-k - 1), '0');
      out.append(digits);
    } else {
      out.append(digits.substr(0, static_cast<size_t>(k + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<size_t>(k + 1)));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(k < 0 ? '-' : '+');
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(k));
  LUMRA_CHECK(ec == std::errc(), "exponent does not fit");
  out.append(buf, end);
}

// Splits to_chars' shortest scientific form ("d.ddde-07") into digits and exponent.
template <class F>
void write_float(std::string& out, F value, int min_fixed, int max_fixed) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(value), std::chars_format::scientific);
  LUMRA_CHECK(ec == std::errc(), "float does not fit its buffer");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  LUMRA_CHECK(e != std::string_view::npos && e > 0, "scientific form without exponent");
  char digits[24];
  LUMRA_CHECK(e <= sizeof digits, "more digits than a float can need");
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int k = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  auto [exp_end, exp_ec] = std::from_chars(exp_begin, end, k);
  LUMRA_CHECK(exp_ec == std::errc() && exp_end == end, "malformed exponent");
  write_decimal(out, std::signbit(value), std::string_view(digits, n), k, min_fixed, max_fixed);
}

template <class I>
void write_integer(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  LUMRA_CHECK(ec == std::errc(), "integer does not fit its buffer");
  out.append(buf, end);
}

void write_number(std::string& out, const JsonValue& v) {
  switch (v.number_kind()) {
    case JsonValue::NumberKind::Unsigned: write_integer(out, v.as_unsigned()); break;
    case JsonValue::NumberKind::Negative: write_integer(out, v.as_negative()); break;
    case JsonValue::NumberKind::Float: write_json_f64(out, v.as_float()); break;
  }
}

void write_indent(std::string& out, size_t level) { out.append(2 * level, ' '); }

// A container being written: its elements (an array's values or an object's
// members, the other pointer null), their number and the index of the next.
struct OpenContainer {
  const JsonValue* values;
  const JsonValue::Member* members;
  size_t size;
  size_t next;
};

// The open containers, innermost last. The first few live inline, so writing
// ordinary metadata allocates nothing beyond its text.
class OpenStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  OpenContainer& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(OpenContainer c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      spill_.push_back(c);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 16;
  OpenContainer inline_[kInline];
  std::vector<OpenContainer> spill_;
  size_t size_ = 0;
};

void write_scalar(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out.append("null"); return;
    case JsonValue::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case JsonValue::Kind::Number: write_number(out, v); return;
    case JsonValue::Kind::String: write_json_string(out, v.as_string()); return;
    case JsonValue::Kind::Array: out.append("[]"); return;
    case JsonValue::Kind::Object: out.append("{}"); return;
  }
}

// Writes v with an explicit stack of open containers rather than recursion,
// so no nesting depth can exhaust the thread's stack. The pretty layout puts
// each element on its own line, 2 * (depth + indent_level) spaces in; empty
// containers read [] and {} in both layouts.
void write_value(std::string& out, const JsonValue& v, bool pretty, size_t indent_level) {
  OpenStack open;
  // Writes a scalar or an empty container whole, or opens a container.
  auto begin = [&](const JsonValue& value) {
    if (value.is_array() && !value.as_array().empty()) {
      out.push_back('[');
      open.push({value.as_array().data(), nullptr, value.as_array().size(), 0});
    } else if (value.is_object() && !value.as_object().empty()) {
      out.push_back('{');
      open.push({nullptr, value.as_object().data(), value.as_object().size(), 0});
    } else {
      write_scalar(out, value);
    }
  };
  begin(v);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    const size_t i = top.next;
    if (i == top.size) {
      const char close = top.values != nullptr ? ']' : '}';
      open.pop();
      if (pretty) {
        out.push_back('\n');
        write_indent(out, indent_level + open.size());
      }
      out.push_back(close);
      continue;
    }
    ++top.next;
    if (pretty) {
      out.append(i == 0 ? "\n" : ",\n");
      write_indent(out, indent_level + open.size());
    } else if (i > 0) {
      out.push_back(',');
    }
    if (top.values != nullptr) {
      begin(top.values[i]);  // may push: top is not used after this
    } else {
      const JsonValue::Member& m = top.members[i];
      write_json_string(out, m.first);
      out.append(pretty ? ": " : ":");
      begin(m.second);
    }
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void write_json_f64(std::string& out, double d) { write_float(out, d, -5, 15); }

void write_json_f32(std::string& out, float f) { write_float(out, f, -6, 12); }

void write_json(std::string& out, const JsonValue& v) { write_value(out, v, false, 0); }

std::string to_json(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

void write_json_pretty(std::string& out, const JsonValue& v, size_t indent_level) {
  write_value(out, v, true, indent_level);
}

}  // namespace lumra::engine
