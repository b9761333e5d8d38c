#include "src/allocation.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>

// The module's own global allocation functions: the C runtime's malloc and free,
// as the C++ runtime's defaults use, with a failure that carries its size. The
// version script keeps them local to the module, so they serve the module's and
// the engine's code and nothing else in the process. Under AddressSanitizer the
// runtime's own functions stay, since it tells malloc from operator new.
#if !defined(__SANITIZE_ADDRESS__)

namespace {

void* allocate(std::size_t bytes) {
  const std::size_t n = bytes == 0 ? 1 : bytes;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw lumra::py::AllocationFailure(bytes);
    handler();
  }
}

void* allocate_aligned(std::size_t bytes, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t n = bytes == 0 ? alignment : bytes;
  if (n % alignment != 0) {
    if (n > SIZE_MAX - alignment) throw lumra::py::AllocationFailure(bytes);
    n += alignment - n % alignment;
  }
  for (;;) {
    if (void* p = std::aligned_alloc(alignment, n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw lumra::py::AllocationFailure(bytes);
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif

namespace lumra::py {

const char* allocation_failure_text(const std::bad_alloc& e, char* buf, size_t size) noexcept {
  if (const auto* failure = dynamic_cast<const AllocationFailure*>(&e)) {
    std::snprintf(buf, size, "memory allocation of %zu bytes failed", failure->bytes());
  } else {
    std::snprintf(buf, size, "memory allocation failed");
  }
  return buf;
}

}  // namespace lumra::py
