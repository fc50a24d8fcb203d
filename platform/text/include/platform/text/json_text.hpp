// The one JSON text writer of the tree: values appended to a string in one pass, no value tree.
// Floats are written in their shortest form that reads back as the same value, a float that is
// not finite as null; strings get their quotes and escapes, and bytes that are not UTF-8 are each
// replaced by U+FFFD, so writing never fails. Objects and arrays are the callers' own punctuation.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text::json {

// A string literal: quotes, the short escapes (\" \\ \b \f \n \r \t), \u00XX for other control
// characters, UTF-8 as it stands.
namespace detail {
void append_escaped_string(std::string& out, std::string_view s);
}

inline void append_string(std::string& out, std::string_view s) {
  // Most texts (symbols, exchange names) need no escape: they go in as they stand.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      detail::append_escaped_string(out, s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}
std::string string_literal(std::string_view s);

// The number writers are inline: a market-data event writes some eighty numbers on each tick.
inline void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip float as the C++ library writes it: 10, 0.1, 1e+21, 5e-324.
inline void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip float that keeps a decimal point on whole values and writes exponents
// without a sign or padding: 100.0, 0.1, 0.00015, 1e16, 1.5e-7.
void append_float(std::string& out, double v);

// The shortest round-trip decimal digits of a finite float: value = 0.digits x 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // significant digits, no leading zeros ("0" for zero)
  int point = 0;
};
ShortestDigits shortest_digits(double v);

}  // namespace platform::text::json
