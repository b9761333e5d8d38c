#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {

// A read-only private mapping of a whole file, released on destruction.
// A zero-length file maps as an empty view. Immutable once opened.
class MmapFile {
 public:
  static Result<std::unique_ptr<MmapFile>, IoError> open(const std::string& path);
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

}  // namespace lumra
