#pragma once

// Lock order. Every operation that holds more than one of a collection's locks
// takes them in this order and releases them in reverse; any may be left out:
//
//   id_map_mu_  ->  wal_mu_  ->  index_mu_  ->  ids_mu_  ->  metadata_mu_  ->  metadata_index_mu_
//
// A neighbour list's own mutex is taken only inside index_mu_, one list at a
// time. No engine lock is held while waiting for the Python interpreter lock.
// The reader-writer locks are not recursive: never take one you already hold.
// The per-directory save mutex (see save()) is taken before all of them, and an
// open takes its directory's claim among the open records, then the directory's
// flock, before that mutex. A fork() takes the open records' mutex, then every
// open record's locks in this order, so no thread may wait for that mutex
// while it holds one of a record's locks.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The names of every file a collection directory may hold: the saved files,
// the log and the save marker. A directory holding none of them has no collection.
std::span<const std::string_view> collection_file_names();

// dir joined with a file name, with exactly one separator between them.
using lumra::join_path;

// Test seam: called by every open with the path as given, once it has opened
// the directory and before it takes the directory's flock (where another
// process may delete the directory and make a new one at the path); null, the
// default, disarms it. Process-wide.
using OpenLockHook = void (*)(const std::string& path);
void set_open_lock_hook_for_testing(OpenLockHook hook);

// Whether replay applies runs of Inserts of new ids as one insert_batch (the
// default) or one add each; process-wide, for the benchmark that compares them.
void set_replay_batching(bool on);

// Test seam: a child made by fork() while this is on takes the records it
// inherits as its own, descriptors and all, and writes through them as its
// parent would (a crash test kills it mid-write). Process-wide; not for
// production use.
void set_forked_children_adopt_records_for_testing(bool on);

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

struct DirectoryContents;
class DirectoryFlock;
class OpenRecords;

// One open collection: its files, index, id map, columns, metadata index and
// log, each mutable part beside the lock that guards it. Thread-safe: every
// operation takes the locks it needs in the order at the top of this file.
// A directory has at most one record in a process, shared by every caller that
// opens it; the record holds an exclusive flock on the directory for its life.
// A child made by fork() keeps its copy of an inherited record for reading
// only: every change there is refused (Io naming the path) before it takes a
// lock, and the child holds neither the flock nor the log's descriptor. The
// fork waits for the writes under way in the record, so the child's copy is
// whole and its locks free.
class Database {
 public:
  // Creates the directory tree when needed and opens the collection there: the
  // record already open on that directory (by any spelling of its path) when
  // there is one, else the saved collection when graph.lumra and vectors.bin are
  // both there, else an empty one over the log. An open or saved collection keeps
  // its own dim, metric, m, ef_construction and quantize flag; a directory
  // holding only a log whose Inserts all have another length than dim is refused
  // (Io), as is one holding another file of a collection without its pair (Io
  // naming the missing file), so creating never replaces a collection's files.
  // dim < 1 or m < 2 is DbError::Io (invalid input) before the disk is touched;
  // a directory another process holds is Io naming the path; failures of the
  // loader or the log are DbError::Io, corrupt files DbError::CorruptData.
  static Result<std::shared_ptr<Database>> open_or_create(const std::string& path, size_t dim, Metric metric,
                                                          const CreateOptions& options);
  // Opens an existing collection (the open record, or the saved files and the
  // log); the directory is not created. DbError::DatabaseNotFound with the path
  // as given only when it holds none of the collection's files; a directory
  // holding only a log is Io saying so and naming the dim to open it with; other
  // failures as open_or_create.
  static Result<std::shared_ptr<Database>> open(const std::string& path);

  // Removes the collection directory at path with everything in it (a link at
  // path goes as a link, its target stays), unless a record of this process or
  // of another holds it or any directory beneath it: then Io naming the one held,
  // and nothing is removed. Only the directory it locked goes: one put at the
  // path meanwhile stays, and the removal fails saying so. No open of the
  // directory, or of one beneath it, can begin while the removal runs.
  static Result<void> remove_collection(const std::string& path);

  // Releases the record without saving: the log's file is closed, the vectors
  // mapping released, then the directory's flock; changes since the last save
  // live on in the log. Runs when the last owner lets go. A forked child's copy
  // touches no file.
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
  // Deletes every live id of ids under all six locks; the number deleted. The
  // batch is logged in one append, so Io deletes none of them.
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
  // Io only in a child made by fork().
  Result<void> compact();

  // The thin readers (database_read.cc) and switches (database.cc) of the Python class.
  Metric metric() const;                     // index read lock
  bool contains(std::string_view id) const;  // id-map read lock
  uint64_t live_count() const;               // index read lock
  uint64_t total_slots() const;              // node count, index read lock
  uint64_t deleted_count() const;            // index read lock
  bool quantized_search() const;             // codes present, index read lock
  // Train and install SQ8 codes over all stored vectors (nothing on an empty
  // index) / drop them; index write lock. The quantize flag is not changed.
  // Io only in a child made by fork().
  Result<void> enable_quantized_search();
  Result<void> disable_quantized_search();

  // The readers above in a form that can be told not to wait (database_read.cc),
  // for a caller that must not block while it holds something others need (the
  // module, holding the interpreter lock). With LockWait::Block each answers as
  // its namesake above; with LockWait::Try it takes each of the same locks only
  // if it can be had at once, and otherwise answers nullopt (busy), having
  // changed nothing and kept no lock.
  std::optional<Result<Entry>> get_entry(std::string_view id, LockWait wait) const;
  std::optional<std::vector<std::string>> list_ids(LockWait wait) const;
  std::optional<uint8_t> metric_code(LockWait wait) const;
  std::optional<uint64_t> count(const Filter* filter, LockWait wait) const;
  std::optional<DatabaseStats> stats(LockWait wait) const;
  std::optional<Metric> metric(LockWait wait) const;
  std::optional<bool> contains(std::string_view id, LockWait wait) const;
  std::optional<uint64_t> live_count(LockWait wait) const;
  std::optional<uint64_t> total_slots(LockWait wait) const;
  std::optional<uint64_t> deleted_count(LockWait wait) const;
  std::optional<bool> quantized_search(LockWait wait) const;

 private:
  // A record under construction on dir, the directory whose flock the record
  // will own: the paths and the log writer are set, the rest is empty. Callers
  // fill it before anyone else can reach it.
  Database(const Dir& dir, size_t dim, bool quantize, index::HnswIndex index);

  // Builds a record from the saved files found in dir and replays the log, then
  // finishes any interrupted save: an open refused for a damaged file (a
  // temporary the save would adopt included) or an unreadable log changes none.
  static Result<std::unique_ptr<Database>> load(const Dir& dir, const DirectoryContents& found, bool quantize);

  // save() but for the wording of a failure that would not name the collection.
  Result<void> save_files();

  // The record open on the directory at path, or the one build makes on that
  // directory while this caller holds its claim and flock; build's error is
  // returned. prepare runs before each look at the path (its error is
  // returned); a path given to another directory before the flock was held is
  // looked at again, a few times at most, then Io saying it was replaced.
  static Result<std::shared_ptr<Database>> share(
      const std::string& path, const std::function<Result<void>()>& prepare,
      const std::function<Result<std::unique_ptr<Database>>(const Dir&)>& build);

  // Every change starts here: Io naming the path in any process but the one
  // that opened the record (a child made by fork() shares the parent's files
  // and log, and its writes would never reach the parent's memory). The child
  // of a bare fork system call, which runs no fork handler, is told apart too.
  Result<void> check_writable() const;

  // In a child made by fork(), just after the fork: closes the child's copies of
  // the flock's and the log's descriptors, so the parent's close releases the
  // lock whatever the child does, and forgets any pending cut of the log.
  void drop_inherited_descriptors();

  // Just before a fork(): takes every lock of the record in the order at the
  // top of this file, the reader-writer locks for reading, so that no write is
  // under way at the fork. Then, in the parent, release_locks_after_fork()
  // lets them go; in the child, renew_locks_in_forked_child() gives the record
  // free locks (the old ones may still count the parent's waiting threads).
  void hold_locks_for_fork() const;
  void release_locks_after_fork() const;
  void renew_locks_in_forked_child();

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

  std::unique_ptr<DirectoryFlock> owner_lock_;  // released last, once the log is closed

  // The directory owner_lock_ holds (set before the record can be reached):
  // every file of the record is reached through it, never through its path.
  const Dir& directory_;
  const std::string dir_;  // the collection's directory, as given (for messages)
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

  pid_t opened_in_;  // the process that opened the record; fixed but for the test seam above

  // Every removal of a save marker in the directory is known to be durable:
  // false until this record's first save has synced the directory, and from a
  // removal until the sync after it. Guarded by the directory's save mutex.
  bool marker_removals_synced_ = false;
  // The directory's entry in its parent, and each ancestor's in its own, are
  // known to be durable: set by the first save. Guarded by the directory's save mutex.
  bool entry_synced_ = false;

  friend class DatabaseTestPeer;
  friend class OpenRecords;
};

}  // namespace lumra::engine
