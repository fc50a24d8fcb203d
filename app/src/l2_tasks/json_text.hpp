// A small JSON text writer for the market-data events: keys in the order written, floats in
// their shortest round-trip form, non-finite floats as null.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <platform/text/utf8.hpp>

namespace tessiv2::l2_tasks::json_text {

inline void number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back the same
  out.append(buf, r.ptr);
}

inline void integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void unsigned_integer(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void string_unchecked(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Broken UTF-8 would make the whole event unreadable: such bytes become U+FFFD.
inline void string(std::string& out, std::string_view s) {
  if (platform::text::is_valid_utf8(s)) {
    string_unchecked(out, s);
  } else {
    string_unchecked(out, platform::text::sanitize_utf8(s));
  }
}

// `"key":` (keys are our own ASCII names); a comma first unless it opens the object.
inline void key(std::string& out, std::string_view k) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += k;
  out += "\":";
}

// One value of a field: true/false, a number, a string; an empty optional as null.
template <typename T>
void value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    number(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    integer(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    unsigned_integer(out, v);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no JSON form for this type");
    string(out, v);
  }
}

template <typename T>
void value(std::string& out, const std::optional<T>& v) {
  if (v) {
    value(out, *v);
  } else {
    out += "null";
  }
}

// `"key":value`, after a comma unless it opens the object.
template <typename T>
void field(std::string& out, std::string_view k, const T& v) {
  key(out, k);
  value(out, v);
}

}  // namespace tessiv2::l2_tasks::json_text
