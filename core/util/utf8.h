#pragma once

#include <optional>
#include <string_view>

#include "core/util/io_error.h"

namespace lumra {

// Returns nothing when bytes are well-formed UTF-8, else an InvalidData error naming the first
// fault: "invalid utf-8 sequence of {n} bytes from index {i}" or, when the input ends inside a
// sequence that was valid so far, "incomplete utf-8 byte sequence from index {i}".
std::optional<IoError> check_utf8(std::string_view bytes);

}  // namespace lumra
