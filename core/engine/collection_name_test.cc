#include "core/engine/collection_name.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::engine {
namespace {

class CollectionNameTest : public ::testing::Test {};

constexpr const char* kEmpty = "invalid collection name: name cannot be empty";
constexpr const char* kSeparator =
    "invalid collection name: name cannot contain path separators or be '.' or '..'";
constexpr const char* kCharacters =
    "invalid collection name: name must be alphanumeric, hyphens, or underscores";

TEST_F(CollectionNameTest, InvalidNamesGetTheFirstFailingRule) {
  struct Case {
    std::string name;
    const char* message;
  };
  const Case cases[] = {
      {"", kEmpty},
      {"a/b", kSeparator},
      {"a\\b", kSeparator},
      {".", kSeparator},
      {"..", kSeparator},
      {"/", kSeparator},
      {"a b/c", kSeparator},  // separators are reported before bad characters
      {"\xFF/", kSeparator},  // even when the rest is not UTF-8
      {"...", kCharacters},
      {"a.b", kCharacters},
      {"a b", kCharacters},
      {"a:b", kCharacters},
      {"a\tb", kCharacters},
      {std::string("a\0b", 3), kCharacters},
      {"\xCC\x81", kCharacters},          // U+0301 combining acute: Mn, not Alphabetic
      {"e\xCC\x81", kCharacters},         // the same after a letter
      {"\xC2\xA0", kCharacters},          // no-break space
      {"\xF0\x9F\x98\x80", kCharacters},  // emoji
      {"caf\xC3", kCharacters},           // truncated UTF-8
      {"\xC0\xAE", kCharacters},          // overlong '.'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    Result<void> r = validate_collection_name(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCollectionName);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(CollectionNameTest, LettersDigitsHyphensAndUnderscoresAreValid) {
  const char* names[] = {
      "docs", "docs_2024", "my-collection", "-_-", "Z9",
      "donn\xC3\xA9" "es",    // données
      "\xE6\x95\xB0\xE6\x8D\xAE",  // 数据
      "x\xC2\xB2",                 // x², No
      "\xE2\x85\xAB",              // Ⅻ, Nl
      "\xC2\xBD",                  // ½, No
      "\xD9\xA3",                  // Arabic-Indic digit three, Nd
      "\xF0\x9D\x90\x80",          // mathematical bold A, above the BMP
      "\xCE\xB1\xCD\x85",          // α with U+0345, a combining mark that is Alphabetic
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(validate_collection_name(name).ok());
  }
}

}  // namespace
}  // namespace lumra::engine
