#include <gtest/gtest.h>

#include <clocale>

#include <platform/text/unicode_case.hpp>

namespace pt = platform::text;

TEST(UnicodeCase, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"  msft \t\n", "msft"},
      {"\xc2\xa0"
       "aapl"
       "\xe3\x80\x80",
       "aapl"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "a b"
       "\xc2\x85",
       "a b"},                    // line separator, next line; inner blank kept
      {" \t \xe2\x80\x83 ", ""},  // em space
      {"\xe2\x80\x8b"
       "x"
       "\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "x"
       "\xe2\x80\x8b"},    // zero width space is not White_Space
      {" \xff ", "\xff"},  // a broken byte is kept, never trimmed
      {"", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pt::trim_unicode_space(r.in), r.out) << testing::PrintToString(std::string(r.in));
}

TEST(UnicodeCase, FullLanguageNeutralUpperCasing) {
  // A Turkish process locale must not change the mapping of i.
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"brk.b", "BRK.B"},
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},  // ß becomes two letters
      {"\xef\xac\x81"
       "n",
       "FIN"},  // the ligature ﬁ becomes F I
      {"i\xc4\xb1",
       "I"
       "I"},  // dotless ı upper-cases to I as well
      {"\xc3\xa9"
       "t\xc3\xa9",
       "\xc3\x89"
       "T\xc3\x89"},
      {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},  // ΐ expands to three code points
      {"ABC-123", "ABC-123"},
      {"a\xffz", "A\xffZ"},  // broken bytes pass through
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(pt::to_upper_unicode(r.in), r.out) << testing::PrintToString(std::string(r.in));
  std::setlocale(LC_ALL, "C");
}
