#include "core/util/rw_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace lumra {
namespace {

// Readers that keep the lock held by at least one of them at every moment
// (each overlaps the next) must not keep a writer out: with a lock that
// prefers readers, as glibc's default does, the writer below never gets in.
TEST(RwLockTest, WriterGetsInUnderAStreamOfOverlappingReaders) {
  RwLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock hold(lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::future<void> writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) std::unique_lock hold(lock);
  });
  const bool done = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop.store(true);
  for (std::thread& t : readers) t.join();
  writer.wait();
  EXPECT_TRUE(done) << "the writer was starved";
}

TEST(RwLockTest, WritersExcludeReadersAndEachOther) {
  RwLock lock;
  uint64_t a = 0, b = 0;  // equal whenever the lock is free
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          std::unique_lock hold(lock);
          ++a;
          ++b;
        } else {
          std::shared_lock hold(lock);
          if (a != b) torn.store(true);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 20000u);
  EXPECT_EQ(b, 20000u);
}

// A lock that may not be waited for is taken beside readers and left while a
// writer holds it, and read_locked then leaves the read undone.
TEST(RwLockTest, TryTakesTheReadLockUnlessAWriterHoldsIt) {
  RwLock lock;
  int reads = 0;
  const auto try_elsewhere = [&] {
    return std::async(std::launch::async, [&] {
      return read_locked(lock, LockWait::Try, [&] { return ++reads; }).has_value();
    }).get();
  };
  EXPECT_TRUE(try_elsewhere());
  {
    std::shared_lock reader(lock);
    EXPECT_TRUE(try_elsewhere());
  }
  {
    std::unique_lock writer(lock);
    EXPECT_FALSE(try_elsewhere());
  }
  EXPECT_TRUE(try_elsewhere());
  EXPECT_EQ(reads, 3);
}

// A child made by fork() copies the lock as the parent's threads had it: here
// held by a reader and waited for by a writer, neither of which the child
// has. Renewed, it is free there in both modes; the child gives up after a
// minute rather than hang.
TEST(RwLockTest, RenewedInAForkedChildItIsFreeWhateverTheParentHeld) {
  RwLock lock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread reader([&] {
    std::shared_lock hold(lock);
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  std::thread writer([&] { std::unique_lock hold(lock); });
  while (lock.try_lock_shared()) {  // fails once the writer waits
    lock.unlock_shared();
    std::this_thread::yield();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    lock.renew_in_forked_child();
    lock.lock();
    lock.unlock();
    const bool shared = lock.try_lock_shared();
    if (shared) lock.unlock_shared();
    ::_exit(shared ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  release.set_value();
  reader.join();
  writer.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lumra
