/*
 * Tests DbError's factories, messages and kind numbering, and how an IoError becomes a DbError. A
 * table pairs each factory call with its expected kind and text, and checks that only Io errors
 * expose an io_error. Other tests pin the enum values, the appending behaviour of display, the
 * implicit conversion, and how IoError results pass up through LUMRA_ASSIGN_OR_RETURN and
 * LUMRA_TRY inside a function returning Result<int>.
 */
#include "core/engine/db_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra::engine {
namespace {

class DbErrorTest : public ::testing::Test {};

TEST_F(DbErrorTest, EveryKindFormatsItsMessage) {
  struct Case {
    DbError error;
    ErrorKind kind;
    std::string message;
  };
  // The empty id and the id holding quotes and a newline show that text payloads are inserted
  // unquoted and unescaped. The three Io rows cover an OS error, an invalid-data error and an
  // end-of-file error.
  const std::vector<Case> cases = {
      {DbError::dimension_mismatch(3, 2), ErrorKind::DimensionMismatch,
       "dimension mismatch: expected 3, got 2"},
      {DbError::already_exists("doc-1"), ErrorKind::AlreadyExists,
       "id 'doc-1' already exists, use upsert instead"},
      {DbError::not_found(""), ErrorKind::NotFound, "id '' not found"},
      {DbError::not_found("it's \"x\"\n"), ErrorKind::NotFound, "id 'it's \"x\"\n' not found"},
      {DbError::database_not_found("./data/../db/"), ErrorKind::DatabaseNotFound,
       "database not found at './data/../db/'"},
      {DbError::io(IoError::from_errno(ENOENT)), ErrorKind::Io,
       "io error: No such file or directory (os error 2)"},
      {DbError::io(IoError::invalid_data("unsupported graph version: 3")), ErrorKind::Io,
       "io error: unsupported graph version: 3"},
      {DbError::io(IoError::unexpected_eof()), ErrorKind::Io, "io error: failed to fill whole buffer"},
      {DbError::invalid_metric("manhattan"), ErrorKind::InvalidMetric,
       "invalid metric 'manhattan': use 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'"},
      {DbError::corrupt_data("vector slot missing"), ErrorKind::CorruptData,
       "corrupt data: vector slot missing"},
      {DbError::invalid_filter("unknown operator '$foo'"), ErrorKind::InvalidFilter,
       "invalid filter: unknown operator '$foo'"},
      {DbError::collection_exists("docs"), ErrorKind::CollectionExists,
       "collection 'docs' already exists"},
      {DbError::invalid_collection_name("name cannot be empty"), ErrorKind::InvalidCollectionName,
       "invalid collection name: name cannot be empty"},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the row's expected message, so the failing case can be
    // found in the loop's output.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.io_error() != nullptr, c.kind == ErrorKind::Io);
  }
}

// The kind numbers are part of the interface, so the first, the Io entry and the last are pinned
// at 0, 4 and 9.
TEST_F(DbErrorTest, KindNumbersFollowTheDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::DimensionMismatch), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 4);
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidCollectionName), 9);
}

TEST_F(DbErrorTest, DisplayAppendsToTheSink) {
  std::string sink = "prefix|";
  // The second count is the largest 64-bit unsigned value. The check shows it printed in full
  // after the existing "prefix|" text.
  DbError::dimension_mismatch(0, 18446744073709551615u).display(sink);
  EXPECT_EQ(sink, "prefix|dimension mismatch: expected 0, got 18446744073709551615");
}

TEST_F(DbErrorTest, IoErrorConvertsImplicitlyAndKeepsItsKind) {
  // This copy-initialisation compiles only because DbError's IoError constructor is not explicit.
  DbError e = IoError::from_errno(EACCES);
  ASSERT_EQ(e.kind(), ErrorKind::Io);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), IoErrorKind::Os);
  EXPECT_EQ(e.io_error()->os_code(), EACCES);
  EXPECT_EQ(e.message(), "io error: Permission denied (os error 13)");

  // Result<int> defaults its error type to DbError, so a DbError converts into a failed result.
  Result<int> r = DbError(IoError::unexpected_eof());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
}

// read and check fail with IoError. Each macro returns that error from a function whose result
// holds DbError, relying on the implicit conversion. With no failures it returns 7, and a failed
// read returns before check runs.
Result<int> read_then_check(bool fail_read, bool fail_check) {
  auto read = [fail_read]() -> Result<int, IoError> {
    if (fail_read) return IoError::unexpected_eof();
    return 7;
  };
  auto check = [fail_check]() -> Result<void, IoError> {
    if (fail_check) return IoError::invalid_data("bad graph magic");
    return {};
  };
  LUMRA_ASSIGN_OR_RETURN(int value, read());
  LUMRA_TRY(check());
  return value;
}

TEST_F(DbErrorTest, IoErrorResultsPassUpThroughTry) {
  EXPECT_EQ(read_then_check(false, false).value(), 7);
  Result<int> eof = read_then_check(true, false);
  ASSERT_FALSE(eof.ok());
  ASSERT_NE(eof.error().io_error(), nullptr);
  EXPECT_EQ(eof.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
  Result<int> bad = read_then_check(false, true);
  ASSERT_FALSE(bad.ok());
  // The IoError's own text follows the "io error: " prefix unchanged.
  EXPECT_EQ(bad.error().message(), "io error: bad graph magic");
}

}  // namespace
}  // namespace lumra::engine
