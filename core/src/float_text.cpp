/*
 * Splits a finite double into sign, shortest round-trip digits and decimal point position.
 */
#include "float_text.hpp"

#include <charconv>
#include <cstdlib>

namespace tessiv_core {

ShortestDigits shortest_digits(double v) {
  char buf[64];
  // Scientific format without a precision yields the shortest text that reads back to the same
  // double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') d.digits.push_back(*p);
    ++p;
  }
  int exp10 = 0;
  if (p < r.ptr) {
    ++p;  // 'e'
    const bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::from_chars(p, r.ptr, exp10);
    if (neg) exp10 = -exp10;
  }
  // For 1234.5 the text is "1.2345e+03", giving digits "12345", exp10 3 and point 4, since 0.12345
  // times 10^4 is 1234.5.
  d.point = exp10 + 1;
  return d;
}

}  // namespace tessiv_core
