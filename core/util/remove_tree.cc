#include "core/util/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace lumra {
namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<void, IoError> empty_directory(int dir_fd);

// Removes the entry name of the directory dir_fd. A directory is opened relative to
// its parent without following links, so a directory swapped for a link after the
// listing is found out at the open and removed as the link it now is.
Result<void, IoError> remove_entry(int dir_fd, const char* name, bool listed_as_dir) {
  if (!listed_as_dir) {
    if (::unlinkat(dir_fd, name, 0) == 0) return {};
    // Swapped for a directory since the listing: walk it as one.
    if (errno != EISDIR && errno != EPERM) return IoError::from_errno(errno);
  }
  const int fd = ::openat(dir_fd, name, kOpenDirFlags);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir_fd, name, 0) == 0) return {};
    }
    return IoError::from_errno(errno);
  }
  LUMRA_TRY(empty_directory(fd));  // takes fd
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return IoError::from_errno(errno);
  return {};
}

// Removes every entry of the directory open as fd, which this call takes over.
Result<void, IoError> empty_directory(int fd) {
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::from_errno(errno);
      return {};
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // The file system does not store the type: ask for the entry itself, not its target.
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return IoError::from_errno(errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    LUMRA_TRY(remove_entry(::dirfd(dir.get()), name, is_dir));
  }
}

}  // namespace

Result<void, IoError> remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return IoError::from_errno(errno);
    return {};
  }
  // O_NOFOLLOW makes a link swapped in after the lstat fail here rather than be walked.
  const int fd = ::open(path.c_str(), kOpenDirFlags);
  if (fd < 0) return IoError::from_errno(errno);
  LUMRA_TRY(empty_directory(fd));
  if (::rmdir(path.c_str()) != 0) return IoError::from_errno(errno);
  return {};
}

}  // namespace lumra
