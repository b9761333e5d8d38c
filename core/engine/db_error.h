#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra::engine {

// The kinds of engine error; the order is part of the interface (kind numbers 0..9).
enum class ErrorKind : uint8_t {
  DimensionMismatch,
  AlreadyExists,
  NotFound,
  DatabaseNotFound,
  Io,
  InvalidMetric,
  CorruptData,
  InvalidFilter,
  CollectionExists,
  InvalidCollectionName,
};

// The single error value of the engine: a kind and the payload its message is built from.
// A plain value that owns its payload; not synchronised.
class [[nodiscard]] DbError {
 public:
  static DbError dimension_mismatch(size_t expected, size_t got);
  static DbError already_exists(std::string id);
  static DbError not_found(std::string id);
  // The path is kept exactly as the caller gave it.
  static DbError database_not_found(std::string path);
  static DbError io(IoError e);
  static DbError invalid_metric(std::string name);
  static DbError corrupt_data(std::string message);
  static DbError invalid_filter(std::string message);
  static DbError collection_exists(std::string name);
  static DbError invalid_collection_name(std::string message);

  // Wraps an I/O error as kind Io; implicit so that LUMRA_TRY passes IoError results up.
  DbError(IoError e);  // NOLINT(google-explicit-constructor)

  ErrorKind kind() const { return kind_; }
  // The wrapped I/O error; null unless kind() == ErrorKind::Io.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // Appends the user-facing message to sink; text payloads appear unquoted and unescaped.
  void display(std::string& sink) const;
  // The user-facing message as a new string.
  std::string message() const;

 private:
  DbError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  size_t expected_ = 0;  // DimensionMismatch only
  size_t got_ = 0;       // DimensionMismatch only
  std::string text_;     // the id, path, name or message of the text-carrying kinds
  std::optional<IoError> io_;
};

// The result of an engine operation: its value or a DbError. The second parameter keeps
// Result<T, IoError> meaning lumra::Result inside this namespace.
template <class T, class E = DbError>
using Result = lumra::Result<T, E>;

}  // namespace lumra::engine
