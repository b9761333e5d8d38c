#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace lumra {

// A bijective 64-bit mixer with full avalanche (the MurmurHash3 finaliser).
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A random 64-bit key drawn from the operating system once per process.
// Thread-safe.
inline uint64_t process_hash_key() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
  }();
  return key;
}

// A key for one new hash table: distinct per call, unpredictable across
// processes, so no two tables share a probe order. Thread-safe.
inline uint64_t fresh_hash_key() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return mix64(process_hash_key() ^ mix64(n * 0x9e3779b97f4a7c15ULL));
}

// A keyed streaming hash over words and bytes. Each word passes through the
// bijective mixer, so inputs of equal length differing in any word differ in
// the result. Not synchronised; one per hash computation.
class Hasher {
 public:
  explicit Hasher(uint64_t key) : h_(key) {}

  void write_u8(uint8_t b) { absorb(b); }
  void write_u64(uint64_t w) { absorb(w); }
  // The bytes in 8-byte words; a short tail carries its length in its top
  // byte, so "ab" and "ab\0" hash apart.
  void write_bytes(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      absorb(w);
    }
    size_t tail = s.size() - i;
    if (tail > 0) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, tail);
      absorb(w ^ (static_cast<uint64_t>(tail) << 56));
    }
  }

  uint64_t finish() const { return mix64(h_ ^ std::rotl(words_, 17)); }

 private:
  void absorb(uint64_t w) {
    h_ = mix64(h_ ^ w) + 0x9e3779b97f4a7c15ULL;
    ++words_;
  }

  uint64_t h_;
  uint64_t words_ = 0;
};

}  // namespace lumra
