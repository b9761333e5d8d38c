#include "core/util/mmap_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumra {
namespace {

class MmapFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mmap_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return path;
  }

  std::string dir_;
};

TEST_F(MmapFileTest, MapsTheWholeFile) {
  const std::string bytes = std::string("lumra\0vectors", 13) + std::string(10000, 'x');
  auto file = MmapFile::open(write_file("data.bin", bytes));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ((*file)->size_bytes(), bytes.size());
  EXPECT_EQ(std::memcmp((*file)->data(), bytes.data(), bytes.size()), 0);
}

TEST_F(MmapFileTest, MappingOutlivesTheFile) {
  const std::string path = write_file("gone.bin", "abcd");
  auto file = MmapFile::open(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(std::memcmp((*file)->data(), "abcd", 4), 0);
}

TEST_F(MmapFileTest, ZeroLengthFileMapsAsAnEmptyView) {
  auto file = MmapFile::open(write_file("empty.bin", ""));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->size_bytes(), 0u);
}

TEST_F(MmapFileTest, MissingFileIsAnOsError) {
  auto file = MmapFile::open(dir_ + "/missing.bin");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), IoErrorKind::Os);
  EXPECT_EQ(file.error().os_code(), ENOENT);
  EXPECT_EQ(file.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumra
