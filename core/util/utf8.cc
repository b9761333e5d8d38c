#include "core/util/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumra {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must lie in, given its lead byte. Narrowing it per lead
// byte is what rejects overlong forms, surrogates and values above U+10FFFF at the second byte, so
// such a sequence counts one bad byte, as the maximal-subpart rule asks.
bool second_byte_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

// Sequence length announced by a lead byte; 0 for a byte that cannot start a sequence
// (a continuation byte, the overlong leads 0xC0 and 0xC1, and 0xF5..0xFF).
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

IoError invalid_sequence(size_t length, size_t index) {
  return IoError::invalid_data("invalid utf-8 sequence of " + std::to_string(length) +
                               " bytes from index " + std::to_string(index));
}

IoError incomplete_sequence(size_t index) {
  return IoError::invalid_data("incomplete utf-8 byte sequence from index " + std::to_string(index));
}

}  // namespace

std::optional<IoError> check_utf8(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    const size_t len = sequence_length(lead);
    if (len == 1) {
      ++i;
      continue;
    }
    if (len == 0) return invalid_sequence(1, i);
    // k counts the bytes of the sequence accepted so far, the lead included.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return incomplete_sequence(i);
      const uint8_t b = static_cast<uint8_t>(bytes[i + k]);
      const bool ok = k == 1 ? second_byte_ok(lead, b) : is_continuation(b);
      if (!ok) return invalid_sequence(k, i);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace lumra
