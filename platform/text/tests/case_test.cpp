#include <gtest/gtest.h>

#include <platform/text/case.hpp>

namespace pt = platform::text;

TEST(Case, UpperCasesEveryScriptWithFullMappings) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"PendingCancel", "PENDINGCANCEL"},
      {"filled 12-x", "FILLED 12-X"},
      {"stra\xc3\x9f" "e", "STRASSE"},                  // sharp s grows into two letters
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},          // é -> É
      {"i", "I"},                                         // no Turkish dotted capital I
      {"\xcf\x83\xce\xbf\xcf\x86", "\xce\xa3\xce\x9f\xce\xa6"},  // Greek
      {"\xef\xac\x81le", "FILE"},                         // ligature fi
      {"a\xff" "b", "A\xef\xbf\xbd" "B"},                 // broken byte becomes U+FFFD
  };
  for (const auto& r : rows) EXPECT_EQ(pt::to_upper(r.in), r.out) << r.in;
}
