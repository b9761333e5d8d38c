#pragma once

#include <cstdint>
#include <string>

namespace lumra {

// What kind of I/O failure an IoError describes. Readers rely on
// UnexpectedEof to tell a file that ends early from other faults.
enum class IoErrorKind : uint8_t {
  UnexpectedEof,  // "failed to fill whole buffer"
  InvalidData,    // a format fault found while reading
  InvalidInput,   // a value the operation refuses before touching anything
  Os,             // an operating-system call failed; os_code holds errno
  WriteZero,      // a write wrote no byte at all
  Other,
};

// One I/O failure: its kind and the text users see.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string text, int os_code = 0)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  // The one errno mapper: the system's message, then " (os error N)".
  static IoError from_errno(int code);
  static IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
  static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text)}; }

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::string& text() const { return text_; }

 private:
  IoErrorKind kind_;
  int os_code_;
  std::string text_;
};

}  // namespace lumra
