/*
 * Opens a file read-only, retrying when a signal interrupts the open, checks that its size fits in
 * size_t, and passes the descriptor to map, which maps it privately or returns an empty view for
 * zero bytes. The descriptor is closed on every return, success or failure. read_exact_at loops
 * over pread, so a file cut short yields an UnexpectedEof error instead of a SIGBUS.
 */
#include "core/util/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace lumra {
namespace {

// Closes the descriptor on every road out of open(); the mapping outlives it.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<MmapFile>, IoError> MmapFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  // From here on every return closes fd, including the one after a successful map; the mapping
  // stays valid after the descriptor is closed.
  FdCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  // A negative size, or one larger than size_t can hold, is reported as the Os error EFBIG.
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    return IoError::from_errno(EFBIG);
  }
  return map(fd, static_cast<size_t>(st.st_size));
}

Result<std::unique_ptr<MmapFile>, IoError> MmapFile::map(int fd, size_t size_bytes) {
  // mmap refuses a length of 0, and an empty file has nothing to view anyway.
  if (size_bytes == 0) return std::unique_ptr<MmapFile>(new MmapFile(nullptr, 0));
  void* data = ::mmap(nullptr, size_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return IoError::from_errno(errno);
  return std::unique_ptr<MmapFile>(new MmapFile(data, size_bytes));
}

MmapFile::~MmapFile() {
  // data_ is null only for the empty view, which was never mapped.
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<void, IoError> read_exact_at(int fd, uint64_t offset, void* buf, size_t n) {
  auto p = static_cast<char*>(buf);
  while (n > 0) {
    // An offset that off_t cannot hold is treated as past the end of the file.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return IoError::unexpected_eof();
    // Each call asks for at most 0x7ffff000 bytes, and the loop fetches the rest.
    const ssize_t r = ::pread(fd, p, std::min<size_t>(n, 0x7ffff000), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    // A zero return means the file ended before n bytes arrived.
    if (r == 0) return IoError::unexpected_eof();
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

}  // namespace lumra
