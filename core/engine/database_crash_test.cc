// A save interrupted at each of its file operations, by killing the process
// there or by failing the operation, must reopen as the old files plus the log
// or as the new files: the same entries either way, never a mix. A power loss
// after any file operation of a workload (whose saves and appends may first
// fail or be killed at a chosen moment) must reopen with every change made
// before the last completed save and with no batch in part.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/engine/database.h"
#include "core/engine/db_files_test_util.h"
#include "core/util/power_loss_test_util.h"

namespace lumra::engine {
namespace {

using namespace db_testing;
namespace fs = std::filesystem;

int g_kill_at = 0;
int g_ops_seen = 0;

void kill_at_nth_op(FileOp, const char*) {
  if (++g_ops_seen == g_kill_at) ::raise(SIGKILL);
}

class SaveCrashTest : public ::testing::Test {
 protected:
  // A saved collection with SQ8 codes, and a log of later changes on top.
  void SetUp() override {
    append_log(pristine(), filler(40, 4));
    ASSERT_TRUE(open_new(pristine(), 4, /*quantize=*/true)->save().ok());
    append_log(pristine(), {remove("id3"), insert("new", {1, 2, 3, 4}, R"({"n":1})"),
                            update("id6", std::vector<float>{0, 0, 0, 1}, MetadataChange::Replaced, "[1]"),
                            insert("id9", {9, 9, 9, 9})});
    expected_ = state_of(*reopen(pristine()));
    ASSERT_EQ(expected_.entries.count("new"), 1u);
  }

  std::string pristine() const { return tmp_.file("pristine"); }

  std::string fresh_copy(int n) const {
    const std::string d = tmp_.file("case" + std::to_string(n));
    fs::copy(pristine(), d, fs::copy_options::recursive);
    return d;
  }

  // Reopening gives the expected entries and leaves no save leftovers behind.
  void expect_recovered(const std::string& d, const std::string& what) {
    auto db = reopen(d);
    ASSERT_TRUE(db) << what;
    EXPECT_EQ(state_of(*db).entries, expected_.entries) << what;
    EXPECT_TRUE(db->quantize()) << what;
    for (const char* leftover : {"graph.tmp", "vectors.tmp", "vectors.sq8.tmp", "save.ready", "save.tmp"}) {
      EXPECT_FALSE(fs::exists(join_path(d, leftover))) << what << ": " << leftover;
    }
    db.reset();
    EXPECT_EQ(state_of(*reopen(d)).entries, expected_.entries) << what << " (second reopen)";
  }

  // Saves db so that its last rename fails (a directory stands in graph.lumra's
  // place), then takes that directory away: the save is decided, not finished.
  static void fail_save_after_its_marker(Database& db, const std::string& d) {
    const std::string graph = join_path(d, "graph.lumra");
    fs::remove(graph);
    fs::create_directories(join_path(graph, "blocker"));
    ASSERT_FALSE(db.save().ok());
    ASSERT_TRUE(fs::exists(join_path(d, "save.ready")));
    fs::remove_all(graph);
  }

  TempDir tmp_;
  State expected_;
};

TEST_F(SaveCrashTest, KilledAtEveryFileOperation) {
  int completed_at = 0;
  for (int k = 1; k < 200 && completed_at == 0; ++k) {
    const std::string d = fresh_copy(k);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Result<std::shared_ptr<Database>> db = Database::open(d);
      if (!db.ok()) ::_exit(2);
      g_kill_at = k;
      set_file_op_hook_for_testing(kill_at_nth_op);
      ::_exit((*db)->save().ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "save failed at k=" << k;
      completed_at = k;  // the save has fewer operations than k
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << k;
    }
    expect_recovered(d, "killed at operation " + std::to_string(k));
  }
  // Every operation of the save was a kill point at least once.
  EXPECT_GT(completed_at, 20);
}

TEST_F(SaveCrashTest, FailedWriteAtEveryPointLeavesTheOldStateAndAUsableRecord) {
  for (uint64_t nth = 1;; ++nth) {
    const std::string d = fresh_copy(static_cast<int>(nth));
    auto db = reopen(d);
    ASSERT_TRUE(db);
    set_write_fault_for_testing(WriteFault{WriteFaultKind::Short, nth, ENOSPC});
    const bool saved = db->save().ok();
    clear_io_faults_for_testing();
    if (!saved) {
      // Nothing was renamed: the old files and the log still stand.
      EXPECT_TRUE(fs::exists(join_path(d, "wal.lumra"))) << nth;
      EXPECT_FALSE(fs::exists(join_path(d, "graph.tmp"))) << nth;
      EXPECT_FALSE(fs::exists(join_path(d, "vectors.tmp"))) << nth;
      ASSERT_TRUE(db->save().ok()) << nth;  // the record is unharmed
    }
    db.reset();
    expect_recovered(d, "write " + std::to_string(nth) + " failed");
    if (saved) break;  // the fault came after the save's last write
    ASSERT_LT(nth, 1000u);
  }
}

// A save whose rename fails after its marker leaves the directory for the next
// open to finish; a later save of the same record must finish it first, or its
// own temporary files would stand in for that save's and a failure of its own
// would throw the pending ones away.
TEST_F(SaveCrashTest, SaveAfterALateFailureFinishesTheDecidedSaveFirst) {
  const std::string d = fresh_copy(1000);
  auto db = reopen(d);
  ASSERT_TRUE(db);
  fail_save_after_its_marker(*db, d);

  ASSERT_TRUE(db->add("late", std::vector<float>{4, 3, 2, 1}, std::nullopt).ok());
  const State expected = state_of(*db);
  set_write_fault_for_testing(WriteFault{WriteFaultKind::Fail, 1, ENOSPC});
  EXPECT_FALSE(db->save().ok());
  clear_io_faults_for_testing();
  db.reset();

  auto back = reopen(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(state_of(*back).entries, expected.entries);
}

// A log whose damaged tail the next append will cut must not be measured with
// that tail: an append of the tail's length would bring it back to the length
// the marker holds, and the open that finishes the save would delete it.
TEST_F(SaveCrashTest, AppendAfterADamagedTailIsNotTakenForTheSavedLog) {
  const std::string d = fresh_copy(1001);
  {
    std::ofstream tail(join_path(d, "wal.lumra"), std::ios::binary | std::ios::app);
    tail << std::string(16, '\xff');  // as long as the Delete frame of id5 below
  }
  const std::string wal = join_path(d, "wal.lumra");
  const uintmax_t damaged_length = fs::file_size(wal);
  auto db = reopen(d);
  ASSERT_TRUE(db);
  fail_save_after_its_marker(*db, d);
  ASSERT_TRUE(*db->delete_id("id5"));
  ASSERT_EQ(fs::file_size(wal), damaged_length);  // the tail cut, the frame in its place
  const State expected = state_of(*db);
  db.reset();

  auto back = reopen(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(state_of(*back).entries, expected.entries);
}

// A moment inside an operation: the first file operation `at` after an
// operation `after` on a path ending in `after_name` ("" for any path).
struct Moment {
  FileOp after;
  const char* after_name;
  FileOp at;
};

// What the hook does at the moment: fail the directory sync it is about to
// run, or kill the process there, handing its recorded events to its parent.
struct MomentHook {
  Moment moment{};
  bool passed_after = false;
  bool kill = false;
  const power_loss::PowerLossRecorder* rec = nullptr;
  size_t first_event = 0;
  const char* events_path = nullptr;
};
MomentHook g_moment;

void at_moment(FileOp op, const char* path) {
  const std::string_view p(path), name(g_moment.moment.after_name);
  if (!g_moment.passed_after) {
    g_moment.passed_after = op == g_moment.moment.after && p.ends_with(name);
    return;
  }
  if (op != g_moment.moment.at) return;
  set_file_op_hook_for_testing(nullptr);
  if (!g_moment.kill) {
    set_directory_sync_fault_for_testing(1, EIO);
    return;
  }
  const std::string events = g_moment.rec->events_since(g_moment.first_event);
  const int fd = ::open(g_moment.events_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t done = 0;
  while (fd >= 0 && done < events.size()) {
    const ssize_t w = ::write(fd, events.data() + done, events.size() - done);
    if (w <= 0) ::_exit(4);
    done += static_cast<size_t>(w);
  }
  if (fd < 0 || ::close(fd) != 0) ::_exit(4);
  ::raise(SIGKILL);
}

// Drives a workload on one record and notes, against the recorder's events,
// when each change began and was acknowledged and when each save returned.
class Workload {
 public:
  using Entries = decltype(State::entries);

  Workload(std::string dir, bool quantize, power_loss::PowerLossRecorder& rec)
      : dir_(std::move(dir)), quantize_(quantize), rec_(rec) {
    reopen();
    acked_.push_back(state_of(*db_).entries);
  }

  void change(const std::function<Result<void>(Database&)>& write) {
    started_at_.push_back(rec_.event_count());
    Result<void> r = write(*db_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    acked_.push_back(state_of(*db_).entries);
  }
  // A change whose append meets the write fault and fails, changing nothing.
  void failed_change(const std::function<Result<void>(Database&)>& write, WriteFault fault) {
    started_at_.push_back(rec_.event_count());
    set_write_fault_for_testing(fault);
    Result<void> r = write(*db_);
    clear_io_faults_for_testing();
    ASSERT_FALSE(r.ok());
    acked_.push_back(state_of(*db_).entries);
    ASSERT_EQ(acked_.back(), acked_[acked_.size() - 2]);
  }
  void save() {
    ASSERT_TRUE(db_->save().ok());
    saved_.push_back({rec_.event_count(), acked_.size() - 1});
  }
  // A save whose directory sync at the moment fails with EIO; it reports the failure.
  void failed_save(Moment at) {
    g_moment = MomentHook{at};
    set_file_op_hook_for_testing(at_moment);
    const bool saved = db_->save().ok();
    set_file_op_hook_for_testing(nullptr);
    clear_io_faults_for_testing();
    ASSERT_FALSE(saved);
  }
  // Runs a save, or a change that never returns, in a child process killed at
  // the moment; then starts over as the next process would, on a new record.
  void killed_save(Moment at) { killed(at, [](Database& db) { (void)db.save(); }); }
  void killed_change(Moment at, const std::function<void(Database&)>& write) {
    started_at_.push_back(rec_.event_count());
    killed(at, write);
    acked_.push_back(acked_.back());  // never acknowledged: whole or absent, and a torn one is absent
    ASSERT_EQ(state_of(*db_).entries, acked_.back());
  }
  // Lets the record go without a save and opens another on the directory.
  void reopen() {
    db_.reset();
    db_ = open_new(dir_, 4, quantize_);
    ASSERT_TRUE(db_);
  }
  void close() { db_.reset(); }

  // The entries a directory may hold after a power loss that struck after the
  // first `events` events: those after any change from the last completed save
  // on, up to the last change that had begun.
  std::pair<size_t, size_t> allowed(size_t events) const {
    size_t lo = 0;
    for (const auto& [at, changes] : saved_) {
      if (at <= events) lo = changes;
    }
    size_t hi = 0;
    while (hi < started_at_.size() && started_at_[hi] < events) ++hi;
    return {lo, hi};
  }
  const Entries& acked(size_t k) const { return acked_[k]; }

 private:
  void killed(Moment at, const std::function<void(Database&)>& run) {
    const std::string events_path = dir_ + ".events";  // beside the recorded tree, not in it
    // The child goes on as this process would have, through its record.
    set_forked_children_adopt_records_for_testing(true);
    const pid_t pid = ::fork();
    set_forked_children_adopt_records_for_testing(false);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_moment = MomentHook{at, false, true, &rec_, rec_.event_count(), events_path.c_str()};
      set_file_op_hook_for_testing(at_moment);
      run(*db_);
      ::_exit(3);  // the moment never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit status " << status;
    std::ifstream in(events_path, std::ios::binary);
    rec_.add_events(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    // This process's record stands for the killed one, which did nothing more.
    rec_.stop();
    db_.reset();
    rec_.resume();
    reopen();
  }

  std::string dir_;
  bool quantize_;
  power_loss::PowerLossRecorder& rec_;
  std::shared_ptr<Database> db_;
  std::vector<Entries> acked_;        // acked_[k]: the entries after the first k changes
  std::vector<size_t> started_at_;    // the events recorded when change k + 1 began
  std::vector<std::pair<size_t, size_t>> saved_;  // (events when a save returned, changes before it)
};

BatchItems batch(const std::vector<std::string>& ids, float base, bool with_metadata,
                 std::vector<float>& storage) {
  constexpr size_t kDim = 4;
  storage.clear();
  BatchItems items;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = 0; j < kDim; ++j) storage.push_back(base + static_cast<float>(i * kDim + j));
    items.ids.push_back(ids[i]);
    items.vectors.lengths.push_back(kDim);
    if (with_metadata) items.metadata.push_back(parse_json("{\"b\":" + std::to_string(i) + "}").value());
  }
  items.vectors.floats = storage;
  return items;
}

// An id whose Insert frame (4 floats, no metadata) is as long as a Batch frame
// and the Insert frame of "k0" together.
constexpr const char* kOverBatchHead = "over-batch-head";

void check_frame_over_batch_head() {
  std::string head, member, over;
  ASSERT_TRUE(wal_encode_batch_frame(head, 8).ok());
  ASSERT_TRUE(wal_encode_frame(member, insert("k0", {0, 1, 2, 3})).ok());
  ASSERT_TRUE(wal_encode_frame(over, insert(kOverBatchHead, {0, 1, 2, 3})).ok());
  ASSERT_EQ(over.size(), head.size() + member.size());
}

std::vector<std::string> names(const std::string& prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

Result<void> add(Database& db, const std::string& id, float x, std::optional<std::string> json = std::nullopt) {
  return db.add(id, std::vector<float>{x, x + 1, x + 2, x + 3}, json ? std::optional(parse_json(*json).value()) : std::nullopt);
}

Result<void> upsert(Database& db, const std::string& id, float x, std::optional<std::string> json = std::nullopt) {
  return db.upsert(id, std::vector<float>{x, x + 1, x + 2, x + 3},
                   json ? std::optional(parse_json(*json).value()) : std::nullopt);
}

template <class T>
Result<void> deleted(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

struct PowerLossCase {
  const char* name;
  bool quantize;
  std::function<void(Workload&)> run;
  // Directories made before the recording, by someone who never synced their
  // parents (os.makedirs), below the recorded tree: this path and each of its
  // parents. Null when the recorded tree is the collection directory itself.
  const char* made_outside = nullptr;
  // The collection directory below the recorded tree: made_outside itself, or
  // a directory the open makes in it.
  const char* collection = nullptr;
};

// Every directory of path from the top: "x/y" gives "x" and "x/y".
std::set<std::string> with_parents(const std::string& path) {
  std::set<std::string> out;
  for (size_t slash = 0; (slash = path.find('/', slash)) != std::string::npos; ++slash) out.insert(path.substr(0, slash));
  out.insert(path);
  return out;
}

class PowerLossTest : public ::testing::TestWithParam<PowerLossCase> {};

TEST_P(PowerLossTest, EveryStateOpensWithTheSavedChangesAndWholeBatches) {
  const PowerLossCase& c = GetParam();
  TempDir tmp;
  // The recorded tree, and the collection directory in it.
  const std::string root = tmp.file(c.collection ? "p" : "c");
  const auto collection_in = [&](const std::string& tree) { return c.collection ? tree + "/" + c.collection : tree; };
  const std::string dir = collection_in(root);
  fs::create_directories(c.made_outside ? root + "/" + c.made_outside : dir);
  power_loss::PowerLossRecorder rec(root, c.made_outside ? with_parents(c.made_outside) : std::set<std::string>{});
  Workload w(dir, c.quantize, rec);
  c.run(w);
  const size_t events = rec.event_count();
  w.close();
  rec.stop();

  // Many states repeat from one event to the next; each is opened once.
  std::map<std::map<std::string, std::string>, std::optional<Workload::Entries>> opened;
  const std::string scratch = tmp.file("state");
  size_t states = 0;
  int failures = 0;
  for (size_t p = 0; p <= events && failures < 5; ++p) {
    const auto [lo, hi] = w.allowed(p);
    for (const power_loss::DiskState& state : rec.states_after(p)) {
      ++states;
      auto [it, fresh] = opened.try_emplace(state.files);
      if (fresh) {
        power_loss::materialise(state, scratch);
        CreateOptions o;
        o.m = 8;
        o.ef_construction = 40;
        o.quantize = c.quantize;
        Result<std::shared_ptr<Database>> back =
            Database::open_or_create(collection_in(scratch), 4, Metric::Euclidean, o);
        if (back.ok()) it->second = state_of(**back).entries;
      }
      bool match = false;
      for (size_t k = lo; k <= hi && !match && it->second; ++k) match = *it->second == w.acked(k);
      if (!match) {
        ++failures;
        ADD_FAILURE() << (it->second ? "wrong entries" : "does not open") << " after event " << p << " of " << events
                      << " (changes " << lo << " to " << hi << " allowed): " << state.how;
      }
    }
  }
  EXPECT_GT(opened.size(), 20u);
  RecordProperty("states", static_cast<int>(states));
}

// Two writes and the first save, then a write after it.
void first_save(Workload& w) {
  w.change([](Database& db) { return add(db, "a", 1); });
  w.change([](Database& db) { return add(db, "b", 2, "[2]"); });
  w.save();
  w.change([](Database& db) { return add(db, "c", 3); });
}

const PowerLossCase kPowerLossCases[] = {
    // Before the fix the old log's first frames outlived the save and brought
    // back a at {"k":1} and b.
    {"StaleLogNeverUndoesASave", false,
     [](Workload& w) {
       w.change([](Database& db) { return add(db, "a", 1, R"({"k":1})"); });
       w.change([](Database& db) { return add(db, "b", 2); });
       w.change([](Database& db) { return upsert(db, "a", 3, R"({"k":3})"); });
       w.change([](Database& db) { return deleted(db.delete_id("b")); });
       w.save();
     }},

    {"BatchIsWholeOrAbsent", false,
     [](Workload& w) {
       std::vector<float> rows;
       w.change([](Database& db) { return add(db, "seed", 0); });
       w.change([&](Database& db) { return db.add_batch(batch(names("n", 30), 10, true, rows)); });
       std::vector<std::string> mixed = names("n", 4);
       for (const std::string& id : names("u", 5)) mixed.push_back(id);
       mixed.push_back("u1");
       w.change([&](Database& db) { return db.upsert_batch(batch(mixed, 500, false, rows)); });
       w.change([](Database& db) { return deleted(db.delete_many(std::vector<std::string>{"n5", "zz", "n6", "seed"})); });
       w.change([](Database& db) { return upsert(db, "n7", 7, "[7]"); });
     }},
    {"SavesBetweenSingleWritesAndBatches", true,
     [](Workload& w) {
       std::vector<float> rows;
       w.change([&](Database& db) { return db.add_batch(batch(names("p", 12), 0, true, rows)); });
       w.save();
       w.change([](Database& db) { return upsert(db, "p1", 100, "null"); });
       w.change([](Database& db) {
         return db.update("p2", std::vector<float>{9, 9, 9, 9}, parse_json(R"({"u":2})").value());
       });
       w.change([](Database& db) { return deleted(db.delete_id("p3")); });
       w.change([&](Database& db) { return db.upsert_batch(batch({"p4", "q0", "q1"}, 200, true, rows)); });
       w.save();
       w.change([](Database& db) { return add(db, "z", 300); });
       w.change([](Database& db) { return deleted(db.delete_many(std::vector<std::string>{"p5", "q0"})); });
       w.reopen();  // the next record appends to the log it replayed
       w.change([&](Database& db) { return db.add_batch(batch(names("r", 6), 400, false, rows)); });
     }},

    // A save stopped after removing its marker, before the directory sync that
    // makes the removal durable; the next save's temporaries must never appear
    // beside the old marker, or an open renames them over the saved files.
    {"MarkerRemovalNotSyncedThenSave", true,
     [](Workload& w) {
       w.change([](Database& db) { return add(db, "a", 1); });
       w.change([](Database& db) { return add(db, "b", 2, "[2]"); });
       w.failed_save({FileOp::Remove, "save.ready", FileOp::SyncDirectory});
       w.change([](Database& db) { return add(db, "c", 3); });
       w.save();
     }},
    {"KilledBeforeTheMarkerRemovalIsSyncedThenSave", false,
     [](Workload& w) {
       w.change([](Database& db) { return add(db, "a", 1); });
       w.change([](Database& db) { return add(db, "b", 2, "[2]"); });
       w.killed_save({FileOp::Remove, "save.ready", FileOp::SyncDirectory});
       w.change([](Database& db) { return add(db, "c", 3); });
       w.save();
     }},

    // A marker written but not yet synced: whoever finishes that save must know
    // the marker is on the disk before renaming a temporary over a saved file.
    {"MarkerNotSyncedThenASaveFinishesIt", false,
     [](Workload& w) {
       w.change([](Database& db) { return add(db, "a", 1); });
       w.save();
       w.change([](Database& db) { return add(db, "b", 2); });
       w.failed_save({FileOp::Rename, "save.tmp", FileOp::SyncDirectory});
       w.change([](Database& db) { return add(db, "c", 3); });
       w.save();
     }},
    {"KilledBeforeTheMarkerIsSyncedThenAnOpenFinishesIt", true,
     [](Workload& w) {
       w.change([](Database& db) { return add(db, "a", 1); });
       w.save();
       w.change([](Database& db) { return add(db, "b", 2); });
       w.killed_save({FileOp::Rename, "save.tmp", FileOp::SyncDirectory});
       w.change([](Database& db) { return add(db, "c", 3); });
     }},

    // The remains of a batch cut back, then a frame as long as the batch's own
    // frame and first member written in their place: without the cut on the
    // disk, the members after them would replay one by one.
    {"FailedBatchThenAFrameOverItsHead", false,
     [](Workload& w) {
       check_frame_over_batch_head();
       std::vector<float> rows;
       w.change([](Database& db) { return add(db, "seed", 0); });
       w.failed_change([&](Database& db) { return db.add_batch(batch(names("k", 8), 10, false, rows)); },
                       WriteFault{WriteFaultKind::Short, 1, ENOSPC});
       w.change([](Database& db) { return add(db, kOverBatchHead, 50); });
       w.change([](Database& db) { return add(db, "z", 60); });
     }},
    // A directory made by the user (os.makedirs, mkdtemp) whose parent was
    // never synced: a power loss after the save took the directory, and the
    // saved files with it.
    {"SaveIntoADirectoryMadeOutside", false, first_save, "c", "c"},
    // os.makedirs of two or three levels: a power loss after the save took an
    // upper directory, whose entry only the first save could sync.
    {"SaveIntoADirectoryMadeOutsideWithItsParent", false, first_save, "x/c", "x/c"},
    {"SaveIntoADirectoryMadeOutsideWithTwoParents", false, first_save, "x/y/c", "x/y/c"},
    // A Client root made by os.makedirs, and the collection made in it by the open.
    {"SaveIntoACollectionMadeUnderARootMadeOutside", false, first_save, "x/root", "x/root/c"},

    {"KilledInsideABatchThenAFrameOverItsHead", false,
     [](Workload& w) {
       check_frame_over_batch_head();
       std::vector<float> rows;
       w.change([](Database& db) { return add(db, "seed", 0); });
       w.killed_change({FileOp::Write, "", FileOp::Truncate}, [&](Database& db) {
         set_write_fault_for_testing(WriteFault{WriteFaultKind::Short, 1, ENOSPC});
         (void)db.add_batch(batch(names("k", 8), 10, false, rows));
       });
       w.change([](Database& db) { return add(db, kOverBatchHead, 50); });
     }},
};

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossTest, ::testing::ValuesIn(kPowerLossCases),
                         [](const ::testing::TestParamInfo<PowerLossCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lumra::engine
