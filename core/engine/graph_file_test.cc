/*
 * Tests the graph, vectors and SQ8 writers and loaders declared in graph_file.h, byte for byte. A
 * fixture writes a small three-node index through real files and compares the output with bytes
 * built by hand. That output is then fed back to parse_database_files, whole or after targeted,
 * truncating or random damage, and each case checks either the loaded index and columns or the
 * exact error kind and message. Fixed offsets into the tiny graph let each case corrupt a single
 * field. Further tests cover a mapped vector store, a large graph, a file cut while it is being
 * opened, and sizes too wide for a u32 field.
 */
#include "core/engine/graph_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/engine/json_reader.h"
#include "core/engine/wal_test_util.h"
#include "core/util/coding.h"
#include "core/util/mmap_file.h"

namespace lumra::engine {
namespace {

using index::HnswIndex;
using wal_testing::hex;

// Overwrites four bytes in place as a little-endian u32 with no bounds check, so the caller must
// keep offset + 4 within the string.
void set_u32(std::string& bytes, size_t offset, uint32_t v) {
  encode_u32_le(reinterpret_cast<unsigned char*>(bytes.data() + offset), v);
}

// Concatenates each value as four little-endian bytes, in the layout the writers use for u32
// fields.
std::string u32s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) put_u32_le(out, v);
  return out;
}

// Concatenates each value as a little-endian f32, the encoding of rows, norms, minimums and
// scales.
std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) put_f32_le(out, v);
  return out;
}

// Three nodes of dim 2, m 2: node 1 reaches layer 1 and is the entry point,
// node 2 is deleted; "a" at slot 0 has metadata, "b" at slot 1 has none.
HnswIndex tiny_index() {
  // Layer lists are stored flat: list_sizes holds one count per node per layer in node order, and
  // list_slots holds the slots in the same order. Here node 0 gets {1,2}, node 1 gets {0,2} and
  // then an empty layer 1, and node 2 gets {0,1}.
  HnswIndex::Parts p;
  p.dim = 2;
  p.metric = index::Metric::Euclidean;
  p.m = 2;
  p.ef_construction = 7;
  p.entry_point = 1;
  p.max_level = 1;
  p.store.owned() = {1, 0, 0, 2, 3, 4};
  p.norms = {1, 2, 5};
  p.deleted = {2};
  p.levels = {0, 1, 0};
  p.list_sizes = {2, 2, 0, 2};
  p.list_slots = {1, 2, 0, 2, 0, 1};
  return HnswIndex::assemble(std::move(p));
}

// Kept in a function-local static so every call returns the same value and the reference stays
// valid for the whole test run.
const JsonValue& tiny_metadata() {
  static const JsonValue v = parse_json(R"({"k":1})").value();
  return v;
}

// The writers' output, captured through real files.
class GraphFileTest : public ::testing::Test {
 protected:
  // Every call writes to the same "out" file, so each result is read back before the next write
  // overwrites it.
  std::string write_with(const FileFiller& fill) {
    const std::string path = dir_.file("out");
    EXPECT_TRUE(write_file_synced(path, fill).ok());
    return wal_testing::read_file(path);
  }
  std::string graph_bytes(const HnswIndex& index, std::span<const MetadataRecordRef> records) {
    return write_with([&](BufferedWriter& w) { return write_graph_file(w, index, records); });
  }
  std::string tiny_graph() {
    // The records borrow md, which outlives the write because graph_bytes returns before md goes
    // out of scope, as MetadataRecordRef requires.
    const std::optional<JsonValue> md = tiny_metadata();
    const MetadataRecordRef records[] = {{0, "a", &md}, {1, "b", nullptr}};
    return graph_bytes(tiny_index(), records);
  }
  std::string tiny_vectors() {
    return write_with([&](BufferedWriter& w) { return write_vectors_file(w, tiny_index()); });
  }

  wal_testing::TempDir dir_;
};

// 45 bytes: the 37-byte header, then the "ATEM" magic and a record count of 0. An index with no
// nodes writes 0xFFFFFFFF as its entry point and 0 for max level, N and D.
TEST_F(GraphFileTest, EmptyGraphIsFortyFiveBytes) {
  const HnswIndex empty(3, index::Metric::DotProduct, 16, 200);
  EXPECT_EQ(hex(graph_bytes(empty, {})),
            "4757534802000000030000000210000000c8000000ffffffff000000000000000000000000"
            "4154454d00000000");
}

TEST_F(GraphFileTest, WritersProduceTheDocumentedBytes) {
  // Euclidean is written as the metric byte 1. The header u32s after it are m 2, ef_construction
  // 7, entry point 1, max level 1, N 3 and D 1. Each node is its layer count followed by, per
  // layer, a count and then the slots. Each record is slot, id length, id, metadata length, JSON;
  // record "b" has length 0 because it has no metadata.
  const std::string expected_graph =
      u32s({0x48535747, 2, 2}) + std::string(1, '\1') + u32s({2, 7, 1, 1, 3, 1}) +  // header
      u32s({2}) +                                                                    // deleted
      u32s({1, 2, 1, 2}) + u32s({2, 2, 0, 2, 0}) + u32s({1, 2, 0, 1}) +             // nodes
      u32s({0x4D455441, 2}) + u32s({0, 1}) + "a" + u32s({7}) + R"({"k":1})" + u32s({1, 1}) + "b" + u32s({0});
  EXPECT_EQ(hex(tiny_graph()), hex(expected_graph));
  // The six row floats come first, then the three norms, with no header.
  EXPECT_EQ(hex(tiny_vectors()), hex(floats({1, 0, 0, 2, 3, 4, 1, 2, 5})));

  index::Sq8Quantizer q;
  q.dim = 2;
  q.mins = {-1.0f, 0.5f};
  q.scales = {0.25f, 2.0f};
  const std::vector<uint8_t> codes = {0, 255, 7, 8};
  const std::string sq8 = write_with([&](BufferedWriter& w) { return write_sq8_file(w, q, codes); });
  // The SQ8 file is the head (d, then every minimum, then every scale) followed by the codes
  // copied unchanged.
  EXPECT_EQ(hex(sq8), hex(u32s({2}) + floats({-1.0f, 0.5f, 0.25f, 2.0f}) + std::string("\x00\xff\x07\x08", 4)));
}

// Rows mapped from a vectors file are written in pieces; the file written
// from the mapping must equal the one it maps, the last short piece included.
TEST_F(GraphFileTest, VectorsWrittenFromAMappedStoreKeepEveryByte) {
  // 100,003 rows of 3 floats is 1,200,036 bytes. That is one full 1,048,576-byte piece plus a
  // final short piece of 151,460 bytes.
  constexpr size_t kDim = 3, kRows = 100'003;  // a little over one piece of 1 MiB
  const auto parts = [&](index::VectorStore store) {
    HnswIndex::Parts p;
    p.dim = kDim;
    p.metric = index::Metric::Euclidean;
    p.m = 4;
    p.ef_construction = 8;
    p.entry_point = 0;
    p.store = std::move(store);
    // The norms only need to survive the round trip, so any distinct values will do.
    for (size_t i = 0; i < kRows; ++i) p.norms.push_back(static_cast<float>(i) * 0.5f);
    p.levels.assign(kRows, 0);
    p.list_sizes.assign(kRows, 0);
    return HnswIndex::assemble(std::move(p));
  };
  index::VectorStore owned;
  for (size_t i = 0; i < kRows * kDim; ++i) owned.owned().push_back(static_cast<float>(i % 9973) - 17.25f);
  const std::string path = dir_.file("vectors.bin");
  const HnswIndex from_memory = parts(std::move(owned));
  ASSERT_TRUE(write_file_synced(path, [&](BufferedWriter& w) { return write_vectors_file(w, from_memory); }).ok());
  auto mapping = MmapFile::open(path);
  ASSERT_TRUE(mapping.ok());
  // The second index reads its rows directly from the file just written, so rewriting it goes
  // through the mapped-store path.
  const HnswIndex from_mapping = parts(index::VectorStore::mapped(std::move(mapping).value(), kRows * kDim));
  ASSERT_TRUE(from_mapping.vector_store().is_mapped());
  const std::string rewritten =
      write_with([&](BufferedWriter& w) { return write_vectors_file(w, from_mapping); });
  // 100,003 rows × (3 row floats + 1 norm) × 4 bytes = 1,600,048 bytes.
  EXPECT_EQ(rewritten.size(), kRows * (kDim + 1) * sizeof(float));
  EXPECT_TRUE(rewritten == wal_testing::read_file(path));
}

TEST_F(GraphFileTest, LoadedFilesGiveBackTheIndexAndRecords) {
  Result<LoadedFiles> loaded = parse_database_files(tiny_graph(), tiny_vectors(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const HnswIndex& idx = loaded->index;
  EXPECT_EQ(idx.dim(), 2u);
  EXPECT_EQ(idx.metric(), index::Metric::Euclidean);
  EXPECT_EQ(idx.m(), 2u);
  EXPECT_EQ(idx.ef_construction(), 7u);
  EXPECT_EQ(idx.entry_point(), 1u);
  EXPECT_EQ(idx.max_level(), 1u);
  EXPECT_EQ(idx.node_count(), 3u);
  EXPECT_EQ(idx.live_count(), 2u);
  EXPECT_TRUE(idx.is_deleted(2));
  EXPECT_EQ(idx.level(1), 1u);
  // Node 1's layer-0 list is {0, 2}, and its layer-1 list was written with a count of 0.
  EXPECT_EQ(std::vector<uint32_t>(idx.neighbors(1, 0).begin(), idx.neighbors(1, 0).end()),
            (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(idx.neighbors(1, 1).empty());
  EXPECT_EQ(idx.norms(), (std::vector<float>{1, 2, 5}));
  // Slot 2 is deleted, but its row {3, 4} is still loaded, so element 1 reads 4.
  EXPECT_EQ(idx.get_vector(2)[1], 4.0f);
  EXPECT_FALSE(idx.is_quantized());
  // The deleted slot 2 has no record, so it gets the empty id and no metadata.
  EXPECT_EQ(loaded->ids, (std::vector<std::string>{"a", "b", ""}));
  ASSERT_EQ(loaded->metadata.size(), 3u);
  EXPECT_EQ(loaded->metadata[0], tiny_metadata());
  EXPECT_FALSE(loaded->metadata[1].has_value());
  EXPECT_FALSE(loaded->metadata[2].has_value());
  // Only slot 0 has {"k":1}, so the metadata index filter for k == 1 yields exactly {0}.
  const CandidateSet k1 = loaded->metadata_index.candidates(Filter::eq("k", JsonValue::unsigned_number(1)));
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(std::vector<uint32_t>(k1->begin(), k1->end()), std::vector<uint32_t>{0});
}

// Offsets into tiny_graph(): the header fields, the node lists and the metadata section.
constexpr size_t kDim = 8, kMetric = 12, kM = 13, kEntry = 21, kNodes = 29, kDeletedCount = 33;
// The deleted list starts at 37, directly after the header. Node 0 occupies 41–56 (layers, count,
// two slots), node 1 occupies 57–76 and node 2 starts at 77.
constexpr size_t kDeleted0 = 37, kNode0Count = 45, kNode0First = 49, kNode2Layers = 77;
// Record 0 runs from 101: slot, id length, "a" at 109, metadata length at 110 and 7 bytes of JSON
// at 114. Record 1 therefore starts at 121.
constexpr size_t kMetaMagic = 93, kRecords = 97, kRecord0Slot = 101, kRecord0Id = 109, kRecord0MetaLen = 110;
constexpr size_t kRecord1Slot = 121, kRecord1Id = 129;

// A null message means only the error kind is checked.
struct Damage {
  const char* name;
  std::function<void(std::string& graph, std::string& vectors)> apply;
  ErrorKind kind;
  const char* message;
};

// Cases with huge counts come out as Io because the reader runs past the end of the bytes. In
// "huge neighbour count", m = 0x7FFFFFFF raises the 2m cap to 0xFFFFFFFE, so a count of 0xFFFFFFF0
// is not refused by the cap and fails on the read instead. Other cases: a count of 5 exceeds 2m =
// 4; 3 layers mean level 2, above max level 1; entry point 0 has level 0, below max level 1; and
// dim 3 asks for 3×3 + 3 floats where vectors.bin holds 9. Setting the record count to 1 leaves
// slot 1 without a record, and record 1's bytes become ignored trailing data.
TEST_F(GraphFileTest, DamagedFilesFailCleanly) {
  const Damage cases[] = {
      {"wrong magic", [](std::string& g, std::string&) { g[0] = 'X'; }, ErrorKind::Io, "io error: bad graph magic"},
      {"version 1", [](std::string& g, std::string&) { set_u32(g, 4, 1); }, ErrorKind::Io,
       "io error: unsupported graph version: 1"},
      {"metric 3", [](std::string& g, std::string&) { g[kMetric] = 3; }, ErrorKind::Io, "io error: unknown metric: 3"},
      {"dim 0", [](std::string& g, std::string&) { set_u32(g, kDim, 0); }, ErrorKind::CorruptData, nullptr},
      {"m 1", [](std::string& g, std::string&) { set_u32(g, kM, 1); }, ErrorKind::CorruptData, nullptr},
      {"huge node count", [](std::string& g, std::string&) { set_u32(g, kNodes, 0xFFFFFFFF); },
       ErrorKind::CorruptData, nullptr},
      {"huge deleted count", [](std::string& g, std::string&) { set_u32(g, kDeletedCount, 0xFFFFFFFF); },
       ErrorKind::Io, "io error: failed to fill whole buffer"},
      {"huge neighbour count", [](std::string& g, std::string&) { set_u32(g, kM, 0x7FFFFFFF); set_u32(g, kNode0Count, 0xFFFFFFF0); },
       ErrorKind::Io, "io error: failed to fill whole buffer"},
      {"huge record count", [](std::string& g, std::string&) { set_u32(g, kRecords, 0xFFFFFFFF); }, ErrorKind::Io,
       "io error: failed to fill whole buffer"},
      {"deleted slot out of range", [](std::string& g, std::string&) { set_u32(g, kDeleted0, 3); },
       ErrorKind::CorruptData, nullptr},
      {"neighbour out of range", [](std::string& g, std::string&) { set_u32(g, kNode0First, 3); },
       ErrorKind::CorruptData, nullptr},
      {"layer-0 list above 2m", [](std::string& g, std::string&) { set_u32(g, kNode0Count, 5); },
       ErrorKind::CorruptData, nullptr},
      {"node without a layer", [](std::string& g, std::string&) { set_u32(g, kNode2Layers, 0); },
       ErrorKind::CorruptData, nullptr},
      {"node above the max level", [](std::string& g, std::string&) { set_u32(g, kNode2Layers, 3); },
       ErrorKind::CorruptData, nullptr},
      {"the first of two faults reported", [](std::string& g, std::string&) { set_u32(g, kNode0First, 3); set_u32(g, kNode2Layers, 0); },
       ErrorKind::CorruptData, "corrupt data: node 0 links to slot 3, beyond the node count 3"},
      {"entry point out of range", [](std::string& g, std::string&) { set_u32(g, kEntry, 3); },
       ErrorKind::CorruptData, nullptr},
      {"entry point below the max level", [](std::string& g, std::string&) { set_u32(g, kEntry, 0); },
       ErrorKind::CorruptData, nullptr},
      {"vectors one float short", [](std::string&, std::string& v) { v.resize(v.size() - 4); },
       ErrorKind::CorruptData, nullptr},
      {"vectors one byte long", [](std::string&, std::string& v) { v.push_back(0); }, ErrorKind::CorruptData, nullptr},
      {"vectors of another graph", [](std::string& g, std::string&) { set_u32(g, kDim, 3); },
       ErrorKind::CorruptData, nullptr},
      {"bad metadata magic", [](std::string& g, std::string&) { g[kMetaMagic] = 'X'; }, ErrorKind::Io,
       "io error: bad metadata section magic"},
      {"record slot out of range", [](std::string& g, std::string&) { set_u32(g, kRecord0Slot, 3); },
       ErrorKind::CorruptData, nullptr},
      {"record for a deleted slot", [](std::string& g, std::string&) { set_u32(g, kRecord0Slot, 2); },
       ErrorKind::CorruptData, nullptr},
      {"two records for one slot", [](std::string& g, std::string&) { set_u32(g, kRecord1Slot, 0); },
       ErrorKind::CorruptData, nullptr},
      {"one id at two live slots", [](std::string& g, std::string&) { g[kRecord1Id] = 'a'; },
       ErrorKind::CorruptData, "corrupt data: slots 0 and 1 have the same id"},
      {"live slot without an id", [](std::string& g, std::string&) { set_u32(g, kRecords, 1); },
       ErrorKind::CorruptData, "corrupt data: live slot 1 has no metadata record"},
      {"id not utf-8", [](std::string& g, std::string&) { g[kRecord0Id] = '\xff'; }, ErrorKind::Io,
       "io error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"metadata length past the end", [](std::string& g, std::string&) { set_u32(g, kRecord0MetaLen, 1000); },
       ErrorKind::Io, "io error: failed to fill whole buffer"},
  };
  const std::string graph = tiny_graph();
  const std::string vectors = tiny_vectors();
  for (const Damage& c : cases) {
    // Each case damages fresh copies, so one case's damage never reaches the next.
    std::string g = graph, v = vectors;
    c.apply(g, v);
    Result<LoadedFiles> loaded = parse_database_files(g, v, std::nullopt);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name << ": " << loaded.error().message();
    if (c.message) {
      EXPECT_EQ(loaded.error().message(), c.message) << c.name;
    }
  }
}

// Every prefix, the empty one included, stops inside some field, so all of them fail with the same
// read error and none with a consistency error.
TEST_F(GraphFileTest, EveryTruncationFailsCleanly) {
  const std::string graph = tiny_graph();
  const std::string vectors = tiny_vectors();
  for (size_t len = 0; len < graph.size(); ++len) {
    Result<LoadedFiles> loaded = parse_database_files(graph.substr(0, len), vectors, std::nullopt);
    ASSERT_FALSE(loaded.ok()) << len;
    ASSERT_EQ(loaded.error().message(), "io error: failed to fill whole buffer") << len;
  }
  // Bytes after the last record are ignored.
  EXPECT_TRUE(parse_database_files(graph + "junk", vectors, std::nullopt).ok());
}

TEST_F(GraphFileTest, MetadataThatIsNotJsonLoadsAsNone) {
  std::string g = tiny_graph();
  // Offset 114 is the first JSON byte. The record still loads with its id, and the metadata that
  // does not parse becomes none instead of an error.
  g[kRecord0MetaLen + 4] = '[';  // {"k":1} -> ["k":1}
  Result<LoadedFiles> loaded = parse_database_files(g, tiny_vectors(), std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->ids[0], "a");
  EXPECT_FALSE(loaded->metadata[0].has_value());
}

TEST_F(GraphFileTest, Sq8FileIsCheckedAndDegenerateCodesAreNotInstalled) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Six codes: three nodes of dimension 2, one byte each. The head is 4 + 8 × 2 = 20 bytes.
  const std::string codes(6, '\x10');
  struct Case {
    const char* name;
    std::string sq8;
    bool ok;
    bool installed;
  };
  // A wrong size or a wrong d fails the whole load. A NaN or infinite minimum, or a scale that is
  // zero, negative or infinite, still loads, but the codes are not installed and the index stays
  // unquantized.
  const Case cases[] = {
      {"usable", u32s({2}) + floats({0, 0, 1, 1}) + codes, true, true},
      {"short head", u32s({2}) + floats({0, 0, 1}), false, false},
      {"other dimension", u32s({3}) + floats({0, 0, 0, 1, 1, 1}) + codes, false, false},
      {"a code short", u32s({2}) + floats({0, 0, 1, 1}) + codes.substr(1), false, false},
      {"a code long", u32s({2}) + floats({0, 0, 1, 1}) + codes + "x", false, false},
      {"NaN minimum", u32s({2}) + floats({nan, 0, 1, 1}) + codes, true, false},
      {"infinite minimum", u32s({2}) + floats({0, -inf, 1, 1}) + codes, true, false},
      {"zero scale", u32s({2}) + floats({0, 0, 0, 1}) + codes, true, false},
      {"negative scale", u32s({2}) + floats({0, 0, 1, -1}) + codes, true, false},
      {"infinite scale", u32s({2}) + floats({0, 0, inf, 1}) + codes, true, false},
  };
  for (const Case& c : cases) {
    Result<LoadedFiles> loaded = parse_database_files(tiny_graph(), tiny_vectors(), c.sq8);
    ASSERT_EQ(loaded.ok(), c.ok) << c.name;
    if (!c.ok) {
      // A 16-byte head is cut before its last scale, so it fails as a read error instead of
      // CorruptData.
      if (std::string(c.name) == "short head") {
        EXPECT_EQ(loaded.error().message(), "io error: failed to fill whole buffer");
      } else {
        EXPECT_EQ(loaded.error().kind(), ErrorKind::CorruptData) << c.name;
      }
      continue;
    }
    EXPECT_EQ(loaded->index.is_quantized(), c.installed) << c.name;
  }
  // An SQ8 file for no vectors installs nothing either.
  const HnswIndex empty(2, index::Metric::Cosine, 16, 200);
  const std::string g = graph_bytes(empty, {});
  // An empty vectors file matches a graph with no nodes, and zero codes follow the 20-byte head.
  Result<LoadedFiles> loaded = parse_database_files(g, "", u32s({2}) + floats({0, 0, 1, 1}));
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->index.is_quantized());
}

// A graph large enough that its metadata section is parsed beside the nodes:
// the outcome and the error reported (the file's first fault, in the order of
// the serial loader) must not depend on which side finishes first.
TEST_F(GraphFileTest, LargeGraphParsesItsMetadataBesideTheNodes) {
  constexpr uint32_t kNodes = 60'000;
  HnswIndex::Parts p;
  p.dim = 1;
  p.metric = index::Metric::Euclidean;
  p.m = 2;
  p.ef_construction = 4;
  p.entry_point = 0;
  p.store.owned().assign(kNodes, 1.0f);
  p.norms.assign(kNodes, 1.0f);
  p.levels.assign(kNodes, 0);
  p.list_sizes.assign(kNodes, 0);
  p.list_sizes[0] = 1;
  p.list_slots = {1};
  p.deleted = {7};
  const HnswIndex big = HnswIndex::assemble(std::move(p));
  std::vector<std::string> ids(kNodes);
  std::vector<std::optional<JsonValue>> metadata(kNodes);
  std::vector<MetadataRecordRef> records;
  for (uint32_t slot = 0; slot < kNodes; ++slot) {
    if (slot == 7) continue;
    ids[slot] = "e" + std::to_string(slot);
    metadata[slot] = JsonValue::object({{"k", JsonValue::unsigned_number(slot % 3)}});
    records.push_back({slot, ids[slot], &metadata[slot]});
  }
  const std::string graph = graph_bytes(big, records);
  const std::string vectors = write_with([&](BufferedWriter& w) { return write_vectors_file(w, big); });
  // 37 header bytes, 4 for the single deleted slot, then 4 each for node 0's layer count and its
  // list count.
  const size_t node0_first = kGraphHeaderBytes + 4 + 8;  // past the deleted slot, node 0's layers and count
  // Every node takes 8 bytes for its layer count and list count, plus 4 for node 0's one slot.
  const size_t meta_magic = kGraphHeaderBytes + 4 + 8 * size_t{kNodes} + 4;
  // Skips the magic and the record count, then all of record 0 (slot, id length, "e0", metadata
  // length, the 7-byte {"k":0}), then record 1's slot and id length. The byte at +1 is the "1" of
  // "e1".
  const size_t record1_id = meta_magic + 8 + (4 + 4 + 2 + 4 + 7) + 8;  // {"k":0} after e0

  struct Case {
    const char* name;
    std::function<void(std::string& graph, std::string& vectors)> apply;
    const char* error;  // null: loads
  };
  const Case cases[] = {
      {"whole", [](std::string&, std::string&) {}, nullptr},
      {"bad node and bad metadata magic",
       [&](std::string& g, std::string&) {
         // Slot 60000 is one past the last node. The error from the node lists must win over the
         // damaged metadata magic that comes later in the file.
         set_u32(g, node0_first, kNodes);
         g[meta_magic] = 'X';
       },
       "corrupt data: node 0 links to slot 60000, beyond the node count 60000"},
      {"short vectors and a repeated id",
       [&](std::string& g, std::string& v) {
         // 60,000 nodes × (1 row float + 1 norm) × 4 bytes = 480,000 bytes. Cutting one float
         // leaves 479,996, and that error must win over the duplicate id.
         v.resize(v.size() - 4);
         g[record1_id + 1] = '0';  // e1 -> e0
       },
       "corrupt data: vectors.bin holds 479996 bytes, the graph asks for 480000"},
      {"a repeated id alone", [&](std::string& g, std::string&) { g[record1_id + 1] = '0'; },
       "corrupt data: slots 0 and 1 have the same id"},
      {"bad metadata magic alone", [&](std::string& g, std::string&) { g[meta_magic] = 'X'; },
       "io error: bad metadata section magic"},
  };
  for (const Case& c : cases) {
    std::string g = graph, v = vectors;
    c.apply(g, v);
    Result<LoadedFiles> loaded = parse_database_files(g, v, std::nullopt);
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->ids, ids);
    EXPECT_EQ(loaded->metadata, metadata);
    EXPECT_TRUE(loaded->index.is_deleted(7));
    // The metadata index of the live slots: k = 1 at every third slot but the deleted 7.
    const CandidateSet ones = loaded->metadata_index.candidates(Filter::eq("k", JsonValue::unsigned_number(1)));
    ASSERT_TRUE(ones.has_value());
    // Slots where slot % 3 == 1 number 20,000 among 0–59,999. The deleted slot 7 is one of them,
    // which leaves 19,999.
    EXPECT_EQ(ones->size(), kNodes / 3 - 1);
    EXPECT_FALSE(ones->contains(7));
    // 59,998 % 3 == 1, so the last such slot must be included.
    EXPECT_TRUE(ones->contains(kNodes - 2));
  }
}

// Cuts victim to nothing when the loader opens trigger: another program
// shortening a file while an open reads it, at a fixed point of the open.
class CutOnOpen : public FileEventRecorder {
 public:
  // Registers itself as the process-wide file event recorder, and the destructor unregisters it,
  // so only one instance may be alive at a time.
  CutOnOpen(std::string trigger, std::string victim) : trigger_(std::move(trigger)), victim_(std::move(victim)) {
    set_file_event_recorder_for_testing(this);
  }
  ~CutOnOpen() override { set_file_event_recorder_for_testing(nullptr); }
  void record(const FileEvent& e) override {
    if (e.kind == FileEvent::Kind::Open && e.path == trigger_ && !cut_) {
      // Truncates only the first time the trigger is opened, and records success so the test can
      // assert that the cut really happened.
      cut_ = ::truncate(victim_.c_str(), 0) == 0;
    }
  }
  bool cut() const { return cut_; }

 private:
  std::string trigger_, victim_;
  bool cut_ = false;
};

// vectors.sq8 is opened after graph.lumra is in memory and vectors.bin is
// mapped, before the norms are copied out of it.
TEST_F(GraphFileTest, FileCutDuringTheOpenIsAnErrorNotASignal) {
  struct Case {
    const char* victim;
    const char* error;  // null: loads from what was read before the cut
  };
  const Case cases[] = {
      {"graph.lumra", nullptr},
      {"vectors.bin", "io error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    // All three files are rewritten for every case, because the previous case emptied one of them.
    const std::string graph = dir_.file("graph.lumra"), vectors = dir_.file("vectors.bin"),
                      sq8 = dir_.file("vectors.sq8");
    wal_testing::write_file(graph, tiny_graph());
    wal_testing::write_file(vectors, tiny_vectors());
    wal_testing::write_file(sq8, u32s({2}) + floats({0, 0, 1, 1}) + std::string(6, '\x10'));
    // The initial error value is only a placeholder, since the load below always replaces it.
    Result<LoadedFiles> loaded = IoError::unexpected_eof();
    {
      CutOnOpen cut(sq8, dir_.file(c.victim));
      // Emptying graph.lumra after it has been read into memory does not affect the load. Emptying
      // vectors.bin after it has been mapped must make the later read of the norms fail as an I/O
      // error.
      loaded = load_database_files(graph, vectors, sq8, /*sq8_present=*/true);
      ASSERT_TRUE(cut.cut()) << c.victim;
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << c.victim << ": " << loaded.error().message();
      EXPECT_EQ(loaded->ids, (std::vector<std::string>{"a", "b", ""}));
      EXPECT_EQ(loaded->index.norms(), (std::vector<float>{1, 2, 5}));
    } else {
      ASSERT_FALSE(loaded.ok()) << c.victim;
      EXPECT_EQ(loaded.error().message(), c.error) << c.victim;
    }
  }
}

TEST_F(GraphFileTest, SizesBeyondU32AreRefusedAtWrite) {
  // m = 2^32 does not fit its u32 header field, so the writer must refuse it with InvalidInput
  // instead of writing a truncated value.
  const HnswIndex wide_m(2, index::Metric::Cosine, size_t{1} << 32, 200);
  const std::string path = dir_.file("out");
  lumra::Result<void, IoError> r =
      write_file_synced(path, [&](BufferedWriter& w) { return write_graph_file(w, wide_m, {}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

// Random damage to all three files: every outcome is a loaded collection or a
// clean error, never a crash, an internal failure or a huge allocation (the
// sanitizer builds run this too).
TEST_F(GraphFileTest, RandomDamageNeverCrashes) {
  const std::string graph = tiny_graph();
  const std::string vectors = tiny_vectors();
  const std::string sq8 = u32s({2}) + floats({0, 0, 1, 1}) + std::string(6, '\x10');
  // The fixed seed makes every run apply the same damage, so a failure can be reproduced.
  std::mt19937 rng(1234);
  size_t loaded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string g = graph, v = vectors, q = sq8;
    // Graph appears three times among the five targets, so it is edited with probability 3/5,
    // vectors.bin 1/5 and the SQ8 file 1/5.
    std::string* target[] = {&g, &g, &g, &v, &q};
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      std::string& f = *target[rng() % 5];
      // An emptied file cannot be indexed by rng() % size, so it is left alone for this edit.
      if (f.empty()) continue;
      switch (rng() % 4) {
        case 0:
          f[rng() % f.size()] = static_cast<char>(rng());
          break;
        case 1:  // a u32 field set to an extreme
          // The offset is drawn below size − 3, so the four written bytes stay inside the string.
          if (f.size() >= 4) set_u32(f, rng() % (f.size() - 3), (rng() & 1) ? 0xFFFFFFFFu : rng() % 8);
          break;
        case 2:
          f.resize(rng() % f.size());
          break;
        case 3:
          f.insert(rng() % f.size(), std::string(1 + rng() % 8, static_cast<char>(rng())));
          break;
      }
    }
    // Whether the SQ8 file is passed at all is also chosen at random, so runs both with and
    // without it are covered.
    Result<LoadedFiles> r = parse_database_files(g, v, (rng() & 1) ? std::optional<std::string_view>(q) : std::nullopt);
    if (r.ok()) {
      ++loaded;
      // Whatever loaded is consistent enough to search.
      const std::vector<float> query(r->index.dim(), 0.5f);
      (void)r->index.search(query, 3, 10);
    }
  }
  // At least one damaged round must still load, so the search over a loaded index is actually
  // exercised.
  EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace lumra::engine
