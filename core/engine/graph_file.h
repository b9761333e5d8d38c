#pragma once

// graph.lumra: magic u32 | version u32 | dim u32 | metric u8 | m u32 | ef_construction u32 |
//   entry point u32 | max level u32 | N u32 | D u32 | D deleted slots u32 |
//   per node: layers u32, per layer: count u32, count slots u32 |
//   "ATEM" u32 | R u32 | R x (slot u32, id length u32, id, metadata length u32, JSON).
// vectors.bin: N x dim f32 rows | N f32 norms.
// vectors.sq8: d u32 | d f32 minimums | d f32 scales | N x d u8 codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db_error.h"
#include "core/engine/id_map.h"
#include "core/engine/json_value.h"
#include "core/engine/metadata_index.h"
#include "core/index/hnsw_index.h"
#include "core/index/sq8_quantizer.h"
#include "core/util/file_io.h"

namespace lumra::engine {

inline constexpr uint32_t kGraphMagic = 0x48535747;     // "GWSH"
inline constexpr uint32_t kGraphVersion = 2;
inline constexpr uint32_t kMetadataMagic = 0x4D455441;  // "ATEM"
inline constexpr size_t kGraphHeaderBytes = 37;

// A metadata record that borrows its id and metadata from the columns, for
// the writer; the columns must not change while it is used.
struct MetadataRecordRef {
  uint32_t slot = 0;
  std::string_view id;
  const std::optional<JsonValue>* metadata = nullptr;  // null means none
};

// Appends one u32, little-endian.
lumra::Result<void, IoError> write_u32_le(BufferedWriter& w, uint32_t value);

// Writes the graph part of graph.lumra (header, deleted slots, every node's
// lists), then writes out the buffer. A size that does not fit a u32 field is
// refused (InvalidInput) before it is written. Caller holds the index lock in a
// mode that excludes writers.
lumra::Result<void, IoError> write_graph(BufferedWriter& w, const index::HnswIndex& index);

// Writes the metadata section that follows the graph, then writes out the buffer.
lumra::Result<void, IoError> write_metadata_section(BufferedWriter& w, std::span<const MetadataRecordRef> records);

// The whole graph file: write_graph, then write_metadata_section.
lumra::Result<void, IoError> write_graph_file(BufferedWriter& w, const index::HnswIndex& index,
                                              std::span<const MetadataRecordRef> records);

// Writes vectors.bin: every stored row, then one norm per slot, then writes out.
lumra::Result<void, IoError> write_vectors_file(BufferedWriter& w, const index::HnswIndex& index);

// The head of vectors.sq8: d, the minimums and the scales.
lumra::Result<void, IoError> write_sq8_params(BufferedWriter& w, const index::Sq8Quantizer& quantizer);

// Writes vectors.sq8 from a quantizer and its codes, then writes out.
lumra::Result<void, IoError> write_sq8_file(BufferedWriter& w, const index::Sq8Quantizer& quantizer,
                                            std::span<const uint8_t> codes);

// The head of vectors.sq8 (d, minimums, scales) from bytes; the codes follow
// at offset 4 + 8d. A cut-off head is UnexpectedEof.
lumra::Result<index::Sq8Quantizer, IoError> read_sq8_params(std::string_view bytes);

// What the loader gives back: the assembled index (codes installed when the
// SQ8 file was usable), the metadata section as columns, one entry per slot
// (a live slot's id and metadata, the empty id and none for a deleted one),
// and the id map and metadata index of the live slots.
struct LoadedFiles {
  index::HnswIndex index;
  std::vector<std::string> ids;
  std::vector<std::optional<JsonValue>> metadata;
  IdMap id_map;
  MetadataIndex metadata_index;
};

// Reads graph.lumra whole, maps vectors.bin read-only (its norms are read,
// not taken from the mapping) and, when sq8_present, reads vectors.sq8; a
// file cut by another program meanwhile is an I/O error. Format faults (a
// cut-off field, a bad magic, version or metric, an id not UTF-8) are DbError::Io;
// files that disagree with each other or with themselves (sizes, slots out of
// range, list caps, the entry point, metadata slots) are DbError::CorruptData.
// Nothing is kept on failure.
Result<LoadedFiles> load_database_files(const std::string& graph_path, const std::string& vectors_path,
                                        const std::string& sq8_path, bool sq8_present);
// The same for the files named graph_name, vectors_name and sq8_name in dir,
// reached through dir.
Result<LoadedFiles> load_database_files(const Dir& dir, std::string_view graph_name, std::string_view vectors_name,
                                        std::string_view sq8_name, bool sq8_present);

// The same checks over a graph file and a vectors file already in memory
// (vectors_bytes stands in for the mapping; the store is then owned), for the
// fuzzer and the tests.
Result<LoadedFiles> parse_database_files(std::string_view graph_bytes, std::string_view vectors_bytes,
                                         std::optional<std::string_view> sq8_bytes);

}  // namespace lumra::engine
