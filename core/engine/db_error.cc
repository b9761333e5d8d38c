/*
 * Builds engine errors through named factories that each set one kind and its payload, and turns
 * an error into user-facing text. Text-carrying kinds keep their argument in text_,
 * DimensionMismatch keeps two counts, and Io keeps the wrapped IoError in io_. display switches on
 * the kind to pick which of these it reads, and message collects display's output into a new
 * string.
 */
#include "core/engine/db_error.h"

#include <utility>

namespace lumra::engine {

// The private constructor takes only a kind and text, so the counts are set afterwards and text_
// stays empty; for example, (3, 2) displays as "expected 3, got 2".
DbError DbError::dimension_mismatch(size_t expected, size_t got) {
  DbError e(ErrorKind::DimensionMismatch, std::string());
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

DbError DbError::already_exists(std::string id) { return {ErrorKind::AlreadyExists, std::move(id)}; }

DbError DbError::not_found(std::string id) { return {ErrorKind::NotFound, std::move(id)}; }

DbError DbError::database_not_found(std::string path) {
  return {ErrorKind::DatabaseNotFound, std::move(path)};
}

// Goes through the IoError constructor, which is the only place io_ is set. Because of that,
// io_error() returns non-null for kind Io only.
DbError DbError::io(IoError e) { return DbError(std::move(e)); }

DbError DbError::invalid_metric(std::string name) { return {ErrorKind::InvalidMetric, std::move(name)}; }

DbError DbError::corrupt_data(std::string message) {
  return {ErrorKind::CorruptData, std::move(message)};
}

DbError DbError::invalid_filter(std::string message) {
  return {ErrorKind::InvalidFilter, std::move(message)};
}

DbError DbError::collection_exists(std::string name) {
  return {ErrorKind::CollectionExists, std::move(name)};
}

DbError DbError::invalid_collection_name(std::string message) {
  return {ErrorKind::InvalidCollectionName, std::move(message)};
}

DbError::DbError(IoError e) : kind_(ErrorKind::Io), io_(std::move(e)) {}

// Appends rather than assigns, so a caller's prefix in sink survives. Every case returns, so
// control leaves the switch only when kind_ matches no declared enumerator.
void DbError::display(std::string& sink) const {
  switch (kind_) {
    case ErrorKind::DimensionMismatch:
      sink += "dimension mismatch: expected ";
      sink += std::to_string(expected_);
      sink += ", got ";
      sink += std::to_string(got_);
      return;
    case ErrorKind::AlreadyExists:
      sink += "id '";
      sink += text_;
      sink += "' already exists, use upsert instead";
      return;
    case ErrorKind::NotFound:
      sink += "id '";
      sink += text_;
      sink += "' not found";
      return;
    case ErrorKind::DatabaseNotFound:
      sink += "database not found at '";
      sink += text_;
      sink += "'";
      return;
    case ErrorKind::Io:
      sink += "io error: ";
      // Dereferencing is sound here because kind Io comes only from the IoError constructor, which
      // fills io_.
      sink += io_->text();
      return;
    case ErrorKind::InvalidMetric:
      sink += "invalid metric '";
      sink += text_;
      sink += "': use 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'";
      return;
    case ErrorKind::CorruptData:
      sink += "corrupt data: ";
      sink += text_;
      return;
    case ErrorKind::InvalidFilter:
      sink += "invalid filter: ";
      sink += text_;
      return;
    case ErrorKind::CollectionExists:
      sink += "collection '";
      sink += text_;
      sink += "' already exists";
      return;
    case ErrorKind::InvalidCollectionName:
      sink += "invalid collection name: ";
      sink += text_;
      return;
  }
  // Reached only when kind_ holds a value outside the ten enumerators, such as one cast from a
  // number above 9.
  LUMRA_CHECK(false, "DbError with an unknown kind");
}

std::string DbError::message() const {
  std::string s;
  display(s);
  return s;
}

}  // namespace lumra::engine
