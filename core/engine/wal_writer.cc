#include "core/engine/wal_writer.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/engine/json_writer.h"
#include "core/util/coding.h"
#include "core/util/crc32.h"

namespace lumra::engine {
namespace {

// Refuses a field or payload that a u32 length cannot describe.
lumra::Result<void, IoError> check_fits(const char* what, uint64_t n, const char* unit, uint64_t max_length) {
  if (n <= max_length) return {};
  return IoError::invalid_data(std::string("log record too large: ") + what + " of " + std::to_string(n) + " " +
                               unit + " exceeds the limit of " + std::to_string(max_length));
}

// Lengths are checked by the caller before anything is appended.
void put_string(std::string& payload, std::string_view s) {
  put_u32_le(payload, static_cast<uint32_t>(s.size()));
  payload.append(s);
}

void put_vector(std::string& payload, const std::vector<float>& v) {
  put_u32_le(payload, static_cast<uint32_t>(v.size()));
  put_f32s_le(payload, v);
}

lumra::Result<void, IoError> encode_payload(std::string& payload, const WalRecord& record, uint64_t max_length) {
  if (const auto* r = std::get_if<WalRecord::Insert>(&record.body)) {
    LUMRA_TRY(check_fits("id", r->id.size(), "bytes", max_length));
    LUMRA_TRY(check_fits("vector", r->vector.size(), "elements", max_length));
    put_string(payload, r->id);
    put_vector(payload, r->vector);
    return wal_write_metadata(payload, r->metadata, max_length);
  }
  if (const auto* r = std::get_if<WalRecord::Delete>(&record.body)) {
    LUMRA_TRY(check_fits("id", r->id.size(), "bytes", max_length));
    put_string(payload, r->id);
    return {};
  }
  const auto& r = std::get<WalRecord::Update>(record.body);
  LUMRA_TRY(check_fits("id", r.id.size(), "bytes", max_length));
  if (r.vector) LUMRA_TRY(check_fits("vector", r.vector->size(), "elements", max_length));
  put_string(payload, r.id);
  put_u8(payload, r.vector ? 1 : 0);
  if (r.vector) put_vector(payload, *r.vector);
  switch (r.metadata_change) {
    case MetadataChange::Unchanged:
      put_u8(payload, 0);
      return {};
    case MetadataChange::Cleared:
      put_u8(payload, 1);
      return wal_write_metadata(payload, std::nullopt, max_length);
    case MetadataChange::Replaced:
      put_u8(payload, 1);
      return wal_write_metadata(payload, r.metadata, max_length);
  }
  LUMRA_CHECK(false, "unknown metadata change");
  return {};
}

// A frame's size without its metadata text, to size a batch's buffer once.
size_t frame_size_hint(const WalRecord& record) {
  if (const auto* r = std::get_if<WalRecord::Insert>(&record.body)) {
    return kWalFrameOverhead + 12 + r->id.size() + 4 * r->vector.size();
  }
  if (const auto* r = std::get_if<WalRecord::Delete>(&record.body)) return kWalFrameOverhead + 4 + r->id.size();
  const auto& r = std::get<WalRecord::Update>(record.body);
  return kWalFrameOverhead + 10 + r.id.size() + (r.vector ? 4 + 4 * r.vector->size() : 0);
}

}  // namespace

lumra::Result<void, IoError> wal_write_metadata(std::string& payload, const std::optional<JsonValue>& metadata,
                                         uint64_t max_length) {
  if (!metadata) {
    put_u32_le(payload, 0);
    return {};
  }
  // The text goes straight after its length field, filled in once it is known.
  const size_t start = payload.size();
  put_u32_le(payload, 0);
  write_json(payload, *metadata);
  const size_t len = payload.size() - start - 4;
  if (lumra::Result<void, IoError> fits = check_fits("metadata", len, "bytes", max_length); !fits.ok()) {
    payload.resize(start);
    return fits;
  }
  encode_u32_le(reinterpret_cast<unsigned char*>(payload.data() + start), static_cast<uint32_t>(len));
  return {};
}

lumra::Result<void, IoError> wal_encode_frame(std::string& out, const WalRecord& record, uint64_t max_length) {
  const size_t start = out.size();
  const uint8_t op = record.op();
  put_u8(out, op);
  put_u32_le(out, 0);  // the payload length, filled in below
  // The payload is encoded in place, after the frame's head.
  const size_t body = out.size();
  lumra::Result<void, IoError> encoded = encode_payload(out, record, max_length);
  const size_t payload_size = out.size() - body;
  if (encoded.ok()) encoded = check_fits("payload", payload_size, "bytes", max_length);
  if (!encoded.ok()) {
    out.resize(start);
    return encoded;
  }
  encode_u32_le(reinterpret_cast<unsigned char*>(out.data() + start + 1), static_cast<uint32_t>(payload_size));
  uint32_t crc = crc32_extend(0, &op, 1);
  crc = crc32_extend(crc, out.data() + body, payload_size);
  put_u32_le(out, crc);
  return {};
}

lumra::Result<void, IoError> wal_encode_batch_frame(std::string& out, uint64_t count, uint64_t max_length) {
  LUMRA_TRY(check_fits("batch", count, "records", max_length));
  std::string payload;
  put_u32_le(payload, static_cast<uint32_t>(count));
  put_u8(out, kWalOpBatch);
  put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  const uint8_t op = kWalOpBatch;
  put_u32_le(out, crc32_extend(crc32_extend(0, &op, 1), payload.data(), payload.size()));
  return {};
}

Result<void> WalWriter::append(const WalRecord& record) {
  std::string frame;
  // Every frame is built whole before the file is touched, so a refused record writes nothing.
  LUMRA_TRY(wal_encode_frame(frame, record));
  LUMRA_TRY(write_frames(frame));
  return {};
}

Result<void> WalWriter::append_all(std::span<const WalRecord> records) {
  if (records.empty()) return {};
  std::string frames;
  size_t hint = kWalFrameOverhead + 4;
  for (const WalRecord& r : records) hint += frame_size_hint(r);
  frames.reserve(hint);
  // A single record is one frame, whole or torn, and needs no batch around it.
  if (records.size() > 1) LUMRA_TRY(wal_encode_batch_frame(frames, records.size()));
  for (const WalRecord& r : records) LUMRA_TRY(wal_encode_frame(frames, r));
  LUMRA_TRY(write_frames(frames));
  return {};
}

Result<void> WalWriter::sync() {
  if (file_.is_open()) {
    LUMRA_TRY(file_.sync());
    return {};
  }
  // A log left by an earlier record or process, not yet appended to by this one.
  LUMRA_ASSIGN_OR_RETURN(FileStatus found, status());
  if (found == FileStatus::NotFound) return {};
  LUMRA_ASSIGN_OR_RETURN(File file, open(/*append=*/false));
  LUMRA_TRY(file.sync());
  return {};
}

void WalWriter::close() {
  // Frames of a failed append whose cut-back failed must not outlive the
  // writer, or the next open would replay a change reported as failed.
  if (file_.is_open() && cut_back_to_ && cut_back(*cut_back_to_).ok()) cut_back_to_.reset();
  (void)file_.close();
}

void WalWriter::drop_descriptor() {
  file_ = File();
  cut_back_to_.reset();
  entry_sync_pending_ = false;
  cut_sync_pending_ = false;
}

lumra::Result<FileStatus, IoError> WalWriter::status() const {
  return dir_ ? dir_->status(name_) : file_status(path_);
}

lumra::Result<File, IoError> WalWriter::open(bool append) const {
  if (dir_) return append ? dir_->open_for_append(name_) : dir_->open_for_read(name_);
  return append ? File::open_for_append(path_) : File::open_for_read(path_);
}

lumra::Result<void, IoError> WalWriter::cut_back(uint64_t len) {
  LUMRA_ASSIGN_OR_RETURN(uint64_t size, file_.size_bytes());
  if (size > len) {
    LUMRA_TRY(file_.truncate(len));
    cut_sync_pending_ = true;
  }
  // The next frame is written where the cut-off bytes began; should a power loss
  // keep that frame and lose the cut, the cut-off frames after it would replay.
  if (cut_sync_pending_) {
    LUMRA_TRY(file_.sync());
    cut_sync_pending_ = false;
  }
  return {};
}

IoError WalWriter::unreachable(IoError cause) const {
  const std::string dir = dir_ ? dir_->path() : path_;
  if (dir_ != nullptr) {
    const lumra::Result<bool, IoError> removed = dir_->is_removed();
    if (removed.ok() && *removed) {
      return IoError(IoErrorKind::Os, "collection at '" + dir + "' was removed while it was open; the change was not made",
                     ENOENT);
    }
  }
  if (cause.os_code() == EMFILE || cause.os_code() == ENFILE) {
    return IoError(cause.kind(), "cannot write to the collection at '" + dir + "': " + cause.text(), cause.os_code());
  }
  return cause;
}

lumra::Result<void, IoError> WalWriter::write_frames(const std::string& bytes) {
  if (!file_.is_open()) {
    lumra::Result<File, IoError> opened = [&]() -> lumra::Result<File, IoError> {
      LUMRA_ASSIGN_OR_RETURN(FileStatus found, status());
      LUMRA_ASSIGN_OR_RETURN(File file, open(/*append=*/true));
      if (found == FileStatus::NotFound) entry_sync_pending_ = true;
      return file;
    }();
    if (!opened.ok()) return unreachable(std::move(opened).error());
    file_ = std::move(opened).value();
  }
  // The entry is made durable once, at creation, so that syncing the data later is enough.
  if (entry_sync_pending_) {
    LUMRA_TRY(dir_ ? dir_->sync() : sync_parent_directory(path_));
    entry_sync_pending_ = false;
  }
  // Bytes past this length are a damaged tail or the remains of a failed append;
  // a frame written after them would never be replayed.
  if (cut_back_to_) {
    LUMRA_TRY(cut_back(*cut_back_to_));
    cut_back_to_.reset();
  }
  LUMRA_ASSIGN_OR_RETURN(const File::SizeAndLinks at, file_.size_and_links());
  // A log with no name left (its directory removed, shutil.move's copy and
  // rmtree, or the file itself deleted) keeps nothing for any reader: the change
  // is refused here instead of acknowledged and lost. The fstat that finds the
  // append's offset tells it, at no cost of its own.
  if (at.links == 0) {
    return unreachable(IoError(IoErrorKind::Os, "the log '" + path_ +
                                                    "' was removed while the collection was open; the change was not made",
                               ENOENT));
  }
  const uint64_t start = at.size_bytes;
  lumra::Result<void, IoError> written = file_.write_all(bytes.data(), bytes.size());
  if (written.ok()) return {};
  // Part of the frames may have reached the file; an operation reported as failed
  // must not come back at replay, so every later append waits for this cut-back.
  if (!cut_back(start).ok()) cut_back_to_ = start;
  return std::move(written).error();
}

}  // namespace lumra::engine
