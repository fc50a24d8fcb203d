/*
 * Tests for UTF-8 validation, code-point prefixes, sanitising, and locale-free ASCII classes;
 * is_valid_utf8 and utf8_error must agree on every row.
 */
#include <gtest/gtest.h>

#include <platform/text/ascii.hpp>
#include <platform/text/utf8.hpp>

namespace pt = platform::text;

TEST(Utf8, Validation) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  const Row rows[] = {
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"a\x80", false},             // lone continuation byte
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pt::is_valid_utf8(r.text), r.valid) << testing::PrintToString(std::string(r.text));
    EXPECT_EQ(!pt::utf8_error(r.text).has_value(), r.valid);
  }
  // The truncated sequence begins after "ab", so the reported offset is 2.
  EXPECT_EQ(pt::utf8_error("ab\xe2\x82"), "invalid UTF-8 at byte 2");
}

TEST(Utf8, PrefixAndSanitize) {
  // The count is in code points: 2 keeps "a" and the two-byte é, and a count past the end returns
  // the whole text.
  EXPECT_EQ(pt::utf8_prefix("a\xc3\xa9z", 2), "a\xc3\xa9");
  EXPECT_EQ(pt::utf8_prefix("ab", 5), "ab");
  // Bad bytes become U+FFFD (EF BF BD): the lone \xff gives one, and the truncated two-byte tail
  // gives two.
  EXPECT_EQ(pt::sanitize_utf8("a\xff"
                              "b\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(pt::sanitize_utf8("\xc3\xa9"), "\xc3\xa9");
}

TEST(Ascii, ClassesIgnoreTheLocale) {
  EXPECT_TRUE(pt::is_ascii_alnum('z'));
  EXPECT_TRUE(pt::is_ascii_alnum('7'));
  EXPECT_FALSE(pt::is_ascii_alnum('\xe9'));  // Latin-1 letter in some locales
  EXPECT_FALSE(pt::is_ascii_alnum('-'));
  EXPECT_EQ(pt::ascii_upper('q'), 'Q');
}
