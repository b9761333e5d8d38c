#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db_error.h"
#include "core/engine/wal_format.h"
#include "core/util/file_io.h"

namespace lumra::engine {

// What reading a log gave back.
struct WalReadResult {
  std::vector<WalRecord> records;  // the decodable records, in file order
  // Just past the last frame whose checksum holds (skipped frames included) and
  // that is not part of a batch cut short; equals file_size_bytes when the log
  // ends cleanly.
  uint64_t good_end_offset = 0;
  uint64_t file_size_bytes = 0;  // 0 when there is no log

  // True when bytes after the last good frame would hide later appends from replay.
  bool has_damaged_tail() const { return good_end_offset < file_size_bytes; }
};

// Reads the log at path without changing it. A missing log reads as empty; a frame
// torn by a crash ends the reading quietly, and so does the first frame whose
// checksum is wrong; frames that do not decode, or carry an unknown op, are skipped.
// A batch whose frames do not all precede that end gives no record at all.
// Failing to read the file's status (other than "not found"), to open it or to read
// it is DbError::Io, with no records. Caller holds the log mutex.
Result<WalReadResult> wal_read_records(const std::string& path);
// The same for the log named name in dir, reached through dir.
Result<WalReadResult> wal_read_records(const Dir& dir, std::string_view name);

}  // namespace lumra::engine
