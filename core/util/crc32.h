#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumra {

// The standard CRC-32 (reflected 0xEDB88320, init and final complement all
// ones), as zlib computes it. crc32_extend continues a running checksum.
uint32_t crc32_extend(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32(std::string_view s) { return crc32_extend(0, s.data(), s.size()); }

}  // namespace lumra
