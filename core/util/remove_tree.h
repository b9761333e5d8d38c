#pragma once

#include <string>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {

// Removes the directory at path with everything beneath it, never following a
// symbolic link: a link inside the tree, or at path itself, is removed as a link
// and its target is left alone, even when entries are swapped for links while the
// walk runs. Anything at path that is neither a directory nor a link is refused
// with ENOTDIR and stays. What was removed before a failure stays removed.
Result<void, IoError> remove_tree(const std::string& path);

}  // namespace lumra
