#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/index/thread_pool.h"

namespace lumra::index {
namespace {

using test_data::slots_of;

class HnswConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Several workers even on a small machine; an explicit setting wins.
    setenv("LUMRA_NUM_THREADS", "4", 0);
  }
};

TEST_F(HnswConcurrencyTest, ParallelBatchThenConcurrentSearchesAgreeWithSequentialOnes) {
  // 2,000 x 5,000 reaches the graph path; the 48 x 8 index stays exact.
  constexpr size_t kDim = 5000, kRows = 2000, kQueries = 8, kThreads = 4;
  HnswIndex big(kDim, Metric::Euclidean, 6, 16);
  big.insert_batch(test_data::low_rank_block(kRows, kDim, 51));
  ASSERT_GT(ThreadPool::global().size(), 1u);
  HnswIndex small(8, Metric::Cosine, 4, 20);
  small.insert_batch(test_data::low_rank_block(48, 8, 52));
  small.mark_deleted(3);
  // Most rows deleted, so exact scans read the packed live rows; the threads
  // below read `sparse`'s copy together, its twin's alone gives the reference.
  HnswIndex sparse(8, Metric::Cosine, 4, 20), sparse_twin(8, Metric::Cosine, 4, 20);
  for (HnswIndex* index : {&sparse, &sparse_twin}) {
    index->insert_batch(test_data::low_rank_block(48, 8, 55));
    for (uint32_t s = 0; s < 48; ++s) {
      if (s % 4 != 3) index->mark_deleted(s);
    }
  }
  const auto big_queries = test_data::low_rank_vectors(kQueries, kDim, 53);
  const auto small_queries = test_data::low_rank_vectors(kQueries, 8, 54);
  const auto odd = [](uint32_t s) { return s % 2 == 1; };

  struct Answers {
    std::vector<std::vector<uint32_t>> big, big_filtered, small, small_filtered, sparse, sparse_filtered;
  };
  const auto answer_all = [&](const HnswIndex& sparse_one) {
    Answers a;
    for (size_t i = 0; i < kQueries; ++i) {
      a.big.push_back(slots_of(big.search(big_queries[i], 10, 32)));
      a.big_filtered.push_back(slots_of(big.search_filtered(big_queries[i], 10, 32, odd)));
      a.small.push_back(slots_of(small.search(small_queries[i], 5, 10)));
      a.small_filtered.push_back(slots_of(small.search_filtered(small_queries[i], 5, 10, odd)));
      for (int pass = 0; pass < 3; ++pass) {
        a.sparse.push_back(slots_of(sparse_one.search(small_queries[i], 5, 10)));
        a.sparse_filtered.push_back(slots_of(sparse_one.search_filtered(small_queries[i], 5, 10, odd)));
      }
    }
    return a;
  };
  const Answers reference = answer_all(sparse_twin);
  ASSERT_EQ(reference.big[0].size(), 10u);

  // Readers only, as under the collection's read lock: every search of the
  // same index at once must give what it gives alone.
  std::vector<Answers> seen(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = answer_all(sparse); });
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t].big, reference.big);
    EXPECT_EQ(seen[t].big_filtered, reference.big_filtered);
    EXPECT_EQ(seen[t].small, reference.small);
    EXPECT_EQ(seen[t].small_filtered, reference.small_filtered);
    EXPECT_EQ(seen[t].sparse, reference.sparse);
    EXPECT_EQ(seen[t].sparse_filtered, reference.sparse_filtered);
  }
}

}  // namespace
}  // namespace lumra::index
