/*
 * Tests of the file layer, each in a fresh temporary directory that the fixture creates and
 * removes. Results are checked through std::ifstream and std::filesystem, so the layer is never
 * asked to confirm its own writes. The process-wide test seams (write, truncate and directory-sync
 * faults, and the event recorder) are armed inside single tests. Fault seams are cleared in
 * TearDown, and each test that installs the recorder uninstalls it. The power-loss tests let
 * PowerLossRecorder see every event, then check the set of disk states it says a power cut could
 * leave.
 */
#include "core/util/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/util/power_loss_test_util.h"

namespace lumra {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/lumra_file_io_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The fault seams are process-wide, so a fault a failing test left armed would otherwise fire
    // in the next test.
    clear_io_faults_for_testing();
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A missing or unreadable file gives an empty string, since the stream fails at once; tests
  // comparing with "" rely on this.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The letters repeat every 23 bytes, and 8192 % 23 is 4, so buffer boundaries fall mid-cycle and
  // a piece written at a wrong offset shows as a mismatch.
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }

  std::string dir_;
};

TEST_F(FileIoTest, AppendKeepsExistingBytesAndTruncateCutsBack) {
  put(path("f"), "abc");
  {
    File f = File::open_for_append(path("f")).value();
    ASSERT_TRUE(f.write_all("def", 3).ok());
    EXPECT_EQ(f.size_bytes().value(), 6u);
    // The file is opened for append, so after cutting "abcdef" to "ab" the next write goes to
    // offset 2, giving "abZ".
    ASSERT_TRUE(f.truncate(2).ok());
    // Appends land at the new end, not at the old write offset.
    ASSERT_TRUE(f.write_all("Z", 1).ok());
    ASSERT_TRUE(f.sync().ok());
    ASSERT_TRUE(f.close().ok());
    EXPECT_FALSE(f.is_open());
  }
  EXPECT_EQ(slurp(path("f")), "abZ");
}

TEST_F(FileIoTest, OpenAndReadFailuresCarryTheirKind) {
  auto missing = File::open_for_read(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::Os);
  // The text is the system message followed by "(os error N)"; here N is ENOENT, 2.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  put(path("short"), "xy");
  File f = File::open_for_read(path("short")).value();
  char buf[3];
  auto r = f.read_exact(buf, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text(), "failed to fill whole buffer");
}

TEST_F(FileIoTest, WriteFaultsBehaveAsArmed) {
  struct Case {
    WriteFaultKind kind;
    bool ok;
    const char* left_in_file;
    const char* text;
  };
  const Case cases[] = {
      {WriteFaultKind::Fail, false, "", "No space left on device (os error 28)"},
      {WriteFaultKind::Short, false, "abc", "No space left on device (os error 28)"},
      {WriteFaultKind::Zero, false, "", "failed to write whole buffer"},
      {WriteFaultKind::Partial, true, "abcdef", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Each case starts from an empty file; the "!" appended at the end of the previous case would
    // otherwise remain.
    std::filesystem::remove(path("f"));
    File f = File::open_for_append(path("f")).value();
    // nth_call 2 makes the second write_all from here misbehave; the empty write below is the
    // first and uses up that count.
    set_write_fault_for_testing({c.kind, 2, ENOSPC});
    ASSERT_TRUE(f.write_all("", 0).ok());  // the first call is not the armed one
    auto r = f.write_all("abcdef", 6);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(slurp(path("f")), c.left_in_file);
    // A fault fires once.
    EXPECT_TRUE(f.write_all("!", 1).ok());
  }
  // With nth_call 1 the fault hits the write_all that flush makes; the error code is unused by
  // Zero, which always reports WriteZero.
  set_write_fault_for_testing({WriteFaultKind::Zero, 1, 0});
  File f = File::open_for_append(path("g")).value();
  BufferedWriter w(f);
  ASSERT_TRUE(w.write("abc").ok());
  auto r = w.flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(r.error().text(), "failed to write the buffered data");
}

TEST_F(FileIoTest, TruncateFaultFailsTheNextCallsOnly) {
  put(path("f"), "abcdef");
  File f = File::open_for_append(path("f")).value();
  // Two failures are armed: the first two truncates leave the file whole, and the third cuts it to
  // "a".
  set_truncate_fault_for_testing(2);
  EXPECT_EQ(f.truncate(1).error().text(), "Input/output error (os error 5)");
  EXPECT_FALSE(f.truncate(1).ok());
  EXPECT_EQ(slurp(path("f")), "abcdef");
  EXPECT_TRUE(f.truncate(1).ok());
  EXPECT_EQ(slurp(path("f")), "a");
}

TEST_F(FileIoTest, BufferedReaderAndWriterKeepByteOrderAcrossTheBuffer) {
  // Pieces smaller than, equal to and larger than the buffer, in an order that
  // forces partial buffers to be written out before direct writes.
  const size_t sizes[] = {1, 100, 8191, 8192, 1, 20000, 3, 8190, 7};
  // The pieces total 44685 bytes. Traced through the writer: 1+100 are buffered; 8191 does not
  // fit, so 101 are written, then 8191 buffered; 8192 writes those out, then goes direct; 1 is
  // buffered and written out before 20000 goes direct; 3+8190 is 8193, so 3 are written and 8190
  // buffered; 7 writes those out; flush writes the 7.
  std::string all = pattern(1 + 100 + 8191 + 8192 + 1 + 20000 + 3 + 8190 + 7);
  {
    File f = File::create_truncated(path("f")).value();
    BufferedWriter w(f);
    size_t at = 0;
    for (size_t n : sizes) {
      ASSERT_TRUE(w.write(all.data() + at, n).ok());
      at += n;
    }
    ASSERT_TRUE(w.flush().ok());
  }
  ASSERT_EQ(slurp(path("f")), all);

  File f = File::open_for_read(path("f")).value();
  BufferedReader r(f);
  std::string back(all.size(), '\0');
  size_t at = 0;
  for (size_t n : sizes) {
    ASSERT_TRUE(r.read_exact(back.data() + at, n).ok());
    at += n;
    // position() must equal the running total after each read, whether the bytes came from the
    // buffer or from a refill.
    EXPECT_EQ(r.position(), at);
  }
  EXPECT_EQ(back, all);
  char c;
  auto eof = r.read_exact(&c, 1);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FileIoTest, FileStatusTellsNotFoundFromFailure) {
  put(path("file"), "x");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    FileStatus status;
  };
  const Case cases[] = {
      {path("file"), FileStatus::Regular},
      {path("dir"), FileStatus::Directory},
      {"/dev/null", FileStatus::Other},
      {path("missing"), FileStatus::NotFound},
      {path("file/under"), FileStatus::NotFound},  // ENOTDIR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = file_status(c.path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s.value(), c.status);
  }
  // Failures other than "not found" are errors, not absence.
  ASSERT_EQ(::symlink(path("loop_b").c_str(), path("loop_a").c_str()), 0);
  ASSERT_EQ(::symlink(path("loop_a").c_str(), path("loop_b").c_str()), 0);
  EXPECT_EQ(file_status(path("loop_a")).error().os_code(), ELOOP);
  EXPECT_EQ(file_status(path(std::string(300, 'n'))).error().os_code(), ENAMETOOLONG);
}

TEST_F(FileIoTest, CreateDirAllBuildsTheTreeAndAcceptsExistingDirectories) {
  // Doubled and trailing separators must be accepted; "/" below already exists and so must succeed
  // without making anything.
  ASSERT_TRUE(create_dir_all(path("a/b//c/")).ok());
  EXPECT_EQ(file_status(path("a/b/c")).value(), FileStatus::Directory);
  EXPECT_TRUE(create_dir_all(path("a/b")).ok());
  EXPECT_TRUE(create_dir_all("/").ok());

  put(path("file"), "x");
  auto under_file = create_dir_all(path("file/sub"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().os_code(), ENOTDIR);
  // A regular file already at the path is EEXIST, not success: only an existing directory counts
  // as done.
  auto over_file = create_dir_all(path("file"));
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().os_code(), EEXIST);
}

TEST_F(FileIoTest, RenameAndRemoveReportOsErrors) {
  put(path("a"), "1");
  put(path("b"), "2");
  ASSERT_TRUE(rename_file(path("a"), path("b")).ok());
  EXPECT_EQ(slurp(path("b")), "1");
  EXPECT_EQ(rename_file(path("a"), path("c")).error().os_code(), ENOENT);
  ASSERT_TRUE(remove_file(path("b")).ok());
  EXPECT_EQ(remove_file(path("b")).error().os_code(), ENOENT);
}

// A Dir keeps reaching the directory it opened after the path is given to
// another, and refuses to write through a link standing in a name.
TEST_F(FileIoTest, DirReachesTheDirectoryItOpenedWhateverThePathNamesLater) {
  std::filesystem::create_directories(path("a"));
  Result<Dir, IoError> opened = Dir::open(path("a"));
  ASSERT_TRUE(opened.ok());
  const Dir& dir = *opened;
  // The path is moved to "b" and a fresh "a" made, so every later call through dir must reach "b"
  // and leave the new "a" empty.
  std::filesystem::rename(path("a"), path("b"));
  std::filesystem::create_directories(path("a"));
  EXPECT_FALSE(*dir.is_named_by(path("a")));
  EXPECT_TRUE(*dir.is_named_by(path("b")));
  EXPECT_FALSE(*dir.is_removed());

  ASSERT_TRUE(dir.write_file_atomically("f", "f.tmp", "bytes").ok());
  ASSERT_TRUE(dir.rename("f", "g").ok());
  EXPECT_EQ(*dir.status("g"), FileStatus::Regular);
  EXPECT_EQ(*dir.size_if_present("g"), std::optional<uint64_t>(5));
  EXPECT_EQ(*dir.size_if_present("f"), std::nullopt);
  ASSERT_TRUE(dir.sync().ok());
  ASSERT_TRUE(dir.sync_parent().ok());
  EXPECT_EQ(slurp(path("b/g")), "bytes");
  EXPECT_TRUE(std::filesystem::is_empty(path("a")));

  put(path("target"), "kept");
  std::filesystem::create_symlink(path("target"), path("b/link"));
  // Both writing openers go through the member-pointer loop; O_NOFOLLOW makes each refuse the link
  // with ELOOP, so "kept" in the target stays.
  for (auto open : {&Dir::create_truncated, &Dir::open_for_append}) {
    Result<File, IoError> r = (dir.*open)("link");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), ELOOP);
  }
  EXPECT_EQ(slurp(path("target")), "kept");
  ASSERT_TRUE(dir.remove("g").ok());
  EXPECT_FALSE(std::filesystem::exists(path("b/g")));

  // Once the directory is gone, the open descriptor still works but is_removed turns true.
  std::filesystem::remove_all(path("b"));
  EXPECT_TRUE(*dir.is_removed());
}

TEST_F(FileIoTest, WriteFileAtomicallyReplacesTheTargetWhole) {
  put(path("target"), "old");
  ASSERT_TRUE(write_file_atomically(path("target"), path("target.tmp"), "new contents").ok());
  EXPECT_EQ(slurp(path("target")), "new contents");
  EXPECT_EQ(file_status(path("target.tmp")).value(), FileStatus::NotFound);

  std::string big = pattern(30000);
  // The second piece, 29990 bytes, is larger than the buffer, so the filler exercises the
  // direct-write path inside the atomic write.
  auto filled = write_file_atomically(path("target"), path("target.tmp"), [&](BufferedWriter& w) -> Result<void, IoError> {
    LUMRA_TRY(w.write(big.substr(0, 10)));
    return w.write(big.substr(10));
  });
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(slurp(path("target")), big);
}

TEST_F(FileIoTest, WriteFileAtomicallyFailureLeavesTargetAndRemovesTemp) {
  put(path("target"), "old");
  ASSERT_EQ(::mkdir(path("dir_target").c_str(), 0700), 0);
  // Renaming a file over a non-empty directory fails, so the third case fails only at the rename,
  // after the data was written and synced.
  put(path("dir_target/keep"), "x");  // a non-empty directory cannot be renamed over

  struct Case {
    const char* name;
    std::string target;
    std::function<Result<void, IoError>(BufferedWriter&)> fill;
    bool arm_write_fault;
  };
  const Case cases[] = {
      {"filler fails", path("target"),
       [](BufferedWriter& w) -> Result<void, IoError> {
         LUMRA_TRY(w.write("partial"));
         return IoError::invalid_data("stop");
       },
       false},
      {"write fails", path("target"), [](BufferedWriter& w) { return w.write("partial"); }, true},
      {"rename fails", path("dir_target"), [](BufferedWriter& w) { return w.write("partial"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nth_call 1 strikes the first write_all, which here is the one made when the buffered
    // "partial" is written out.
    if (c.arm_write_fault) set_write_fault_for_testing({WriteFaultKind::Short, 1, ENOSPC});
    EXPECT_FALSE(write_file_atomically(c.target, path("t.tmp"), c.fill).ok());
    EXPECT_EQ(file_status(path("t.tmp")).value(), FileStatus::NotFound);
    EXPECT_EQ(slurp(path("target")), "old");
  }
}

// Remembers the directory events, in order.
class DirectoryEvents final : public FileEventRecorder {
 public:
  void record(const FileEvent& e) override {
    // Only directory events are kept; Open, Write and other kinds are ignored, so the expected
    // lists stay short.
    if (e.kind == FileEvent::Kind::MakeDirectory) seen.push_back("mkdir " + std::string(e.path));
    if (e.kind == FileEvent::Kind::SyncDirectory) seen.push_back("sync " + std::string(e.path));
  }
  std::vector<std::string> seen;
};

TEST_F(FileIoTest, EveryDirectoryMadeIsSyncedIntoItsParent) {
  // "a" is made before the recorder is installed, so only b and c appear, each followed by a sync
  // of its parent.
  ASSERT_TRUE(create_dir_all(path("a")).ok());
  DirectoryEvents events;
  set_file_event_recorder_for_testing(&events);
  ASSERT_TRUE(create_dir_all(path("a/b/c")).ok());
  ASSERT_TRUE(create_dir_all(path("a/b")).ok());  // nothing made, nothing synced
  set_file_event_recorder_for_testing(nullptr);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"mkdir " + path("a/b"), "sync " + path("a"),
                                                   "mkdir " + path("a/b/c"), "sync " + path("a/b")}));
}

// The states the recorder builds hold what was synced and no more than was written.
TEST_F(FileIoTest, PowerLossStatesKeepSyncedDataAndMayDropTheRest) {
  using power_loss::DiskState;
  put(path("old"), "kept");
  power_loss::PowerLossRecorder rec(dir_);
  {
    File f = File::open_for_append(path("log")).value();
    ASSERT_TRUE(f.write_all("ab", 2).ok());
    ASSERT_TRUE(f.sync().ok());
    ASSERT_TRUE(sync_directory(dir_).ok());
    ASSERT_TRUE(f.write_all("cdefgh", 6).ok());
    ASSERT_TRUE(f.write_all("ij", 2).ok());
  }
  ASSERT_TRUE(rename_file(path("old"), path("new")).ok());
  rec.stop();
  const std::vector<DiskState> states = rec.states_after(rec.event_count());
  std::set<std::string> logs, names;
  for (const DiskState& s : states) {
    // Every state must still hold the synced "ab"; the last expected value keeps "ij" at offsets 8
    // and 9 while "cdefgh" is lost as zero bytes.
    logs.insert(s.files.at("log"));
    names.insert(s.files.count("old") ? "old" : "new");
    // Whether or not the power cut drops the rename, the file must have exactly one name.
    EXPECT_EQ(s.files.count("old") + s.files.count("new"), 1u) << s.how;
  }
  // Synced only, prefixes cut inside and between writes, and the last write without the one before.
  EXPECT_EQ(logs, (std::set<std::string>{"ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh",
                                          "abcdefghi", "abcdefghij", std::string("ab\0\0\0\0\0\0ij", 10)}));
  EXPECT_EQ(names, (std::set<std::string>{"old", "new"}));  // the rename was never synced
  // Before the directory sync the log's name itself could be lost.
  bool without_log = false;
  for (const DiskState& s : rec.states_after(3)) without_log |= s.files.count("log") == 0;
  EXPECT_TRUE(without_log);
}

TEST_F(FileIoTest, DirectorySyncFaultFailsTheNextCallsOnlyAndSyncsNothing) {
  DirectoryEvents events;
  set_file_event_recorder_for_testing(&events);
  // One failure is armed: the failed call syncs nothing, so it records no event, and only the
  // second call appears.
  set_directory_sync_fault_for_testing(1);
  EXPECT_EQ(sync_directory(dir_).error().text(), "Input/output error (os error 5)");
  EXPECT_TRUE(sync_directory(dir_).ok());
  set_file_event_recorder_for_testing(nullptr);
  EXPECT_EQ(events.seen, std::vector<std::string>{"sync " + dir_});
}

// Each directory keeps its own unsynced entries, and a cut that was never synced
// may be lost while a later write over the cut-off bytes is kept.
TEST_F(FileIoTest, PowerLossStatesCoverSubdirectoriesAndLostCuts) {
  ASSERT_TRUE(create_dir_all(path("c")).ok());
  put(path("c/f"), "0123");
  power_loss::PowerLossRecorder rec(dir_);
  {
    File f = File::open_for_append(path("c/f")).value();
    ASSERT_TRUE(f.truncate(1).ok());
    ASSERT_TRUE(f.write_all("xy", 2).ok());
  }
  ASSERT_TRUE(rename_file(path("c"), path("d")).ok());
  rec.stop();
  std::set<std::string> contents;
  std::set<std::set<std::string>> dirs;
  for (const power_loss::DiskState& s : rec.states_after(rec.event_count())) {
    dirs.insert(s.dirs);
    ASSERT_EQ(s.files.size(), 1u) << s.how;
    contents.insert(s.files.begin()->second);
    EXPECT_EQ(s.files.begin()->first, *s.dirs.begin() + "/f") << s.how;
  }
  EXPECT_EQ(dirs, (std::set<std::set<std::string>>{{"c"}, {"d"}}));
  // The truncate to "0" was never synced: "0123" loses both changes; "0x" and "0xy" keep the cut
  // and part of the write; "0xy3" loses the cut but keeps the write over bytes 1 and 2.
  EXPECT_EQ(contents, (std::set<std::string>{"0123", "0", "0x", "0xy", "0xy3"}));
}

}  // namespace
}  // namespace lumra
