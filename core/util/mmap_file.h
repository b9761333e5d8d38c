#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {

// A read-only private mapping of a whole file, released on destruction.
// A zero-length file maps as an empty view. Immutable once opened.
//
// Touching a page of the view that lies past the file's end, as it can after
// another program shortened the file, stops the process with SIGBUS: bytes
// that must be read while a file may still change are read with
// read_exact_at instead.
class MmapFile {
 public:
  static Result<std::unique_ptr<MmapFile>, IoError> open(const std::string& path);
  // Maps the first size_bytes of the open descriptor fd, which stays the
  // caller's; the mapping outlives it.
  static Result<std::unique_ptr<MmapFile>, IoError> map(int fd, size_t size_bytes);
  ~MmapFile();
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  const void* data() const { return data_; }
  size_t size_bytes() const { return size_; }

 private:
  MmapFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};

// Reads exactly n bytes at offset of the open descriptor fd, retrying EINTR
// and short reads; a file that ends first, however recently it was cut, is
// UnexpectedEof "failed to fill whole buffer".
Result<void, IoError> read_exact_at(int fd, uint64_t offset, void* buf, size_t n);

}  // namespace lumra
