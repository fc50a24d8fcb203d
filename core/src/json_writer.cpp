#include "tessiv_core/json_writer.hpp"

#include <platform/text/utf8.hpp>

#include <charconv>
#include <cmath>

#include "float_text.hpp"

namespace tessiv_core {

void JsonWriter::key(std::string_view k) {
  sep();
  append_json_string(out_, k);
  out_.push_back(':');
}

void JsonWriter::integer(std::int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  sep();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_json_float(out_, v);
}

void JsonWriter::string(std::string_view s) {
  sep();
  append_json_string(out_, s);
}

void append_json_float(std::string& out, double v) {
  const ShortestDigits d = shortest_digits(v);
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;  // position of the decimal point relative to the digits
  const int exponent = kk - len;
  if (exponent >= 0 && kk <= 16) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(exponent), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits);
  } else {
    out.push_back(d.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return platform::text::utf8_sequence_length(p + i, p + s.size());
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_seq_len(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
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
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace tessiv_core
