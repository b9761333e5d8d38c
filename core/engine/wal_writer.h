#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/engine/db_error.h"
#include "core/engine/wal_format.h"
#include "core/util/file_io.h"

namespace lumra::engine {

// Appends records to one log file, each append written whole in one system write
// and never forced to disk: a process crash loses no appended record, a power loss
// may lose any record appended since the log was last synced (a save syncs it).
// A failed append leaves no byte of its frames in the log; the cut that removes
// them (or a damaged tail) is forced to disk before a frame is written after it.
// Not thread-safe: the collection's log mutex guards every call.
class WalWriter {
 public:
  // Nothing is opened until the first append.
  explicit WalWriter(std::string path) : path_(std::move(path)) {}
  // The log named name in dir, reached through dir whatever its path names
  // later; dir must outlive the writer.
  WalWriter(const Dir& dir, std::string name) : path_(dir.path_of(name)), dir_(&dir), name_(std::move(name)) {}

  const std::string& path() const { return path_; }
  bool is_open() const { return file_.is_open(); }

  // Appends one frame and hands it to the OS (no fsync). Caller holds the log mutex.
  // Opens (creating when missing) the file on first use; any failure is DbError::Io.
  Result<void> append(const WalRecord& record);

  // Appends the frames of all records in one write, all or nothing; more than one
  // record go behind a batch frame, so a replay applies them all or none of them,
  // however the write was cut. Caller holds the log mutex.
  Result<void> append_all(std::span<const WalRecord> records);

  // Forces every frame in the log file to the device; a missing log needs nothing.
  // Caller holds the log mutex.
  Result<void> sync();

  // Closes the file, ignoring errors; the next append reopens it. The bytes of a
  // failed append that are still waiting for their cut-back are cut first when
  // that now succeeds. Caller holds the log mutex.
  void close();

  // Closes this process's descriptor without touching the file and forgets any
  // cut still owed to it: for a child made by fork(), whose parent goes on
  // writing the log.
  void drop_descriptor();

  // Makes the next append first cut the file back to good_end bytes when it is
  // longer, so frames written after a damaged tail stay replayable. The opener
  // calls it after reading the log; nothing is written before an append.
  void set_truncate_on_first_append(uint64_t good_end) { cut_back_to_ = good_end; }
  // The length the next append cuts the file back to first, if any.
  std::optional<uint64_t> pending_cut_back() const { return cut_back_to_; }

 private:
  // Writes bytes (whole frames) at the end of the file, cutting the file back on failure.
  lumra::Result<void, IoError> write_frames(const std::string& bytes);
  // Shortens the file to len bytes when it is longer, and forces the cut to the
  // device before anything is written after it.
  lumra::Result<void, IoError> cut_back(uint64_t len);
  // The error for an append that cannot reach the log: the collection named as
  // removed when its directory is, cause otherwise (named as the collection's
  // when it is a shortage of descriptors).
  IoError unreachable(IoError cause) const;
  // The log's status and its openers, through dir_ when there is one.
  lumra::Result<FileStatus, IoError> status() const;
  lumra::Result<File, IoError> open(bool append) const;

  std::string path_;  // for messages, and the file itself when there is no dir_
  const Dir* dir_ = nullptr;
  std::string name_;  // the log's entry in dir_
  File file_;
  // A length the file must be cut back to before anything else is written to it:
  // set by the opener after a damaged tail, or by an append whose cut-back failed.
  std::optional<uint64_t> cut_back_to_;
  // The log file was created but its directory entry is not yet known to be durable.
  bool entry_sync_pending_ = false;
  // The file was cut but the cut is not yet known to be durable.
  bool cut_sync_pending_ = false;
};

}  // namespace lumra::engine
