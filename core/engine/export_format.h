#pragma once

// Export file: {"version":1,"dim":D,"metric":"...","vectors":[{"id":"...","vector":[f32...],
// "metadata":...}, ...]}, compact or indented by two spaces; "metadata" is left out for
// an entry without it. The reader also takes each record as an array of its fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db_error.h"
#include "core/engine/json_reader.h"
#include "core/engine/json_value.h"
#include "core/util/file_io.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra::engine {

// One entry of an export file. Plain value type.
struct ExportVector {
  std::string id;
  std::vector<float> vector;
  std::optional<JsonValue> metadata;  // absent: the entry has none
};

// A whole export file. Plain value type.
struct ExportFormat {
  uint32_t version = 1;
  uint64_t dim = 0;
  std::string metric;
  std::vector<ExportVector> vectors;
};

// Writes f as export text to out, one entry at a time; pretty selects the indented
// layout. Components are f32 in their shortest form, non-finite ones null; no line
// feed ends the text. The first failed write ends it.
Result<void, IoError> write_export(BufferedWriter& out, const ExportFormat& f, bool pretty);

// f as export text in memory.
std::string export_text(const ExportFormat& f, bool pretty);

// Reads one export record from text, followed by nothing but whitespace. Faults carry
// the texts and the stream positions of a reader that consumes what it looks at
// ("missing field `dim` at line 1 column 12"). Nothing is reserved beyond what the
// bytes read so far can hold, whatever the file claims. A null component reads as
// NaN, since the export writes NaN and the infinities as null; metadata may nest
// as deep as a stored value may, wherever it sits in the file.
Result<ExportFormat, JsonError> parse_export(std::string_view text);
// The same, read from source as it arrives through the cursor's fixed buffer.
Result<ExportFormat, JsonError> parse_export(JsonCursor::Source& source);

// Parses the open file as it reads it through an 8192-byte buffer. A failed read
// is DbError::Io with the OS's text; a fault of the text is CorruptData
// "invalid JSON: {fault}".
Result<ExportFormat, DbError> read_export(File& file);

}  // namespace lumra::engine
