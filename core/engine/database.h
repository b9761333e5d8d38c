#pragma once

// Lock order. Every operation that holds more than one of a collection's locks
// takes them in this order and releases them in reverse; any may be left out:
//
//   id_map_mu_  ->  wal_mu_  ->  index_mu_  ->  ids_mu_  ->  metadata_mu_  ->  metadata_index_mu_
//
// A neighbour list's own mutex is taken only inside index_mu_, one list at a
// time. No engine lock is held while waiting for the Python interpreter lock.
// The reader-writer locks are not recursive: never take one you already hold.
// The per-directory save mutex (see save()) is taken before all of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db_error.h"
#include "core/engine/filter.h"
#include "core/engine/id_map.h"
#include "core/engine/json_value.h"
#include "core/engine/metadata_index.h"
#include "core/engine/wal_writer.h"
#include "core/index/byte_mutex.h"
#include "core/index/distance.h"
#include "core/index/hnsw_index.h"
#include "core/util/rw_lock.h"

namespace lumra::engine {

using index::Metric;

// The three files of a saved collection, each the directory joined with its name.
struct DbPaths {
  std::string graph_path;    // "graph.lumra"
  std::string vectors_path;  // "vectors.bin"
  std::string sq8_path;      // "vectors.sq8"
};

// The paths of dir's files, with exactly one separator after dir.
DbPaths database_file_paths(const std::string& dir);

// dir joined with a file name, with exactly one separator between them.
std::string join_path(const std::string& dir, std::string_view name);

// Whether replay applies runs of Inserts of new ids as one insert_batch (the
// default) or one add each; process-wide, for the benchmark that compares them.
void set_replay_batching(bool on);

// Creation parameters of open_or_create; the module supplies the defaults.
struct CreateOptions {
  size_t m = 16;
  size_t ef_construction = 200;
  bool quantize = false;
};

// Rows of floats end to end in one block, as the module hands NumPy data:
// row i has lengths[i] floats and starts after the rows before it. The block
// is borrowed for the call and must hold the sum of the lengths.
struct Rows {
  std::span<const float> floats;
  std::vector<size_t> lengths;

  size_t size() const { return lengths.size(); }
};

// One batch write (the items of add_batch / upsert_batch): row i of vectors,
// ids[i] and, when metadata is not empty, metadata[i] form item i. An empty
// metadata list means no item has metadata; otherwise it has one entry per id.
struct BatchItems {
  std::vector<std::string> ids;
  Rows vectors;
  std::vector<std::optional<JsonValue>> metadata;
};

// One search result row; owns copies of the id and the metadata.
struct SearchHit {
  std::string id;
  float distance = 0.0f;
  std::optional<JsonValue> metadata;
};

// get_entry's answer: a copy of the vector and of the metadata.
struct Entry {
  std::vector<float> vector;
  std::optional<JsonValue> metadata;
};

// The figures of stats(), in the order of the statistics dictionary's keys.
struct DatabaseStats {
  uint64_t num_vectors = 0;
  uint64_t num_deleted = 0;
  uint64_t num_layers = 0;
  double avg_degree_layer0 = 0.0;
  uint64_t max_degree_layer0 = 0;
  uint64_t min_degree_layer0 = 0;
  uint64_t memory_vectors_bytes = 0;
  uint64_t memory_graph_bytes = 0;
  uint64_t memory_quantized_bytes = 0;
  bool uses_brute_force = true;
  bool uses_quantized_search = false;
};

// The metric's name as Python sees it: "cosine", "euclidean", "dot_product".
std::string_view metric_name(Metric metric);

// One open collection: its files, index, id map, columns, metadata index and
// log, each mutable part beside the lock that guards it. Thread-safe: every
// operation takes the locks it needs in the order at the top of this file.
// Not movable (it holds locks); owned through a unique_ptr.
class Database {
 public:
  // Creates the directory tree when needed, then loads the saved collection
  // (ignoring dim, metric, m and ef_construction) when graph.lumra and
  // vectors.bin are both there, else starts an empty one; then replays the
  // log. dim < 1 or m < 2 is DbError::Io (invalid input) before the disk is
  // touched; failures of the directory, the loader or the log are DbError::Io,
  // corrupt files DbError::CorruptData.
  static Result<std::unique_ptr<Database>> open_or_create(const std::string& path, size_t dim, Metric metric,
                                                          const CreateOptions& options);
  // Opens a saved collection and replays its log; the directory is not created.
  // A missing graph or vectors file is DbError::DatabaseNotFound with the path
  // as given; other failures as open_or_create.
  static Result<std::unique_ptr<Database>> open(const std::string& path);

  // Releases the record without saving: the log's file is closed, the vectors
  // mapping released; changes since the last save live on in the log.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Writes every file through a temporary file, fsyncs, renames them into place,
  // then deletes the log; a crash at any point leaves the old state plus the
  // log or the new state (see docs/format.md). DbError::Io on failure, memory
  // unchanged. Takes the directory's save mutex, then the id-map read lock, the
  // log mutex, the index read lock and the metadata read lock.
  Result<void> save();

  // Fixed for the record's life; read without a lock.
  size_t dim() const { return dim_; }
  bool quantize() const { return quantize_; }
  const DbPaths& paths() const { return paths_; }

  // Single writes (database_write.cc). Each checks, appends its log record, then
  // changes memory; a failed append changes nothing.
  // DimensionMismatch, AlreadyExists, Io.
  Result<void> add(std::string id, std::span<const float> vector, std::optional<JsonValue> metadata);
  // DimensionMismatch, Io. A present id keeps its slot; no metadata clears it.
  Result<void> upsert(std::string id, std::span<const float> vector, std::optional<JsonValue> metadata);
  // NotFound, DimensionMismatch (vector given), Io. No vector keeps the vector;
  // no metadata keeps the metadata (the log's Unchanged), metadata replaces it.
  Result<void> update(std::string id, std::optional<std::span<const float>> vector,
                      std::optional<JsonValue> metadata);
  // `delete`: true when the id was live and is now deleted, false when absent. Io.
  Result<bool> delete_id(std::string_view id);
  // Deletes every live id of ids under all six locks; the number deleted. Io
  // leaves the ids before the failing one deleted.
  Result<uint64_t> delete_many(std::span<const std::string> ids);

  // Batch writes (database_write.cc): all lengths checked before any lock, all
  // records logged before memory changes, new entries through one insert_batch.
  // DimensionMismatch (first bad row), AlreadyExists (present or repeated id), Io.
  Result<void> add_batch(BatchItems items);
  // DimensionMismatch, Io. The last item of a repeated id wins.
  Result<void> upsert_batch(BatchItems items);

  // Searches (database_search.cc). ef_search none picks max(200, k + floor(10 sqrt k)).
  // filter null means none. Only DimensionMismatch.
  Result<std::vector<SearchHit>> search(std::span<const float> query, size_t k, std::optional<size_t> ef_search,
                                        const Filter* filter, std::optional<float> max_distance) const;
  // One list per query, in query order; the queries run on the worker pool.
  Result<std::vector<std::vector<SearchHit>>> search_many(const Rows& queries, size_t k,
                                                          std::optional<size_t> ef_search, const Filter* filter,
                                                          std::optional<float> max_distance) const;

  // Reads (database_read.cc). NotFound; CorruptData "vector slot missing".
  Result<Entry> get_entry(std::string_view id) const;
  // Every live id once, in the id map's order.
  std::vector<std::string> list_ids() const;
  // The metric byte of the index (0 cosine, 1 euclidean, 2 dot product).
  uint8_t metric_code() const;
  // Live entries whose metadata satisfies filter (all live entries when null).
  uint64_t count(const Filter* filter) const;
  // Graph figures under the index read lock.
  DatabaseStats stats() const;

  // Rebuilds the collection densely without its deleted slots (database_compact.cc).
  void compact();

  // The thin readers and switches of the Python class (database.cc).
  Metric metric() const;
  bool contains(std::string_view id) const;  // id-map read lock
  uint64_t live_count() const;               // index read lock
  uint64_t total_slots() const;              // node count, index read lock
  uint64_t deleted_count() const;            // index read lock
  bool quantized_search() const;             // codes present, index read lock
  // Train and install SQ8 codes over all stored vectors (nothing on an empty
  // index) / drop them; index write lock. The quantize flag is not changed.
  void enable_quantized_search();
  void disable_quantized_search();

 private:
  // A record under construction: the paths and the log writer are set, the
  // rest is empty. Callers fill it before anyone else can reach it.
  Database(const std::string& dir, size_t dim, bool quantize, index::HnswIndex index);

  // Builds a record from the saved files (after any interrupted save is mended)
  // and replays the log.
  static Result<std::unique_ptr<Database>> load(const std::string& dir, bool quantize, bool sq8_present);

  // Applies the log to a record no other thread can reach; records whose
  // vectors have another length are dropped. Runs of Inserts of new distinct
  // ids enter the index through one insert_batch. Io when the log is unreadable.
  Result<void> replay_wal();

  // add and upsert once the id-map write lock is held: the slot check for a
  // new id, the append, then the in-place update or the new entry.
  Result<void> write_entry_locked(std::string id, std::span<const float> vector, std::optional<JsonValue> metadata);

  // In-memory steps shared by the writes and the replay (defined in
  // database_write.cc). Each names the locks its caller holds (for a record
  // under construction none are needed).
  //
  // Stores a new slot's id and metadata: the id map, ids and metadata columns
  // (extended to cover slot) and the metadata index. Caller holds the id-map,
  // ids, metadata and metadata-index write locks.
  void store_new_entry(uint32_t slot, std::string id, std::optional<JsonValue> metadata);
  // Replaces slot's metadata in the column and the metadata index. Caller holds
  // the metadata and metadata-index write locks.
  void replace_metadata(uint32_t slot, std::optional<JsonValue> metadata);
  // Turns live slot into a tombstone: deleted in the index, empty id, no
  // metadata, out of the metadata index (the id map is the caller's). Caller
  // holds the index, ids, metadata and metadata-index write locks.
  void clear_entry(uint32_t slot);

  const std::string dir_;  // the collection's directory, as given
  const DbPaths paths_;

  mutable RwLock index_mu_;
  index::HnswIndex index_;

  mutable RwLock id_map_mu_;
  IdMap id_map_;

  mutable RwLock ids_mu_;
  std::vector<std::string> ids_;

  mutable RwLock metadata_mu_;
  std::vector<std::optional<JsonValue>> metadata_;

  mutable RwLock metadata_index_mu_;
  MetadataIndex metadata_index_;

  const size_t dim_;

  mutable index::ByteMutex wal_mu_;
  WalWriter wal_;

  const bool quantize_;

  // Every removal of a save marker in the directory is known to be durable:
  // false until this record's first save has synced the directory, and from a
  // removal until the sync after it. Guarded by the directory's save mutex.
  bool marker_removals_synced_ = false;

  friend class DatabaseTestPeer;
};

}  // namespace lumra::engine
