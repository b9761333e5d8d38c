#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/util/check.h"

namespace lumra {

// A reader-writer lock that prefers writers: once a writer waits, new readers
// queue behind it, so a steady stream of overlapping readers cannot starve a
// writer (glibc's default rwlock, behind std::shared_mutex, lets them).
// Not recursive: a thread that holds it must not take it again in either mode,
// or it deadlocks behind a waiting writer. Meets SharedMutex, so std::unique_lock
// and std::shared_lock work with it. Thread-safe.
class RwLock {
 public:
  RwLock() : current_(new Slot) {}
  ~RwLock() {
    pthread_rwlock_destroy(&current_->lock);
    // Locks left behind by renew_in_forked_child() may still look held; they
    // are freed without ever being touched again.
    for (Slot* s = current_; s != nullptr;) delete std::exchange(s, s->left_behind);
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { LUMRA_CHECK(pthread_rwlock_wrlock(&current_->lock) == 0, "rwlock write lock"); }
  bool try_lock() { return pthread_rwlock_trywrlock(&current_->lock) == 0; }
  void unlock() { pthread_rwlock_unlock(&current_->lock); }

  void lock_shared() {
    int rc;
    // EAGAIN: the reader count is momentarily at its limit.
    while ((rc = pthread_rwlock_rdlock(&current_->lock)) == EAGAIN) {
    }
    LUMRA_CHECK(rc == 0, "rwlock read lock");
  }
  // Fails while a writer holds the lock or waits for it, and (rarely) while
  // the reader count is at its limit.
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&current_->lock) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&current_->lock); }

  // In a child made by fork(), before it starts a thread: the lock is free
  // again, whatever the parent's threads held of it or waited for at the fork.
  // The lock keeps their marks (a reader count, a writer it would hand over
  // to on its last release), which no thread in the child will ever clear;
  // so it is left behind untouched and a new one takes its place. No thread
  // of the child holds the lock or uses it meanwhile.
  void renew_in_forked_child() {
    auto* fresh = new Slot;
    fresh->left_behind = current_;
    current_ = fresh;
  }

 private:
  struct Slot {
    Slot() {
      pthread_rwlockattr_t attr;
      LUMRA_CHECK(pthread_rwlockattr_init(&attr) == 0, "rwlock attribute init");
      pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
      const int rc = pthread_rwlock_init(&lock, &attr);
      pthread_rwlockattr_destroy(&attr);
      LUMRA_CHECK(rc == 0, "rwlock init");
    }
    pthread_rwlock_t lock;
    Slot* left_behind = nullptr;  // the lock this one replaced in a forked child
  };
  Slot* current_;
};

// How a lock is taken: Block waits until it is free; Try takes it only when it
// can be had at once and otherwise leaves it.
enum class LockWait : uint8_t { Block, Try };

// A read lock on mu taken as `wait` says; with Try, owns_lock() tells whether it was.
inline std::shared_lock<RwLock> read_lock(RwLock& mu, LockWait wait) {
  if (wait == LockWait::Try) return std::shared_lock<RwLock>(mu, std::try_to_lock);
  return std::shared_lock<RwLock>(mu);
}

// read() under a read lock on mu taken as `wait` says; nullopt when Try found
// the lock taken, in which case read is not called.
template <class F>
auto read_locked(RwLock& mu, LockWait wait, F&& read) -> std::optional<std::invoke_result_t<F&>> {
  const std::shared_lock<RwLock> lock = read_lock(mu, wait);
  if (!lock.owns_lock()) return std::nullopt;
  return read();
}

}  // namespace lumra
