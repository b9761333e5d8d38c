// A record reaches its files through the directory it locked: renaming that
// directory, changing the working directory or re-pointing a link afterwards
// never sends a write or a save anywhere else, and an open whose path is given
// to another directory before it holds the lock looks again. An open that is
// refused changes no file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/engine/database.h"
#include "core/engine/db_files_test_util.h"

namespace lumra::engine {
namespace {

using namespace db_testing;
namespace fs = std::filesystem;

Result<void> put(Database& db, const std::string& id, float x) {
  return db.add(id, std::vector<float>{x, x + 1}, std::nullopt);
}

std::set<std::string> ids_of(const Database& db) {
  const std::vector<std::string> ids = db.list_ids();
  return {ids.begin(), ids.end()};
}

// What is in a directory: its names and every regular file's bytes.
std::pair<std::set<std::string>, std::map<std::string, std::string>> snapshot(const std::string& dir) {
  return {dir_listing(dir), files_of(dir)};
}

// A collection of dimension 2 at path with the entry saved in its files and,
// when given, the entry logged in its log only; closed.
void make_collection(const std::string& path, const std::string& saved, const std::optional<std::string>& logged) {
  auto db = open_new(path, 2);
  ASSERT_TRUE(db);
  ASSERT_TRUE(put(*db, saved, 1).ok());
  ASSERT_TRUE(db->save().ok());
  if (logged) {
    ASSERT_TRUE(put(*db, *logged, 2).ok());
  }
}

// Another process, forked at construction, that runs work when go() tells it
// to and then holds the record work kept until finish(). Pipes order every
// step; nothing waits on time.
class OtherProcess {
 public:
  using Work = std::function<bool(std::shared_ptr<Database>& held)>;

  explicit OtherProcess(const Work& work) {
    EXPECT_EQ(::pipe(to_child_), 0);
    EXPECT_EQ(::pipe(from_child_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child_[1]);
      ::close(from_child_[0]);
      char byte = 0;
      if (::read(to_child_[0], &byte, 1) != 1) ::_exit(0);  // finished without work
      std::shared_ptr<Database> held;
      byte = work(held) ? 1 : 0;
      if (::write(from_child_[1], &byte, 1) != 1) ::_exit(2);
      while (::read(to_child_[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    ::close(to_child_[0]);
    ::close(from_child_[1]);
  }
  ~OtherProcess() { finish(); }

  // Runs the work over there; true when it succeeded.
  bool go() {
    char byte = 1;
    return ::write(to_child_[1], &byte, 1) == 1 && ::read(from_child_[0], &byte, 1) == 1 && byte == 1;
  }
  // Ends the other process, which lets go of what it holds.
  void finish() {
    if (pid_ <= 0) return;
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_ = -1;
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Creates the collection at path (deleting what is there first when asked),
// adds z, saves, and holds it.
OtherProcess::Work hold_new_collection(const std::string& path, bool delete_first) {
  return [=](std::shared_ptr<Database>& held) {
    if (delete_first && !Database::remove_collection(path).ok()) return false;
    Result<std::shared_ptr<Database>> r = Database::open_or_create(path, 2, Metric::Euclidean, CreateOptions{});
    if (!r.ok()) return false;
    held = *r;
    return put(*held, "z", 9).ok() && held->save().ok();
  };
}

class DirectoryTest : public ::testing::Test {
 protected:
  // Our record, whose path names another directory by now (or none), adds y,
  // saves, and adds w (the log opened anew): all of it lands in ours, beside x,
  // and other keeps every name and byte it had.
  static void write_after_the_move(Database& db, const std::string& ours, const std::string& other) {
    const auto before = snapshot(other);
    ASSERT_TRUE(put(db, "y", 3).ok());
    ASSERT_TRUE(db.save().ok());
    ASSERT_TRUE(put(db, "w", 5).ok());
    EXPECT_EQ(snapshot(other), before);
    auto copy = reopen_copy(ours);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ids_of(*copy), (std::set<std::string>{"x", "y", "w"}));
  }

  TempDir tmp_;
};

TEST_F(DirectoryTest, RenamedCollectionSavesWhereItWentNotIntoTheNewOneAtItsOldName) {
  const std::string a = tmp_.file("a"), b = tmp_.file("b");
  auto ours = open_new(a, 2);
  ASSERT_TRUE(put(*ours, "x", 1).ok());
  ASSERT_TRUE(ours->save().ok());
  fs::rename(a, b);
  auto theirs = open_new(a, 2);
  ASSERT_NE(theirs, ours);
  ASSERT_TRUE(put(*theirs, "z", 9).ok());
  ASSERT_TRUE(theirs->save().ok());

  write_after_the_move(*ours, b, a);
  EXPECT_EQ(ids_of(*reopen_copy(a)), std::set<std::string>{"z"});
}

TEST_F(DirectoryTest, RelativePathKeepsItsDirectoryAcrossAChangeOfTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  const std::string elsewhere = tmp_.file("elsewhere");
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  auto ours = open_new("rel", 2);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(put(*ours, "x", 1).ok());
  ASSERT_EQ(::chdir(elsewhere.c_str()), 0);

  write_after_the_move(*ours, tmp_.file("rel"), elsewhere);
  EXPECT_TRUE(dir_listing(elsewhere).empty());
  fs::current_path(cwd);
}

TEST_F(DirectoryTest, RetargetedLinkLeavesAnotherProcessesCollectionAlone) {
  const std::string mine = tmp_.file("mine"), theirs = tmp_.file("theirs"), link = tmp_.file("link");
  OtherProcess other(hold_new_collection(theirs, /*delete_first=*/false));
  ASSERT_TRUE(other.go());
  fs::create_directories(mine);
  fs::create_directory_symlink(mine, link);
  auto ours = open_new(link, 2);
  ASSERT_TRUE(put(*ours, "x", 1).ok());
  ASSERT_TRUE(ours->save().ok());
  fs::remove(link);
  fs::create_directory_symlink(theirs, link);

  write_after_the_move(*ours, mine, theirs);
  other.finish();
  EXPECT_EQ(ids_of(*reopen(theirs)), std::set<std::string>{"z"});
}

// A save never makes a directory at the path: one made there would hold no
// lock, and another process could open it beside this record.
TEST_F(DirectoryTest, SaveAfterTheDirectoryWasRemovedFailsAndMakesNothingAtThePath) {
  const std::string a = tmp_.file("a");
  auto ours = open_new(a, 2);
  ASSERT_TRUE(put(*ours, "x", 1).ok());
  fs::remove_all(a);
  Result<void> r = ours->save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + a + "' was removed while it was open; nothing was saved");
  EXPECT_FALSE(fs::exists(a));
}

// What the lock seam does at the n-th open (from 1) of a test's path.
std::function<void(int n, const std::string& path)> g_at_lock;
int g_lock_calls = 0;

void at_lock(const std::string& path) { g_at_lock(++g_lock_calls, path); }

struct RaceCase {
  const char* name;
  // Between the open of the directory and its lock: another process deletes
  // the collection and makes a new one at the path, or the path is given to a
  // fresh directory at the first open or at every one.
  enum { OtherProcessRecreatesIt, ReplacedOnce, ReplacedEveryTime } what;
  const char* refusal;  // the end of the open's error, or null when it opens the new directory
};

class OpenRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(OpenRaceTest, OpenNeverHoldsADirectoryThePathNoLongerNames) {
  const RaceCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.file("db");
  make_collection(path, "old", std::nullopt);
  const auto original = snapshot(path);
  OtherProcess other(hold_new_collection(path, /*delete_first=*/true));
  std::vector<std::string> moved_away;
  g_lock_calls = 0;
  g_at_lock = [&](int n, const std::string& p) {
    if (p != path) return;
    if (c.what == RaceCase::OtherProcessRecreatesIt) {
      if (n == 1) {
        ASSERT_TRUE(other.go());
      }
      return;
    }
    if (n > 1 && c.what == RaceCase::ReplacedOnce) return;
    moved_away.push_back(path + ".gone" + std::to_string(n));
    fs::rename(path, moved_away.back());
    fs::create_directories(path);
  };
  set_open_lock_hook_for_testing(at_lock);
  Result<std::shared_ptr<Database>> r = Database::open_or_create(path, 2, Metric::Euclidean, CreateOptions{});
  set_open_lock_hook_for_testing(nullptr);

  if (c.refusal != nullptr) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "io error: collection at '" + path + c.refusal);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(ids_of(**r).empty());
    ASSERT_TRUE(put(**r, "x", 1).ok());
    ASSERT_TRUE((*r)->save().ok());
    r->reset();
    EXPECT_EQ(ids_of(*reopen(path)), std::set<std::string>{"x"});
  }
  // The directories the path named before keep what they held: the saved
  // collection, or nothing.
  for (size_t k = 0; k < moved_away.size(); ++k) {
    EXPECT_EQ(snapshot(moved_away[k]), k == 0 ? original : decltype(original)()) << moved_away[k];
  }
  other.finish();
  if (c.what == RaceCase::OtherProcessRecreatesIt) {
    EXPECT_EQ(ids_of(*reopen(path)), std::set<std::string>{"z"});
  } else {
    EXPECT_EQ(g_lock_calls, c.refusal != nullptr ? 4 : 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRaceTest,
    ::testing::Values(RaceCase{"OtherProcessRecreatesIt", RaceCase::OtherProcessRecreatesIt,
                               "' is open in another process"},
                      RaceCase{"ReplacedOnce", RaceCase::ReplacedOnce, nullptr},
                      RaceCase{"ReplacedEveryTime", RaceCase::ReplacedEveryTime,
                               "' was moved or replaced by another directory while it was being opened"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// A deletion whose path is given to another collection before it holds the
// lock removes neither that collection nor the one it locked.
TEST(RemoveRaceTest, DeletionNeverRemovesADirectoryThePathNoLongerNames) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  const std::string moved = tmp.file("db.moved");
  make_collection(path, "old", std::nullopt);
  const auto original = snapshot(path);
  g_lock_calls = 0;
  g_at_lock = [&](int n, const std::string& p) {
    if (p != path || n != 1) return;  // the collection made here opens through the seam too
    fs::rename(path, moved);
    make_collection(path, "new", std::string("logged"));
  };
  set_open_lock_hook_for_testing(at_lock);
  Result<void> r = Database::remove_collection(path);
  set_open_lock_hook_for_testing(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + path +
                                     "' was moved or replaced by another directory while it was being deleted");
  EXPECT_EQ(snapshot(moved), original);
  EXPECT_EQ(ids_of(*reopen(path)), (std::set<std::string>{"new", "logged"}));
}

// What the rename seam does when the deletion is about to rename the path:
// the locked directory is moved away and something else put at the path.
struct RetargetCase {
  const char* name;
  enum { AnotherProcessesCollection, PlainFile, LinkToTheLockedDirectory, Nothing } what;
};

class RetargetedDeletionTest : public ::testing::TestWithParam<RetargetCase> {};

std::function<void(const char* path)> g_at_rename;

void at_op(FileOp op, const char* path) {
  if (op == FileOp::Rename && g_at_rename) g_at_rename(path);
}

// The path is given to something else after the deletion checked that it
// names the locked directory, before its rename: the deletion moves nothing
// away for good, neither the locked directory nor what now stands at the path.
TEST_P(RetargetedDeletionTest, RenamesTheLockedDirectoryOrNothing) {
  const RetargetCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.file("db"), moved = tmp.file("db.moved");
  make_collection(path, "old", std::string("logged"));
  const auto original = snapshot(path);
  OtherProcess other(hold_new_collection(path, /*delete_first=*/false));
  bool fired = false;
  g_at_rename = [&](const char* p) {
    if (fired || path != p) return;
    fired = true;
    fs::rename(path, moved);
    switch (c.what) {
      case RetargetCase::AnotherProcessesCollection:
        ASSERT_TRUE(other.go());
        break;
      case RetargetCase::PlainFile:
        wal_testing::write_file(path, "a plain file");
        break;
      case RetargetCase::LinkToTheLockedDirectory:
        fs::create_directory_symlink(moved, path);
        break;
      case RetargetCase::Nothing:
        break;
    }
  };
  set_file_op_hook_for_testing(at_op);
  Result<void> r = Database::remove_collection(path);
  set_file_op_hook_for_testing(nullptr);
  g_at_rename = nullptr;
  ASSERT_TRUE(fired);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + path +
                                     "' was moved or replaced by another directory while it was being deleted");
  EXPECT_EQ(snapshot(moved), original);
  const std::set<std::string> left =
      c.what == RetargetCase::Nothing ? std::set<std::string>{"db.moved"} : std::set<std::string>{"db", "db.moved"};
  EXPECT_EQ(dir_listing(tmp.path()), left);
  switch (c.what) {
    case RetargetCase::AnotherProcessesCollection:
      other.finish();
      EXPECT_EQ(ids_of(*reopen(path)), std::set<std::string>{"z"});
      break;
    case RetargetCase::PlainFile:
      EXPECT_EQ(wal_testing::read_file(path), "a plain file");
      break;
    case RetargetCase::LinkToTheLockedDirectory:
      EXPECT_TRUE(fs::is_symlink(path));
      break;
    case RetargetCase::Nothing:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetargetedDeletionTest,
    ::testing::Values(RetargetCase{"AnotherProcessesCollection", RetargetCase::AnotherProcessesCollection},
                      RetargetCase{"PlainFile", RetargetCase::PlainFile},
                      RetargetCase{"LinkToTheLockedDirectory", RetargetCase::LinkToTheLockedDirectory},
                      RetargetCase{"Nothing", RetargetCase::Nothing}),
    [](const ::testing::TestParamInfo<RetargetCase>& info) { return info.param.name; });

// A collection open anywhere inside a tree keeps the whole tree from being
// deleted, as it would keep itself: the refusal names it and nothing goes.
struct NestedCase {
  const char* name;
  const char* inner;  // the open collection, beneath the deleted directory
  bool another_process;
};

class NestedOpenTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedOpenTest, DeletionOfTheTreeIsRefused) {
  const NestedCase& c = GetParam();
  TempDir tmp;
  const std::string top = tmp.file("a"), inner = join_path(top, c.inner);
  make_collection(inner, "x", std::string("y"));
  fs::create_directories(join_path(top, "empty/deeper"));
  wal_testing::write_file(join_path(top, "note"), "kept");
  OtherProcess other([&](std::shared_ptr<Database>& held) {
    Result<std::shared_ptr<Database>> r = Database::open(inner);
    if (r.ok()) held = *r;
    return r.ok();
  });
  std::shared_ptr<Database> ours;
  if (c.another_process) {
    ASSERT_TRUE(other.go());
  } else {
    ours = reopen(inner);
  }
  const auto tree = snapshot(top);
  const auto inner_files = snapshot(inner);
  Result<void> r = Database::remove_collection(top);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + inner + "' is open in " +
                                     (c.another_process ? "another process" : "this process"));
  EXPECT_EQ(snapshot(top), tree);
  EXPECT_EQ(snapshot(inner), inner_files);
  if (ours) {
    ASSERT_TRUE(put(*ours, "w", 4).ok());
    ASSERT_TRUE(ours->save().ok());
    ours.reset();
  }
  other.finish();
  // Once nothing holds it, the tree goes whole.
  ASSERT_TRUE(Database::remove_collection(top).ok());
  EXPECT_EQ(dir_listing(tmp.path()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedOpenTest,
                         ::testing::Values(NestedCase{"ChildInThisProcess", "inner", false},
                                           NestedCase{"GrandchildInThisProcess", "x/inner", false},
                                           NestedCase{"ChildInAnotherProcess", "inner", true},
                                           NestedCase{"GrandchildInAnotherProcess", "x/y/inner", true}),
                         [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

// How a collection's directory goes away while it is open.
struct RemovedCase {
  const char* name;
  std::function<void(const std::string& dir)> remove;
  bool saved_first;  // right after a save the log is closed and is opened anew
};

class RemovedDirectoryTest : public ::testing::TestWithParam<RemovedCase> {};

// A write whose log has no name left lands in no file: it is refused, naming
// the collection, and memory keeps what it had.
TEST_P(RemovedDirectoryTest, WriteIsRefusedNamingTheCollection) {
  const RemovedCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  auto db = open_new(dir, 2);
  ASSERT_TRUE(put(*db, "a", 1).ok());
  if (c.saved_first) {
    ASSERT_TRUE(db->save().ok());
  }
  c.remove(dir);
  const std::string removed = "io error: collection at '" + dir + "' was removed while it was open; the change was not made";
  std::vector<float> rows{5, 6, 7, 8};
  BatchItems items{{"c", "d"}, Rows{rows, {2, 2}}, {}};
  const std::pair<const char*, std::function<Result<void>()>> writes[] = {
      {"add", [&] { return put(*db, "b", 3); }},
      {"upsert", [&] { return db->upsert("a", std::vector<float>{0, 0}, std::nullopt); }},
      {"add_batch", [&] { return db->add_batch(items); }},
      {"delete", [&]() -> Result<void> {
         Result<bool> gone = db->delete_id("a");
         if (!gone.ok()) return std::move(gone).error();
         return {};
       }},
  };
  for (const auto& [what, write] : writes) {
    Result<void> r = write();
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().message(), removed) << what;
  }
  EXPECT_EQ(ids_of(*db), std::set<std::string>{"a"});
  EXPECT_FALSE(db->save().ok());
}

void copy_then_remove(const std::string& dir) {
  // shutil.move to another file system: a copy, then the old tree removed.
  fs::copy(dir, dir + ".elsewhere", fs::copy_options::recursive);
  fs::remove_all(dir);
}

const RemovedCase kRemoved[] = {
    {"RemovedWhileItsLogIsOpen", [](const std::string& d) { fs::remove_all(d); }, false},
    {"MovedToAnotherFileSystemWhileItsLogIsOpen", copy_then_remove, false},
    {"RemovedRightAfterASave", [](const std::string& d) { fs::remove_all(d); }, true},
    {"MovedToAnotherFileSystemRightAfterASave", copy_then_remove, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, RemovedDirectoryTest, ::testing::ValuesIn(kRemoved),
                         [](const ::testing::TestParamInfo<RemovedCase>& info) { return info.param.name; });

// The log alone deleted under an open collection: its writes are refused
// rather than lost, and a save, which writes the whole state, starts a new log.
TEST_F(DirectoryTest, WriteAfterTheLogAloneWasDeletedIsRefusedUntilASave) {
  const std::string dir = tmp_.file("db");
  auto db = open_new(dir, 2);
  ASSERT_TRUE(put(*db, "a", 1).ok());
  fs::remove(join_path(dir, "wal.lumra"));
  Result<void> r = put(*db, "b", 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: the log '" + join_path(dir, "wal.lumra") +
                                     "' was removed while the collection was open; the change was not made");
  ASSERT_TRUE(db->save().ok());
  ASSERT_TRUE(put(*db, "b", 2).ok());
  db.reset();
  EXPECT_EQ(ids_of(*reopen(dir)), (std::set<std::string>{"a", "b"}));
}

// With every descriptor in use, a save and the write that must open the log
// say which collection they could not reach.
TEST_F(DirectoryTest, OutOfDescriptorsNamesTheCollection) {
  const std::string dir = tmp_.file("db");
  auto db = open_new(dir, 2);
  ASSERT_TRUE(put(*db, "a", 1).ok());
  ASSERT_TRUE(db->save().ok());  // the log is closed: the next write opens it
  // A low limit keeps the descriptors this takes few, whatever the system allows.
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> spare;
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  const int dup_error = errno;
  Result<void> saved = db->save();
  Result<void> written = put(*db, "b", 2);
  for (int fd : spare) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(dup_error, EMFILE);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(),
            "io error: cannot save the collection at '" + dir + "': Too many open files (os error 24)");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            "io error: cannot write to the collection at '" + dir + "': Too many open files (os error 24)");
  ASSERT_TRUE(put(*db, "b", 2).ok());
}

// The save marker of a decided save whose log was log_length bytes long.
std::string marker(uint64_t log_length) {
  std::string m = "LASV";  // the magic 0x5653414C, little-endian
  m.push_back('\0');
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(log_length >> (8 * i)));
  return m;
}

struct RefusedCase {
  const char* name;
  // Turns a saved collection of dimension 2 with a log into the case's directory.
  std::function<void(const std::string& dir)> make;
  const char* refused_open;    // a part of Database::open's error
  const char* refused_create;  // a part of open_or_create's error (dim 3), or null: it would create
};

class RefusedOpenTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOpenTest, ChangesNoFile) {
  const RefusedCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  make_collection(dir, "a", "b");
  c.make(dir);
  const auto before = snapshot(dir);
  Result<std::shared_ptr<Database>> opened = Database::open(dir);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find(c.refused_open), std::string::npos) << opened.error().message();
  EXPECT_EQ(snapshot(dir), before);
  if (c.refused_create != nullptr) {
    Result<std::shared_ptr<Database>> created = Database::open_or_create(dir, 3, Metric::Euclidean, CreateOptions{});
    ASSERT_FALSE(created.ok());
    EXPECT_NE(created.error().message().find(c.refused_create), std::string::npos) << created.error().message();
    EXPECT_EQ(snapshot(dir), before);
  }
}

std::string in(const std::string& dir, const char* name) { return join_path(dir, name); }

void mark_decided(const std::string& dir) {
  wal_testing::write_file(in(dir, "save.ready"), marker(fs::file_size(in(dir, "wal.lumra"))));
}

const RefusedCase kRefused[] = {
    {"MarkerAndLogWithoutSavedFiles",
     [](const std::string& d) {
       fs::remove(in(d, "graph.lumra"));
       fs::remove(in(d, "vectors.bin"));
       mark_decided(d);
     },
     "graph.lumra: No such file or directory", "graph.lumra: No such file or directory"},
    {"MarkerWithOnlyTheGraphTemporary",
     [](const std::string& d) {
       fs::rename(in(d, "graph.lumra"), in(d, "graph.tmp"));
       fs::remove(in(d, "vectors.bin"));
       mark_decided(d);
     },
     "vectors.bin: No such file or directory", "vectors.bin: No such file or directory"},
    {"MarkerWithVectorsButNoGraph",
     [](const std::string& d) {
       fs::remove(in(d, "graph.lumra"));
       fs::copy_file(in(d, "vectors.bin"), in(d, "vectors.tmp"));
       mark_decided(d);
     },
     "graph.lumra: No such file or directory", "graph.lumra: No such file or directory"},
    {"LeftoverTemporaryBesideALoneGraph",
     [](const std::string& d) {
       fs::copy_file(in(d, "graph.lumra"), in(d, "graph.tmp"));
       fs::remove(in(d, "vectors.bin"));
     },
     "vectors.bin: No such file or directory", "vectors.bin: No such file or directory"},
    {"LogOfAnotherDimensionBesideALeftover",
     [](const std::string& d) {
       fs::remove(in(d, "graph.lumra"));
       fs::rename(in(d, "vectors.bin"), in(d, "vectors.tmp"));
     },
     "open it with dim=2 and the metric", "open it with dim=2 and the metric"},
    // A decided save whose temporary is damaged or foreign: the open is refused
    // before it renames anything, so the saved files and the log still stand.
    {"MarkerWithACutVectorsTemporary",
     [](const std::string& d) {
       fs::copy_file(in(d, "vectors.bin"), in(d, "vectors.tmp"));
       fs::resize_file(in(d, "vectors.tmp"), 10);
       mark_decided(d);
     },
     "vectors.bin holds 10 bytes, the graph asks for 12", "vectors.bin holds 10 bytes"},
    {"MarkerWithAForeignGraphTemporary",
     [](const std::string& d) {
       const std::string other = d + ".other";
       make_collection(other, "p", "q");
       ASSERT_TRUE(reopen(other)->save().ok());
       fs::copy_file(in(other, "graph.lumra"), in(d, "graph.tmp"));
       mark_decided(d);
     },
     "vectors.bin holds 12 bytes, the graph asks for 24", "the graph asks for 24"},
    {"MarkerWithADamagedGraphTemporary",
     [](const std::string& d) {
       wal_testing::write_file(in(d, "graph.tmp"), "not a graph file at all");
       fs::copy_file(in(d, "vectors.bin"), in(d, "vectors.tmp"));
       mark_decided(d);
     },
     "bad graph magic", "bad graph magic"},
    {"NothingButALeftover",
     [](const std::string& d) {
       fs::remove(in(d, "wal.lumra"));
       fs::remove(in(d, "vectors.bin"));
       fs::rename(in(d, "graph.lumra"), in(d, "graph.tmp"));
     },
     "database not found", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Directories, RefusedOpenTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lumra::engine
