#include "core/engine/database.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "core/engine/graph_file.h"
#include "core/engine/wal_reader.h"
#include "core/util/coding.h"
#include "core/util/file_io.h"

namespace lumra::engine {
namespace {

constexpr std::string_view kGraphFile = "graph.lumra";
constexpr std::string_view kVectorsFile = "vectors.bin";
constexpr std::string_view kSq8File = "vectors.sq8";
constexpr std::string_view kWalFile = "wal.lumra";
constexpr std::string_view kGraphTmp = "graph.tmp";
constexpr std::string_view kVectorsTmp = "vectors.tmp";
constexpr std::string_view kSq8Tmp = "vectors.sq8.tmp";
constexpr std::string_view kMarkerFile = "save.ready";
constexpr std::string_view kMarkerTmp = "save.tmp";

// save.ready: magic u32 | flags u8 (bit 0: vectors.sq8.tmp belongs to the save) | log length u64.
constexpr uint32_t kMarkerMagic = 0x5653414C;  // "LSAV"
constexpr uint64_t kNoLog = ~uint64_t{0};
constexpr size_t kMarkerBytes = 13;

std::atomic<bool> g_replay_batching{true};

// A run of replayed Inserts is applied once it holds this many floats, so the
// copy of its rows stays bounded while batches stay large enough for the pool.
constexpr size_t kReplayRunFloats = size_t{1} << 22;

// One mutex per collection directory in this process, keyed by its device and
// inode, so two records on one directory never interleave saves or an open's
// recovery with a save.
std::shared_ptr<std::mutex> directory_mutex(const FileIdentity& id) {
  static std::mutex* registry_mu = new std::mutex;
  static auto* registry = new std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<std::mutex>>;
  std::lock_guard lock(*registry_mu);
  auto& slot = (*registry)[{id.device, id.inode}];
  if (std::shared_ptr<std::mutex> mu = slot.lock()) return mu;
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.expired() && &it->second != &slot ? registry->erase(it) : std::next(it);
  }
  auto mu = std::make_shared<std::mutex>();
  slot = mu;
  return mu;
}

struct DirectoryLock {
  std::shared_ptr<std::mutex> mu;
  std::unique_lock<std::mutex> lock;
};

Result<DirectoryLock> lock_directory(const std::string& dir) {
  LUMRA_ASSIGN_OR_RETURN(FileIdentity id, file_identity(dir.empty() ? std::string(".") : dir));
  DirectoryLock held{directory_mutex(id), {}};
  held.lock = std::unique_lock<std::mutex>(*held.mu);
  return held;
}

Result<bool> exists(const std::string& path) {
  LUMRA_ASSIGN_OR_RETURN(FileStatus status, file_status(path));
  return status != FileStatus::NotFound;
}

// Removes path when it is there; only "not found" is no error.
lumra::Result<void, IoError> remove_if_present(const std::string& path) {
  lumra::Result<void, IoError> r = remove_file(path);
  if (r.ok() || (r.error().kind() == IoErrorKind::Os && r.error().os_code() == ENOENT)) return {};
  return r;
}

std::string encode_marker(bool with_sq8, std::optional<uint64_t> log_length) {
  std::string m;
  put_u32_le(m, kMarkerMagic);
  put_u8(m, with_sq8 ? 1 : 0);
  const uint64_t len = log_length.value_or(kNoLog);
  put_u32_le(m, static_cast<uint32_t>(len));
  put_u32_le(m, static_cast<uint32_t>(len >> 32));
  return m;
}

struct Marker {
  bool with_sq8 = false;
  std::optional<uint64_t> log_length;
};

Result<Marker> read_marker(const std::string& path) {
  LUMRA_ASSIGN_OR_RETURN(File file, File::open_for_read(path));
  char raw[kMarkerBytes + 1];
  size_t got = 0;
  for (;;) {
    LUMRA_ASSIGN_OR_RETURN(size_t r, file.read_some(raw + got, sizeof raw - got));
    if (r == 0 || (got += r) == sizeof raw) break;
  }
  if (got != kMarkerBytes || get_u32_le(raw) != kMarkerMagic || static_cast<uint8_t>(raw[4]) > 1) {
    return DbError::corrupt_data("damaged save marker " + path);
  }
  Marker m;
  m.with_sq8 = raw[4] == 1;
  const uint64_t len = uint64_t{get_u32_le(raw + 5)} | (uint64_t{get_u32_le(raw + 9)} << 32);
  if (len != kNoLog) m.log_length = len;
  return m;
}

// Brings the directory to one consistent state after a save that did not end:
// with the marker every temporary file was complete, so the save is finished;
// without it the temporaries are discarded and the old files stand. The log is
// deleted only when log_in_use is false and the new files hold all of it; a
// record that is appending to it passes true. Caller holds the directory's mutex.
Result<void> recover_interrupted_save(const std::string& dir, bool log_in_use) {
  const std::string marker_path = join_path(dir, kMarkerFile);
  LUMRA_ASSIGN_OR_RETURN(bool marked, exists(marker_path));
  if (marked) {
    LUMRA_ASSIGN_OR_RETURN(Marker marker, read_marker(marker_path));
    const std::pair<std::string_view, std::string_view> moves[] = {
        {kVectorsTmp, kVectorsFile}, {kSq8Tmp, kSq8File}, {kGraphTmp, kGraphFile}};
    for (const auto& [tmp, target] : moves) {
      if (tmp == kSq8Tmp && !marker.with_sq8) continue;
      const std::string from = join_path(dir, tmp);
      LUMRA_ASSIGN_OR_RETURN(bool pending, exists(from));
      // A temporary already gone was renamed before the interruption.
      if (pending) LUMRA_TRY(rename_file(from, join_path(dir, target)));
    }
    if (!marker.with_sq8) LUMRA_TRY(remove_if_present(join_path(dir, kSq8File)));
    LUMRA_TRY(sync_directory(dir));
    // The new files hold every record the log had when the save began; a log
    // that grew since (a save that failed late, then more changes) is kept and
    // replayed, which re-applies its first records harmlessly.
    const std::string wal_path = join_path(dir, kWalFile);
    LUMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> wal_size, file_size_if_present(wal_path));
    if (!log_in_use && wal_size && marker.log_length == wal_size) LUMRA_TRY(remove_file(wal_path));
    LUMRA_TRY(remove_file(marker_path));
    LUMRA_TRY(sync_directory(dir));
  }
  // Leftovers of a save that never reached its marker; the old files do not
  // depend on them, so a failure to remove one is harmless.
  for (std::string_view tmp : {kGraphTmp, kVectorsTmp, kSq8Tmp, kMarkerTmp}) {
    (void)remove_if_present(join_path(dir, tmp));
  }
  return {};
}

DbError invalid_input(std::string text) { return IoError(IoErrorKind::InvalidInput, std::move(text)); }

}  // namespace

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

DbPaths database_file_paths(const std::string& dir) {
  return DbPaths{join_path(dir, kGraphFile), join_path(dir, kVectorsFile), join_path(dir, kSq8File)};
}

void set_replay_batching(bool on) { g_replay_batching.store(on, std::memory_order_relaxed); }

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "cosine";
    case Metric::Euclidean:
      return "euclidean";
    case Metric::DotProduct:
      return "dot_product";
  }
  LUMRA_CHECK(false, "unknown metric");
  return {};
}

Database::Database(const std::string& dir, size_t dim, bool quantize, index::HnswIndex index)
    : dir_(dir),
      paths_(database_file_paths(dir)),
      index_(std::move(index)),
      dim_(dim),
      wal_(join_path(dir, kWalFile)),
      quantize_(quantize) {}

Database::~Database() {
  std::lock_guard lock(wal_mu_);
  wal_.close();
}

Result<std::unique_ptr<Database>> Database::open_or_create(const std::string& path, size_t dim, Metric metric,
                                                           const CreateOptions& options) {
  if (dim < 1) return invalid_input("dimension must be at least 1");
  if (options.m < 2) return invalid_input("m must be at least 2");
  LUMRA_TRY(create_dir_all(path));
  LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(path));
  LUMRA_TRY(recover_interrupted_save(path, /*log_in_use=*/false));
  const DbPaths paths = database_file_paths(path);
  LUMRA_ASSIGN_OR_RETURN(bool has_graph, exists(paths.graph_path));
  LUMRA_ASSIGN_OR_RETURN(bool has_vectors, exists(paths.vectors_path));
  LUMRA_ASSIGN_OR_RETURN(bool has_sq8, exists(paths.sq8_path));
  if (has_graph && has_vectors) return load(path, has_sq8 || options.quantize, has_sq8);

  std::unique_ptr<Database> db(
      new Database(path, dim, options.quantize, index::HnswIndex(dim, metric, options.m, options.ef_construction)));
  LUMRA_TRY(db->replay_wal());
  return db;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  LUMRA_ASSIGN_OR_RETURN(FileStatus dir_status, file_status(path.empty() ? std::string(".") : path));
  if (dir_status != FileStatus::Directory) return DbError::database_not_found(path);
  LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(path));
  LUMRA_TRY(recover_interrupted_save(path, /*log_in_use=*/false));
  const DbPaths paths = database_file_paths(path);
  LUMRA_ASSIGN_OR_RETURN(bool has_graph, exists(paths.graph_path));
  LUMRA_ASSIGN_OR_RETURN(bool has_vectors, exists(paths.vectors_path));
  LUMRA_ASSIGN_OR_RETURN(bool has_sq8, exists(paths.sq8_path));
  if (!has_graph || !has_vectors) return DbError::database_not_found(path);
  return load(path, has_sq8, has_sq8);
}

Result<std::unique_ptr<Database>> Database::load(const std::string& dir, bool quantize, bool sq8_present) {
  const DbPaths paths = database_file_paths(dir);
  LUMRA_ASSIGN_OR_RETURN(LoadedFiles files,
                         load_database_files(paths.graph_path, paths.vectors_path, paths.sq8_path, sq8_present));
  const size_t dim = files.index.dim();
  std::unique_ptr<Database> db(new Database(dir, dim, quantize, std::move(files.index)));
  db->ids_ = std::move(files.ids);
  db->metadata_ = std::move(files.metadata);
  db->metadata_index_ = std::move(files.metadata_index);
  db->id_map_ = std::move(files.id_map);
  LUMRA_TRY(db->replay_wal());
  return db;
}

Result<void> Database::replay_wal() {
  WalReadResult log;
  {
    std::lock_guard lock(wal_mu_);
    LUMRA_ASSIGN_OR_RETURN(log, wal_read_records(wal_.path()));
    // Later appends must follow the last good frame, never a damaged tail.
    if (log.has_damaged_tail()) wal_.set_truncate_on_first_append(log.good_end_offset);
  }
  if (log.records.empty()) return {};

  std::unique_lock id_map_lock(id_map_mu_);
  std::unique_lock index_lock(index_mu_);
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);

  // A run of Inserts of ids that are new and distinct, waiting to enter the
  // index together.
  std::vector<float> run_rows;
  std::vector<std::string> run_ids;
  std::vector<std::optional<JsonValue>> run_metadata;
  std::unordered_set<std::string_view, IdHash, IdEq> run_members;  // views of run_ids' strings
  const bool batching = g_replay_batching.load(std::memory_order_relaxed);

  auto flush_run = [&] {
    if (run_ids.empty()) return;
    const std::vector<uint32_t> slots = index_.insert_batch(run_rows);
    LUMRA_CHECK(slots.size() == run_ids.size(), "one slot per replayed insert");
    for (size_t i = 0; i < slots.size(); ++i) {
      store_new_entry(slots[i], std::move(run_ids[i]), std::move(run_metadata[i]));
    }
    run_members.clear();
    run_rows.clear();
    run_ids.clear();
    run_metadata.clear();
  };

  for (WalRecord& record : log.records) {
    if (auto* ins = std::get_if<WalRecord::Insert>(&record.body)) {
      if (ins->vector.size() != dim_) continue;  // written for another dimension
      if (run_members.contains(ins->id)) flush_run();
      auto it = id_map_.find(ins->id);
      if (it != id_map_.end()) {
        index_.update_vector(it->second, ins->vector);
        replace_metadata(it->second, std::move(ins->metadata));
      } else if (batching) {
        run_rows.insert(run_rows.end(), ins->vector.begin(), ins->vector.end());
        // run_members views the strings held in run_ids; growing run_ids moves
        // them, so it grows here, ahead of the push, and the views are rebuilt.
        if (run_ids.size() == run_ids.capacity()) {
          run_ids.reserve(std::max<size_t>(64, 2 * run_ids.capacity()));
          run_members.clear();
          for (const std::string& id : run_ids) run_members.insert(id);
        }
        run_ids.push_back(std::move(ins->id));
        run_members.insert(run_ids.back());
        run_metadata.push_back(std::move(ins->metadata));
        if (run_rows.size() >= kReplayRunFloats) flush_run();
      } else {
        const uint32_t slot = index_.add(ins->vector);
        store_new_entry(slot, std::move(ins->id), std::move(ins->metadata));
      }
      continue;
    }
    flush_run();
    if (auto* del = std::get_if<WalRecord::Delete>(&record.body)) {
      auto it = id_map_.find(del->id);
      if (it == id_map_.end()) continue;
      const uint32_t slot = it->second;
      id_map_.erase(it);
      clear_entry(slot);
      continue;
    }
    auto& upd = std::get<WalRecord::Update>(record.body);
    auto it = id_map_.find(upd.id);
    if (it == id_map_.end()) continue;
    const uint32_t slot = it->second;
    if (upd.vector && upd.vector->size() == dim_) index_.update_vector(slot, *upd.vector);
    switch (upd.metadata_change) {
      case MetadataChange::Unchanged:
        break;
      case MetadataChange::Cleared:
        replace_metadata(slot, std::nullopt);
        break;
      case MetadataChange::Replaced:
        replace_metadata(slot, std::move(upd.metadata));
        break;
    }
  }
  flush_run();
  return {};
}

Result<void> Database::save() {
  LUMRA_TRY(create_dir_all(dir_));
  LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(dir_));
  // A save that failed after its marker left the directory for an open to
  // finish; this save's temporary files would otherwise be taken for that
  // save's complete ones.
  LUMRA_TRY(recover_interrupted_save(dir_, /*log_in_use=*/true));
  std::shared_lock id_map_lock(id_map_mu_);
  std::lock_guard wal_lock(wal_mu_);
  std::shared_lock index_lock(index_mu_);
  std::shared_lock metadata_lock(metadata_mu_);

  std::vector<MetadataRecordRef> records;
  records.reserve(id_map_.size());
  for (const auto& [id, slot] : id_map_) {
    LUMRA_CHECK(slot < metadata_.size(), "id map slot beyond the metadata column");
    records.push_back(MetadataRecordRef{slot, id, &metadata_[slot]});
  }

  const std::string vectors_tmp = join_path(dir_, kVectorsTmp);
  const std::string sq8_tmp = join_path(dir_, kSq8Tmp);
  const std::string graph_tmp = join_path(dir_, kGraphTmp);
  const std::string marker = join_path(dir_, kMarkerFile);
  // Until the marker exists the old files and the log are the collection; a
  // failure before it removes every temporary file.
  auto before_marker = [&]() -> Result<void> {
    LUMRA_TRY(write_file_synced(vectors_tmp, [&](BufferedWriter& w) { return write_vectors_file(w, index_); }));
    if (quantize_) {
      const std::span<const float> floats = index_.vector_store().floats();
      const index::Sq8Quantizer q = index::Sq8Quantizer::train(floats, dim_);
      const std::vector<uint8_t> codes = q.encode_all(floats, dim_);
      LUMRA_TRY(write_file_synced(sq8_tmp, [&](BufferedWriter& w) { return write_sq8_file(w, q, codes); }));
    } else {
      LUMRA_TRY(remove_if_present(sq8_tmp));
    }
    LUMRA_TRY(write_file_synced(graph_tmp, [&](BufferedWriter& w) { return write_graph_file(w, index_, records); }));
    LUMRA_TRY(sync_directory(dir_));
    // A log that outlives the decided save is replayed over the new files, which
    // is harmless only when it is whole: a power loss must not leave its first
    // frames alone, bringing back values and entries that later frames changed.
    LUMRA_TRY(wal_.sync());
    LUMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> log_length, file_size_if_present(wal_.path()));
    // Bytes the next append will cut off are not part of the log: counted, an
    // append after that cut could bring the log back to the recorded length and
    // be taken for a log the new files already hold.
    if (const std::optional<uint64_t> cut = wal_.pending_cut_back(); cut && log_length && *log_length > *cut) {
      log_length = *cut;
    }
    LUMRA_TRY(write_file_atomically(marker, join_path(dir_, kMarkerTmp), encode_marker(quantize_, log_length)));
    return {};
  };
  if (Result<void> r = before_marker(); !r.ok()) {
    for (const std::string& tmp : {vectors_tmp, sq8_tmp, graph_tmp}) (void)remove_if_present(tmp);
    return r;
  }

  // The save is decided: from here an interruption is finished by the next open.
  LUMRA_TRY(sync_directory(dir_));
  LUMRA_TRY(rename_file(vectors_tmp, paths_.vectors_path));
  if (quantize_) {
    LUMRA_TRY(rename_file(sq8_tmp, paths_.sq8_path));
  } else {
    // A stale SQ8 file would give the next open codes this collection does not want.
    LUMRA_TRY(remove_if_present(paths_.sq8_path));
  }
  LUMRA_TRY(rename_file(graph_tmp, paths_.graph_path));
  LUMRA_TRY(sync_directory(dir_));
  LUMRA_TRY(remove_file(marker));
  LUMRA_TRY(sync_directory(dir_));
  // A log that outlives this point is whole (synced above) and is replayed over
  // the new files, which changes nothing they do not already hold.
  wal_.close();
  LUMRA_ASSIGN_OR_RETURN(bool had_log, exists(wal_.path()));
  if (had_log) {
    LUMRA_TRY(remove_file(wal_.path()));
    // Else a power loss could bring the old log back, and each open would replay
    // it again: harmless, but every id it inserted and deleted costs a dead slot.
    LUMRA_TRY(sync_directory(dir_));
  }
  return {};
}

Metric Database::metric() const {
  std::shared_lock lock(index_mu_);
  return index_.metric();
}

bool Database::contains(std::string_view id) const {
  std::shared_lock lock(id_map_mu_);
  return id_map_.find(id) != id_map_.end();
}

uint64_t Database::live_count() const {
  std::shared_lock lock(index_mu_);
  return index_.live_count();
}

uint64_t Database::total_slots() const {
  std::shared_lock lock(index_mu_);
  return index_.node_count();
}

uint64_t Database::deleted_count() const {
  std::shared_lock lock(index_mu_);
  return index_.deleted_count();
}

bool Database::quantized_search() const {
  std::shared_lock lock(index_mu_);
  return index_.is_quantized();
}

void Database::enable_quantized_search() {
  std::unique_lock lock(index_mu_);
  index_.enable_quantization();
}

void Database::disable_quantized_search() {
  std::unique_lock lock(index_mu_);
  index_.disable_quantization();
}

}  // namespace lumra::engine
