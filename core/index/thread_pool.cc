#include "core/index/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/check.h"

namespace lumra::index {
namespace {

// Several pieces per worker, so a slow piece does not leave the others idle.
constexpr size_t kPiecesPerWorker = 4;

// More workers than this only cost memory and start-up time; a larger
// LUMRA_NUM_THREADS (a slip of the keyboard, 2^64 - 1) is held to it rather
// than failing every call that needs the pool.
constexpr size_t kMaxThreads = 1024;

// Set on the pool's own threads: a parallel_for from inside a piece runs
// inline, since waiting there for other workers could wait forever.
thread_local bool t_is_worker = false;

// Piece i of [0, n) split into `pieces` contiguous runs whose sizes differ by
// at most one; none is empty while pieces <= n, and nothing here overflows.
std::pair<size_t, size_t> piece_range(size_t n, size_t pieces, size_t i) {
  size_t base = n / pieces;
  size_t extra = n % pieces;
  size_t begin = i * base + std::min(i, extra);
  return {begin, begin + base + (i < extra ? 1 : 0)};
}

// One parallel_for call. Lives on the caller's stack; the caller leaves only
// after every piece has reported done, so no worker touches it afterwards.
struct Job {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t n = 0;
  size_t pieces = 0;
  size_t next = 0;  // the next piece nobody has claimed
  size_t done = 0;  // pieces that have finished, thrown or not
  std::exception_ptr error;
  std::condition_variable finished;
};

// The global pool is never destroyed: its workers sleep on its condition
// variable until the process ends, so exit never waits on them and no worker
// outlives the objects it uses.
std::atomic<ThreadPool*> g_pool{nullptr};
ThreadPool* g_abandoned = nullptr;  // guarded by g_create_mu
std::mutex g_create_mu;
bool g_atfork_registered = false;  // guarded by g_create_mu

// fork() must not split a pool's creation: the child would inherit a locked
// g_create_mu or a half-made pool.
void atfork_prepare() { g_create_mu.lock(); }
void atfork_parent() { g_create_mu.unlock(); }

}  // namespace

struct ThreadPool::Impl {
  // Guards queue, stop and every Job's next, done and error.
  std::mutex mu;
  std::condition_variable work;
  std::deque<Job*> queue;  // jobs with unclaimed pieces, oldest first
  bool stop = false;
  std::vector<std::thread> workers;
  // Pools abandoned by fork() children stay reachable from here.
  ThreadPool* abandoned_next = nullptr;

  void worker_main();
  static void atfork_child();
  // Caller holds g_create_mu.
  static void register_fork_handlers_locked();
};

// The child keeps none of the parent's workers, so it forgets the parent's
// pool without touching its lock (a thread that no longer exists may have
// held it) and makes a fresh pool on first use.
void ThreadPool::Impl::atfork_child() {
  ThreadPool* old = g_pool.load(std::memory_order_relaxed);
  if (old != nullptr) {
    old->impl_->abandoned_next = g_abandoned;
    g_abandoned = old;
  }
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_create_mu.unlock();
}

void ThreadPool::Impl::register_fork_handlers_locked() {
  if (g_atfork_registered) return;
  const int rc = pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  LUMRA_CHECK(rc == 0, "pthread_atfork failed");
  g_atfork_registered = true;
}

void ThreadPool::Impl::worker_main() {
  t_is_worker = true;
  std::unique_lock lock(mu);
  for (;;) {
    work.wait(lock, [this] { return stop || !queue.empty(); });
    if (queue.empty()) return;
    Job* job = queue.front();
    size_t piece = job->next++;
    if (job->next == job->pieces) queue.pop_front();
    lock.unlock();

    std::exception_ptr error;
    try {
      auto [begin, end] = piece_range(job->n, job->pieces, piece);
      (*job->fn)(begin, end);
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    if (error && !job->error) job->error = std::move(error);
    // Notified under mu: the caller cannot wake, return and destroy the job
    // before this thread lets go of the lock.
    if (++job->done == job->pieces) job->finished.notify_one();
  }
}

ThreadPool::ThreadPool(size_t threads) : impl_(new Impl) {
  impl_->workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      impl_->workers.emplace_back([impl = impl_] { impl->worker_main(); });
    } catch (const std::system_error&) {
      // The OS refused another thread: a smaller pool still does the work.
      if (impl_->workers.empty()) {
        delete impl_;
        throw;
      }
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->work.notify_all();
  for (std::thread& t : impl_->workers) t.join();
  delete impl_;
}

size_t ThreadPool::size() const { return impl_->workers.size(); }

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t begin, size_t end)>& fn) {
  if (n == 0) return;
  size_t pieces = std::min(n, impl_->workers.size() * kPiecesPerWorker);
  if (t_is_worker || pieces <= 1) {
    fn(0, n);
    return;
  }

  Job job;
  job.fn = &fn;
  job.n = n;
  job.pieces = pieces;
  std::unique_lock lock(impl_->mu);
  impl_->queue.push_back(&job);
  impl_->work.notify_all();
  job.finished.wait(lock, [&job] { return job.done == job.pieces; });
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

size_t ThreadPool::parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  size_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    size_t digit = static_cast<size_t>(*p - '0');
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void ThreadPool::register_fork_handlers() {
  std::lock_guard lock(g_create_mu);
  Impl::register_fork_handlers_locked();
}

ThreadPool& ThreadPool::global() {
  if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(g_create_mu);
  if (ThreadPool* pool = g_pool.load(std::memory_order_relaxed)) return *pool;
  Impl::register_fork_handlers_locked();
  size_t threads = parse_thread_count(std::getenv("LUMRA_NUM_THREADS"));
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  threads = std::min(threads, kMaxThreads);
  auto* pool = new ThreadPool(threads);
  g_pool.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace lumra::index
