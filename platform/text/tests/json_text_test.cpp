/*
 * Pins the exact output of the JSON text writer: string escaping and U+FFFD replacement, both
 * float layouts, and the integer extremes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text/json_text.hpp"

namespace json = platform::text::json;

TEST(JsonText, StringLiterals) {
  struct Case {
    std::string_view in, out;
  };
  // 0x7f is copied raw because only bytes below 0x20 are escaped; overlong and surrogate sequences
  // are replaced byte by byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88\""},
      // Each byte that is not part of a well-formed sequence becomes U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::string_literal(c.in), c.out) << c.in;
  }
}

TEST(JsonText, FloatsInBothForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::string_view number, point_float;
  };
  // append_number keeps to_chars' signed two-digit exponents ("1.5e-07", "1e+16"); append_float
  // drops the sign and padding and adds ".0" to whole values.
  const Case cases[] = {
      {10.0, "10", "10.0"},
      {100.0, "100", "100.0"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {0.009999999999999787, "0.009999999999999787", "0.009999999999999787"},
      {0.00015, "0.00015", "0.00015"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e16, "1e+16", "1e16"},
      {1e21, "1e+21", "1e21"},
      {5e-324, "5e-324", "5e-324"},
      {std::nan(""), "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const auto& c : cases) {
    std::string number, point_float;
    json::append_number(number, c.v);
    // Both writers turn NaN and the infinities into null.
    json::append_float(point_float, c.v);
    EXPECT_EQ(number, c.number) << c.v;
    EXPECT_EQ(point_float, c.point_float) << c.v;
  }
}

TEST(JsonText, Integers) {
  std::string out;
  // The widest values take 20 characters each, which fits the writers' 24-byte buffers.
  json::append_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  json::append_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}
