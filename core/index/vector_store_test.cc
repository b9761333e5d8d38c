#include "core/index/vector_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/check.h"

namespace lumra::index {
namespace {

class VectorStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vector_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A vectors file: the given floats, then `trailing` more (the stored norms).
  std::unique_ptr<MmapFile> map_floats(const std::vector<float>& floats, size_t trailing = 0) {
    const std::string path = dir_ + "/vectors" + std::to_string(files_++) + ".bin";
    path_ = path;
    std::vector<float> all = floats;
    all.insert(all.end(), trailing, -1.0f);
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!all.empty()) {
      EXPECT_EQ(std::fwrite(all.data(), sizeof(float), all.size(), f), all.size());
    }
    std::fclose(f);
    auto file = MmapFile::open(path);
    EXPECT_TRUE(file.ok());
    return std::move(file).value();
  }

  // Whether this process still maps the last vectors file.
  bool file_is_mapped() const {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(path_) != std::string::npos;
  }

  std::string dir_;
  std::string path_;
  int files_ = 0;
};

TEST_F(VectorStoreTest, MappedAndOwnedStoresAgreeOnEveryRow) {
  std::vector<float> floats(3 * 1024);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.25f - 7.0f;
  VectorStore store = VectorStore::mapped(map_floats(floats, 3), floats.size());
  ASSERT_TRUE(store.is_mapped());
  ASSERT_TRUE(file_is_mapped());
  ASSERT_EQ(store.float_count(), floats.size());  // the trailing norms are not part of the store
  EXPECT_TRUE(std::equal(floats.begin(), floats.end(), store.floats().begin()));

  store.make_owned();
  EXPECT_FALSE(store.is_mapped());
  EXPECT_FALSE(file_is_mapped()) << "make_owned releases the mapping";
  ASSERT_EQ(store.float_count(), floats.size());
  EXPECT_EQ(store.owned(), floats);
  EXPECT_EQ(store.owned().capacity(), floats.size());
  EXPECT_EQ(store.floats().data(), store.owned().data());
}

TEST_F(VectorStoreTest, MakeOwnedOnAnOwnedStoreChangesNothing) {
  VectorStore store;
  EXPECT_FALSE(store.is_mapped());
  EXPECT_EQ(store.float_count(), 0u);
  store.owned() = {1, 2, 3};
  store.owned().reserve(100);
  const float* data = store.owned().data();
  store.make_owned();
  EXPECT_EQ(store.owned().data(), data);
  EXPECT_EQ(store.owned().capacity(), 100u);
  EXPECT_EQ(store.owned(), (std::vector<float>{1, 2, 3}));
}

TEST_F(VectorStoreTest, ZeroLengthFileMapsAsAnEmptyStore) {
  VectorStore store = VectorStore::mapped(map_floats({}), 0);
  EXPECT_TRUE(store.is_mapped());
  EXPECT_EQ(store.float_count(), 0u);
  EXPECT_TRUE(store.floats().empty());
  store.make_owned();
  EXPECT_FALSE(store.is_mapped());
  EXPECT_TRUE(store.owned().empty());
}

TEST_F(VectorStoreTest, MisuseIsAnInternalFailure) {
  VectorStore store = VectorStore::mapped(map_floats({1, 2}), 2);
  EXPECT_THROW(store.owned(), InternalFailure);
  EXPECT_THROW((void)VectorStore::mapped(map_floats({1, 2}), 3), InternalFailure);
  EXPECT_THROW((void)VectorStore::mapped(nullptr, 0), InternalFailure);
}

}  // namespace
}  // namespace lumra::index
