// Fields of the market-data events' JSON objects, keys in the order written, over the tree's one
// JSON text writer (floats as the C++ library writes them: 10, 1e+21; non-finite floats as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <platform/text/json_text.hpp>

namespace tessiv2::l2_tasks::json_text {

using platform::text::json::append_integer;
using platform::text::json::append_number;
using platform::text::json::append_string;
using platform::text::json::append_unsigned;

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
    append_number(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    append_integer(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    append_unsigned(out, v);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no JSON form for this type");
    append_string(out, v);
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
