#include "core/engine/collection_name.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/util/utf8.h"

namespace lumra::engine {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "core/engine/unicode_tables.inc"

constexpr const char* kSeparatorMessage = "name cannot contain path separators or be '.' or '..'";
constexpr const char* kCharacterMessage = "name must be alphanumeric, hyphens, or underscores";

bool is_name_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }
  // The first range whose last code point is not below c is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(kNameCharRanges), std::end(kNameCharRanges), c,
                                    [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it != std::end(kNameCharRanges) && it->first <= c;
}

// Decodes the sequence starting at bytes[i] and advances i past it. The text must already have
// passed check_utf8, so every sequence is complete and well-formed.
char32_t next_code_point(std::string_view bytes, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
  const uint8_t lead = byte(0);
  char32_t c;
  size_t len;
  if (lead < 0x80) {
    c = lead;
    len = 1;
  } else if (lead < 0xE0) {
    c = lead & 0x1Fu;
    len = 2;
  } else if (lead < 0xF0) {
    c = lead & 0x0Fu;
    len = 3;
  } else {
    c = lead & 0x07u;
    len = 4;
  }
  LUMRA_CHECK(i + len <= bytes.size(), "code point runs past the end of checked UTF-8");
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte(k) & 0x3Fu);
  i += len;
  return c;
}

}  // namespace

Result<void> validate_collection_name(std::string_view name) {
  if (name.empty()) return DbError::invalid_collection_name("name cannot be empty");
  // Separators and the two relative names are reported before character classes, so that a
  // path-like name says what is wrong with it.
  if (name.find('/') != std::string_view::npos) return DbError::invalid_collection_name(kSeparatorMessage);
  if (name.find('\\') != std::string_view::npos) return DbError::invalid_collection_name(kSeparatorMessage);
  if (name == "." || name == "..") return DbError::invalid_collection_name(kSeparatorMessage);
  if (check_utf8(name)) return DbError::invalid_collection_name(kCharacterMessage);
  for (size_t i = 0; i < name.size();) {
    if (!is_name_char(next_code_point(name, i))) return DbError::invalid_collection_name(kCharacterMessage);
  }
  return {};
}

}  // namespace lumra::engine
