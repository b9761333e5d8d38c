/*
 * Exercises the global ThreadPool: exact coverage of [0, n) by pieces, exception propagation after
 * every piece finishes, concurrent callers, inline nested calls and LUMRA_NUM_THREADS parsing. The
 * fork tests run their checks in a child process, which builds its own pool from the environment
 * variable set just before the fork. Each child reports failure through a distinct exit status.
 * Under ThreadSanitizer the fork tests are skipped.
 */
#include "core/index/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/index/hnsw_index.h"

#if defined(__SANITIZE_THREAD__)
// Detects ThreadSanitizer under GCC's macro or Clang's feature check, so the fork tests can skip.
#define LUMRA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMRA_TEST_TSAN 1
#endif
#endif

namespace lumra::index {
namespace {

class ThreadPoolTest : public ::testing::Test {
 protected:
  ThreadPool& pool() { return ThreadPool::global(); }

  // Runs parallel_for over [0, n) and returns how often each index was
  // visited; fails the test on an empty or out-of-range piece.
  std::vector<int> visit_counts(size_t n) {
    // Pieces run on several workers at once, so each counter must be atomic.
    auto counts = std::make_unique<std::atomic<int>[]>(n);
    pool().parallel_for(n, [&](size_t begin, size_t end) {
      EXPECT_LT(begin, end);
      EXPECT_LE(end, n);
      // The bound on n keeps a bad piece from writing past the array once its EXPECT has already
      // recorded the failure.
      for (size_t i = begin; i < end && i < n; ++i) counts[i].fetch_add(1);
    });
    std::vector<int> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = counts[i].load();
    return out;
  }
};

TEST_F(ThreadPoolTest, PiecesCoverTheRangeExactlyOnce) {
  size_t workers = pool().size();
  ASSERT_GE(workers, 1u);
  // parallel_for makes min(n, 4 × workers) pieces, so the sizes step across that point. Below it
  // each piece holds one index; at 4 × workers + 1 one piece holds two. An n of 1 runs inline on
  // the caller.
  const size_t sizes[] = {1, 2, 3, 7, workers, 4 * workers - 1, 4 * workers, 4 * workers + 1, 1000, 100'003};
  for (size_t n : sizes) {
    std::vector<int> counts = visit_counts(n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(counts[i], 1) << "n=" << n << " i=" << i;
  }
}

TEST_F(ThreadPoolTest, EmptyRangeNeverCallsFn) {
  bool called = false;
  pool().parallel_for(0, [&](size_t, size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST_F(ThreadPoolTest, ThrowingPieceComesBackAfterEveryPieceRan) {
  // With n = 1 the call runs inline and the exception leaves fn directly. Larger n go through the
  // workers, where the first error is stored and rethrown only after done reaches pieces.
  for (size_t n : {size_t{1}, size_t{64}, size_t{1000}}) {
    std::atomic<size_t> visited{0};
    try {
      pool().parallel_for(n, [&](size_t begin, size_t end) {
        // Slow pieces: if the caller returned early, visited would fall short.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        visited.fetch_add(end - begin);
        if (begin == 0) throw std::runtime_error("first piece failed");
      });
      ADD_FAILURE() << "no exception for n=" << n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first piece failed");
    }
    EXPECT_EQ(visited.load(), n);
  }
}

// Every piece throws and only the first stored error survives. Which piece stored it depends on
// timing, so only the message prefix is checked.
TEST_F(ThreadPoolTest, OneOfSeveralFailuresIsRethrown) {
  std::atomic<size_t> visited{0};
  try {
    pool().parallel_for(500, [&](size_t begin, size_t end) {
      visited.fetch_add(end - begin);
      throw std::out_of_range("piece " + std::to_string(begin));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()).rfind("piece ", 0), 0u);
  }
  EXPECT_EQ(visited.load(), 500u);
  // The pool stays usable after a failed job.
  std::vector<int> counts = visit_counts(300);
  for (int c : counts) ASSERT_EQ(c, 1);
}

TEST_F(ThreadPoolTest, ConcurrentCallersEachGetTheirOwnJob) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        // Sizes from 1 to 500 vary per caller and round, so jobs of different piece counts share
        // the queue at once.
        size_t n = static_cast<size_t>(1 + (c * 37 + r * 11) % 500);
        std::atomic<uint64_t> sum{0};
        pool().parallel_for(n, [&](size_t begin, size_t end) {
          uint64_t local = 0;
          for (size_t i = begin; i < end; ++i) local += i + 1;
          sum.fetch_add(local);
        });
        // The sum of i + 1 over [0, n) is n(n + 1)/2; a piece run twice, skipped or credited to
        // another job breaks it.
        if (sum.load() != n * (n + 1) / 2) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ThreadPoolTest, NestedCallFromAWorkerRunsInline) {
  // Every worker blocks in a nested call at once; a nested call that queued
  // work and waited for it would never return.
  size_t outer = pool().size() * 4;
  std::atomic<size_t> inner_total{0};
  std::atomic<int> moved_thread{0};
  pool().parallel_for(outer, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::thread::id me = std::this_thread::get_id();
      pool().parallel_for(100, [&](size_t b, size_t e) {
        if (std::this_thread::get_id() != me) moved_thread.fetch_add(1);
        inner_total.fetch_add(e - b);
      });
    }
  });
  EXPECT_EQ(inner_total.load(), outer * 100);
  EXPECT_EQ(moved_thread.load(), 0);
}

TEST_F(ThreadPoolTest, ParseThreadCountAcceptsOnlyPositiveDecimals) {
  struct Case {
    const char* text;
    size_t want;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"000", 0},
      {"1", 1},
      {"8", 8},
      {"007", 7},
      {"64", 64},
      {"-1", 0},
      {"+4", 0},
      {" 4", 0},
      {"4 ", 0},
      {"4x", 0},
      {"3.5", 0},
      {"0x10", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadPool::parse_thread_count(c.text), c.want) << (c.text ? c.text : "(null)");
  }
}

// Runs body in a forked child and returns its exit status (-1 when it did not
// exit normally); a child that hangs is killed by an alarm.
template <class Body>
int run_in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    // SIGALRM's default action ends a hung child, which then shows as -1. _exit keeps the child
    // from running exit handlers it shares with the parent's test process.
    alarm(30);
    _exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ThreadPoolTest, ChildAfterForkBuildsAFreshPool) {
#if LUMRA_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  // Creates the parent's pool before the fork, so the child has one to abandon.
  ThreadPool& parent_pool = pool();
  // Keep the parent's workers busy across the fork, so the child inherits a
  // pool whose lock may be held and whose threads it does not have.
  std::atomic<bool> release{false};
  std::thread busy([&] {
    pool().parallel_for(parent_pool.size() * 4, [&](size_t, size_t) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  // Gives the workers time to claim their pieces, so the fork most likely happens mid-job.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Set before the fork so only the child's fresh pool reads 3; the parent's pool already exists.
  ASSERT_EQ(setenv("LUMRA_NUM_THREADS", "3", 1), 0);
  int status = run_in_child([&parent_pool] {
    ThreadPool& child_pool = ThreadPool::global();
    // Distinct codes 2, 3 and 4 tell which check failed in the child.
    if (&child_pool == &parent_pool) return 2;
    if (child_pool.size() != 3) return 3;
    std::atomic<uint64_t> sum{0};
    child_pool.parallel_for(10'000, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) sum.fetch_add(i);
    });
    // 0 + 1 + … + 9999 = 10000 × 9999 / 2.
    if (sum.load() != 10'000ull * 9'999 / 2) return 4;
    return 0;
  });
  unsetenv("LUMRA_NUM_THREADS");
  EXPECT_EQ(status, 0);

  release.store(true);
  busy.join();
  // The parent's pool is undisturbed.
  EXPECT_EQ(&pool(), &parent_pool);
  std::vector<int> counts = visit_counts(777);
  for (int c : counts) ASSERT_EQ(c, 1);
}

TEST_F(ThreadPoolTest, HugeThreadCountIsHeldToABoundAndABatchGoesInWhole) {
#if LUMRA_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  // Run in a child so that the clamp applies to a pool made there with this value, while the
  // parent's pool is left as it was.
  ASSERT_EQ(setenv("LUMRA_NUM_THREADS", "18446744073709551615", 1), 0);
  const int status = run_in_child([] {
    const size_t size = ThreadPool::global().size();
    // The clamp to kMaxThreads gives at most 1024 workers, and the pool keeps at least one.
    if (size == 0 || size > 1024) return 2;
    // A batch beyond the sequential part runs on the pool: every row stored,
    // linked and counted.
    HnswIndex index(4, Metric::Euclidean, 4, 20);
    // 1200 floats, which insert_batch takes as the 300 rows the checks below count.
    std::vector<float> rows(300 * 4);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>((i * 7919) % 1000);
    if (index.insert_batch(rows).size() != 300) return 3;
    if (index.node_count() != 300 || index.live_count() != 300) return 4;
    return 0;
  });
  unsetenv("LUMRA_NUM_THREADS");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lumra::index
