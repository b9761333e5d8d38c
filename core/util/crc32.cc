#include "core/util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace lumra {

uint32_t crc32_extend(uint32_t crc, const void* data, size_t n) {
  auto p = static_cast<const Bytef*>(data);
  uLong c = crc;
  // zlib takes uInt lengths; feed larger buffers in pieces.
  while (n > 0) {
    size_t piece = std::min<size_t>(n, std::numeric_limits<uInt>::max());
    c = ::crc32(c, p, static_cast<uInt>(piece));
    p += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace lumra
