#include "core/engine/wal_reader.h"

#include <functional>
#include <string>
#include <utility>

#include "core/engine/json_reader.h"
#include "core/util/coding.h"
#include "core/util/crc32.h"
#include "core/util/file_io.h"
#include "core/util/utf8.h"

namespace lumra::engine {
namespace {

lumra::Result<uint32_t, IoError> read_u32(WalCursor& cur) {
  if (cur.rest.size() < 4) return IoError::unexpected_eof();
  uint32_t v = get_u32_le(cur.rest.data());
  cur.rest.remove_prefix(4);
  return v;
}

// The next n bytes of the payload; a length beyond the payload is a cut-off field.
lumra::Result<std::string_view, IoError> read_bytes(WalCursor& cur, uint64_t n) {
  if (n > cur.rest.size()) return IoError::unexpected_eof();
  std::string_view bytes = cur.rest.substr(0, static_cast<size_t>(n));
  cur.rest.remove_prefix(static_cast<size_t>(n));
  return bytes;
}

lumra::Result<WalRecord, IoError> decode_frame(uint8_t op, std::string_view payload) {
  WalCursor cur{payload};
  switch (op) {
    case kWalOpInsert: {
      WalRecord::Insert r;
      LUMRA_ASSIGN_OR_RETURN(r.id, wal_read_string(cur));
      LUMRA_ASSIGN_OR_RETURN(r.vector, wal_read_vector(cur));
      LUMRA_ASSIGN_OR_RETURN(r.metadata, wal_read_metadata(cur));
      return WalRecord(std::move(r));
    }
    case kWalOpDelete: {
      WalRecord::Delete r;
      LUMRA_ASSIGN_OR_RETURN(r.id, wal_read_string(cur));
      return WalRecord(std::move(r));
    }
    case kWalOpUpdate: {
      WalRecord::Update r;
      LUMRA_ASSIGN_OR_RETURN(r.id, wal_read_string(cur));
      LUMRA_ASSIGN_OR_RETURN(uint8_t has_vector, wal_read_u8(cur));
      if (has_vector == 1) {
        LUMRA_ASSIGN_OR_RETURN(r.vector, wal_read_vector(cur));
      }
      LUMRA_ASSIGN_OR_RETURN(uint8_t has_metadata, wal_read_u8(cur));
      if (has_metadata == 1) {
        LUMRA_ASSIGN_OR_RETURN(std::optional<JsonValue> metadata, wal_read_metadata(cur));
        r.metadata_change = metadata ? MetadataChange::Replaced : MetadataChange::Cleared;
        if (metadata) r.metadata = std::move(*metadata);
      }
      return WalRecord(std::move(r));
    }
    default:
      return IoError::invalid_data("unknown log op " + std::to_string(op));
  }
}

}  // namespace

lumra::Result<uint8_t, IoError> wal_read_u8(WalCursor& cur) {
  if (cur.rest.empty()) return IoError::unexpected_eof();
  auto v = static_cast<uint8_t>(cur.rest.front());
  cur.rest.remove_prefix(1);
  return v;
}

lumra::Result<std::string, IoError> wal_read_string(WalCursor& cur) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t n, read_u32(cur));
  LUMRA_ASSIGN_OR_RETURN(std::string_view bytes, read_bytes(cur, n));
  if (std::optional<IoError> bad = check_utf8(bytes)) return std::move(*bad);
  return std::string(bytes);
}

lumra::Result<std::vector<float>, IoError> wal_read_vector(WalCursor& cur) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t count, read_u32(cur));
  LUMRA_ASSIGN_OR_RETURN(std::string_view bytes, read_bytes(cur, uint64_t{count} * 4));
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = get_f32_le(bytes.data() + 4 * i);
  return v;
}

lumra::Result<std::optional<JsonValue>, IoError> wal_read_metadata(WalCursor& cur) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t n, read_u32(cur));
  if (n == 0) return std::optional<JsonValue>();
  LUMRA_ASSIGN_OR_RETURN(std::string_view text, read_bytes(cur, n));
  auto parsed = parse_json(text);
  if (!parsed.ok()) return IoError::invalid_data("bad metadata in log: " + parsed.error().text());
  return std::optional<JsonValue>(std::move(parsed).value());
}

namespace {

// status is the log's; open opens it for reading.
lumra::Result<WalReadResult, IoError> read_records(lumra::Result<FileStatus, IoError> status,
                                                   const std::function<lumra::Result<File, IoError>()>& open) {
  WalReadResult out;
  if (!status.ok()) return std::move(status).error();
  if (*status == FileStatus::NotFound) return out;
  LUMRA_ASSIGN_OR_RETURN(File file, open());
  LUMRA_ASSIGN_OR_RETURN(out.file_size_bytes, file.size_bytes());
  if (out.file_size_bytes == 0) return out;

  BufferedReader reader(file);
  std::string payload;
  // Frames of the batch being read that are still to come, and where its records start.
  uint64_t batch_left = 0;
  size_t batch_first = 0;
  for (;;) {
    unsigned char head[5];
    lumra::Result<void, IoError> r = reader.read_exact(head, sizeof head);
    if (r.ok()) {
      const uint32_t len = get_u32_le(head + 1);
      const uint64_t pos = reader.position();
      // A length the rest of the file cannot hold is a torn frame; never allocate for it.
      if (pos > out.file_size_bytes || len > out.file_size_bytes - pos) break;
      payload.resize(len);
      r = reader.read_exact(payload.data(), len);
    }
    unsigned char crc_bytes[4];
    if (r.ok()) r = reader.read_exact(crc_bytes, sizeof crc_bytes);
    if (!r.ok()) {
      if (r.error().kind() == IoErrorKind::UnexpectedEof) break;  // a frame torn by a crash
      return std::move(r).error();
    }
    uint32_t crc = crc32_extend(0, head, 1);
    crc = crc32_extend(crc, payload.data(), payload.size());
    // Everything from a damaged frame on is untrusted, even frames that would check.
    if (crc != get_u32_le(crc_bytes)) break;
    if (batch_left == 0 && head[0] == kWalOpBatch) {
      WalCursor cur{payload};
      lumra::Result<uint32_t, IoError> count = read_u32(cur);
      // A batch frame too short for its count is skipped like any undecodable frame.
      if (count.ok()) batch_left = count.value();
      batch_first = out.records.size();
      if (batch_left == 0) out.good_end_offset = reader.position();
      continue;
    }
    // Inside a batch every frame counts toward it, an undecodable one included.
    if (batch_left > 0) --batch_left;
    if (batch_left == 0) out.good_end_offset = reader.position();
    lumra::Result<WalRecord, IoError> record = decode_frame(head[0], payload);
    if (record.ok()) out.records.push_back(std::move(record).value());
  }
  // A batch cut short is dropped whole, and its frames count as the damaged tail
  // that the next append cuts off.
  if (batch_left > 0) out.records.erase(out.records.begin() + static_cast<std::ptrdiff_t>(batch_first), out.records.end());
  return out;
}

}  // namespace

Result<WalReadResult> wal_read_records(const std::string& path) {
  LUMRA_ASSIGN_OR_RETURN(WalReadResult records,
                         read_records(file_status(path), [&] { return File::open_for_read(path); }));
  return records;
}

Result<WalReadResult> wal_read_records(const Dir& dir, std::string_view name) {
  LUMRA_ASSIGN_OR_RETURN(WalReadResult records,
                         read_records(dir.status(name), [&] { return dir.open_for_read(name); }));
  return records;
}

}  // namespace lumra::engine
