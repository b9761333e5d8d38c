/*
 * Runs MmapFile and read_exact_at against real files. SetUp creates a fresh temporary directory
 * for each test, write_file puts bytes into it, and TearDown removes the whole tree. The cases
 * cover whole-file contents, a mapping that outlives unlink, reads after a truncation, an empty
 * file and a missing path.
 */
#include "core/util/mmap_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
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
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the created directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // Empty contents skip fwrite, but the file is still created.
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return path;
  }

  std::string dir_;
};

TEST_F(MmapFileTest, MapsTheWholeFile) {
  // The explicit length 13 keeps the NUL at byte 5, and the full 10013 bytes are compared, not a C
  // string.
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
  // Unlinking removes only the name, so the mapped bytes must stay readable.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(std::memcmp((*file)->data(), "abcd", 4), 0);
}

// Bytes read from a file that was cut after it was mapped: an error past the
// new end, never a signal, and the bytes before it as they are.
TEST_F(MmapFileTest, ReadExactAtStopsCleanlyAtACut) {
  const std::string bytes = std::string(5000, 'a') + std::string(5000, 'b');
  const std::string path = write_file("cut.bin", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto mapping = MmapFile::map(fd, bytes.size());
  ASSERT_TRUE(mapping.ok());
  EXPECT_EQ((*mapping)->size_bytes(), bytes.size());
  // The file now holds 4999 bytes, all 'a', so reading 2 bytes at 4997 returns bytes 4997 and
  // 4998.
  ASSERT_EQ(::truncate(path.c_str(), 4999), 0);
  std::string got(2, '\0');
  lumra::Result<void, IoError> r = read_exact_at(fd, 4997, got.data(), 2);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(got, "aa");
  // At 4998 one byte exists and then the file ends. 4999 and 9998 are at or past the new end. The
  // last offset exceeds off_t, so the check runs before pread. Each case must be UnexpectedEof.
  for (const uint64_t offset : {uint64_t{4998}, uint64_t{4999}, uint64_t{9998}, ~uint64_t{0} - 1}) {
    r = read_exact_at(fd, offset, got.data(), 2);
    ASSERT_FALSE(r.ok()) << offset;
    EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof) << offset;
  }
  ::close(fd);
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
  // from_errno gives the system message followed by " (os error N)" with N as the errno value.
  EXPECT_EQ(file.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumra
