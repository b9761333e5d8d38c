#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/engine/json_value.h"

namespace lumra::engine {

// Appends v as compact JSON: no whitespace, object members in key byte order,
// floats in their shortest round-trip form, non-finite floats as null.
void write_json(std::string& out, const JsonValue& v);

// v as compact JSON text.
std::string to_json(const JsonValue& v);

// Appends v in the indented layout: two spaces per level, ": " after keys,
// empty containers as {} and [], no trailing newline. indent_level is the
// depth v itself sits at, so nested lines start 2 * (indent_level + 1) spaces in.
void write_json_pretty(std::string& out, const JsonValue& v, size_t indent_level = 0);

// Appends s as a quoted JSON string: '"', '\\' and control characters escaped,
// every other byte (including DEL and non-ASCII UTF-8) copied as it is.
void write_json_string(std::string& out, std::string_view s);

// Appends d as the shortest decimal that reads back to d: fixed notation when the
// decimal exponent of its first digit is in -5..15 ("250.0", "0.0001"), otherwise
// exponent form ("1e+16", "1.5e-7"); NaN and infinities as null.
void write_json_f64(std::string& out, double d);

// As write_json_f64 for a float32 (shortest digits for f32), with fixed
// notation for decimal exponents -6..12.
void write_json_f32(std::string& out, float f);

}  // namespace lumra::engine
