#include "core/util/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/util/file_io.h"

namespace lumra {
namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void report_removed(const std::string& path) {
  FileEvent e;
  e.kind = FileEvent::Kind::Remove;
  e.path = path;
  report_file_event(e);
}

Result<void, IoError> empty_directory(int dir_fd, const std::string& dir_path);

// Removes the entry name of the directory dir_fd, whose path is dir_path (name
// itself when dir_fd is AT_FDCWD). A directory is opened relative to its parent
// without following links, so a directory swapped for a link after the listing
// is found out at the open and removed as the link it now is.
Result<void, IoError> remove_entry(int dir_fd, const std::string& dir_path, const char* name, bool listed_as_dir) {
  const std::string path = dir_fd == AT_FDCWD ? std::string(name) : dir_path + "/" + name;
  if (!listed_as_dir) {
    if (::unlinkat(dir_fd, name, 0) == 0) {
      report_removed(path);
      return {};
    }
    // Swapped for a directory since the listing: walk it as one.
    if (errno != EISDIR && errno != EPERM) return IoError::from_errno(errno);
  }
  const int fd = ::openat(dir_fd, name, kOpenDirFlags);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir_fd, name, 0) == 0) {
        report_removed(path);
        return {};
      }
    }
    return IoError::from_errno(errno);
  }
  LUMRA_TRY(empty_directory(fd, path));  // takes fd
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return IoError::from_errno(errno);
  report_removed(path);
  return {};
}

// Removes every entry of the directory open as fd, which this call takes over.
Result<void, IoError> empty_directory(int fd, const std::string& dir_path) {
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
    LUMRA_TRY(remove_entry(::dirfd(dir.get()), dir_path, name, is_dir));
  }
}

// The parent directory of path and the hidden name beside it that the tree is
// removed under; the same path always gets the same name, so a removal cut
// short by a power loss is cleared by the next removal of that path.
struct Sibling {
  std::string parent, hidden;
};

Sibling hidden_sibling(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  Sibling s;
  std::string base = p;
  if (slash != std::string::npos) {
    s.parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    base = p.substr(slash + 1);
  }
  constexpr std::string_view kSuffix = ".removing";
  if (base.size() + 1 + kSuffix.size() > NAME_MAX) {
    // Too long to decorate: a prefix and a hash of the whole name stand in for it.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : base) h = (h ^ c) * 0x100000001b3ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    base = base.substr(0, 200) + "." + hex;
  }
  const std::string name = "." + base + std::string(kSuffix);
  s.hidden = slash == std::string::npos ? name : p.substr(0, slash + 1) + name;
  return s;
}

// Removes the hidden tree when it is there; true when there was one.
Result<bool, IoError> remove_hidden(const Sibling& sibling) {
  struct stat left;
  if (::lstat(sibling.hidden.c_str(), &left) != 0) {
    if (errno == ENOENT) return false;
    return IoError::from_errno(errno);
  }
  LUMRA_TRY(remove_entry(AT_FDCWD, {}, sibling.hidden.c_str(), S_ISDIR(left.st_mode)));
  return true;
}

}  // namespace

Result<void, IoError> remove_tree_leftover(const std::string& path) {
  const Sibling sibling = hidden_sibling(path);
  LUMRA_ASSIGN_OR_RETURN(const bool removed, remove_hidden(sibling));
  if (removed) LUMRA_TRY(sync_directory(sibling.parent));
  return {};
}

Result<void, IoError> remove_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
  if (!S_ISLNK(st.st_mode)) return IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
  // unlink never removes a directory, whatever took the link's place since the lstat.
  if (::unlink(path.c_str()) != 0) return IoError::from_errno(errno);
  report_removed(path);
  return sync_directory(hidden_sibling(path).parent);
}

namespace {

// Renames the directory at path to its hidden name and, once that is durable,
// removes the tree there. With locked set, the entry the rename took must be
// that directory; anything else goes back to path and the result is false.
Result<bool, IoError> remove_directory(const std::string& path, const FileIdentity* locked) {
  const Sibling sibling = hidden_sibling(path);
  // Removed entry by entry under its own name, the tree could come back from a
  // power loss with any part of it missing. One rename takes it away whole; the
  // walk runs under the hidden name, which is no collection's.
  LUMRA_TRY(remove_hidden(sibling));
  // rename does not follow a link swapped in after the caller's look: the walk
  // below then meets the link and removes it as one.
  if (Result<void, IoError> moved = rename_file(path, sibling.hidden); !moved.ok()) {
    // The locked directory went elsewhere and nothing took its name.
    if (locked != nullptr && moved.error().os_code() == ENOENT) return false;
    return std::move(moved).error();
  }
  if (locked != nullptr) {
    struct stat taken;
    if (::lstat(sibling.hidden.c_str(), &taken) != 0) return IoError::from_errno(errno);
    if (!S_ISDIR(taken.st_mode) || FileIdentity{static_cast<uint64_t>(taken.st_dev),
                                                static_cast<uint64_t>(taken.st_ino)} != *locked) {
      // Put at path by someone else since the caller looked: it stays theirs.
      if (::renameat2(AT_FDCWD, sibling.hidden.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        return IoError::from_errno(errno);
      }
      FileEvent back;
      back.kind = FileEvent::Kind::Rename;
      back.path = sibling.hidden;
      back.to = path;
      report_file_event(back);
      LUMRA_TRY(sync_directory(sibling.parent));
      return false;
    }
  }
  LUMRA_TRY(sync_directory(sibling.parent));
  LUMRA_TRY(remove_entry(AT_FDCWD, {}, sibling.hidden.c_str(), /*listed_as_dir=*/true));
  // Else a power loss could bring back the hidden tree, holding whatever the walk removed unsynced.
  LUMRA_TRY(sync_directory(sibling.parent));
  return true;
}

}  // namespace

Result<void, IoError> remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
  if (S_ISLNK(st.st_mode)) return remove_link(path);
  if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR);
  LUMRA_TRY(remove_directory(path, nullptr));
  return {};
}

Result<bool, IoError> remove_tree(const std::string& path, const FileIdentity& locked) {
  return remove_directory(path, &locked);
}

}  // namespace lumra
