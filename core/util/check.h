#pragma once

#include <stdexcept>
#include <string>

namespace lumra {

// A broken internal invariant. Thrown by LUMRA_CHECK and never caught inside
// the engine; the module turns it into its BaseException-derived exception.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_failure(const char* file, int line, const std::string& what);

}  // namespace lumra

// Checks an invariant in every build type; failure throws InternalFailure.
#define LUMRA_CHECK(cond, text)                                   \
  do {                                                            \
    if (!(cond)) [[unlikely]]                                     \
      ::lumra::internal_failure(__FILE__, __LINE__, (text));      \
  } while (0)
