/*
 * Inline helpers that write fixed-width integers and floats into a std::string, and read them back
 * from raw bytes, always in little-endian order whatever the host's order. Floats go through
 * std::bit_cast, so their exact bits round-trip.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace lumra {

// Explicit little-endian encoding of fixed-width fields; never a struct's bytes.

inline void put_u32_le(std::string& dst, uint32_t v) {
  // Each shift brings the next byte down, and the char cast keeps only its low eight bits;
  // 0x01020304 appends 04 03 02 01.
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  dst.append(b, 4);
}

inline void put_u8(std::string& dst, uint8_t v) { dst.push_back(static_cast<char>(v)); }

inline void put_f32_le(std::string& dst, float v) { put_u32_le(dst, std::bit_cast<uint32_t>(v)); }

// Appends every float of v, little-endian: on a little-endian host the floats'
// own bytes in one copy.
inline void put_f32s_le(std::string& dst, std::span<const float> v) {
  if constexpr (std::endian::native == std::endian::little) {
    // The floats' in-memory bytes already are little-endian here, so they are appended as one
    // block.
    dst.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
  } else {
    for (float x : v) put_f32_le(dst, x);
  }
}

inline uint32_t get_u32_le(const unsigned char* p) {
  // The reverse of put_u32_le: bytes 04 03 02 01 read back as 0x01020304. Going through unsigned
  // char avoids sign extension of high bytes.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t get_u32_le(const char* p) { return get_u32_le(reinterpret_cast<const unsigned char*>(p)); }

inline float get_f32_le(const char* p) { return std::bit_cast<float>(get_u32_le(p)); }

inline void encode_u32_le(unsigned char* dst, uint32_t v) {
  dst[0] = static_cast<unsigned char>(v);
  dst[1] = static_cast<unsigned char>(v >> 8);
  dst[2] = static_cast<unsigned char>(v >> 16);
  dst[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace lumra
