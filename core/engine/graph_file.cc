#include "core/engine/graph_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/engine/id_map.h"
#include "core/engine/json_reader.h"
#include "core/engine/json_writer.h"
#include "core/index/thread_pool.h"
#include "core/util/coding.h"
#include "core/util/mmap_file.h"
#include "core/util/utf8.h"

namespace lumra::engine {
namespace {

static_assert(std::endian::native == std::endian::little,
              "rows, norms and parameters are written as the host's little-endian floats");

using index::HnswIndex;

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// A size bound for a u32 field; refused, never truncated.
lumra::Result<uint32_t, IoError> checked_u32(uint64_t n, const char* what) {
  if (n <= kMaxU32) return static_cast<uint32_t>(n);
  return IoError(IoErrorKind::InvalidInput, std::string(what) + " of " + std::to_string(n) +
                                                " does not fit the file format's limit of 4294967295");
}

// Collects small fields into 64 KiB pieces before handing them to the writer,
// so a graph of millions of lists costs a few thousand writes, not one per field.
class Staging {
 public:
  explicit Staging(BufferedWriter& w) : w_(w) { buf_.reserve(kPiece + 64); }

  lumra::Result<void, IoError> u32(uint32_t v) {
    put_u32_le(buf_, v);
    return buf_.size() >= kPiece ? drain() : lumra::Result<void, IoError>();
  }
  lumra::Result<void, IoError> u8(uint8_t v) {
    put_u8(buf_, v);
    return {};
  }
  lumra::Result<void, IoError> bytes(std::string_view b) {
    if (buf_.size() + b.size() > kPiece) {
      LUMRA_TRY(drain());
      if (b.size() >= kPiece) return w_.write(b);
    }
    buf_.append(b);
    return {};
  }
  lumra::Result<void, IoError> drain() {
    if (buf_.empty()) return {};
    lumra::Result<void, IoError> r = w_.write(buf_);
    buf_.clear();
    return r;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  BufferedWriter& w_;
  std::string buf_;
};

// A read position over a file held in memory. Every read checks what is left,
// so no count from the file can reach past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  size_t remaining() const { return rest_.size(); }
  std::string_view rest() const { return rest_; }
  lumra::Result<uint32_t, IoError> u32() {
    if (rest_.size() < 4) return IoError::unexpected_eof();
    uint32_t v = get_u32_le(rest_.data());
    rest_.remove_prefix(4);
    return v;
  }
  lumra::Result<uint8_t, IoError> u8() {
    if (rest_.empty()) return IoError::unexpected_eof();
    auto v = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return v;
  }
  lumra::Result<std::string_view, IoError> bytes(uint64_t n) {
    if (n > rest_.size()) return IoError::unexpected_eof();
    std::string_view b = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return b;
  }

 private:
  std::string_view rest_;
};

DbError corrupt(std::string text) { return DbError::corrupt_data(std::move(text)); }

// Fields of the header that the rest of the file is checked against.
struct Header {
  uint32_t dim = 0;
  index::Metric metric = index::Metric::Cosine;
  uint32_t m = 0;
  uint32_t ef_construction = 0;
  uint32_t entry_point = 0;
  uint32_t max_level = 0;
  uint32_t node_count = 0;
};

Result<Header> parse_header(Cursor& c) {
  Header h;
  LUMRA_ASSIGN_OR_RETURN(uint32_t magic, c.u32());
  if (magic != kGraphMagic) return IoError::invalid_data("bad graph magic");
  LUMRA_ASSIGN_OR_RETURN(uint32_t version, c.u32());
  if (version != kGraphVersion) return IoError::invalid_data("unsupported graph version: " + std::to_string(version));
  LUMRA_ASSIGN_OR_RETURN(h.dim, c.u32());
  LUMRA_ASSIGN_OR_RETURN(uint8_t metric, c.u8());
  if (metric > 2) return IoError::invalid_data("unknown metric: " + std::to_string(metric));
  h.metric = static_cast<index::Metric>(metric);
  LUMRA_ASSIGN_OR_RETURN(h.m, c.u32());
  LUMRA_ASSIGN_OR_RETURN(h.ef_construction, c.u32());
  LUMRA_ASSIGN_OR_RETURN(h.entry_point, c.u32());
  LUMRA_ASSIGN_OR_RETURN(h.max_level, c.u32());
  LUMRA_ASSIGN_OR_RETURN(h.node_count, c.u32());
  if (h.dim < 1) return corrupt("graph dimension is 0");
  if (h.m < 2) return corrupt("graph m is " + std::to_string(h.m) + ", below 2");
  return h;
}

// The layer and list counts of the nodes, read past their slots: what sizes
// the graph. stop_slot and stop_layer tell the list being read when a count
// turned out bad (the node count and 0 when none did); levels holds the nodes
// before stop_slot. after is what follows the last node, once all counted.
struct NodeCounts {
  std::vector<size_t> levels;
  size_t longest = 0;
  uint32_t stop_slot = 0;
  size_t stop_layer = 0;
  std::string_view after;
};

Result<void> scan_counts(Cursor c, const Header& h, NodeCounts& out) {
  const uint32_t n = h.node_count;
  const uint64_t m0 = 2 * uint64_t{h.m};
  // Each node takes at least 8 bytes (its layer count and one list count).
  out.levels.reserve(std::min<size_t>(n, c.remaining() / 8));
  for (uint32_t slot = 0; slot < n; ++slot) {
    out.stop_slot = slot;
    out.stop_layer = 0;
    LUMRA_ASSIGN_OR_RETURN(uint32_t layers, c.u32());
    if (layers == 0) return corrupt("node " + std::to_string(slot) + " has no layer");
    if (layers - 1 > h.max_level) {
      return corrupt("node " + std::to_string(slot) + " has " + std::to_string(layers) +
                     " layers, above the graph's max level " + std::to_string(h.max_level));
    }
    for (uint32_t layer = 0; layer < layers; ++layer) {
      out.stop_layer = layer;
      LUMRA_ASSIGN_OR_RETURN(uint32_t count, c.u32());
      const uint64_t cap = layer == 0 ? m0 : h.m;
      if (count > cap) {
        return corrupt("node " + std::to_string(slot) + " lists " + std::to_string(count) +
                       " neighbours on layer " + std::to_string(layer) + ", above its cap of " +
                       std::to_string(cap));
      }
      LUMRA_TRY(c.bytes(uint64_t{count} * 4));
      out.longest = std::max<size_t>(out.longest, count);
    }
    // Only whole nodes count: a damaged layer count sizes nothing.
    out.levels.push_back(layers - 1);
  }
  out.stop_slot = n;
  out.stop_layer = 0;
  out.after = c.rest();
  return {};
}

// The nodes' levels and lists, every value checked once and each list copied
// straight into its graph block. Slots are checked after the counts, but a
// bad count is reported only when no list before it links outside the graph:
// the error is always the file's first fault. Once every count is read,
// counted_to is told what follows the nodes.
Result<void> parse_nodes(Cursor& c, const Header& h, HnswIndex::Parts& parts,
                         const std::function<void(std::string_view after)>& counted_to) {
  const uint32_t n = h.node_count;
  NodeCounts counts;
  const Result<void> counted = scan_counts(c, h, counts);
  if (counted.ok()) counted_to(counts.after);
  const std::vector<size_t>& levels = counts.levels;
  index::HnswGraph graph(h.m);
  graph.reserve_width(counts.longest);
  graph.add_nodes(levels);
  // The first scan read every list up to where it stopped, so none of these
  // reads runs short.
  auto check_slots = [n](uint32_t slot, const uint32_t* begin, uint32_t count) -> Result<void> {
    uint32_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) largest = std::max(largest, begin[i]);
    if (count > 0 && largest >= n) {
      return corrupt("node " + std::to_string(slot) + " links to slot " + std::to_string(largest) +
                     ", beyond the node count " + std::to_string(n));
    }
    return {};
  };
  for (uint32_t slot = 0; slot < levels.size(); ++slot) {
    LUMRA_TRY(c.u32());  // the layer count
    for (size_t layer = 0; layer <= levels[slot]; ++layer) {
      LUMRA_ASSIGN_OR_RETURN(uint32_t count, c.u32());
      LUMRA_ASSIGN_OR_RETURN(std::string_view raw, c.bytes(uint64_t{count} * 4));
      uint32_t* block = graph.list(slot, layer);
      block[0] = count;
      std::memcpy(block + 1, raw.data(), raw.size());  // little-endian host, as asserted above
      LUMRA_TRY(check_slots(slot, block + 1, count));
    }
  }
  if (!counted.ok()) {
    // The lists of the node the scan stopped in, up to the bad count.
    if (counts.stop_layer > 0) {
      LUMRA_TRY(c.u32());
      std::vector<uint32_t> list;
      for (size_t layer = 0; layer < counts.stop_layer; ++layer) {
        LUMRA_ASSIGN_OR_RETURN(uint32_t count, c.u32());
        LUMRA_ASSIGN_OR_RETURN(std::string_view raw, c.bytes(uint64_t{count} * 4));
        list.resize(count);
        if (count > 0) std::memcpy(list.data(), raw.data(), raw.size());
        LUMRA_TRY(check_slots(counts.stop_slot, list.data(), count));
      }
    }
    return counted;
  }
  if (n == 0) {
    if (h.entry_point != index::kNoEntryPoint) return corrupt("an empty graph has an entry point");
  } else if (h.entry_point >= n) {
    return corrupt("entry point " + std::to_string(h.entry_point) + " is beyond the node count " + std::to_string(n));
  } else if (levels[h.entry_point] != h.max_level) {
    return corrupt("entry point has " + std::to_string(levels[h.entry_point] + 1) +
                   " layers, the graph's max level asks for " + std::to_string(uint64_t{h.max_level} + 1));
  }
  parts.graph = std::move(graph);
  return {};
}

// Codes are installed only when they describe every stored float with usable
// parameters; anything else leaves the index without codes.
Result<std::optional<index::QuantizedCodes>> parse_sq8(std::string_view bytes, const Header& h) {
  LUMRA_ASSIGN_OR_RETURN(index::Sq8Quantizer q, read_sq8_params(bytes));
  if (q.dim != h.dim) {
    return corrupt("vectors.sq8 has dimension " + std::to_string(q.dim) + ", the graph " + std::to_string(h.dim));
  }
  const uint64_t head = 4 + 8 * uint64_t{q.dim};
  const uint64_t codes = bytes.size() - head;
  const uint64_t expected = uint64_t{h.node_count} * h.dim;  // both u32: no overflow
  if (codes != expected) {
    return corrupt("vectors.sq8 holds " + std::to_string(codes) + " codes, expected " + std::to_string(expected));
  }
  if (h.node_count == 0) return std::optional<index::QuantizedCodes>();
  for (size_t j = 0; j < q.dim; ++j) {
    if (!std::isfinite(q.mins[j]) || !std::isfinite(q.scales[j]) || !(q.scales[j] > 0.0f)) {
      return std::optional<index::QuantizedCodes>();
    }
  }
  std::vector<uint8_t> code_bytes(bytes.begin() + static_cast<ptrdiff_t>(head), bytes.end());
  return std::optional<index::QuantizedCodes>(index::QuantizedCodes{std::move(q), std::move(code_bytes)});
}

// Maps every live slot's id to it. One id at two live slots would leave the
// other slot live under no id: such a file is refused.
Result<void> fill_id_map(const std::vector<std::string>& ids, const std::vector<uint32_t>& live, IdMap& map) {
  map.reserve(live.size());
  // Each id's cell is fetched a few ids ahead, so the misses overlap.
  constexpr size_t kAhead = 8;
  uint64_t hashes[kAhead];
  const size_t n = live.size();
  for (size_t i = 0; i < std::min(n, kAhead); ++i) map.prefetch(hashes[i] = map.hash_of(ids[live[i]]));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = hashes[i % kAhead];
    if (i + kAhead < n) map.prefetch(hashes[i % kAhead] = map.hash_of(ids[live[i + kAhead]]));
    const uint32_t slot = live[i];
    if (!map.insert_or_assign_hashed(ids[slot], slot, h).second) {
      // Slots come in ascending order, so the first holder is the lowest.
      const uint32_t first = *std::find_if(live.begin(), live.end(), [&](uint32_t s) { return ids[s] == ids[slot]; });
      return corrupt("slots " + std::to_string(first) + " and " + std::to_string(slot) + " have the same id");
    }
  }
  return {};
}

// From this many records on, the ids and metadata texts are taken in by the
// worker pool.
constexpr uint32_t kParallelMetadataRecords = 50'000;

// The metadata section, parsed straight into the columns (sized to the node
// count here); live gets the slots that hold a record, ascending. One pass
// checks every record in file order, so the error is the file's first fault;
// then the ids are copied and the texts parsed, each record into its own
// slot, on the worker pool when there are many.
Result<void> parse_metadata(Cursor& c, const Header& h, const std::vector<uint32_t>& deleted,
                            std::vector<std::string>& ids, std::vector<std::optional<JsonValue>>& metadata,
                            std::vector<uint32_t>& live) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t magic, c.u32());
  if (magic != kMetadataMagic) return IoError::invalid_data("bad metadata section magic");
  LUMRA_ASSIGN_OR_RETURN(uint32_t count, c.u32());
  // 0 unseen, 1 deleted, 2 has a record.
  std::vector<uint8_t> state(h.node_count, 0);
  for (uint32_t slot : deleted) state[slot] = 1;
  const std::string_view section = c.rest();
  // Where each record starts in section; a record takes at least 12 bytes.
  std::vector<size_t> starts;
  starts.reserve(std::min<size_t>(count, c.remaining() / 12));
  for (uint32_t i = 0; i < count; ++i) {
    starts.push_back(section.size() - c.remaining());
    LUMRA_ASSIGN_OR_RETURN(uint32_t slot, c.u32());
    LUMRA_ASSIGN_OR_RETURN(uint32_t id_len, c.u32());
    LUMRA_ASSIGN_OR_RETURN(std::string_view id, c.bytes(id_len));
    if (std::optional<IoError> bad = check_utf8(id)) return std::move(*bad);
    LUMRA_ASSIGN_OR_RETURN(uint32_t meta_len, c.u32());
    LUMRA_TRY(c.bytes(meta_len));
    if (slot >= h.node_count) {
      return corrupt("metadata record for slot " + std::to_string(slot) + ", beyond the node count " +
                     std::to_string(h.node_count));
    }
    if (state[slot] == 1) return corrupt("metadata record for deleted slot " + std::to_string(slot));
    if (state[slot] == 2) return corrupt("two metadata records for slot " + std::to_string(slot));
    state[slot] = 2;
  }
  // Every live slot needs its id: without one, no delete could reach the slot
  // while searches still return it.
  live.reserve(starts.size());
  for (uint32_t slot = 0; slot < h.node_count; ++slot) {
    if (state[slot] == 0) return corrupt("live slot " + std::to_string(slot) + " has no metadata record");
    if (state[slot] == 2) live.push_back(slot);
  }
  // The node lists took at least 8 bytes per node, so the columns are
  // bounded by the file's size.
  ids.resize(h.node_count);
  metadata.resize(h.node_count);
  // Every record was read whole above and names a slot of its own, so the
  // pieces neither run short nor write to one entry twice.
  auto fill = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Cursor r(section.substr(starts[i]));
      const uint32_t slot = r.u32().value();
      const std::string_view id = r.bytes(r.u32().value()).value();
      const std::string_view meta = r.bytes(r.u32().value()).value();
      ids[slot].assign(id);
      if (!meta.empty()) {
        // Text that is not one JSON value loads as no metadata.
        Result<JsonValue, JsonError> parsed = parse_json(meta);
        if (parsed.ok()) metadata[slot] = std::move(parsed).value();
      }
    }
  };
  if (count >= kParallelMetadataRecords) {
    index::ThreadPool::global().parallel_for(count, fill);
  } else {
    fill(0, count);
  }
  return {};
}

// From this many nodes on, the metadata section is parsed beside the nodes.
constexpr uint32_t kParallelMetadataNodes = 50'000;

// The metadata section's parse, which may run on a thread of its own: what it
// read, its outcome, and an exception it threw, for the loader to rethrow.
struct MetadataSection {
  std::string_view bytes;
  std::vector<std::string> ids;
  std::vector<std::optional<JsonValue>> metadata;
  IdMap id_map;
  MetadataIndex metadata_index;
  Result<void> outcome;
  std::exception_ptr failure;

  // With parallel set, the id map is built on a thread of its own beside the
  // metadata index: each reads one column and neither the other's work.
  void parse(const Header& h, const std::vector<uint32_t>& deleted, bool parallel) {
    try {
      Cursor c(bytes);
      std::vector<uint32_t> live;
      outcome = parse_metadata(c, h, deleted, ids, metadata, live);
      if (!outcome.ok()) return;
      Result<void> mapped;
      std::exception_ptr map_failure;
      auto map_ids = [&] {
        try {
          mapped = fill_id_map(ids, live, id_map);
        } catch (...) {
          map_failure = std::current_exception();
        }
      };
      {
        std::jthread mapper;
        if (parallel) {
          mapper = std::jthread(map_ids);
        } else {
          map_ids();
        }
        metadata_index.rebuild(metadata, std::unordered_set<uint32_t>(deleted.begin(), deleted.end()));
      }
      if (map_failure) std::rethrow_exception(map_failure);
      outcome = std::move(mapped);
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

// Where the loader finds vectors.bin: its size and a way to copy bytes out
// of it. With a mapping the store keeps it; without one the rows are copied.
struct VectorsInput {
  uint64_t size_bytes = 0;
  std::function<lumra::Result<void, IoError>(uint64_t offset, void* out, size_t n)> read;
  std::unique_ptr<MmapFile> mapping;
};

// The loader's common part.
Result<LoadedFiles> parse_files(std::string_view graph_bytes, VectorsInput vectors,
                                std::optional<std::string_view> sq8_bytes) {
  Cursor c(graph_bytes);
  LUMRA_ASSIGN_OR_RETURN(Header h, parse_header(c));
  LUMRA_ASSIGN_OR_RETURN(uint32_t deleted_count, c.u32());
  HnswIndex::Parts parts;
  LUMRA_ASSIGN_OR_RETURN(std::string_view deleted_raw, c.bytes(uint64_t{deleted_count} * 4));
  parts.deleted.reserve(deleted_count);
  for (uint32_t i = 0; i < deleted_count; ++i) {
    const uint32_t slot = get_u32_le(deleted_raw.data() + 4 * size_t{i});
    if (slot >= h.node_count) {
      return corrupt("deleted slot " + std::to_string(slot) + " is beyond the node count " +
                     std::to_string(h.node_count));
    }
    parts.deleted.push_back(slot);
  }
  // The metadata section is parsed, and the id map and metadata index built
  // from it, beside the copying of the nodes and the assembly of the graph,
  // from the moment the counts show where the section starts; its outcome is
  // taken after theirs, so the error reported is still the file's first fault.
  MetadataSection md;
  std::jthread md_parser;
  const bool parallel = h.node_count >= kParallelMetadataNodes;
  auto parse_md = [&md, h, deleted = parts.deleted, parallel] { md.parse(h, deleted, parallel); };
  LUMRA_TRY(parse_nodes(c, h, parts, [&](std::string_view after) {
    md.bytes = after;
    if (parallel) md_parser = std::jthread(parse_md);
  }));

  // N x dim cannot wrap in 64 bits (both are u32), but the byte count of a
  // damaged header can: such a file is refused, never sized modulo 2^64.
  const uint64_t float_count = uint64_t{h.node_count} * h.dim;
  uint64_t expected_bytes = 0;
  if (__builtin_add_overflow(float_count, uint64_t{h.node_count}, &expected_bytes) ||
      __builtin_mul_overflow(expected_bytes, uint64_t{4}, &expected_bytes) ||
      expected_bytes > std::numeric_limits<size_t>::max()) {
    return corrupt("the graph's " + std::to_string(h.node_count) + " nodes of dimension " + std::to_string(h.dim) +
                   " need more bytes than a file can hold");
  }
  if (vectors.size_bytes != expected_bytes) {
    return corrupt("vectors.bin holds " + std::to_string(vectors.size_bytes) + " bytes, the graph asks for " +
                   std::to_string(expected_bytes));
  }
  // The norms are copied by a read, never from the mapping: the file may have
  // been cut since its size was taken, and a read of a cut file is an error
  // where a touch of the mapping would be a signal.
  parts.norms.resize(h.node_count);
  LUMRA_TRY(vectors.read(float_count * 4, parts.norms.data(), size_t{h.node_count} * 4));
  if (vectors.mapping) {
    parts.store = index::VectorStore::mapped(std::move(vectors.mapping), float_count);
  } else {
    std::vector<float>& rows = parts.store.owned();
    rows.resize(float_count);
    LUMRA_TRY(vectors.read(0, rows.data(), float_count * 4));
  }

  std::optional<index::QuantizedCodes> codes;
  if (sq8_bytes) {
    LUMRA_ASSIGN_OR_RETURN(codes, parse_sq8(*sq8_bytes, h));
  }

  if (!parallel) parse_md();

  parts.dim = h.dim;
  parts.metric = h.metric;
  parts.m = h.m;
  parts.ef_construction = h.ef_construction;
  parts.entry_point = h.entry_point;
  parts.max_level = h.max_level;
  HnswIndex index = HnswIndex::assemble(std::move(parts));
  if (md_parser.joinable()) md_parser.join();
  if (md.failure) std::rethrow_exception(md.failure);
  LUMRA_TRY(std::move(md.outcome));
  LoadedFiles out{std::move(index), std::move(md.ids), std::move(md.metadata), std::move(md.id_map),
                  std::move(md.metadata_index)};
  if (codes) out.index.set_quantized(std::move(codes->quantizer), std::move(codes->codes));
  return out;
}

// A file's bytes in memory, left uninitialised until read: zeroing hundreds
// of megabytes first would cost as much as reading them.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole file at path, read (never mapped: a file that another program
// cuts while it is parsed would stop the process) as many bytes as its size
// gave when it was opened; a file cut before they are all read is
// UnexpectedEof, since the bytes that would be missing were never seen.
lumra::Result<FileBytes, IoError> read_whole_file(lumra::Result<File, IoError> opened) {
  LUMRA_ASSIGN_OR_RETURN(File file, std::move(opened));
  LUMRA_ASSIGN_OR_RETURN(uint64_t size, file.size_bytes());
  if (size > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) return IoError::from_errno(EFBIG);
  FileBytes bytes{std::unique_ptr<char[]>(new char[std::max<size_t>(size, 1)]), static_cast<size_t>(size)};
  LUMRA_TRY(file.read_exact(bytes.data.get(), bytes.size));
  return bytes;
}

}  // namespace

lumra::Result<void, IoError> write_u32_le(BufferedWriter& w, uint32_t value) {
  unsigned char b[4];
  encode_u32_le(b, value);
  return w.write(b, 4);
}

lumra::Result<void, IoError> write_graph(BufferedWriter& w, const HnswIndex& index) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t dim, checked_u32(index.dim(), "dim"));
  LUMRA_ASSIGN_OR_RETURN(uint32_t m, checked_u32(index.m(), "m"));
  LUMRA_ASSIGN_OR_RETURN(uint32_t ef, checked_u32(index.ef_construction(), "ef_construction"));
  LUMRA_ASSIGN_OR_RETURN(uint32_t max_level, checked_u32(index.max_level(), "max level"));
  LUMRA_ASSIGN_OR_RETURN(uint32_t n, checked_u32(index.node_count(), "node count"));
  LUMRA_ASSIGN_OR_RETURN(uint32_t d, checked_u32(index.deleted_count(), "deleted count"));

  Staging s(w);
  LUMRA_TRY(s.u32(kGraphMagic));
  LUMRA_TRY(s.u32(kGraphVersion));
  LUMRA_TRY(s.u32(dim));
  LUMRA_TRY(s.u8(static_cast<uint8_t>(index.metric())));
  LUMRA_TRY(s.u32(m));
  LUMRA_TRY(s.u32(ef));
  LUMRA_TRY(s.u32(index.entry_point()));
  LUMRA_TRY(s.u32(max_level));
  LUMRA_TRY(s.u32(n));
  LUMRA_TRY(s.u32(d));
  for (uint32_t slot : index.deleted()) LUMRA_TRY(s.u32(slot));
  for (uint32_t slot = 0; slot < n; ++slot) {
    const size_t level = index.level(slot);
    LUMRA_ASSIGN_OR_RETURN(uint32_t layers, checked_u32(uint64_t{level} + 1, "layer count"));
    LUMRA_TRY(s.u32(layers));
    for (size_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = index.neighbors(slot, layer);
      LUMRA_ASSIGN_OR_RETURN(uint32_t count, checked_u32(list.size(), "neighbour count"));
      LUMRA_TRY(s.u32(count));
      // The host is little-endian (asserted above), so a list's bytes are its file form.
      LUMRA_TRY(s.bytes(std::string_view(reinterpret_cast<const char*>(list.data()), list.size_bytes())));
    }
  }
  LUMRA_TRY(s.drain());
  return w.flush();
}

lumra::Result<void, IoError> write_metadata_section(BufferedWriter& w, std::span<const MetadataRecordRef> records) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t r, checked_u32(records.size(), "metadata record count"));
  Staging s(w);
  LUMRA_TRY(s.u32(kMetadataMagic));
  LUMRA_TRY(s.u32(r));
  std::string json;
  for (const MetadataRecordRef& rec : records) {
    LUMRA_ASSIGN_OR_RETURN(uint32_t id_len, checked_u32(rec.id.size(), "id length"));
    LUMRA_TRY(s.u32(rec.slot));
    LUMRA_TRY(s.u32(id_len));
    LUMRA_TRY(s.bytes(rec.id));
    if (rec.metadata == nullptr || !rec.metadata->has_value()) {
      LUMRA_TRY(s.u32(0));
      continue;
    }
    json.clear();
    write_json(json, **rec.metadata);
    LUMRA_ASSIGN_OR_RETURN(uint32_t meta_len, checked_u32(json.size(), "metadata length"));
    LUMRA_TRY(s.u32(meta_len));
    LUMRA_TRY(s.bytes(json));
  }
  LUMRA_TRY(s.drain());
  return w.flush();
}

lumra::Result<void, IoError> write_graph_file(BufferedWriter& w, const HnswIndex& index,
                                              std::span<const MetadataRecordRef> records) {
  LUMRA_TRY(write_graph(w, index));
  return write_metadata_section(w, records);
}

lumra::Result<void, IoError> write_vectors_file(BufferedWriter& w, const HnswIndex& index) {
  const std::span<const float> rows = index.vector_store().floats();
  const std::vector<float>& norms = index.norms();
  if (!index.vector_store().is_mapped()) {
    LUMRA_TRY(w.write(rows.data(), rows.size_bytes()));
  } else {
    // Rows still mapped from the last vectors file go out through a small
    // buffer: handed to write() straight from the mapping, every page of it is
    // faulted in inside the kernel's copy, which cost more than the copy and
    // the fsync together; copied here, the pages fault in as a stream.
    constexpr size_t kPiece = size_t{1} << 20;
    const auto* bytes = reinterpret_cast<const char*>(rows.data());
    const size_t total = rows.size_bytes();
    std::vector<char> piece(std::min(kPiece, total));
    for (size_t off = 0; off < total; off += kPiece) {
      const size_t n = std::min(kPiece, total - off);
      std::memcpy(piece.data(), bytes + off, n);
      LUMRA_TRY(w.write(piece.data(), n));
    }
  }
  LUMRA_TRY(w.write(norms.data(), norms.size() * sizeof(float)));
  return w.flush();
}

lumra::Result<void, IoError> write_sq8_file(BufferedWriter& w, const index::Sq8Quantizer& quantizer,
                                            std::span<const uint8_t> codes) {
  LUMRA_TRY(write_sq8_params(w, quantizer));
  LUMRA_TRY(w.write(codes.data(), codes.size()));
  return w.flush();
}

lumra::Result<void, IoError> write_sq8_params(BufferedWriter& w, const index::Sq8Quantizer& quantizer) {
  LUMRA_ASSIGN_OR_RETURN(uint32_t d, checked_u32(quantizer.dim, "SQ8 dimension"));
  LUMRA_CHECK(quantizer.mins.size() == quantizer.dim && quantizer.scales.size() == quantizer.dim,
              "one minimum and one scale per dimension");
  LUMRA_TRY(write_u32_le(w, d));
  LUMRA_TRY(w.write(quantizer.mins.data(), quantizer.mins.size() * sizeof(float)));
  return w.write(quantizer.scales.data(), quantizer.scales.size() * sizeof(float));
}

lumra::Result<index::Sq8Quantizer, IoError> read_sq8_params(std::string_view bytes) {
  Cursor c(bytes);
  LUMRA_ASSIGN_OR_RETURN(uint32_t d, c.u32());
  LUMRA_ASSIGN_OR_RETURN(std::string_view mins, c.bytes(uint64_t{d} * 4));
  LUMRA_ASSIGN_OR_RETURN(std::string_view scales, c.bytes(uint64_t{d} * 4));
  index::Sq8Quantizer q;
  q.dim = d;
  q.mins.resize(d);
  q.scales.resize(d);
  for (size_t j = 0; j < d; ++j) {
    q.mins[j] = get_f32_le(mins.data() + 4 * j);
    q.scales[j] = get_f32_le(scales.data() + 4 * j);
  }
  return q;
}

namespace {

// open(0), open(1), open(2) open the graph, vectors and SQ8 files for reading.
Result<LoadedFiles> load_opened_files(const std::function<lumra::Result<File, IoError>(int)>& open,
                                      bool sq8_present) {
  LUMRA_ASSIGN_OR_RETURN(FileBytes graph, read_whole_file(open(0)));
  LUMRA_ASSIGN_OR_RETURN(File vectors_file, open(1));
  LUMRA_ASSIGN_OR_RETURN(uint64_t vectors_size, vectors_file.size_bytes());
  if (vectors_size > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    return IoError::invalid_data("mapping length overflows the largest signed size");
  }
  VectorsInput vectors;
  vectors.size_bytes = vectors_size;
  LUMRA_ASSIGN_OR_RETURN(vectors.mapping, MmapFile::map(vectors_file.fd(), static_cast<size_t>(vectors_size)));
  const int fd = vectors_file.fd();
  vectors.read = [fd](uint64_t offset, void* out, size_t n) { return read_exact_at(fd, offset, out, n); };
  std::optional<FileBytes> sq8;
  if (sq8_present) {
    LUMRA_ASSIGN_OR_RETURN(sq8, read_whole_file(open(2)));
  }
  return parse_files(graph.view(), std::move(vectors),
                     sq8 ? std::optional<std::string_view>(sq8->view()) : std::nullopt);
}

}  // namespace

Result<LoadedFiles> load_database_files(const std::string& graph_path, const std::string& vectors_path,
                                        const std::string& sq8_path, bool sq8_present) {
  const std::string* paths[] = {&graph_path, &vectors_path, &sq8_path};
  return load_opened_files([&](int k) { return File::open_for_read(*paths[k]); }, sq8_present);
}

Result<LoadedFiles> load_database_files(const Dir& dir, std::string_view graph_name, std::string_view vectors_name,
                                        std::string_view sq8_name, bool sq8_present) {
  const std::string_view names[] = {graph_name, vectors_name, sq8_name};
  return load_opened_files([&](int k) { return dir.open_for_read(names[k]); }, sq8_present);
}

Result<LoadedFiles> parse_database_files(std::string_view graph_bytes, std::string_view vectors_bytes,
                                         std::optional<std::string_view> sq8_bytes) {
  VectorsInput vectors;
  vectors.size_bytes = vectors_bytes.size();
  vectors.read = [vectors_bytes](uint64_t offset, void* out, size_t n) -> lumra::Result<void, IoError> {
    if (offset > vectors_bytes.size() || n > vectors_bytes.size() - offset) return IoError::unexpected_eof();
    if (n > 0) std::memcpy(out, vectors_bytes.data() + offset, n);
    return {};
  };
  return parse_files(graph_bytes, std::move(vectors), sq8_bytes);
}

}  // namespace lumra::engine
