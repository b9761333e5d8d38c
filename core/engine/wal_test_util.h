#pragma once

// Helpers for tests that build, read or damage log files byte by byte.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/util/coding.h"
#include "core/util/crc32.h"

namespace lumra::engine::wal_testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumra_wal_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Inverts every bit of the byte at offset.
inline void flip_byte(const std::string& path, size_t offset) {
  std::string bytes = read_file(path);
  bytes.at(offset) = static_cast<char>(~bytes.at(offset));
  write_file(path, bytes);
}

// Drops the last n bytes of the file.
inline void truncate_by(const std::string& path, size_t n) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - n);
}

// A frame with any op byte and payload, and a correct checksum.
inline std::string raw_frame(uint8_t op, std::string_view payload) {
  std::string f;
  put_u8(f, op);
  put_u32_le(f, static_cast<uint32_t>(payload.size()));
  f.append(payload);
  put_u32_le(f, crc32_extend(crc32_extend(0, &op, 1), payload.data(), payload.size()));
  return f;
}

// A text field: u32 length, then the bytes.
inline std::string text_field(std::string_view s) {
  std::string f;
  put_u32_le(f, static_cast<uint32_t>(s.size()));
  f.append(s);
  return f;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace lumra::engine::wal_testing
