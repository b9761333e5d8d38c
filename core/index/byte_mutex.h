#pragma once

#include <atomic>
#include <cstdint>

namespace lumra::index {

// A one-byte mutex over a plain byte that lives elsewhere (an array of them
// beside the data they guard, which can then grow like any byte array while
// nobody holds one): spins briefly, then waits on the byte's address.
// Satisfies Lockable, so std::lock_guard works with it.
// Byte values: 0 free, 1 held, 2 held with possible waiters.
class ByteMutex {
 public:
  explicit ByteMutex(uint8_t& byte) noexcept : state_(byte) {}

  void lock() noexcept {
    for (int i = 0; i < 64; ++i) {
      if (try_lock()) return;
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  bool try_lock() noexcept {
    uint8_t expected = 0;
    return state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic_ref<uint8_t> state_;
};

}  // namespace lumra::index
