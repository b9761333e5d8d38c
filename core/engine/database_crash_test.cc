// A save interrupted at each of its file operations, by killing the process
// there or by failing the operation, must reopen as the old files plus the log
// or as the new files: the same entries either way, never a mix.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/engine/database.h"
#include "core/engine/db_files_test_util.h"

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
      Result<std::unique_ptr<Database>> db = Database::open(d);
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

}  // namespace
}  // namespace lumra::engine
