// The one JSON text writer of the tree: values appended to a string in one pass, no value tree.
// Floats are written in their shortest form that reads back as the same value, a float that is
// not finite as null; strings get their quotes and escapes, and bytes that are not UTF-8 are each
// replaced by U+FFFD, so writing never fails. Objects and arrays are the callers' own punctuation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text::json {

// A string literal: quotes, the short escapes (\" \\ \b \f \n \r \t), \u00XX for other control
// characters, UTF-8 as it stands.
void append_string(std::string& out, std::string_view s);
std::string string_literal(std::string_view s);

void append_integer(std::string& out, std::int64_t v);
void append_unsigned(std::string& out, std::uint64_t v);

// Shortest round-trip float as the C++ library writes it: 10, 0.1, 1e+21, 5e-324.
void append_number(std::string& out, double v);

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
