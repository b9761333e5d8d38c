// Who holds a collection: one record per directory in a process, reached by
// every spelling of its path; no other process while it lives; no removal
// under it. And what an open makes of a directory holding only a log.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/engine/database.h"
#include "core/engine/database_test_peer.h"
#include "core/engine/db_files_test_util.h"
#include "core/util/file_io.h"

namespace lumra::engine {
namespace {

using namespace db_testing;
namespace fs = std::filesystem;

// What a child writes to its pipe before it ends; "no answer" when it has
// written nothing within a minute (it is killed then) or did not exit 0.
std::string answer_of(pid_t pid, int fd) {
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  bool ended = false;
  while (::poll(&p, 1, 60'000) == 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ended && exited ? answer : "no answer";
}

void tell(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(2);
  ::close(fd);
}

std::string refused_message(const std::string& path) {
  return "io error: cannot change the collection at '" + path +
         "': a forked child may read its parent's collection but not change it";
}

class DatabaseOpenTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.file("db"); }

  static std::vector<std::string> sorted_ids(const Database& db) {
    std::vector<std::string> ids = db.list_ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  template <class T>
  static std::optional<DbError> error_of(const Result<T>& r) {
    if (r.ok()) return std::nullopt;
    return r.error();
  }

  TempDir tmp_;
};

TEST_F(DatabaseOpenTest, EverySpellingOfThePathReachesTheOneOpenRecord) {
  auto first = open_new(dir(), 2);
  ASSERT_TRUE(first->add("a", std::vector<float>{1, 2}, std::nullopt).ok());
  fs::create_directory_symlink(dir(), tmp_.file("link"));
  fs::create_directories(tmp_.file("sub"));
  const std::string spellings[] = {dir() + "/", tmp_.file("link"), tmp_.file("sub/../db"), tmp_.path() + "//db"};
  for (const std::string& spelling : spellings) {
    for (bool create : {false, true}) {
      // An open record keeps its own parameters, as a saved collection does.
      Result<std::shared_ptr<Database>> r =
          create ? Database::open_or_create(spelling, 9, Metric::DotProduct, CreateOptions{4, 10, true})
                 : Database::open(spelling);
      ASSERT_TRUE(r.ok()) << spelling << ": " << r.error().message();
      EXPECT_EQ(r->get(), first.get()) << spelling;
      EXPECT_EQ((*r)->dim(), 2u);
      EXPECT_FALSE((*r)->quantize());
    }
  }
  auto second = reopen(tmp_.file("link"));
  ASSERT_TRUE(second->add("b", std::vector<float>{3, 4}, std::nullopt).ok());
  EXPECT_TRUE(first->contains("b"));
  ASSERT_TRUE(first->add("c", std::vector<float>{5, 6}, std::nullopt).ok());
  ASSERT_TRUE(second->save().ok());
  ASSERT_TRUE(first->delete_id("a").ok());

  // The record ends with its last handle; the next open reads the disk.
  first.reset();
  EXPECT_EQ(sorted_ids(*second), (std::vector<std::string>{"b", "c"}));
  second.reset();
  EXPECT_EQ(sorted_ids(*reopen(dir())), (std::vector<std::string>{"b", "c"}));
}

TEST_F(DatabaseOpenTest, DirectoryHoldingOnlyALogSaysHowToOpenIt) {
  const std::string wal = join_path(dir(), "wal.lumra");
  // The message names the dimension of the log's first Insert.
  append_log(dir(), {insert("a", {1, 2, 3}), insert("b", {4, 5, 6}), remove("b"), insert("c", {7, 8})});
  const std::string logged = wal_testing::read_file(wal);
  const std::string message = "io error: collection at '" + dir() +
                              "' holds unsaved changes of dimension 3 and no saved files; to recover them, open it "
                              "with dim=3 and the metric, m, ef_construction and quantize it was created with";
  Result<std::shared_ptr<Database>> r = Database::open(dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), message);
  // Another dim would drop every entry, and the next save would delete the log.
  r = Database::open_or_create(dir(), 4, Metric::Euclidean, CreateOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(dir_listing(dir()), std::set<std::string>{"wal.lumra"});
  EXPECT_EQ(wal_testing::read_file(wal), logged);
  EXPECT_EQ(sorted_ids(*open_new(dir(), 3)), std::vector<std::string>{"a"});

  // A log without an insert names no dimension, and any dim may open it.
  const std::string other = tmp_.file("deletes_only");
  append_log(other, {remove("x")});
  r = Database::open(other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + other +
                                     "' holds unsaved changes and no saved files; to recover them, open it with "
                                     "dim=<its dimension> and the metric, m, ef_construction and quantize it was "
                                     "created with");
  EXPECT_TRUE(open_new(other, 5) != nullptr);
}

TEST_F(DatabaseOpenTest, RemovalIsRefusedWhileTheCollectionIsOpen) {
  auto db = open_new(dir(), 2);
  ASSERT_TRUE(db->add("a", std::vector<float>{1, 2}, std::nullopt).ok());
  ASSERT_TRUE(db->save().ok());
  Result<void> r = Database::remove_collection(dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: collection at '" + dir() + "' is open in this process");
  EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"graph.lumra", "vectors.bin"}));

  // A link at the path goes as a link and leaves the open collection alone.
  fs::create_directory_symlink(dir(), tmp_.file("link"));
  ASSERT_TRUE(Database::remove_collection(tmp_.file("link")).ok());
  EXPECT_FALSE(fs::is_symlink(tmp_.file("link")));

  ASSERT_TRUE(db->add("b", std::vector<float>{3, 4}, std::nullopt).ok());
  ASSERT_TRUE(db->save().ok());
  db.reset();
  ASSERT_TRUE(Database::remove_collection(dir()).ok());
  EXPECT_FALSE(fs::exists(dir()));
}

// The child holds the collection until the parent lets it go; the pipes fix
// the order of every step.
TEST_F(DatabaseOpenTest, AnotherProcessIsRefusedUntilTheHolderIsGone) {
  int opened[2], release[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = Database::open_or_create(dir(), 2, Metric::Euclidean, CreateOptions{});
    const bool ok = r.ok() && (*r)->add("a", std::vector<float>{1, 2}, std::nullopt).ok();
    char byte = ok ? 1 : 0;
    if (::write(opened[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(ok ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(opened[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  auto held = [](const std::string& path) { return "io error: collection at '" + path + "' is open in another process"; };
  Result<std::shared_ptr<Database>> r = Database::open_or_create(dir(), 2, Metric::Euclidean, CreateOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), held(dir()));
  r = Database::open(dir() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), held(dir() + "/"));
  Result<void> removed = Database::remove_collection(dir());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), held(dir()));
  EXPECT_EQ(dir_listing(dir()), std::set<std::string>{"wal.lumra"});

  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) ::close(fd);

  auto db = open_new(dir(), 2);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->contains("a"));
}

// A child made by fork() inherits the parent's record: it may read its copy,
// but every change is refused before it reaches a file, and the child holds
// neither the flock nor the log, so the parent's release lets the collection
// go while the child lives. The pipes fix the order of every step.
TEST_F(DatabaseOpenTest, ForkedChildReadsTheRecordItInheritedButNeverChangesIt) {
  auto db = open_new(dir(), 2);
  ASSERT_TRUE(db->add("a", std::vector<float>{1, 2}, std::nullopt).ok());
  ASSERT_TRUE(db->add("gone", std::vector<float>{0, 1}, std::nullopt).ok());
  ASSERT_TRUE(db->delete_id("gone").ok());  // something for compact to do
  const auto files = [&] {
    std::map<std::string, std::string> bytes;
    for (const std::string& name : dir_listing(dir())) bytes[name] = wal_testing::read_file(join_path(dir(), name));
    return bytes;
  };
  const auto before = files();
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The holder the open meets is the child's own inherited copy.
    const std::string held = "io error: collection at '" + dir() +
                             "' is held by an object this process inherited from its parent at fork, which may only "
                             "read it; drop every inherited object of the collection, then open it again";
    const std::string refused = refused_message(dir());
    const std::vector<float> v{5, 6};
    BatchItems items;
    items.ids = {"x"};
    items.vectors = Rows{v, {2}};
    const std::string ids[] = {"a"};
    const std::pair<const char*, std::function<std::optional<DbError>()>> calls[] = {
        {"open", [&] { return error_of(Database::open(dir())); }},
        {"open_or_create", [&] { return error_of(Database::open_or_create(dir(), 2, Metric::Euclidean, {})); }},
        {"add", [&] { return error_of(db->add("x", v, std::nullopt)); }},
        {"upsert", [&] { return error_of(db->upsert("a", v, std::nullopt)); }},
        {"update", [&] { return error_of(db->update("a", std::span<const float>(v), std::nullopt)); }},
        {"delete_id", [&] { return error_of(db->delete_id("a")); }},
        {"delete_many", [&] { return error_of(db->delete_many(ids)); }},
        {"add_batch", [&] { return error_of(db->add_batch(items)); }},
        {"upsert_batch", [&] { return error_of(db->upsert_batch(items)); }},
        {"save", [&] { return error_of(db->save()); }},
        {"compact", [&] { return error_of(db->compact()); }},
        {"enable_quantized_search", [&] { return error_of(db->enable_quantized_search()); }},
        {"disable_quantized_search", [&] { return error_of(db->disable_quantized_search()); }},
        {"remove_collection", [&] { return error_of(Database::remove_collection(dir())); }},
    };
    std::string faults;
    for (const auto& [name, call] : calls) {
      const std::optional<DbError> e = call();
      const std::string& want = name == std::string_view("open") || name == std::string_view("open_or_create")
                                    ? held
                                    : refused;
      if (!e || e->message() != want) faults += std::string(name) + ": " + (e ? e->message() : "done") + "\n";
    }
    // Reads answer from the child's copy.
    if (sorted_ids(*db) != std::vector<std::string>{"a"} || db->live_count() != 1 || db->deleted_count() != 1 ||
        !db->get_entry("a").ok() || db->search(v, 1, std::nullopt, nullptr, std::nullopt)->size() != 1) {
      faults += "reads\n";
    }
    if (faults.empty()) faults = "ok";
    char byte = 0;
    if (::write(report[1], faults.data(), faults.size()) != static_cast<ssize_t>(faults.size())) ::_exit(2);
    ::close(report[1]);
    if (::read(release[0], &byte, 1) != 1) ::_exit(2);
    db.reset();  // the child's copy goes without touching a file
    ::_exit(0);
  }
  ::close(report[1]);
  std::string faults;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) faults.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(faults, "ok");
  EXPECT_EQ(files(), before);

  // The parent lets go while the child lives: the flock goes with it.
  ASSERT_TRUE(db->add("b", std::vector<float>{3, 4}, std::nullopt).ok());
  db.reset();
  db = open_new(dir(), 2);
  ASSERT_TRUE(db);
  const auto reopened = files();
  char byte = 0;
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {report[0], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(files(), reopened);
  EXPECT_EQ(sorted_ids(*db), (std::vector<std::string>{"a", "b"}));
}

// A fork() beside two writers, with every step in a fixed order: one is inside
// its log append (holding the id map and the log), released by a fork handler
// that runs before the collection's; the other starts only once the
// collection's handler holds its locks, and is waiting for the id map when
// the process forks. The fork waits for the first; the child's copy holds its
// entry, not the second's, and its locks are free though the lock it copied
// still counts the waiting writer.
namespace fork_steps {
std::atomic<bool> armed{false};
std::atomic<int> in_append{0}, release_append{0}, start_second{0}, second_done{0};
std::shared_ptr<Database>* db = nullptr;

void block_first_append(FileOp op, const char*) {
  // The first write once the hook is set is the first writer's log append.
  if (op != FileOp::Write || in_append.exchange(1) != 0) return;
  in_append.notify_all();
  release_append.wait(0);
}
// Registered once the collection's handlers are, so it runs before them.
void release_first_writer() {
  if (!armed.load()) return;
  release_append.store(1);
  release_append.notify_all();
}
// Registered before any collection opens, so it runs after the collection's handler.
void start_second_writer() {
  if (!armed.load()) return;
  start_second.store(1);
  start_second.notify_all();
  RwLock& id_map = DatabaseTestPeer::id_map_lock(**db);
  // Fails once the writer waits for the lock this thread holds for reading.
  while (id_map.try_lock_shared() && second_done.load() == 0) {
    id_map.unlock_shared();
    std::this_thread::yield();
  }
}
const int registered = pthread_atfork(start_second_writer, nullptr, nullptr);
}  // namespace fork_steps

TEST_F(DatabaseOpenTest, ForkWaitsForTheWriteUnderWayAndTheChildReadsWithFreeLocks) {
  namespace steps = fork_steps;
  ASSERT_EQ(steps::registered, 0);
  auto db = open_new(dir(), 2);
  ASSERT_TRUE(db->add("a", std::vector<float>{1, 2}, std::nullopt).ok());
  steps::db = &db;
  static const int released_by_handler = pthread_atfork(steps::release_first_writer, nullptr, nullptr);
  ASSERT_EQ(released_by_handler, 0);
  set_file_op_hook_for_testing(steps::block_first_append);
  std::thread first([&] { EXPECT_TRUE(db->add("b", std::vector<float>{3, 4}, std::nullopt).ok()); });
  std::thread second([&] {
    steps::start_second.wait(0);
    EXPECT_TRUE(db->add("c", std::vector<float>{5, 6}, std::nullopt).ok());
    steps::second_done.store(1);
  });
  steps::in_append.wait(0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  steps::armed.store(true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string seen;
    for (const std::string& id : sorted_ids(*db)) seen += id + " ";
    seen += std::to_string(db->count(nullptr)) + " " + std::to_string(db->live_count());
    seen += db->get_entry("b").ok() ? " b" : " no b";
    const auto hits = db->search(std::vector<float>{3, 4}, 1, std::nullopt, nullptr, std::nullopt);
    seen += hits.ok() && hits->size() == 1 ? " " + (*hits)[0].id : " no hit";
    tell(report[1], seen);
    ::_exit(0);
  }
  steps::armed.store(false);
  ::close(report[1]);
  ASSERT_GT(pid, 0);
  first.join();
  second.join();
  set_file_op_hook_for_testing(nullptr);
  EXPECT_EQ(answer_of(pid, report[0]), "a b 2 2 b b");
  EXPECT_EQ(sorted_ids(*db), (std::vector<std::string>{"a", "b", "c"}));
}

// A child made by the bare system call runs no fork handler; the process id
// tells it apart, and its changes are refused before they reach the files.
TEST_F(DatabaseOpenTest, ChildOfARawForkChangesNothing) {
  auto db = open_new(dir(), 2);
  ASSERT_TRUE(db->add("a", std::vector<float>{1, 2}, std::nullopt).ok());
  ASSERT_TRUE(db->save().ok());
  ASSERT_TRUE(db->add("b", std::vector<float>{3, 4}, std::nullopt).ok());
  std::map<std::string, std::string> before;
  for (const std::string& name : dir_listing(dir())) before[name] = wal_testing::read_file(join_path(dir(), name));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const long pid = ::syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
  if (pid == 0) {
    const Result<void> added = db->add("c", std::vector<float>{5, 6}, std::nullopt);
    const Result<void> saved = db->save();
    tell(report[1], (added.ok() ? "done" : added.error().message()) + "\n" +
                        (saved.ok() ? "done" : saved.error().message()));
    ::_exit(0);
  }
  ::close(report[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(answer_of(static_cast<pid_t>(pid), report[0]), refused_message(dir()) + "\n" + refused_message(dir()));
  std::map<std::string, std::string> after;
  for (const std::string& name : dir_listing(dir())) after[name] = wal_testing::read_file(join_path(dir(), name));
  EXPECT_EQ(after, before);
  db.reset();
  EXPECT_EQ(sorted_ids(*reopen(dir())), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace lumra::engine
