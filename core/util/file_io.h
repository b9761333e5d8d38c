#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {

// An owned POSIX file descriptor: move-only, closed on destruction (errors
// ignored; call close() to see them). Not thread-safe.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path for writing at its end, creating it (mode 0644 less umask) when missing.
  static Result<File, IoError> open_for_append(const std::string& path);
  // Opens an existing path read-only.
  static Result<File, IoError> open_for_read(const std::string& path);
  // Opens path for writing, creating it or truncating an existing file to zero length.
  static Result<File, IoError> create_truncated(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The file's current size in bytes (fstat).
  Result<uint64_t, IoError> size_bytes() const;
  // The size and the number of names (links) the file has, from one fstat; no
  // link left means every name of the file was removed.
  struct SizeAndLinks {
    uint64_t size_bytes = 0;
    uint64_t links = 0;
  };
  Result<SizeAndLinks, IoError> size_and_links() const;
  // Reads up to n bytes at the current position; 0 means end of file. Retries EINTR.
  Result<size_t, IoError> read_some(void* buf, size_t n);
  // Reads exactly n bytes, or fails with UnexpectedEof "failed to fill whole buffer".
  Result<void, IoError> read_exact(void* buf, size_t n);
  // Writes all n bytes, retrying EINTR and short writes; a write that writes nothing is
  // WriteZero "failed to write whole buffer". Subject to the write fault seam below.
  Result<void, IoError> write_all(const void* data, size_t n);
  // Sets the file's length to len bytes. Subject to the truncate fault seam below.
  Result<void, IoError> truncate(uint64_t len);
  // Forces the file's data and metadata to the device (fsync).
  Result<void, IoError> sync();
  // Closes the descriptor and reports the close's own failure; afterwards !is_open().
  Result<void, IoError> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  // Every descriptor is opened close-on-exec: programs the process starts never inherit one.
  static Result<File, IoError> open_with_flags(const std::string& path, int flags);
  // Opens name relative to the directory descriptor dirfd (AT_FDCWD for a path);
  // shown is the path the recorder is told.
  static Result<File, IoError> open_at(int dirfd, const char* name, const std::string& shown, int flags);
  friend class Dir;
  int fd_ = -1;
};

// Reads a File through an 8192-byte buffer. Borrows the file, which must outlive
// it. Not thread-safe.
class BufferedReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit BufferedReader(File& file);

  // Reads exactly n bytes, or fails with UnexpectedEof when the file ends first
  // (the bytes read until then are consumed).
  Result<void, IoError> read_exact(void* buf, size_t n);
  // Bytes consumed from the start of the file.
  uint64_t position() const { return position_; }

 private:
  File& file_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  uint64_t position_ = 0;
};

// Writes to a File through an 8192-byte buffer: a piece that does not fit writes
// the buffer out first, and a piece at least as large as the buffer goes straight
// to the file. Borrows the file, which must outlive it. Not thread-safe.
class BufferedWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit BufferedWriter(File& file);

  // Appends n bytes.
  Result<void, IoError> write(const void* data, size_t n);
  Result<void, IoError> write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Hands everything buffered to the file; a write of nothing is WriteZero
  // "failed to write the buffered data". The bytes are dropped from the buffer either way.
  Result<void, IoError> flush();

 private:
  File& file_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

// What a path names, following symbolic links.
enum class FileStatus : uint8_t { NotFound, Regular, Directory, Other };

// The status of path. Only "not found" (ENOENT, or ENOTDIR for a path through a
// non-directory) gives NotFound; any other failure of stat is an error.
Result<FileStatus, IoError> file_status(const std::string& path);

// Renames from over to, replacing to when it exists.
Result<void, IoError> rename_file(const std::string& from, const std::string& to);

// Removes one file (not a directory).
Result<void, IoError> remove_file(const std::string& path);

// Forces the directory's entries (creations, renames, removals) to the device.
Result<void, IoError> sync_directory(const std::string& dir);

// Forces the entry of path in its parent directory to the device (the parent
// of a bare name is the working directory).
Result<void, IoError> sync_parent_directory(const std::string& path);

// The size of the file at path, or none when it does not exist (only "not
// found" counts as absent, as for file_status).
Result<std::optional<uint64_t>, IoError> file_size_if_present(const std::string& path);

// The device and inode of an existing path, following links.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
Result<FileIdentity, IoError> file_identity(const std::string& path);

// Creates the directory path and every missing parent; an existing directory is
// not an error. Each directory it makes is forced into its parent (the parent is
// fsynced), so a power loss cannot take away a directory a later save wrote into.
// A component without a parent is Other "failed to create whole tree".
Result<void, IoError> create_dir_all(const std::string& path);

// Fills a file through a BufferedWriter; an error ends the write.
using FileFiller = std::function<Result<void, IoError>(BufferedWriter&)>;

// Replaces path with new contents so that it is never seen half-written: creates
// (or truncates) tmp_path, which must be in the same directory, writes, fsyncs,
// closes checked and renames it over path. On any failure tmp_path is removed and
// path is untouched.
Result<void, IoError> write_file_atomically(const std::string& path, const std::string& tmp_path,
                                            std::string_view bytes);
Result<void, IoError> write_file_atomically(const std::string& path, const std::string& tmp_path,
                                            const FileFiller& fill);

// Writes a complete file at path (created or truncated) and forces it to the
// device: fill, write out, fsync, checked close. On failure path is removed.
Result<void, IoError> write_file_synced(const std::string& path, const FileFiller& fill);

// dir joined with a file name, with exactly one separator between them; an
// empty dir gives the name alone.
std::string join_path(const std::string& dir, std::string_view name);

// An open directory through which files are reached by name, relative to its
// descriptor: whatever its path names later (the directory renamed, the link
// retargeted, the working directory changed, another directory made in its
// place), every operation stays in this directory. Each name is one entry of
// the directory, never a path. Files it writes are opened with O_NOFOLLOW, so a
// link standing in a written name is refused rather than followed. path() is
// the text it was opened by, for messages and the test seams only. Move-only;
// the descriptor closes on destruction. Not thread-safe for moves; its const
// operations may run concurrently.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens the directory at path (an empty path is the working directory),
  // following links; makes no file event.
  static Result<Dir, IoError> open(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor (and so this process's hold on any flock taken
  // through it); every later call fails with EBADF.
  void close();
  // path() joined with name, for messages.
  std::string path_of(std::string_view name) const { return join_path(path_, name); }

  // The directory's own device and inode.
  Result<FileIdentity, IoError> identity() const;
  // Whether path (links followed) names this very directory now. A path that
  // names nothing is false.
  Result<bool, IoError> is_named_by(const std::string& path) const;
  // Whether the directory has been removed: no name reaches it any more, and
  // nothing can be created in it.
  Result<bool, IoError> is_removed() const;

  // As file_status / file_size_if_present for the entry name (links followed).
  Result<FileStatus, IoError> status(std::string_view name) const;
  Result<std::optional<uint64_t>, IoError> size_if_present(std::string_view name) const;
  // As the File openers, for the entry name; the writing ones refuse a link (ELOOP).
  Result<File, IoError> open_for_read(std::string_view name) const;
  Result<File, IoError> open_for_append(std::string_view name) const;
  Result<File, IoError> create_truncated(std::string_view name) const;
  // Renames entry from over entry to, both in this directory.
  Result<void, IoError> rename(std::string_view from, std::string_view to) const;
  // Removes the entry name (not a directory).
  Result<void, IoError> remove(std::string_view name) const;
  // Forces this directory's entries to the device, as sync_directory.
  Result<void, IoError> sync() const;
  // Forces this directory's own entry in the directory that holds it now (its
  // ".."), so that a directory made by someone who never synced its parent
  // survives a power loss.
  Result<void, IoError> sync_parent() const;
  // As sync_parent, then the same for each directory above, up to the root of
  // the file system it is on: every ancestor may have been made (os.makedirs)
  // by someone who never synced its parent. An ancestor above the parent that
  // cannot be opened for reading (no permission) ends the climb: this process
  // made none of those.
  Result<void, IoError> sync_ancestors() const;
  // The entries of this directory that are directories themselves, links not
  // followed, in the order the listing gives them.
  Result<std::vector<std::string>, IoError> subdirectories() const;
  // Opens the subdirectory name, never through a link (ELOOP or ENOTDIR for
  // anything else there); makes no file event.
  Result<Dir, IoError> open_subdirectory(std::string_view name) const;
  // As write_file_synced and write_file_atomically, for entries of this directory.
  Result<void, IoError> write_file_synced(std::string_view name, const FileFiller& fill) const;
  Result<void, IoError> write_file_atomically(std::string_view name, std::string_view tmp_name,
                                              std::string_view bytes) const;

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Test seams. Process-wide; each is consumed as it fires. Not for production use.
enum class WriteFaultKind : uint8_t {
  Fail,     // the call writes nothing and fails with error_code
  Short,    // the call writes the first half of its bytes, then fails with error_code
  Zero,     // the system's write returns 0 (a WriteZero error)
  Partial,  // the first system write takes only half the bytes; the call still completes
};

struct WriteFault {
  WriteFaultKind kind = WriteFaultKind::Fail;
  uint64_t nth_call = 1;  // which write_all call from now misbehaves, 1 being the next
  int error_code = ENOSPC;
};

// Arms one write fault, replacing any armed one.
void set_write_fault_for_testing(WriteFault fault);
// Makes the next `count` calls of File::truncate fail with error_code, touching nothing.
void set_truncate_fault_for_testing(uint32_t count, int error_code = EIO);
// Makes the next `count` calls of sync_directory fail with error_code, syncing nothing.
void set_directory_sync_fault_for_testing(uint32_t count, int error_code = EIO);
// Disarms every fault.
void clear_io_faults_for_testing();

// The file operations a test hook sees, each just before it happens.
enum class FileOp : uint8_t { Create, Write, Truncate, Sync, Close, Rename, Remove, SyncDirectory };
// Calls hook before every create, write, truncate, fsync, close, rename, removal and
// directory fsync of this layer (a crash test kills the process there); null
// disarms it. The hook runs on the calling thread.
using FileOpHook = void (*)(FileOp op, const char* path);
void set_file_op_hook_for_testing(FileOpHook hook);

// One change this layer made to the file system, reported just after it succeeded.
struct FileEvent {
  enum class Kind : uint8_t { Open, Write, Truncate, Sync, Close, Rename, Remove, SyncDirectory, MakeDirectory };
  Kind kind = Kind::Open;
  int fd = -1;             // Open, Write, Truncate, Sync, Close
  std::string_view path;   // Open, Rename (the source), Remove, SyncDirectory, MakeDirectory
  std::string_view to;     // Rename: the target
  uint64_t offset = 0;     // Write: where the bytes went; Truncate: the new length
  std::string_view bytes;  // Write: what one system write took
  bool truncated = false;  // Open: the file was emptied
};

// Sees every file event of this layer, on the thread that caused it; the views
// live only during the call.
class FileEventRecorder {
 public:
  virtual ~FileEventRecorder() = default;
  virtual void record(const FileEvent& event) = 0;
};
// Installs recorder (null uninstalls it); the caller keeps it alive while installed.
void set_file_event_recorder_for_testing(FileEventRecorder* recorder);
// Hands a change made outside this layer (a walk that removes by descriptor) to the
// installed recorder, if any.
void report_file_event(const FileEvent& event);

}  // namespace lumra
