#include "core/engine/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "core/engine/graph_file.h"
#include "core/engine/wal_reader.h"
#include "core/index/thread_pool.h"
#include "core/util/coding.h"
#include "core/util/file_io.h"
#include "core/util/process_id.h"
#include "core/util/remove_tree.h"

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
std::atomic<bool> g_children_adopt_records{false};

// A run of replayed Inserts is applied once it holds this many floats, so the
// copy of its rows stays bounded while batches stay large enough for the pool.
constexpr size_t kReplayRunFloats = size_t{1} << 22;

// One mutex per collection directory in this process, keyed by its device and
// inode, so two records on one directory never interleave saves or an open's
// recovery with a save. A child made by fork() starts a new table: the
// parent's threads may have held any mutex of the old one at the fork.
struct DirectoryMutexes {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<std::mutex>> by_directory;
  DirectoryMutexes* left_behind = nullptr;  // the parent's table, never touched again
};
DirectoryMutexes* g_directory_mutexes = new DirectoryMutexes;

void renew_directory_mutexes_in_forked_child() {
  auto* fresh = new DirectoryMutexes;
  fresh->left_behind = g_directory_mutexes;
  g_directory_mutexes = fresh;
}

std::shared_ptr<std::mutex> directory_mutex(const FileIdentity& id) {
  DirectoryMutexes& table = *g_directory_mutexes;
  std::lock_guard lock(table.mu);
  auto& registry = table.by_directory;
  auto& slot = registry[{id.device, id.inode}];
  if (std::shared_ptr<std::mutex> mu = slot.lock()) return mu;
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() && &it->second != &slot ? registry.erase(it) : std::next(it);
  }
  auto mu = std::make_shared<std::mutex>();
  slot = mu;
  return mu;
}

struct DirectoryLock {
  std::shared_ptr<std::mutex> mu;
  std::unique_lock<std::mutex> lock;
};

Result<DirectoryLock> lock_directory(const Dir& dir) {
  LUMRA_ASSIGN_OR_RETURN(FileIdentity id, dir.identity());
  DirectoryLock held{directory_mutex(id), {}};
  held.lock = std::unique_lock<std::mutex>(*held.mu);
  return held;
}

Result<bool> exists(const Dir& dir, std::string_view name) {
  LUMRA_ASSIGN_OR_RETURN(FileStatus status, dir.status(name));
  return status != FileStatus::NotFound;
}

// Removes name from dir when it is there; only "not found" is no error.
lumra::Result<void, IoError> remove_if_present(const Dir& dir, std::string_view name) {
  lumra::Result<void, IoError> r = dir.remove(name);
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

Result<Marker> read_marker(const Dir& dir) {
  LUMRA_ASSIGN_OR_RETURN(File file, dir.open_for_read(kMarkerFile));
  char raw[kMarkerBytes + 1];
  size_t got = 0;
  for (;;) {
    LUMRA_ASSIGN_OR_RETURN(size_t r, file.read_some(raw + got, sizeof raw - got));
    if (r == 0 || (got += r) == sizeof raw) break;
  }
  if (got != kMarkerBytes || get_u32_le(raw) != kMarkerMagic || static_cast<uint8_t>(raw[4]) > 1) {
    return DbError::corrupt_data("damaged save marker " + dir.path_of(kMarkerFile));
  }
  Marker m;
  m.with_sq8 = raw[4] == 1;
  const uint64_t len = uint64_t{get_u32_le(raw + 5)} | (uint64_t{get_u32_le(raw + 9)} << 32);
  if (len != kNoLog) m.log_length = len;
  return m;
}

// Whether the files a decided save wrote hold every record of the log, which
// is then deleted: it has the length the save recorded in its marker. A log
// that grew since (a save that failed late, then more changes) is kept and
// replayed, which re-applies its first records harmlessly.
bool marker_covers_log(const Marker& marker, std::optional<uint64_t> wal_size) {
  return wal_size && marker.log_length == wal_size;
}

// Brings the directory to one consistent state after a save that did not end:
// with the marker every temporary file was complete, so the save is finished;
// without it the temporaries are discarded and the old files stand. The log is
// deleted only when log_in_use is false and the new files hold all of it; a
// record that is appending to it passes true. Caller holds the directory's mutex.
Result<void> recover_interrupted_save(const Dir& dir, bool log_in_use) {
  LUMRA_ASSIGN_OR_RETURN(bool marked, exists(dir, kMarkerFile));
  if (marked) {
    LUMRA_ASSIGN_OR_RETURN(Marker marker, read_marker(dir));
    // A save stopped before its own directory sync leaves a marker that a power
    // loss can still take away; a rename kept without it would pair new files
    // with old ones.
    LUMRA_TRY(dir.sync());
    const std::pair<std::string_view, std::string_view> moves[] = {
        {kVectorsTmp, kVectorsFile}, {kSq8Tmp, kSq8File}, {kGraphTmp, kGraphFile}};
    for (const auto& [tmp, target] : moves) {
      if (tmp == kSq8Tmp && !marker.with_sq8) continue;
      LUMRA_ASSIGN_OR_RETURN(bool pending, exists(dir, tmp));
      // A temporary already gone was renamed before the interruption.
      if (pending) LUMRA_TRY(dir.rename(tmp, target));
    }
    if (!marker.with_sq8) LUMRA_TRY(remove_if_present(dir, kSq8File));
    LUMRA_TRY(dir.sync());
    LUMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> wal_size, dir.size_if_present(kWalFile));
    if (!log_in_use && marker_covers_log(marker, wal_size)) LUMRA_TRY(dir.remove(kWalFile));
    LUMRA_TRY(dir.remove(kMarkerFile));
    LUMRA_TRY(dir.sync());
  }
  // Leftovers of a save that never reached its marker; the old files do not
  // depend on them, so a failure to remove one is harmless.
  for (std::string_view tmp : {kGraphTmp, kVectorsTmp, kSq8Tmp, kMarkerTmp}) {
    (void)remove_if_present(dir, tmp);
  }
  return {};
}

DbError invalid_input(std::string text) { return IoError(IoErrorKind::InvalidInput, std::move(text)); }

using DirectoryKey = std::pair<uint64_t, uint64_t>;  // device, inode

}  // namespace

// The records open in this process, by their directory's device and inode. An
// entry is busy while one caller opens or removes its directory; every other
// caller for that directory waits, and so does one that finds the record gone
// but not yet destroyed, so a directory never has two records and a new one
// starts only after the old one has closed its log and released its flock.
// A child made by fork() inherits the entries and the records: for it they
// belong to another process, and it drops its copies of their descriptors at once.
class OpenRecords {
 public:
  // live: the record open on key. foreign: an entry this process inherited;
  // inherited: that entry's record is alive here. None: the caller now holds
  // key's claim.
  struct Lookup {
    std::shared_ptr<Database> live;
    bool foreign = false;
    bool inherited = false;
  };

  OpenRecords() {
    // Registered first, the pool's prepare handler runs after this one: a
    // writer that makes the pool (registering its handlers, taking its
    // creation mutex) while the fork waits for the writer's locks never
    // waits for the fork.
    index::ThreadPool::register_fork_handlers();
    const int rc = pthread_atfork([] { instance().before_fork(); }, [] { instance().after_fork_in_parent(); },
                                  [] { instance().after_fork_in_child(); });
    LUMRA_CHECK(rc == 0, "pthread_atfork failed");
  }

  // Leaked, so records that outlive static destruction can still leave it.
  static OpenRecords& instance() {
    static OpenRecords* records = new OpenRecords;
    return *records;
  }

  Lookup find_or_claim(DirectoryKey key) {
    const pid_t self = current_process_id();
    std::unique_lock lock(mu_);
    for (;;) {
      auto [it, fresh] = entries_.try_emplace(key);
      Entry& e = it->second;
      if (fresh) {
        e.busy = true;
        e.pid = self;
        return {};
      }
      if (e.pid != self) return {nullptr, true, !e.busy && !e.record.expired()};
      if (!e.busy) {
        if (std::shared_ptr<Database> live = e.record.lock()) return {std::move(live), false};
      }
      changed_->wait(lock);
    }
  }

  // Ends a claim: record becomes key's entry, or, when null, key has none.
  void settle(DirectoryKey key, const std::shared_ptr<Database>& record) {
    {
      std::lock_guard lock(mu_);
      if (record) {
        Entry& e = entries_.at(key);
        e.record = record;
        e.busy = false;
      } else {
        entries_.erase(key);
      }
    }
    changed_->notify_all();
  }

 private:
  struct Entry {
    std::weak_ptr<Database> record;
    bool busy = false;
    pid_t pid = 0;  // the process that made the entry
  };

  // fork() must leave the child neither a lock that a thread it lacks holds
  // nor a record that such a thread was changing: it waits, holding mu_, until
  // every open record's writes under way are done. A record whose entry is
  // busy is not yet (or no longer) reachable, in the child too.
  void before_fork() {
    mu_.lock();
    for (const auto& [key, e] : entries_) {
      if (std::shared_ptr<Database> db = e.busy ? nullptr : e.record.lock()) forking_.push_back(std::move(db));
    }
    for (const std::shared_ptr<Database>& db : forking_) db->hold_locks_for_fork();
  }

  void after_fork_in_parent() {
    for (const std::shared_ptr<Database>& db : forking_) db->release_locks_after_fork();
    std::vector<std::shared_ptr<Database>> held = std::move(forking_);
    forking_.clear();
    mu_.unlock();
    // A record whose last other owner let go meanwhile is destroyed here, and
    // its deleter takes mu_.
  }

  // In a child made by fork(), before anything else runs there; mu_ and every
  // lock of the records in forking_ are held since the fork. The child's copies
  // of the records' flock and log descriptors go, so the parent's close
  // releases the lock while the child lives. A record is released only after
  // mu_, as its deleter settles its entry. An open or a removal that another
  // thread had under way at the fork keeps its descriptor out of reach here:
  // that flock lasts until the child ends or runs another program (every
  // descriptor is close-on-exec).
  void after_fork_in_child() {
    renew_directory_mutexes_in_forked_child();
    // The parent's threads that waited on changed_ are counted in it.
    auto* fresh = new std::condition_variable;
    changed_left_behind_.push_back(std::exchange(changed_, fresh));
    std::vector<std::shared_ptr<Database>> inherited = std::move(forking_);
    forking_.clear();
    const bool adopt = g_children_adopt_records.load(std::memory_order_relaxed);
    for (const std::shared_ptr<Database>& db : inherited) {
      db->renew_locks_in_forked_child();
      if (adopt) {
        db->opened_in_ = current_process_id();
      } else {
        db->drop_inherited_descriptors();
      }
    }
    mu_.unlock();
  }

  std::mutex mu_;
  std::condition_variable* changed_ = new std::condition_variable;
  std::vector<std::condition_variable*> changed_left_behind_;  // by forks, never touched again
  std::map<DirectoryKey, Entry> entries_;
  std::vector<std::shared_ptr<Database>> forking_;  // held across a fork, with mu_
};

namespace {

OpenRecords& open_records() { return OpenRecords::instance(); }

DbError held_by_another_process(const std::string& path) {
  return IoError(IoErrorKind::Os, "collection at '" + path + "' is open in another process", EWOULDBLOCK);
}

DbError held_by_inherited_object(const std::string& path) {
  return IoError(IoErrorKind::Os,
                 "collection at '" + path +
                     "' is held by an object this process inherited from its parent at fork, which may only read "
                     "it; drop every inherited object of the collection, then open it again",
                 EWOULDBLOCK);
}

DbError changed_in_forked_child(const std::string& path) {
  return IoError(IoErrorKind::Other, "cannot change the collection at '" + path +
                                         "': a forked child may read its parent's collection but not change it");
}

// The text of what a directory holding only a log is, and how to open it.
DbError only_unsaved_changes(const std::string& path, std::optional<size_t> dim) {
  std::string text = "collection at '" + path + "' holds unsaved changes";
  if (dim) text += " of dimension " + std::to_string(*dim);
  // The log keeps no creation parameter but the vectors' length: whatever
  // the opener gives is what the next save makes permanent.
  text += " and no saved files; to recover them, open it with dim=" +
          (dim ? std::to_string(*dim) : std::string("<its dimension>")) +
          " and the metric, m, ef_construction and quantize it was created with";
  return invalid_input(std::move(text));
}

}  // namespace

// What a collection directory will hold once any interrupted save is settled,
// and where an open reads it from until then.
struct DirectoryContents {
  bool graph = false;
  bool vectors = false;
  bool sq8 = false;
  bool log = false;
  bool marker = false;  // a save marker was there before the save was settled
  // The settling deletes the log: the decided save's files hold all of it.
  bool log_covered = false;
  // The names the saved files are read from: a temporary that the settling
  // will rename over its target stands in for it.
  std::string_view graph_name = kGraphFile;
  std::string_view vectors_name = kVectorsFile;
  std::string_view sq8_name = kSq8File;

  bool saved() const { return graph && vectors; }
  // Some file of a saved collection without its pair: a damaged collection,
  // whose files a new one must never replace.
  bool damaged() const { return !saved() && (graph || vectors || sq8 || marker); }
};

namespace {

// Reads what the directory holds, and what the recovery of an interrupted
// save would leave (each temporary the marker covers renamed over its target),
// changing nothing: an open that will be refused must leave every file as it
// found it. The log is counted as it is; the recovery deletes it only under a
// marker, when the saved files will be there and are loaded.
Result<DirectoryContents> survey(const Dir& dir) {
  DirectoryContents c;
  LUMRA_ASSIGN_OR_RETURN(c.marker, exists(dir, kMarkerFile));
  std::optional<Marker> marker;
  if (c.marker) {
    LUMRA_ASSIGN_OR_RETURN(marker, read_marker(dir));
  }
  const auto settled = [&](std::string_view file, std::string_view tmp, std::string_view& name) -> Result<bool> {
    if (marker) {
      LUMRA_ASSIGN_OR_RETURN(const bool pending, exists(dir, tmp));
      if (pending) {
        name = tmp;
        return true;
      }
    }
    return exists(dir, file);
  };
  LUMRA_ASSIGN_OR_RETURN(c.graph, settled(kGraphFile, kGraphTmp, c.graph_name));
  LUMRA_ASSIGN_OR_RETURN(c.vectors, settled(kVectorsFile, kVectorsTmp, c.vectors_name));
  if (!marker || marker->with_sq8) {
    LUMRA_ASSIGN_OR_RETURN(c.sq8, settled(kSq8File, kSq8Tmp, c.sq8_name));
  }
  LUMRA_ASSIGN_OR_RETURN(const std::optional<uint64_t> wal_size, dir.size_if_present(kWalFile));
  c.log = wal_size.has_value();
  c.log_covered = marker && marker_covers_log(*marker, wal_size);
  return c;
}

// The loader's error for a damaged collection's missing file, naming it.
DbError missing_pair(const Dir& dir, const DirectoryContents& c) {
  const std::string path = dir.path_of(c.graph ? kVectorsFile : kGraphFile);
  return IoError(IoErrorKind::Os, path + ": " + IoError::from_errno(ENOENT).text(), ENOENT);
}

// The lengths of the vectors the log's Inserts carry, each once, in the order
// they first occur. No record holds the log yet: the caller holds the
// directory's claim and flock.
Result<std::vector<size_t>> logged_dimensions(const Dir& dir) {
  LUMRA_ASSIGN_OR_RETURN(WalReadResult log, wal_read_records(dir, kWalFile));
  std::vector<size_t> dims;
  for (const WalRecord& record : log.records) {
    const auto* ins = std::get_if<WalRecord::Insert>(&record.body);
    if (ins && std::find(dims.begin(), dims.end(), ins->vector.size()) == dims.end()) {
      dims.push_back(ins->vector.size());
    }
  }
  return dims;
}

DbError replaced_while_opening(const std::string& path) {
  return IoError(IoErrorKind::Os,
                 "collection at '" + path + "' was moved or replaced by another directory while it was being opened",
                 EAGAIN);
}

std::atomic<OpenLockHook> g_open_lock_hook{nullptr};

}  // namespace

// An open directory: its device and inode key the open records, its exclusive
// flock, once taken, keeps other processes out until it is closed, and every
// file of the record is reached through it.
class DirectoryFlock {
 public:
  // Opening a directory changes nothing on the disk, so it makes no file event.
  static Result<std::unique_ptr<DirectoryFlock>> open(const std::string& path) {
    LUMRA_ASSIGN_OR_RETURN(Dir dir, Dir::open(path));
    return adopt(std::move(dir));
  }
  static std::unique_ptr<DirectoryFlock> adopt(Dir dir) {
    return std::unique_ptr<DirectoryFlock>(new DirectoryFlock(std::move(dir)));
  }
  DirectoryFlock(const DirectoryFlock&) = delete;
  DirectoryFlock& operator=(const DirectoryFlock&) = delete;

  const Dir& directory() const { return dir_; }
  // Closes this process's descriptor, and with it its hold on the lock; the
  // directory object stays for the record that refers to it.
  void close_descriptor() { dir_.close(); }

  Result<DirectoryKey> key() const {
    LUMRA_ASSIGN_OR_RETURN(const FileIdentity id, dir_.identity());
    return DirectoryKey{id.device, id.inode};
  }

  // Takes the lock without waiting; false when another open of the directory
  // (another process's record) holds it.
  Result<bool> try_lock() const {
    if (::flock(dir_.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return IoError::from_errno(errno);
  }

 private:
  explicit DirectoryFlock(Dir dir) : dir_(std::move(dir)) {}
  Dir dir_;
};

// A claim on a directory among the open records, with the directory itself.
// Ending it closes the directory first, so whoever was waiting for the claim
// never meets a flock that is about to go.
class Claim {
 public:
  Claim(DirectoryKey key, std::unique_ptr<DirectoryFlock> dir) : key_(key), dir_(std::move(dir)) {}
  ~Claim() {
    dir_.reset();
    if (!settled_) open_records().settle(key_, nullptr);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const DirectoryFlock& dir() const { return *dir_; }
  std::unique_ptr<DirectoryFlock> take_dir() { return std::move(dir_); }
  void settle(const std::shared_ptr<Database>& record) {
    settled_ = true;
    open_records().settle(key_, record);
  }

 private:
  DirectoryKey key_;
  std::unique_ptr<DirectoryFlock> dir_;
  bool settled_ = false;
};

namespace {

// Takes the flock of a claimed directory and checks that path still names
// it: until the lock is held, another process can delete the directory and
// make a new one at the path (and hold that), and the lock would then guard a
// directory nobody reaches. The test seam runs just before the lock.
enum class LockOutcome { Locked, HeldElsewhere, Replaced };
Result<LockOutcome> lock_claimed(const Claim& claim, const std::string& path) {
  if (OpenLockHook hook = g_open_lock_hook.load(std::memory_order_acquire)) hook(path);
  LUMRA_ASSIGN_OR_RETURN(const bool locked, claim.dir().try_lock());
  if (!locked) return LockOutcome::HeldElsewhere;
  LUMRA_ASSIGN_OR_RETURN(const bool still_named, claim.dir().directory().is_named_by(path));
  return still_named ? LockOutcome::Locked : LockOutcome::Replaced;
}

DbError open_in_this_process(const std::string& path) {
  return IoError(IoErrorKind::Os, "collection at '" + path + "' is open in this process", EBUSY);
}

DbError replaced_while_deleting(const std::string& path) {
  return IoError(IoErrorKind::Os,
                 "collection at '" + path + "' was moved or replaced by another directory while it was being deleted",
                 EAGAIN);
}

// Claims dir, found at path, for a removal: Io naming path when a record of
// this process has it open (or inherited it across a fork).
Result<std::unique_ptr<Claim>> claim_for_removal(std::unique_ptr<DirectoryFlock> dir, const std::string& path) {
  LUMRA_ASSIGN_OR_RETURN(const DirectoryKey key, dir->key());
  const OpenRecords::Lookup found = open_records().find_or_claim(key);
  if (found.live) return open_in_this_process(path);
  if (found.foreign) return changed_in_forked_child(path);
  return std::make_unique<Claim>(key, std::move(dir));
}

// Claims every directory beneath dir (shown as path) and takes its flock,
// adding the claims to held: the first one that a record of this process or
// of another holds refuses, naming it as the removal of that collection
// would. Links are not followed, as the removal follows none.
Result<void> claim_nested(const Dir& dir, const std::string& path, std::vector<std::unique_ptr<Claim>>& held) {
  LUMRA_ASSIGN_OR_RETURN(const std::vector<std::string> names, dir.subdirectories());
  for (const std::string& name : names) {
    lumra::Result<Dir, IoError> sub = dir.open_subdirectory(name);
    // Gone, or swapped for a link or a file, since the listing: the removal
    // meets whatever is there and removes it as what it is.
    if (!sub.ok() && (sub.error().os_code() == ENOENT || sub.error().os_code() == ELOOP ||
                      sub.error().os_code() == ENOTDIR)) {
      continue;
    }
    if (!sub.ok()) return std::move(sub).error();
    const std::string shown = join_path(path, name);
    LUMRA_ASSIGN_OR_RETURN(std::unique_ptr<Claim> claim,
                           claim_for_removal(DirectoryFlock::adopt(std::move(sub).value()), shown));
    LUMRA_ASSIGN_OR_RETURN(const bool locked, claim->dir().try_lock());
    if (!locked) return held_by_another_process(shown);
    held.push_back(std::move(claim));
    LUMRA_TRY(claim_nested(held.back()->dir().directory(), shown, held));
  }
  return {};
}

}  // namespace

std::span<const std::string_view> collection_file_names() {
  static constexpr std::string_view kNames[] = {kGraphFile, kVectorsFile, kSq8File, kWalFile, kMarkerFile};
  return kNames;
}

DbPaths database_file_paths(const std::string& dir) {
  return DbPaths{join_path(dir, kGraphFile), join_path(dir, kVectorsFile), join_path(dir, kSq8File)};
}

void set_replay_batching(bool on) { g_replay_batching.store(on, std::memory_order_relaxed); }

void set_forked_children_adopt_records_for_testing(bool on) {
  g_children_adopt_records.store(on, std::memory_order_relaxed);
}

void set_open_lock_hook_for_testing(OpenLockHook hook) { g_open_lock_hook.store(hook, std::memory_order_release); }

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

Database::Database(const Dir& dir, size_t dim, bool quantize, index::HnswIndex index)
    : directory_(dir),
      dir_(dir.path()),
      paths_(database_file_paths(dir.path())),
      index_(std::move(index)),
      dim_(dim),
      wal_(dir, std::string(kWalFile)),
      quantize_(quantize),
      opened_in_(current_process_id()) {}

Database::~Database() {
  // A forked child's copy holds no descriptor of its own.
  if (!check_writable().ok()) return;
  std::lock_guard lock(wal_mu_);
  wal_.close();
}

Result<void> Database::check_writable() const {
  if (current_process_id() == opened_in_) return {};
  return changed_in_forked_child(dir_);
}

// No lock: the child runs one thread, and the fork waited for every change.
void Database::drop_inherited_descriptors() {
  wal_.drop_descriptor();
  if (owner_lock_) owner_lock_->close_descriptor();
}

void Database::hold_locks_for_fork() const {
  id_map_mu_.lock_shared();
  wal_mu_.lock();
  index_mu_.lock_shared();
  ids_mu_.lock_shared();
  metadata_mu_.lock_shared();
  metadata_index_mu_.lock_shared();
}

void Database::release_locks_after_fork() const {
  metadata_index_mu_.unlock_shared();
  metadata_mu_.unlock_shared();
  ids_mu_.unlock_shared();
  index_mu_.unlock_shared();
  wal_mu_.unlock();
  id_map_mu_.unlock_shared();
}

// The mutexes were this thread's in the parent, and are let go as there.
void Database::renew_locks_in_forked_child() {
  for (RwLock* mu : {&id_map_mu_, &index_mu_, &ids_mu_, &metadata_mu_, &metadata_index_mu_}) {
    mu->renew_in_forked_child();
  }
  wal_mu_.unlock();
}

Result<std::shared_ptr<Database>> Database::share(
    const std::string& path, const std::function<Result<void>()>& prepare,
    const std::function<Result<std::unique_ptr<Database>>(const Dir&)>& build) {
  // Each attempt but the last that finds the path given to another directory
  // between its open and its lock starts over on what the path names now.
  constexpr int kAttempts = 4;
  DirectoryKey key;
  std::unique_ptr<Claim> claim;
  for (int attempt = 1; !claim; ++attempt) {
    LUMRA_TRY(prepare());
    LUMRA_ASSIGN_OR_RETURN(std::unique_ptr<DirectoryFlock> dir, DirectoryFlock::open(path));
    LUMRA_ASSIGN_OR_RETURN(key, dir->key());
    OpenRecords::Lookup found = open_records().find_or_claim(key);
    if (found.live) return std::move(found.live);
    if (found.inherited) return held_by_inherited_object(path);
    if (found.foreign) return held_by_another_process(path);
    claim = std::make_unique<Claim>(key, std::move(dir));
    LUMRA_ASSIGN_OR_RETURN(const LockOutcome outcome, lock_claimed(*claim, path));
    if (outcome == LockOutcome::HeldElsewhere) return held_by_another_process(path);
    if (outcome == LockOutcome::Replaced) {
      claim.reset();
      if (attempt == kAttempts) return replaced_while_opening(path);
    }
  }
  // The record reaches its files through the claim's directory, which moves
  // into the record with the flock and lives as long as it does.
  LUMRA_ASSIGN_OR_RETURN(std::unique_ptr<Database> db, build(claim->dir().directory()));
  db->owner_lock_ = claim->take_dir();
  // The entry goes only once the record is destroyed: until then an open of
  // the directory waits rather than meet the flock of a record on its way out.
  std::shared_ptr<Database> shared(db.release(), [key](Database* record) {
    delete record;
    open_records().settle(key, nullptr);
  });
  claim->settle(shared);
  return shared;
}

Result<std::shared_ptr<Database>> Database::open_or_create(const std::string& path, size_t dim, Metric metric,
                                                           const CreateOptions& options) {
  if (dim < 1) return invalid_input("dimension must be at least 1");
  if (options.m < 2) return invalid_input("m must be at least 2");
  const auto prepare = [&]() -> Result<void> {
    LUMRA_TRY(create_dir_all(path));
    return {};
  };
  return share(path, prepare, [&](const Dir& dir) -> Result<std::unique_ptr<Database>> {
    LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(dir));
    LUMRA_ASSIGN_OR_RETURN(const DirectoryContents found, survey(dir));
    if (found.saved()) return load(dir, found, found.sq8 || options.quantize);
    if (found.damaged()) return missing_pair(dir, found);
    if (found.log) {
      // Replay drops records of another length, and the next save would then
      // delete the log that holds them.
      LUMRA_ASSIGN_OR_RETURN(const std::vector<size_t> dims, logged_dimensions(dir));
      if (!dims.empty() && std::find(dims.begin(), dims.end(), dim) == dims.end()) {
        return only_unsaved_changes(path, dims.front());
      }
    }
    // Leftovers of a save that never wrote its marker go only now that the open succeeds.
    LUMRA_TRY(recover_interrupted_save(dir, /*log_in_use=*/false));
    std::unique_ptr<Database> db(new Database(dir, dim, options.quantize,
                                              index::HnswIndex(dim, metric, options.m, options.ef_construction)));
    LUMRA_TRY(db->replay_wal());
    return db;
  });
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path) {
  const auto prepare = [&]() -> Result<void> {
    LUMRA_ASSIGN_OR_RETURN(FileStatus dir_status, file_status(path.empty() ? std::string(".") : path));
    if (dir_status != FileStatus::Directory) return DbError::database_not_found(path);
    return {};
  };
  return share(path, prepare, [&](const Dir& dir) -> Result<std::unique_ptr<Database>> {
    LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(dir));
    LUMRA_ASSIGN_OR_RETURN(const DirectoryContents found, survey(dir));
    if (found.saved()) return load(dir, found, found.sq8);
    if (found.damaged()) return missing_pair(dir, found);
    if (!found.log) return DbError::database_not_found(path);
    LUMRA_ASSIGN_OR_RETURN(const std::vector<size_t> dims, logged_dimensions(dir));
    return only_unsaved_changes(path, dims.empty() ? std::nullopt : std::optional<size_t>(dims.front()));
  });
}

Result<void> Database::remove_collection(const std::string& path) {
  struct stat st;
  // A link goes as a link, which leaves any collection behind it alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    LUMRA_TRY(remove_link(path));
    return {};
  }
  // Not a directory one can open (nothing there, a plain file): nothing is removed.
  LUMRA_ASSIGN_OR_RETURN(std::unique_ptr<DirectoryFlock> dir, DirectoryFlock::open(path));
  LUMRA_ASSIGN_OR_RETURN(const std::unique_ptr<Claim> claim, claim_for_removal(std::move(dir), path));
  LUMRA_ASSIGN_OR_RETURN(const LockOutcome outcome, lock_claimed(*claim, path));
  if (outcome == LockOutcome::HeldElsewhere) return held_by_another_process(path);
  // A directory put at the path since it was opened may be another process's
  // open collection, and is left alone.
  if (outcome == LockOutcome::Replaced) return replaced_while_deleting(path);
  // A collection nested in the tree is held as the tree's own would be, until
  // the tree has left the path: an open that reaches it after that finds its
  // path gone, like the tree's.
  std::vector<std::unique_ptr<Claim>> nested;
  LUMRA_TRY(claim_nested(claim->dir().directory(), path, nested));
  LUMRA_ASSIGN_OR_RETURN(const FileIdentity locked, claim->dir().directory().identity());
  // The rename takes the locked directory or nothing: the path may have been
  // given to another directory since the check above.
  LUMRA_ASSIGN_OR_RETURN(const bool removed, remove_tree(path, locked));
  if (!removed) return replaced_while_deleting(path);
  return {};
}

Result<std::unique_ptr<Database>> Database::load(const Dir& dir, const DirectoryContents& found, bool quantize) {
  // Whatever can refuse the open is read before an interrupted save is
  // finished, so a refused open renames nothing: the files the recovery will
  // adopt are loaded where they are, a temporary through its own name (the
  // mapping of vectors.tmp outlives its rename), and so is a log that the
  // recovery keeps.
  LUMRA_ASSIGN_OR_RETURN(LoadedFiles files, load_database_files(dir, found.graph_name, found.vectors_name,
                                                                found.sq8_name, found.sq8));
  const size_t dim = files.index.dim();
  std::unique_ptr<Database> db(new Database(dir, dim, quantize, std::move(files.index)));
  db->ids_ = std::move(files.ids);
  db->metadata_ = std::move(files.metadata);
  db->metadata_index_ = std::move(files.metadata_index);
  db->id_map_ = std::move(files.id_map);
  // A log the recovery deletes is held whole by the files just loaded.
  if (!found.log_covered) LUMRA_TRY(db->replay_wal());
  LUMRA_TRY(recover_interrupted_save(dir, /*log_in_use=*/false));
  return db;
}

Result<void> Database::replay_wal() {
  WalReadResult log;
  {
    std::lock_guard lock(wal_mu_);
    LUMRA_ASSIGN_OR_RETURN(log, wal_read_records(directory_, kWalFile));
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
  Result<void> saved = save_files();
  // Running out of descriptors is the process's state, not this directory's:
  // the message says which collection could not be saved.
  if (const IoError* e = saved.ok() ? nullptr : saved.error().io_error();
      e != nullptr && (e->os_code() == EMFILE || e->os_code() == ENFILE)) {
    return IoError(e->kind(), "cannot save the collection at '" + dir_ + "': " + e->text(), e->os_code());
  }
  return saved;
}

Result<void> Database::save_files() {
  LUMRA_TRY(check_writable());
  // Every file goes through the directory this record locked: the path may
  // name another directory by now, or none.
  const Dir& dir = directory_;
  LUMRA_ASSIGN_OR_RETURN(const bool removed, dir.is_removed());
  if (removed) {
    return IoError(IoErrorKind::Os, "collection at '" + dir_ + "' was removed while it was open; nothing was saved",
                   ENOENT);
  }
  LUMRA_ASSIGN_OR_RETURN(DirectoryLock dir_lock, lock_directory(dir));
  // A save that failed after its marker left the directory for an open to
  // finish; this save's temporary files would otherwise be taken for that
  // save's complete ones.
  if (Result<void> r = recover_interrupted_save(dir, /*log_in_use=*/true); !r.ok()) {
    marker_removals_synced_ = false;  // it may have removed a marker
    return r;
  }
  // A directory made by someone who never synced its parent (a user's mkdir or
  // os.makedirs, which may have made its parents too, or a create killed
  // before its sync) can vanish in a power loss with every file a completed
  // save put in it.
  if (!entry_synced_) {
    LUMRA_TRY(dir.sync_ancestors());
    entry_synced_ = true;
  }
  // A save stopped after removing its marker, before the sync that makes the
  // removal durable (here, or in a process that was killed), leaves a marker that
  // a power loss can bring back beside this save's unfinished temporaries, for
  // the next open to rename over the files.
  if (!marker_removals_synced_) {
    LUMRA_TRY(dir.sync());
    marker_removals_synced_ = true;
  }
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

  // Until the marker exists the old files and the log are the collection; a
  // failure before it removes every temporary file.
  auto before_marker = [&]() -> Result<void> {
    LUMRA_TRY(dir.write_file_synced(kVectorsTmp, [&](BufferedWriter& w) { return write_vectors_file(w, index_); }));
    if (quantize_) {
      const std::span<const float> floats = index_.vector_store().floats();
      const index::Sq8Quantizer q = index::Sq8Quantizer::train(floats, dim_);
      const std::vector<uint8_t> codes = q.encode_all(floats, dim_);
      LUMRA_TRY(dir.write_file_synced(kSq8Tmp, [&](BufferedWriter& w) { return write_sq8_file(w, q, codes); }));
    } else {
      LUMRA_TRY(remove_if_present(dir, kSq8Tmp));
    }
    LUMRA_TRY(
        dir.write_file_synced(kGraphTmp, [&](BufferedWriter& w) { return write_graph_file(w, index_, records); }));
    LUMRA_TRY(dir.sync());
    // A log that outlives the decided save is replayed over the new files, which
    // is harmless only when it is whole: a power loss must not leave its first
    // frames alone, bringing back values and entries that later frames changed.
    LUMRA_TRY(wal_.sync());
    LUMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> log_length, dir.size_if_present(kWalFile));
    // Bytes the next append will cut off are not part of the log: counted, an
    // append after that cut could bring the log back to the recorded length and
    // be taken for a log the new files already hold.
    if (const std::optional<uint64_t> cut = wal_.pending_cut_back(); cut && log_length && *log_length > *cut) {
      log_length = *cut;
    }
    LUMRA_TRY(dir.write_file_atomically(kMarkerFile, kMarkerTmp, encode_marker(quantize_, log_length)));
    return {};
  };
  if (Result<void> r = before_marker(); !r.ok()) {
    for (std::string_view tmp : {kVectorsTmp, kSq8Tmp, kGraphTmp}) (void)remove_if_present(dir, tmp);
    return r;
  }

  // The save is decided: from here an interruption is finished by the next open.
  LUMRA_TRY(dir.sync());
  LUMRA_TRY(dir.rename(kVectorsTmp, kVectorsFile));
  if (quantize_) {
    LUMRA_TRY(dir.rename(kSq8Tmp, kSq8File));
  } else {
    // A stale SQ8 file would give the next open codes this collection does not want.
    LUMRA_TRY(remove_if_present(dir, kSq8File));
  }
  LUMRA_TRY(dir.rename(kGraphTmp, kGraphFile));
  LUMRA_TRY(dir.sync());
  marker_removals_synced_ = false;
  LUMRA_TRY(dir.remove(kMarkerFile));
  LUMRA_TRY(dir.sync());
  marker_removals_synced_ = true;
  // A log that outlives this point is whole (synced above) and is replayed over
  // the new files, which changes nothing they do not already hold.
  wal_.close();
  LUMRA_ASSIGN_OR_RETURN(bool had_log, exists(dir, kWalFile));
  if (had_log) {
    LUMRA_TRY(dir.remove(kWalFile));
    // Else a power loss could bring the old log back, and each open would replay
    // it again: harmless, but every id it inserted and deleted costs a dead slot.
    LUMRA_TRY(dir.sync());
  }
  return {};
}

Result<void> Database::enable_quantized_search() {
  LUMRA_TRY(check_writable());
  std::unique_lock lock(index_mu_);
  index_.enable_quantization();
  return {};
}

Result<void> Database::disable_quantized_search() {
  LUMRA_TRY(check_writable());
  std::unique_lock lock(index_mu_);
  index_.disable_quantization();
  return {};
}

}  // namespace lumra::engine
