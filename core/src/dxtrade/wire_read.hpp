// Field readers for the DXtrade push bodies, over a parsed JSON value tree. A field of the wrong
// JSON type throws WireError with the reader's message; the decoders catch it at their edge and
// turn it into a failed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessiv_core::dxtrade::wire {

using json = nlohmann::json;

struct WireError {
  std::string message;
};

[[noreturn]] void fail(std::string message);

// "null", "a string \"x\"", "an array", ... as the reader's messages name a JSON value.
std::string describe(const json& v);

// `v` as an object or array; anything else throws, naming `what` as what was expected.
const json::object_t& as_object(const json& v, std::string_view what);
const json::array_t& as_array(const json& v, std::string_view what);

// The value of `key` in `object`; nullptr when the key is missing.
const json* find(const json::object_t& object, std::string_view key);

// Optional fields: a missing key or null gives absent, a value of another JSON type throws.
std::optional<std::string> opt_text(const json::object_t& o, std::string_view key);
std::optional<std::int64_t> opt_integer(const json::object_t& o, std::string_view key);  // signed 64-bit
std::optional<double> opt_number(const json::object_t& o, std::string_view key);         // any JSON number
std::optional<bool> opt_flag(const json::object_t& o, std::string_view key);
std::optional<std::vector<std::string>> opt_text_list(const json::object_t& o, std::string_view key);

// Plain fields: a missing key gives the default, null or another JSON type throws.
std::string plain_text(const json::object_t& o, std::string_view key);
std::int64_t plain_integer(const json::object_t& o, std::string_view key);
double plain_number(const json::object_t& o, std::string_view key);
// A plain integer that must be present.
std::int64_t required_integer(const json::object_t& o, std::string_view key);

}  // namespace tessiv_core::dxtrade::wire
