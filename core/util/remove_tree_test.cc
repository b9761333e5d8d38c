#include "core/util/remove_tree.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/util/power_loss_test_util.h"

namespace lumra {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumra_remove_tree_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Everything a walk that follows links would destroy.
    fs::create_directories(root_ / "victim/sub");
    put(root_ / "victim/keep");
    put(root_ / "victim/sub/keep");
    put(root_ / "victim_file");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p) { std::ofstream(p) << "data"; }

  void expect_victims_intact() const {
    EXPECT_TRUE(fs::exists(root_ / "victim/keep"));
    EXPECT_TRUE(fs::exists(root_ / "victim/sub/keep"));
    EXPECT_TRUE(fs::exists(root_ / "victim_file"));
  }

  fs::path root_;
};

TEST_F(RemoveTreeTest, RemovesTheTreeAndEveryLinkInItAsALink) {
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "a/b/c");
  put(tree / "graph.lumra");
  put(tree / "a/b/c/deep");
  fs::create_directory_symlink(root_ / "victim", tree / "dir_link");
  fs::create_directory_symlink(root_ / "victim", tree / "a/b/nested_link");
  fs::create_symlink(root_ / "victim_file", tree / "file_link");
  fs::create_symlink(root_ / "nowhere", tree / "dangling");

  ASSERT_TRUE(remove_tree(tree.string()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  expect_victims_intact();
}

TEST_F(RemoveTreeTest, ALinkAtThePathIsRemovedAndItsTargetKept) {
  for (const fs::path& target : {root_ / "victim", root_ / "victim_file"}) {
    const fs::path link = root_ / "link";
    fs::create_symlink(target, link);
    ASSERT_TRUE(remove_tree(link.string()).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    expect_victims_intact();
  }
}

TEST_F(RemoveTreeTest, RefusesAPlainFileAndReportsAMissingPath) {
  auto file = remove_tree((root_ / "victim_file").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().os_code(), ENOTDIR);
  EXPECT_EQ(file.error().text(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(root_ / "victim_file"));

  auto missing = remove_tree((root_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// A racer keeps swapping a directory of the tree for a link to the victim while
// the walk runs; whatever the walk meets, the victim survives.
TEST_F(RemoveTreeTest, DirectoriesSwappedForLinksDuringTheWalkAreNotFollowed) {
  for (int round = 0; round < 40; ++round) {
    const fs::path tree = root_ / "tree";
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(tree / ("d" + std::to_string(i)));
      put(tree / ("d" + std::to_string(i)) / "f");
    }
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      // The walk runs under the tree's hidden name once it has left its own.
      const fs::path hidden = root_ / ".tree.removing";
      for (int i = 0; !stop.load(); i = (i + 1) % 40) {
        const std::string d = ((i < 20 ? tree : hidden) / ("d" + std::to_string(i % 20))).string();
        const std::string aside =
            (root_ / ("aside" + std::to_string(round) + "_" + std::to_string(i))).string();
        if (::rename(d.c_str(), aside.c_str()) == 0) {
          (void)::symlink((root_ / "victim").c_str(), d.c_str());
        }
      }
    });
    (void)remove_tree(tree.string());  // may fail when the racer adds entries behind it
    stop = true;
    racer.join();
    expect_victims_intact();
    fs::remove_all(tree);
    fs::remove_all(root_ / ".tree.removing");
  }
}

// A power loss at any moment of a removal finds the tree whole under its name or
// gone from it, and gone for good once the call has returned; a sibling stays.
TEST_F(RemoveTreeTest, APowerLossFindsTheTreeWholeOrGone) {
  const fs::path parent = root_ / "parent";
  fs::create_directories(parent / "c/sub");
  fs::create_directories(parent / ".c.removing");  // left by a removal a power loss cut short
  const std::map<std::string, std::string> tree_files = {
      {"c/graph.lumra", "data"}, {"c/vectors.bin", "data"}, {"c/wal.lumra", "data"}, {"c/sub/x", "data"}};
  for (const auto& [name, bytes] : tree_files) put(parent / name);
  put(parent / ".c.removing/old");
  put(parent / "other");
  power_loss::PowerLossRecorder rec(parent.string());
  ASSERT_TRUE(remove_tree((parent / "c").string()).ok());
  rec.stop();

  const size_t events = rec.event_count();
  for (size_t p = 0; p <= events; ++p) {
    for (const power_loss::DiskState& s : rec.states_after(p)) {
      std::map<std::string, std::string> under_c;
      for (const auto& [name, bytes] : s.files) {
        if (name.starts_with("c/")) under_c[name] = bytes;
      }
      const bool gone = !s.dirs.count("c") && under_c.empty();
      const bool whole = s.dirs.count("c") && s.dirs.count("c/sub") && under_c == tree_files;
      EXPECT_TRUE(p == events ? gone : gone || whole) << "after event " << p << " of " << events << ": " << s.how;
      EXPECT_EQ(s.files.count("other"), 1u) << s.how;
      if (p == events) {
        EXPECT_EQ(s.dirs, std::set<std::string>()) << "nothing hidden is left: " << s.how;
      }
    }
  }
}

}  // namespace
}  // namespace lumra
