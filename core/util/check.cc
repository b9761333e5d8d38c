/*
 * Throws InternalFailure with the failing check's text, file and line appended.
 */
#include "core/util/check.h"

namespace lumra {

void internal_failure(const char* file, int line, const std::string& what) {
  throw InternalFailure(what + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace lumra
