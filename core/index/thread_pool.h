#pragma once

#include <cstddef>
#include <functional>

namespace lumra::index {

// The process-wide pool of worker threads. Made on first use with
// LUMRA_NUM_THREADS workers when that holds a positive integer, else one per
// logical processor, at most 1,024; made again in a child after fork(). Thread-safe: several
// threads may run parallel_for at once.
class ThreadPool {
 public:
  static ThreadPool& global();

  // Registers the global pool's fork handlers now, if they are not yet, rather
  // than at the pool's first use. A library whose own fork handler waits for
  // threads that may be making the pool registers its handler after calling
  // this: a thread that registers a handler while a fork runs its handlers
  // waits for that fork.
  static void register_fork_handlers();

  // The worker count that a LUMRA_NUM_THREADS value asks for: a decimal
  // integer above 0 made of digits only, or 0 when text is null or invalid.
  static size_t parse_thread_count(const char* text);

  // Number of threads that run pieces (the workers).
  size_t size() const;

  // Calls fn(begin, end) on contiguous pieces that cover [0, n), on the
  // workers, and returns once every piece has finished. When a piece throws,
  // the remaining pieces still run to completion and the first exception is
  // rethrown here. Called from a worker, it runs everything inline.
  void parallel_for(size_t n, const std::function<void(size_t begin, size_t end)>& fn);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

 private:
  explicit ThreadPool(size_t threads);
  struct Impl;
  Impl* impl_;
};

}  // namespace lumra::index
