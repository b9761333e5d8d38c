#include "core/util/io_error.h"

#include <cstring>

namespace lumra {

IoError IoError::from_errno(int code) {
  char buf[256];
  // The GNU variant may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return {IoErrorKind::Os, std::string(msg) + " (os error " + std::to_string(code) + ")", code};
}

}  // namespace lumra
