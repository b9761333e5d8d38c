#pragma once

#include <atomic>
#include <cstdint>

namespace lumra::index {

namespace detail {

// The locking protocol over one byte: 0 free, 1 held, 2 held with possible
// waiters. Spins briefly, then waits on the byte's address.
template <class Atomic>
void byte_lock(Atomic& state) noexcept {
  for (int i = 0; i < 64; ++i) {
    uint8_t expected = 0;
    if (state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
  while (state.exchange(2, std::memory_order_acquire) != 0) state.wait(2, std::memory_order_relaxed);
}

template <class Atomic>
bool byte_try_lock(Atomic& state) noexcept {
  uint8_t expected = 0;
  return state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

template <class Atomic>
void byte_unlock(Atomic& state) noexcept {
  if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
}

}  // namespace detail

// A one-byte mutex: spins briefly, then waits on the byte's address.
// Satisfies Lockable, so std::lock_guard works with it.
class ByteMutex {
 public:
  void lock() noexcept { detail::byte_lock(state_); }
  bool try_lock() noexcept { return detail::byte_try_lock(state_); }
  void unlock() noexcept { detail::byte_unlock(state_); }

 private:
  std::atomic<uint8_t> state_{0};
};

// The same mutex over a plain byte kept elsewhere, so that an array of them
// can sit beside the data they guard and grow like any byte array while
// nobody holds one. The byte starts at 0 (free).
class ByteMutexRef {
 public:
  explicit ByteMutexRef(uint8_t& byte) noexcept : state_(byte) {}
  void lock() noexcept { detail::byte_lock(state_); }
  bool try_lock() noexcept { return detail::byte_try_lock(state_); }
  void unlock() noexcept { detail::byte_unlock(state_); }

 private:
  std::atomic_ref<uint8_t> state_;
};

}  // namespace lumra::index
