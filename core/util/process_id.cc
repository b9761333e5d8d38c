/*
 * Keeps the process id in an anonymous private page that the kernel zeroes in each fork's child.
 * current_process_id returns the kept id, or asks getpid and stores the answer when it finds zero.
 * If the page cannot be set up, every call asks getpid.
 */
#include "core/util/process_id.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace lumra {
namespace {

// 0 in a process that has not asked since it began as a fork's child.
std::atomic<pid_t>* kept_process_id() {
  static std::atomic<pid_t>* const kept = []() -> std::atomic<pid_t>* {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Without wipe-on-fork, a child would read its parent's id from the inherited page.
    if (::madvise(p, page, MADV_WIPEONFORK) != 0) {
      ::munmap(p, page);
      return nullptr;
    }
    static_assert(std::atomic<pid_t>::is_always_lock_free);
    return new (p) std::atomic<pid_t>(0);
  }();
  return kept;
}

}  // namespace

pid_t current_process_id() {
  std::atomic<pid_t>* const kept = kept_process_id();
  if (kept == nullptr) return ::getpid();
  pid_t pid = kept->load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    // Relaxed order is enough, since threads that race here all store the same id.
    kept->store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace lumra
