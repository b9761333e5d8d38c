/*
 * Tests VectorStore against real files. Each test gets a temporary directory, writes floats into a
 * newly numbered vectors file and maps it with MmapFile. The tests check that a mapped store sees
 * only its first float_count floats. They check that make_owned copies those floats with exact
 * capacity and unmaps the file, which is looked up in /proc/self/maps, and that misuse throws
 * InternalFailure. They also check that a cosine HnswIndex keeps its row squares bit-identical to
 * freshly computed ones through add, insert_batch, update_vector and a copy.
 */
#include "core/index/vector_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/util/check.h"

namespace lumra::index {
namespace {

class VectorStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the name of the directory it
    // created.
    char tmpl[] = "/tmp/vector_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A vectors file: the given floats, then `trailing` more (the stored norms).
  std::unique_ptr<MmapFile> map_floats(const std::vector<float>& floats, size_t trailing = 0) {
    // Each call writes a new file name, so earlier mappings keep their own file; path_ remembers
    // only the last one, for file_is_mapped.
    const std::string path = dir_ + "/vectors" + std::to_string(files_++) + ".bin";
    path_ = path;
    std::vector<float> all = floats;
    // The trailing floats are all -1, so a store that read past float_count would fail the
    // comparisons.
    all.insert(all.end(), trailing, -1.0f);
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // With no floats nothing is written, and the file stays zero bytes long.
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
    // While the file is mapped, its path appears in the maps text; once it is unmapped, the path
    // is gone.
    return text.str().find(path_) != std::string::npos;
  }

  std::string dir_;
  std::string path_;
  int files_ = 0;
};

TEST_F(VectorStoreTest, MappedAndOwnedStoresAgreeOnEveryRow) {
  std::vector<float> floats(3 * 1024);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.25f - 7.0f;
  // Three trailing floats follow the 3072 stored ones, and the store is given only 3072.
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
  // make_owned builds its copy from the view's range, so capacity equals size, here 3072.
  EXPECT_EQ(store.owned().capacity(), floats.size());
  // Once the store is owned, floats() views the owned array itself.
  EXPECT_EQ(store.floats().data(), store.owned().data());
}

TEST_F(VectorStoreTest, MakeOwnedOnAnOwnedStoreChangesNothing) {
  VectorStore store;
  EXPECT_FALSE(store.is_mapped());
  EXPECT_EQ(store.float_count(), 0u);
  store.owned() = {1, 2, 3};
  // The raised capacity of 100 would be lost if make_owned recopied an owned store; the checks
  // below see it kept, along with the same data pointer.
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
  // Three floats of a two-float file fail the size check in mapped.
  EXPECT_THROW((void)VectorStore::mapped(map_floats({1, 2}), 3), InternalFailure);
  EXPECT_THROW((void)VectorStore::mapped(nullptr, 0), InternalFailure);
}

// The row squares follow every way rows reach or change in a cosine index:
// one by one, a batch linked in parallel, updates (to hostile rows too) and
// an index assembled from loaded parts. Each is checked twice: the squares
// against the rows, and the walk's distances against distance() bit for bit.
TEST_F(VectorStoreTest, RowSquaresFollowEveryWritePathOfACosineIndex) {
  // The test is skipped where CosineFromSquares::picked() is not enabled, because there is no
  // squares path to check.
  if (!CosineFromSquares::picked().enabled()) GTEST_SKIP() << "cosine from squares is off on this processor";
  constexpr size_t kDim = 24;
  // A fixed seed keeps the rows and queries the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto random_rows = [&](size_t n) {
    std::vector<float> rows(n * kDim);
    for (float& x : rows) x = normal(rng);
    return rows;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto expect_in_step = [&](const HnswIndex& index, const char* stage) {
    SCOPED_TRACE(stage);
    const std::span<const RowSquare> squares = index.vector_store().row_squares();
    ASSERT_EQ(squares.size(), index.node_count());
    for (uint32_t s = 0; s < index.node_count(); ++s) {
      const std::span<const float> row = index.get_vector(s);
      const RowSquare want = CosineFromSquares::picked().row_square(row.data(), kDim);
      // memcmp compares bytes, so squares of rows with NaN still compare equal when bit-identical,
      // which == on floats would never report.
      ASSERT_EQ(std::memcmp(&squares[s], &want, sizeof want), 0) << "slot " << s;
    }
    const std::vector<float> queries = random_rows(4);
    for (size_t q = 0; q < 4; ++q) {
      const std::span<const float> query(queries.data() + q * kDim, kDim);
      // Each candidate the walk returns has its distance compared with distance() computed
      // directly from the stored row.
      for (const Candidate& c : index.search_layer(query, index.entry_point(), index.node_count(), 0)) {
        const float want = distance(query, index.get_vector(c.slot), Metric::Cosine);
        ASSERT_EQ(std::memcmp(&c.distance, &want, sizeof want), 0) << "slot " << c.slot;
      }
    }
  };

  HnswIndex index(kDim, Metric::Cosine, 8, 40);
  const std::vector<float> singles = random_rows(20);
  for (size_t i = 0; i < 20; ++i) index.add(std::span<const float>(singles.data() + i * kDim, kDim));
  expect_in_step(index, "add");

  std::vector<float> batch = random_rows(400);
  // Row 3 is all zeros, row 5 holds a NaN, row 6 an infinity, and row 7 values whose squares
  // overflow a float. The squares must follow these degenerate rows too.
  std::fill_n(batch.begin() + 3 * kDim, kDim, 0.0f);
  batch[5 * kDim + 2] = nan;
  batch[6 * kDim] = inf;
  std::fill_n(batch.begin() + 7 * kDim, kDim, 1e30f);
  index.insert_batch(batch);
  expect_in_step(index, "insert_batch");

  const std::vector<float> updates = random_rows(3);
  index.update_vector(4, std::span<const float>(updates.data(), kDim));
  // Slot 300 is a batch row; it is updated here to all zeros.
  index.update_vector(300, std::vector<float>(kDim, 0.0f));
  // The entry point is updated too, so the walk starts from a row whose square was just redone.
  index.update_vector(index.entry_point(), std::span<const float>(updates.data() + kDim, kDim));
  std::vector<float> hostile(updates.begin() + 2 * kDim, updates.end());
  // Row 9 gets a negative infinity among ordinary values.
  hostile[1] = -inf;
  index.update_vector(9, hostile);
  expect_in_step(index, "update_vector");

  // The copy's squares must match its own rows as well, checked through the same lambda.
  const HnswIndex loaded = test_data::copy_of(index);
  expect_in_step(loaded, "assemble");
}

}  // namespace
}  // namespace lumra::index
