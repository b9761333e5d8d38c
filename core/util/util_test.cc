/*
 * Checks the small utilities: CRC-32 against its standard check value, both whole and fed in two
 * pieces, and little-endian coding round trips. It also checks the text of OS and end-of-file
 * errors, and Result propagation through LUMRA_ASSIGN_OR_RETURN and LUMRA_TRY.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/util/coding.h"
#include "core/util/crc32.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace lumra {
namespace {

TEST(Crc32Test, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  // Extending from 0 over "1234" and then "56789" must give the same value as the one-shot call.
  uint32_t split = crc32_extend(crc32_extend(0, "1234", 4), "56789", 5);
  EXPECT_EQ(split, 0xCBF43926u);
}

TEST(CodingTest, LittleEndianRoundTrip) {
  std::string buf;
  put_u32_le(buf, 0x04030201u);
  put_f32_le(buf, -1.5f);
  ASSERT_EQ(buf.size(), 8u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(get_u32_le(buf.data()), 0x04030201u);
  EXPECT_EQ(get_f32_le(buf.data() + 4), -1.5f);
}

TEST(IoErrorTest, OsErrorsEndWithTheirCode) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::Os);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::unexpected_eof().text(), "failed to fill whole buffer");
}

Result<int, std::string> half(int x) {
  if (x % 2) return std::string("odd");
  return x / 2;
}

// quarter(6): half gives 3, then half(3) fails and LUMRA_TRY returns "odd" before h / 2 runs.
// quarter(3) already fails at the first half.
Result<int, std::string> quarter(int x) {
  LUMRA_ASSIGN_OR_RETURN(int h, half(x));
  LUMRA_TRY(half(h));
  return h / 2;
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
  EXPECT_THROW(quarter(3).value(), InternalFailure);
}

}  // namespace
}  // namespace lumra

namespace lumra {
namespace {

struct LowError {
  int code;
};
struct HighError {
  // LUMRA_TRY in high relies on this implicit conversion, which turns LowError{7} into a HighError
  // with code 107.
  HighError(LowError e) : code(e.code + 100) {}  // NOLINT: converting on purpose
  int code;
};

Result<void, LowError> low(bool fail) {
  if (fail) return LowError{7};
  return {};
}

Result<int, HighError> high(bool fail) {
  LUMRA_TRY(low(fail));
  return 1;
}

TEST(ResultTest, TryConvertsALowerLayersError) {
  EXPECT_EQ(high(false).value(), 1);
  EXPECT_EQ(high(true).error().code, 107);
}

}  // namespace
}  // namespace lumra
