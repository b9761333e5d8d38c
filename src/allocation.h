#pragma once

#include <cstddef>
#include <exception>
#include <new>

namespace lumra::py {

// What the module's global operator new throws when memory runs out: a
// std::bad_alloc that knows how many bytes were asked for. It travels with the
// exception, so a failure on a worker thread reports its size in the caller.
class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(size_t bytes) noexcept : bytes_(bytes) {}
  size_t bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override { return "memory allocation failed"; }

 private:
  size_t bytes_;
};

// The report of an exhausted allocation: "memory allocation of {n} bytes
// failed" when e says its size, "memory allocation failed" otherwise.
// Writes into buf (at least 64 bytes) and returns it; allocates nothing.
const char* allocation_failure_text(const std::bad_alloc& e, char* buf, size_t size) noexcept;

}  // namespace lumra::py
