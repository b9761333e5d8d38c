#pragma once

#include <string>

#include "core/util/file_io.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {

// Removes the directory at path with everything beneath it, never following a
// symbolic link: a link inside the tree, or at path itself, is removed as a link
// and its target is left alone, even when entries are swapped for links while the
// walk runs. Anything at path that is neither a directory nor a link is refused
// with ENOTDIR and stays. The tree leaves path in one durable step (a rename to
// ".<name>.removing" beside it, then an fsync of the parent), so a power loss
// finds it whole at path or gone; on return the removal is on the device. A
// failure of the walk leaves the rest under the hidden name, which the next
// removal of path clears first.
Result<void, IoError> remove_tree(const std::string& path);

// As remove_tree, for the directory `locked` only (the device and inode of the
// directory the caller holds open): path is renamed away first and the entry
// the rename took is then checked, so that a directory put at path in the
// meantime is never the one removed. Anything else found there is renamed back
// (never over something newer at path) and false returned, nothing removed;
// nothing at path any more is false too.
Result<bool, IoError> remove_tree(const std::string& path, const FileIdentity& locked);

// Removes the symbolic link at path and makes that durable; anything else
// there is refused and stays (a directory with EISDIR, anything else ENOTDIR).
Result<void, IoError> remove_link(const std::string& path);

// Removes what a remove_tree(path) cut short left under the hidden name, and
// makes that durable; nothing there is no error. Whatever is at path stays.
Result<void, IoError> remove_tree_leftover(const std::string& path);

}  // namespace lumra
