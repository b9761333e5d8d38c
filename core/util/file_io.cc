/*
 * Wraps POSIX file and directory calls into File, Dir, buffered readers and writers, and free path
 * functions that return Result with IoError. Most operations call the test hook through before(),
 * and once they succeed they report a FileEvent to the recorder through after(). Both are read
 * from atomics, so tests can install them at any time. A process-wide FaultState, armed by the
 * *_for_testing setters, makes writes, truncates and directory syncs fail on demand. Durable
 * writes fill a BufferedWriter, flush, fsync and close; the atomic variants then rename a
 * temporary file over the target.
 */
#include "core/util/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace lumra {
namespace {

// Armed failures shared by all threads; the setters and the take_ functions read and write them
// only under mu.
struct FaultState {
  std::mutex mu;
  std::optional<WriteFault> write;  // nth_call counts down to 1
  uint32_t truncate_failures = 0;
  int truncate_error = EIO;
  uint32_t directory_sync_failures = 0;
  int directory_sync_error = EIO;
};

FaultState& faults() {
  static FaultState* state = new FaultState;  // never destroyed: usable during exit
  return *state;
}

// Lets the write path skip the mutex when no fault has ever been armed.
std::atomic<bool> g_faults_armed{false};

// Both are null until a test installs one. The acquire loads pair with the release stores in the
// setters, so a hook or recorder is fully built before anyone calls it.
std::atomic<FileOpHook> g_file_op_hook{nullptr};
std::atomic<FileEventRecorder*> g_recorder{nullptr};

void before(FileOp op, const char* path) {
  if (FileOpHook hook = g_file_op_hook.load(std::memory_order_acquire)) hook(op, path);
}

bool recording() { return g_recorder.load(std::memory_order_acquire) != nullptr; }

void after(const FileEvent& event) {
  if (FileEventRecorder* r = g_recorder.load(std::memory_order_acquire)) r->record(event);
}

// Returns before building an event when no recorder is installed, so the usual path costs one
// atomic load.
void after_fd(FileEvent::Kind kind, int fd, uint64_t offset = 0) {
  if (!recording()) return;
  FileEvent e;
  e.kind = kind;
  e.fd = fd;
  e.offset = offset;
  after(e);
}

void after_path(FileEvent::Kind kind, std::string_view path, std::string_view to = {}) {
  if (!recording()) return;
  FileEvent e;
  e.kind = kind;
  e.path = path;
  e.to = to;
  after(e);
}

// Reports the bytes one system write just took, at the offset they went to.
void after_write(int fd, const char* p, size_t n) {
  if (!recording()) return;
  // The file position after the write is the end of the bytes just written, so subtracting n gives
  // where they started. For example, end 4096 after 96 bytes gives offset 4000. A failed lseek
  // (-1), or an end below n, gives 0.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  FileEvent e;
  e.kind = FileEvent::Kind::Write;
  e.fd = fd;
  e.offset = end >= static_cast<off_t>(n) ? static_cast<uint64_t>(end) - n : 0;
  e.bytes = std::string_view(p, n);
  after(e);
}

// Closes fd, telling the recorder first (the number may be reused at once).
int close_fd(int fd) {
  after_fd(FileEvent::Kind::Close, fd);
  return ::close(fd);
}

// Unlinks name in dirfd (AT_FDCWD for a path), as a failure path's clean-up;
// errors are ignored. shown is the path the recorder is told.
void unlink_quietly(int dirfd, const char* name, const std::string& shown) {
  if (::unlinkat(dirfd, name, 0) == 0) after_path(FileEvent::Kind::Remove, shown);
}

// Counts this write against the armed fault. With nth_call 3, the first two writes pass and lower
// it, and the third gets the fault and disarms it, so each arming fires once.
std::optional<WriteFault> take_write_fault() {
  if (!g_faults_armed.load(std::memory_order_acquire)) return std::nullopt;
  FaultState& f = faults();
  std::lock_guard lock(f.mu);
  if (!f.write) return std::nullopt;
  if (f.write->nth_call > 1) {
    --f.write->nth_call;
    return std::nullopt;
  }
  std::optional<WriteFault> fired = f.write;
  f.write.reset();
  return fired;
}

// Consumes one armed failure of a counted kind, giving its error code.
std::optional<int> take_counted_fault(uint32_t FaultState::*failures, int FaultState::*error) {
  if (!g_faults_armed.load(std::memory_order_acquire)) return std::nullopt;
  FaultState& f = faults();
  std::lock_guard lock(f.mu);
  // A count of zero means disarmed; each call uses up one failure, so a count of 2 fails the next
  // two calls.
  if (f.*failures == 0) return std::nullopt;
  --(f.*failures);
  return f.*error;
}

// One system write, retried on EINTR; returns the count written or -1 with errno set.
ssize_t write_once(int fd, const char* p, size_t n) {
  // Linux writes at most this much in one call; asking for less keeps ssize_t exact.
  constexpr size_t kMaxWrite = 0x7ffff000;
  for (;;) {
    ssize_t w = ::write(fd, p, std::min(n, kMaxWrite));
    // Only an interruption is retried. Any other error, and any count including a short one, goes
    // back to write_fully's loop.
    if (w >= 0 || errno != EINTR) return w;
  }
}

// Writes all of [p, p + n). zero_text names the WriteZero failure for the caller's kind of write.
Result<void, IoError> write_fully(int fd, const void* data, size_t n, const char* zero_text) {
  // The hook gets an empty path because a write knows only its descriptor.
  before(FileOp::Write, "");
  auto p = static_cast<const char*>(data);
  std::optional<WriteFault> fault = take_write_fault();
  size_t cap = std::numeric_limits<size_t>::max();  // bytes the next system write may take
  // Fail and Zero return before any byte is written. Short writes only the first half and then
  // reports the armed error. Partial lets the first system write take at most half, but at least 1
  // byte. For n = 10: Short writes 5 bytes and fails, while Partial writes at most 5 first and
  // then the rest.
  if (fault) {
    switch (fault->kind) {
      case WriteFaultKind::Fail:
        return IoError::from_errno(fault->error_code);
      case WriteFaultKind::Zero:
        return IoError(IoErrorKind::WriteZero, zero_text);
      case WriteFaultKind::Short:
        n /= 2;
        break;
      case WriteFaultKind::Partial:
        cap = std::max<size_t>(n / 2, 1);
        break;
    }
  }
  while (n > 0) {
    ssize_t w = write_once(fd, p, std::min(n, cap));
    // The cap limits only the first system write.
    cap = std::numeric_limits<size_t>::max();
    if (w < 0) return IoError::from_errno(errno);
    // With bytes still left, a zero count would loop forever, so it is reported as an error.
    if (w == 0) return IoError(IoErrorKind::WriteZero, zero_text);
    // Each piece is reported with the bytes actually taken, so a recorder sees how the kernel
    // split the write.
    after_write(fd, p, static_cast<size_t>(w));
    p += w;
    n -= static_cast<size_t>(w);
  }
  // The halved bytes are already in the file when the armed error is returned.
  if (fault && fault->kind == WriteFaultKind::Short) return IoError::from_errno(fault->error_code);
  return {};
}
}  // namespace

Result<File, IoError> File::open_with_flags(const std::string& path, int flags) {
  return open_at(AT_FDCWD, path.c_str(), path, flags);
}

// O_CLOEXEC keeps the descriptor out of child processes. Mode 0644, narrowed by the umask, is used
// only when O_CREAT creates the file.
Result<File, IoError> File::open_at(int dirfd, const char* name, const std::string& shown, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  if (recording()) {
    FileEvent e;
    e.kind = FileEvent::Kind::Open;
    e.fd = fd;
    e.path = shown;
    // truncated tells the recorder that the file's earlier contents were discarded by this open.
    e.truncated = (flags & O_TRUNC) != 0;
    after(e);
  }
  return File(fd);
}

File::~File() {
  // Errors from this close are dropped; close() is the checked way.
  if (fd_ >= 0) close_fd(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held before taking over other's, and leaves other at -1 so its
    // destructor does nothing.
    if (fd_ >= 0) close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<File, IoError> File::open_for_append(const std::string& path) {
  return open_with_flags(path, O_WRONLY | O_APPEND | O_CREAT);
}

Result<File, IoError> File::open_for_read(const std::string& path) {
  return open_with_flags(path, O_RDONLY);
}

Result<File, IoError> File::create_truncated(const std::string& path) {
  // Only creation calls the hook; open_for_append and open_for_read do not.
  before(FileOp::Create, path.c_str());
  return open_with_flags(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<uint64_t, IoError> File::size_bytes() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
  // Devices and pipes may report nothing useful; a negative size is none.
  return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

// st_nlink is 0 once the file's last name has been removed while it stays open.
Result<File::SizeAndLinks, IoError> File::size_and_links() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
  return SizeAndLinks{static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), static_cast<uint64_t>(st.st_nlink)};
}

Result<size_t, IoError> File::read_some(void* buf, size_t n) {
  for (;;) {
    // Asks for at most 0x7ffff000 bytes, the most one Linux read transfers. A return of 0 is end
    // of file and is passed up unchanged.
    ssize_t r = ::read(fd_, buf, std::min<size_t>(n, 0x7ffff000));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

Result<void, IoError> File::read_exact(void* buf, size_t n) {
  auto p = static_cast<char*>(buf);
  while (n > 0) {
    LUMRA_ASSIGN_OR_RETURN(size_t r, read_some(p, n));
    // A zero read before n bytes have arrived means the file ended early.
    if (r == 0) return IoError::unexpected_eof();
    p += r;
    n -= r;
  }
  return {};
}

Result<void, IoError> File::write_all(const void* data, size_t n) {
  return write_fully(fd_, data, n, "failed to write whole buffer");
}

Result<void, IoError> File::truncate(uint64_t len) {
  before(FileOp::Truncate, "");
  // An armed fault fails the call before the length is checked or the file is touched.
  if (std::optional<int> code = take_counted_fault(&FaultState::truncate_failures, &FaultState::truncate_error)) {
    return IoError::from_errno(*code);
  }
  // off_t is signed, so a larger length could not be passed to ftruncate; it is reported as EFBIG.
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return IoError::from_errno(EFBIG);
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) {
      after_fd(FileEvent::Kind::Truncate, fd_, len);
      return {};
    }
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

Result<void, IoError> File::sync() {
  before(FileOp::Sync, "");
  // The Sync event is recorded only after fsync succeeds.
  if (::fsync(fd_) != 0) return IoError::from_errno(errno);
  after_fd(FileEvent::Kind::Sync, fd_);
  return {};
}

Result<void, IoError> File::close() {
  // The hook runs only while a descriptor is held; a second close() returns success and does
  // nothing.
  if (fd_ >= 0) before(FileOp::Close, "");
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (fd >= 0 && close_fd(fd) != 0) return IoError::from_errno(errno);
  return {};
}

// The reader borrows file, which must outlive it. Reading the File directly meanwhile would skip
// bytes still sitting in the buffer.
BufferedReader::BufferedReader(File& file) : file_(file), buf_(new char[kBufferSize]) {}

Result<void, IoError> BufferedReader::read_exact(void* buf, size_t n) {
  auto p = static_cast<char*>(buf);
  while (n > 0) {
    // The buffer is refilled only when it has been emptied.
    if (begin_ == end_) {
      // With the buffer empty, a request of at least kBufferSize bytes gains nothing from staging.
      if (n >= kBufferSize) {
        // Large reads bypass the buffer.
        LUMRA_ASSIGN_OR_RETURN(size_t r, file_.read_some(p, n));
        if (r == 0) return IoError::unexpected_eof();
        p += r;
        n -= r;
        position_ += r;
        continue;
      }
      // A refill can bring fewer bytes than kBufferSize; end_ marks how many are valid.
      LUMRA_ASSIGN_OR_RETURN(size_t r, file_.read_some(buf_.get(), kBufferSize));
      if (r == 0) return IoError::unexpected_eof();
      begin_ = 0;
      end_ = r;
    }
    size_t take = std::min(n, end_ - begin_);
    std::memcpy(p, buf_.get() + begin_, take);
    begin_ += take;
    p += take;
    n -= take;
    // position_ counts bytes handed to the caller, not bytes read from the file ahead of them.
    position_ += take;
  }
  return {};
}

BufferedWriter::BufferedWriter(File& file) : file_(file), buf_(new char[kBufferSize]) {}

Result<void, IoError> BufferedWriter::write(const void* data, size_t n) {
  if (n == 0) return {};  // an empty piece may come with a null pointer (an empty vector's data())
  // Flushes first when n does not fit in the space left, so bytes reach the file in the order they
  // were written.
  if (n > kBufferSize - len_) LUMRA_TRY(flush());
  // After the flush the buffer is empty, and a piece at least as large as the buffer goes straight
  // to the file.
  if (n >= kBufferSize) return write_fully(file_.fd(), data, n, "failed to write whole buffer");
  std::memcpy(buf_.get() + len_, data, n);
  len_ += n;
  return {};
}

Result<void, IoError> BufferedWriter::flush() {
  size_t n = len_;
  // len_ is cleared before writing, so after a failed flush the buffered bytes are dropped, not
  // written again.
  len_ = 0;
  if (n == 0) return {};
  return write_fully(file_.fd(), buf_.get(), n, "failed to write the buffered data");
}

namespace {

// The operations below serve both the path forms (dirfd AT_FDCWD, name the
// path) and Dir's (name an entry of dirfd); shown is the path hooks and the
// recorder are told.

// stat of name, links followed; nullopt when only "not found" (ENOENT, or
// ENOTDIR for a path through a non-directory) failed.
Result<std::optional<struct stat>, IoError> stat_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return IoError::from_errno(errno);
  }
  return std::optional<struct stat>(st);
}

Result<FileStatus, IoError> status_at(int dirfd, const char* name) {
  LUMRA_ASSIGN_OR_RETURN(std::optional<struct stat> st, stat_at(dirfd, name));
  if (!st) return FileStatus::NotFound;
  if (S_ISREG(st->st_mode)) return FileStatus::Regular;
  if (S_ISDIR(st->st_mode)) return FileStatus::Directory;
  return FileStatus::Other;
}

Result<std::optional<uint64_t>, IoError> size_at(int dirfd, const char* name) {
  LUMRA_ASSIGN_OR_RETURN(std::optional<struct stat> st, stat_at(dirfd, name));
  if (!st) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(std::max<off_t>(st->st_size, 0)));
}

// Device and inode together name one file, whatever path reaches it.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<void, IoError> rename_at(int dirfd, const char* from, const char* to, const std::string& shown_from,
                                const std::string& shown_to) {
  before(FileOp::Rename, shown_from.c_str());
  // Both names are resolved in the same dirfd, so a Dir rename stays within that directory.
  if (::renameat(dirfd, from, dirfd, to) != 0) return IoError::from_errno(errno);
  after_path(FileEvent::Kind::Rename, shown_from, shown_to);
  return {};
}

Result<void, IoError> remove_at(int dirfd, const char* name, const std::string& shown) {
  before(FileOp::Remove, shown.c_str());
  // With flag 0, unlinkat removes only non-directories.
  if (::unlinkat(dirfd, name, 0) != 0) return IoError::from_errno(errno);
  after_path(FileEvent::Kind::Remove, shown);
  return {};
}

// Opens the directory name relative to dirfd, following links; -1 with errno set.
int open_directory_at(int dirfd, const char* name) {
  int fd;
  do {
    // O_DIRECTORY makes the open fail when name is not a directory.
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Forces the directory name of dirfd ("." for dirfd itself) to the device.
Result<void, IoError> sync_directory_at(int dirfd, const char* name, const std::string& shown) {
  before(FileOp::SyncDirectory, shown.c_str());
  if (std::optional<int> code =
          take_counted_fault(&FaultState::directory_sync_failures, &FaultState::directory_sync_error)) {
    return IoError::from_errno(*code);
  }
  // fsync needs a descriptor, so the directory is opened just for it and closed right away.
  const int fd = open_directory_at(dirfd, name);
  if (fd < 0) return IoError::from_errno(errno);
  const int rc = ::fsync(fd);
  // errno is copied before close can overwrite it.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; there is nothing more to force then.
  if (rc != 0 && err != EINVAL) return IoError::from_errno(err);
  after_path(FileEvent::Kind::SyncDirectory, shown);
  return {};
}

// Fills the file just created at name, writes it out, fsyncs and closes it
// checked; on failure the file is removed.
Result<void, IoError> fill_synced(File file, const FileFiller& fill, int dirfd, const char* name,
                                  const std::string& shown) {
  // The steps run in a lambda so that a failure at any of them, from fill to close, reaches the
  // one clean-up below.
  Result<void, IoError> r = [&]() -> Result<void, IoError> {
    BufferedWriter w(file);
    LUMRA_TRY(fill(w));
    LUMRA_TRY(w.flush());
    LUMRA_TRY(file.sync());
    // close's result is returned, so an error it reports fails the whole write.
    return file.close();
  }();
  if (!r.ok()) {
    (void)file.close();
    unlink_quietly(dirfd, name, shown);
  }
  return r;
}

}  // namespace

Result<FileStatus, IoError> file_status(const std::string& path) { return status_at(AT_FDCWD, path.c_str()); }

Result<void, IoError> rename_file(const std::string& from, const std::string& to) {
  return rename_at(AT_FDCWD, from.c_str(), to.c_str(), from, to);
}

Result<void, IoError> remove_file(const std::string& path) { return remove_at(AT_FDCWD, path.c_str(), path); }

Result<void, IoError> sync_directory(const std::string& dir) {
  // An empty dir means the current directory.
  return sync_directory_at(AT_FDCWD, dir.empty() ? "." : dir.c_str(), dir);
}

Result<std::optional<uint64_t>, IoError> file_size_if_present(const std::string& path) {
  return size_at(AT_FDCWD, path.c_str());
}

Result<FileIdentity, IoError> file_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
  return identity_of(st);
}

Result<void, IoError> write_file_synced(const std::string& path, const FileFiller& fill) {
  LUMRA_ASSIGN_OR_RETURN(File file, File::create_truncated(path));
  return fill_synced(std::move(file), fill, AT_FDCWD, path.c_str(), path);
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component: "a/b" -> "a", "a" -> "", "/a" -> "/";
// the root has none.
std::optional<std::string> parent_path(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;  // "/" or "//": the root
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return std::string();
  // Skips the run of slashes before the last component, so "a//b/" gives "a".
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return std::string("/");
  return path.substr(0, parent_end + 1);
}

enum class MadeDir : uint8_t { Created, Existed, Failed };

// mkdir that counts an existing directory as success; Failed with errno set otherwise.
MadeDir make_dir(const std::string& path) {
  // The mode 0777 is narrowed by the umask.
  if (::mkdir(path.c_str(), 0777) == 0) {
    after_path(FileEvent::Kind::MakeDirectory, path);
    return MadeDir::Created;
  }
  // errno is saved across is_directory, whose stat may change it, so a caller sees mkdir's own
  // error.
  int err = errno;
  if (is_directory(path)) return MadeDir::Existed;
  errno = err;
  return MadeDir::Failed;
}

// A new directory's entry lives in its parent, which only an fsync of the parent makes durable.
Result<void, IoError> made(MadeDir m, const std::string& path) {
  if (m == MadeDir::Created) return sync_parent_directory(path);
  return {};
}

}  // namespace

Result<void, IoError> sync_parent_directory(const std::string& path) {
  std::optional<std::string> parent = parent_path(path);
  // When there is no parent, because path is the root, the root itself is synced.
  return sync_directory(parent ? *parent : std::string("/"));
}

// Tries path first and recurses into its parent only on ENOENT. For "a/b/c" with only "a" present:
// c fails, b fails, a Existed, then b is Created and "a" synced, then c is Created and "a/b"
// synced.
Result<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  MadeDir m = make_dir(path);
  if (m != MadeDir::Failed) return made(m, path);
  if (errno != ENOENT) return IoError::from_errno(errno);
  std::optional<std::string> parent = parent_path(path);
  // No parent means the root itself was reported missing.
  if (!parent) return IoError(IoErrorKind::Other, "failed to create whole tree");
  LUMRA_TRY(create_dir_all(*parent));
  // Existed counts as success here, so a directory created by someone else in the meantime is no
  // error.
  m = make_dir(path);
  if (m == MadeDir::Failed) return IoError::from_errno(errno);
  return made(m, path);
}

Result<void, IoError> write_file_atomically(const std::string& path, const std::string& tmp_path,
                                            std::string_view bytes) {
  return write_file_atomically(path, tmp_path, [bytes](BufferedWriter& w) { return w.write(bytes); });
}

Result<void, IoError> write_file_atomically(const std::string& path, const std::string& tmp_path,
                                            const FileFiller& fill) {
  // The temporary file is synced and closed before the rename, so path names either its old file
  // or the complete new one. The directory holding path is not synced here.
  LUMRA_TRY(write_file_synced(tmp_path, fill));
  Result<void, IoError> r = rename_file(tmp_path, path);
  // After a failed rename the temporary file is removed.
  if (!r.ok()) unlink_quietly(AT_FDCWD, tmp_path.c_str(), tmp_path);
  return r;
}

std::string join_path(const std::string& dir, std::string_view name) {
  // An empty dir gives the bare name. A slash is added only when dir lacks one, so join_path("a/",
  // "b") is "a/b".
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Dir::~Dir() { close(); }

void Dir::close() {
  // Unlike File, closing a Dir tells neither the hook nor the recorder, and ignores close's
  // result.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<Dir, IoError> Dir::open(const std::string& path) {
  // An empty path opens the current directory.
  const int fd = open_directory_at(AT_FDCWD, path.empty() ? "." : path.c_str());
  if (fd < 0) return IoError::from_errno(errno);
  return Dir(fd, path);
}

Result<FileIdentity, IoError> Dir::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
  return identity_of(st);
}

Result<bool, IoError> Dir::is_named_by(const std::string& path) const {
  LUMRA_ASSIGN_OR_RETURN(const FileIdentity mine, identity());
  // Compares device and inode, so the result is true only when path still leads to this very
  // directory, not to one renamed or put in its place.
  LUMRA_ASSIGN_OR_RETURN(std::optional<struct stat> st, stat_at(AT_FDCWD, path.empty() ? "." : path.c_str()));
  return st && S_ISDIR(st->st_mode) && identity_of(*st) == mine;
}

Result<bool, IoError> Dir::is_removed() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
  // A directory removed while open keeps its descriptor but has no links left.
  return st.st_nlink == 0;
}

Result<FileStatus, IoError> Dir::status(std::string_view name) const {
  // The name is copied to get the terminating NUL the system call needs.
  return status_at(fd_, std::string(name).c_str());
}

Result<std::optional<uint64_t>, IoError> Dir::size_if_present(std::string_view name) const {
  return size_at(fd_, std::string(name).c_str());
}

Result<File, IoError> Dir::open_for_read(std::string_view name) const {
  return File::open_at(fd_, std::string(name).c_str(), path_of(name), O_RDONLY);
}

Result<File, IoError> Dir::open_for_append(std::string_view name) const {
  // O_NOFOLLOW refuses a symbolic link as the entry itself, which the path form open_for_append
  // would follow.
  return File::open_at(fd_, std::string(name).c_str(), path_of(name), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
}

Result<File, IoError> Dir::create_truncated(std::string_view name) const {
  const std::string shown = path_of(name);
  before(FileOp::Create, shown.c_str());
  return File::open_at(fd_, std::string(name).c_str(), shown, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Result<void, IoError> Dir::rename(std::string_view from, std::string_view to) const {
  return rename_at(fd_, std::string(from).c_str(), std::string(to).c_str(), path_of(from), path_of(to));
}

Result<void, IoError> Dir::remove(std::string_view name) const {
  return remove_at(fd_, std::string(name).c_str(), path_of(name));
}

// "." makes sync_directory_at sync dirfd itself.
Result<void, IoError> Dir::sync() const { return sync_directory_at(fd_, ".", path_); }

Result<void, IoError> Dir::sync_parent() const {
  // The directory's entry is in whichever directory holds it now; the path's
  // parent is only what the hooks and the recorder are told.
  const std::optional<std::string> parent = parent_path(path_);
  return sync_directory_at(fd_, "..", parent ? *parent : std::string("/"));
}

Result<void, IoError> Dir::sync_ancestors() const {
  // Each directory's entry is in whichever directory holds it now; the path's
  // parents are only what the hooks and the recorder are told, ".." steps once
  // the text has none left.
  std::string shown = path_.empty() ? std::string(".") : path_;
  // Moves the shown text up one level: "a/b" to "a", "a" to ".", and "." to "./.." then "./../.."
  // once the text has no parent left; the root stays as it is.
  auto up = [&shown] {
    const std::optional<std::string> parent = parent_path(shown);
    if (!parent) return;  // the root
    if (shown == "." || shown.ends_with("..")) {
      shown += "/..";
    } else {
      shown = parent->empty() ? std::string(".") : *parent;
    }
  };
  struct stat here;
  if (::fstat(fd_, &here) != 0) return IoError::from_errno(errno);
  int dirfd = fd_;  // owned from the first step up
  Result<void, IoError> result;
  for (bool first = true;; first = false) {
    // Each step opens ".." of the previous level, so the walk follows how directories are linked
    // now, not the text of path_.
    const int parent = open_directory_at(dirfd, "..");
    const int err = errno;
    // Each level is closed once its parent has been opened; the Dir's own descriptor is never
    // closed here.
    if (dirfd != fd_) ::close(dirfd);
    if (parent < 0) {
      // After the first step, a parent that cannot be opened for lack of permission ends the walk,
      // and the syncs already done count as success. On the first step it is an error.
      if (!first && (err == EACCES || err == EPERM)) break;
      result = IoError::from_errno(err);
      break;
    }
    dirfd = parent;
    struct stat above;
    if (::fstat(parent, &above) != 0) {
      result = IoError::from_errno(errno);
      break;
    }
    // At the root of its file system a directory's entry is no directory's.
    if (above.st_dev != here.st_dev || above.st_ino == here.st_ino) break;
    // Only now is parent known to hold here's entry, so the shown text moves up and parent is
    // synced.
    up();
    result = sync_directory_at(parent, ".", shown);
    if (!result.ok()) break;
    // here moves up, so the next check compares one level higher.
    here = above;
  }
  if (dirfd != fd_) ::close(dirfd);
  return result;
}

Result<std::vector<std::string>, IoError> Dir::subdirectories() const {
  // The listing reads through a descriptor of its own: closedir closes it.
  const int fd = open_directory_at(fd_, ".");
  if (fd < 0) return IoError::from_errno(errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared before each readdir, since a null return means the end of the listing only
    // when errno stays 0.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // When d_type is unknown, fstatat without following links decides, so a link to a directory is
    // never listed, just as DT_LNK entries are not.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return IoError::from_errno(err);
  return names;
}

Result<Dir, IoError> Dir::open_subdirectory(std::string_view name) const {
  const std::string entry(name);
  int fd;
  do {
    // O_NOFOLLOW refuses a symbolic link named name instead of following it.
    fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  return Dir(fd, path_of(name));
}

Result<void, IoError> Dir::write_file_synced(std::string_view name, const FileFiller& fill) const {
  LUMRA_ASSIGN_OR_RETURN(File file, create_truncated(name));
  return fill_synced(std::move(file), fill, fd_, std::string(name).c_str(), path_of(name));
}

Result<void, IoError> Dir::write_file_atomically(std::string_view name, std::string_view tmp_name,
                                                 std::string_view bytes) const {
  LUMRA_TRY(write_file_synced(tmp_name, [bytes](BufferedWriter& w) { return w.write(bytes); }));
  Result<void, IoError> r = rename(tmp_name, name);
  if (!r.ok()) unlink_quietly(fd_, std::string(tmp_name).c_str(), path_of(tmp_name));
  return r;
}

// Replaces any write fault not yet fired. g_faults_armed is never cleared, so once set, later
// writes keep taking the mutex.
void set_write_fault_for_testing(WriteFault fault) {
  FaultState& f = faults();
  std::lock_guard lock(f.mu);
  f.write = fault;
  // Set after the state, under the lock; the release pairs with the acquire loads in the take_
  // functions.
  g_faults_armed.store(true, std::memory_order_release);
}

namespace {

void arm_counted_fault(uint32_t FaultState::*failures, int FaultState::*error, uint32_t count, int error_code) {
  FaultState& f = faults();
  std::lock_guard lock(f.mu);
  f.*failures = count;
  f.*error = error_code;
  g_faults_armed.store(true, std::memory_order_release);
}

}  // namespace

void set_truncate_fault_for_testing(uint32_t count, int error_code) {
  arm_counted_fault(&FaultState::truncate_failures, &FaultState::truncate_error, count, error_code);
}

void set_directory_sync_fault_for_testing(uint32_t count, int error_code) {
  arm_counted_fault(&FaultState::directory_sync_failures, &FaultState::directory_sync_error, count, error_code);
}

void set_file_op_hook_for_testing(FileOpHook hook) { g_file_op_hook.store(hook, std::memory_order_release); }

void set_file_event_recorder_for_testing(FileEventRecorder* recorder) {
  g_recorder.store(recorder, std::memory_order_release);
}

// Adds an event from outside this file to the recorder's stream; nothing happens when no recorder
// is installed.
void report_file_event(const FileEvent& event) { after(event); }

void clear_io_faults_for_testing() {
  FaultState& f = faults();
  std::lock_guard lock(f.mu);
  // The error codes are left as they are, since arm_counted_fault sets them again with each new
  // count.
  f.write.reset();
  f.truncate_failures = 0;
  f.directory_sync_failures = 0;
}

}  // namespace lumra
