/*
 * Writes JSON string literals and floats. Strings are copied with escapes, using the shared UTF-8
 * sequence check to validate them. Floats are reduced to their shortest round-trip digits plus a
 * decimal point position, which append_float then lays out in plain or exponent notation.
 */
#include "platform/text/json_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/text/utf8.hpp"

namespace platform::text::json {

void detail::append_escaped_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const std::uint8_t c = *p;
    // A multi-byte sequence is copied whole; a byte that starts no sequence is replaced on its
    // own, and the scan retries at the next byte.
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++p;
  }
  out.push_back('"');
}

std::string string_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const ShortestDigits d = shortest_digits(v);
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int point = d.point;
  // Whole values of up to 16 digits: 100.0 has digits "1" and point 3, which gives "1", then two
  // zeros, then ".0".
  if (point - len >= 0 && point <= 16) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(point - len), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d.digits);
  } else {
    out.push_back(d.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
}

ShortestDigits shortest_digits(double v) {
  char buf[64];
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
    const bool negative = *p == '-';
    // from_chars rejects a leading '+', so the sign is skipped here and applied by hand.
    if (*p == '+' || *p == '-') ++p;
    std::from_chars(p, r.ptr, exp10);
    if (negative) exp10 = -exp10;
  }
  d.point = exp10 + 1;
  return d;
}

}  // namespace platform::text::json
