/*
 * Runs check_utf8 over a table of labelled inputs, each paired with the exact error text it must
 * give, or null for valid bytes. Each case runs under a trace of its label, so a failing check
 * names the case. Messages must match exactly, including the byte count and the index of the first
 * fault.
 */
#include "core/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra {
namespace {

class Utf8Test : public ::testing::Test {};

TEST_F(Utf8Test, ReportsTheFirstFaultAsTheStandardLibraryDoes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // null when the bytes are valid
  };
  // An input cut off by its end reports incomplete from the lead's index. One interrupted by a
  // non-continuation byte reports the bytes accepted so far: \xE2\x82 then z accepts the lead and
  // one continuation, giving 2 bytes from index 2.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"ascii with nul", std::string("a\0b", 3), nullptr},
      {"two, three and four bytes", "d\xC3\xA9j\xC3\xA0 \xE6\x95\xB0\xE6\x8D\xAE \xF0\x9F\x98\x80", nullptr},
      {"edges of the ranges",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", nullptr},
      {"bad first byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"lead byte above F4", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated 3-byte at the end", "ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"lone lead at the end", "x\xF0", "incomplete utf-8 byte sequence from index 1"},
      {"truncated 3-byte in the middle", "ab\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"truncated 4-byte in the middle", "\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"overlong two-byte", "a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong three-byte", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"fault after valid multi-byte", "\xC3\xA9\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<IoError> e = check_utf8(c.bytes);
    if (c.error == nullptr) {
      // The streamed text dereferences e, but it is evaluated only when the check fails, that is
      // when e holds an error.
      EXPECT_FALSE(e.has_value()) << e->text();
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e->text(), c.error);
  }
}

}  // namespace
}  // namespace lumra
