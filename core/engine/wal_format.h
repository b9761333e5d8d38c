#pragma once

// Frame: op u8 | len u32 LE | payload | crc32 u32 over op+payload.
//
// Payload fields: text = u32 byte length + UTF-8 bytes; vector = u32 count + count f32 LE;
// metadata = u32 0 for none, else u32 n + n bytes of compact JSON ("null" for a JSON null).
//   Insert (1): id, vector, metadata
//   Delete (2): id
//   Update (3): id, u8 has_vector, [vector], u8 has_metadata, [metadata: none = cleared]
//   Batch (4): u32 n; the n frames after it are one batch, replayed only when all are there

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/json_value.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra::engine {

inline constexpr uint8_t kWalOpInsert = 1;
inline constexpr uint8_t kWalOpDelete = 2;
inline constexpr uint8_t kWalOpUpdate = 3;
inline constexpr uint8_t kWalOpBatch = 4;

// Bytes a frame adds around its payload: the op byte, the length and the checksum.
inline constexpr size_t kWalFrameOverhead = 9;

// The largest length or count a u32 field of a frame can carry.
inline constexpr uint64_t kWalMaxLength = 0xFFFFFFFFu;

// What an Update does to the entry's metadata.
enum class MetadataChange : uint8_t { Unchanged, Cleared, Replaced };

// One logged change. A plain value that owns its fields; not synchronised.
struct WalRecord {
  struct Insert {
    std::string id;
    std::vector<float> vector;
    std::optional<JsonValue> metadata;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    std::string id;
    bool operator==(const Delete&) const = default;
  };
  struct Update {
    std::string id;
    std::optional<std::vector<float>> vector;
    MetadataChange metadata_change = MetadataChange::Unchanged;
    JsonValue metadata;  // the new metadata when metadata_change is Replaced
    bool operator==(const Update&) const = default;
  };

  WalRecord(Insert r) : body(std::move(r)) {}  // NOLINT: a record is any of its kinds
  WalRecord(Delete r) : body(std::move(r)) {}  // NOLINT
  WalRecord(Update r) : body(std::move(r)) {}  // NOLINT

  // The frame's op byte for this kind.
  uint8_t op() const { return static_cast<uint8_t>(body.index() + 1); }
  bool operator==(const WalRecord&) const = default;

  std::variant<Insert, Delete, Update> body;
};

// Appends the whole frame of record to out. A field or payload longer than
// max_length (the u32 limit; smaller only in tests) is refused with InvalidData
// and out is left as it was.
lumra::Result<void, IoError> wal_encode_frame(std::string& out, const WalRecord& record,
                                       uint64_t max_length = kWalMaxLength);

// Appends the frame that opens a batch of count frames. A count above max_length
// is refused with InvalidData and out is left as it was.
lumra::Result<void, IoError> wal_encode_batch_frame(std::string& out, uint64_t count,
                                             uint64_t max_length = kWalMaxLength);

// Appends the metadata encoding to a payload under construction: u32 0 for none,
// else the compact JSON text after its u32 length. A text longer than max_length
// is refused with InvalidData and payload is left as it was.
lumra::Result<void, IoError> wal_write_metadata(std::string& payload, const std::optional<JsonValue>& metadata,
                                         uint64_t max_length = kWalMaxLength);

// A read position over one frame's payload, which must outlive it.
struct WalCursor {
  std::string_view rest;
};

// Each reader consumes one field. A payload that ends inside the field fails with
// UnexpectedEof, a malformed field with InvalidData; the cursor is then unspecified.
lumra::Result<uint8_t, IoError> wal_read_u8(WalCursor& cur);
// A text field, which must be valid UTF-8.
lumra::Result<std::string, IoError> wal_read_string(WalCursor& cur);
lumra::Result<std::vector<float>, IoError> wal_read_vector(WalCursor& cur);
// None for u32 0, else the value of a text that must be exactly one JSON value.
lumra::Result<std::optional<JsonValue>, IoError> wal_read_metadata(WalCursor& cur);

}  // namespace lumra::engine
