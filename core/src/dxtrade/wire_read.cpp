/*
 * Reads typed fields out of parsed JSON objects and turns every mismatch into a thrown WireError.
 * The message names the found value via describe and the expected type and field. The opt_ readers
 * treat a missing key or null as absent. The plain_ readers give a default only for a missing key
 * and throw on null. required_integer throws on a missing key. All of them share find for the
 * lookup and the text_of, integer_of and number_of checks for the type.
 */
#include "wire_read.hpp"

#include <limits>

namespace tessiv_core::dxtrade::wire {

void fail(std::string message) { throw WireError{std::move(message)}; }

// Strings, integers and floats carry their dumped JSON text, for example integer `42`; containers
// are named only by kind.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

[[noreturn]] void wrong_type(std::string_view key, const json& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected) + " at field `" + std::string(key) + "`");
}

// nlohmann reports unsigned numbers as integers too, so the first test keeps signed ones. An
// unsigned value is accepted only up to INT64_MAX, so 9223372036854775808 is rejected rather than
// wrapped.
bool is_int64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::string text_of(std::string_view key, const json& v) {
  if (!v.is_string()) wrong_type(key, v, "a string");
  return v.get<std::string>();
}

std::int64_t integer_of(std::string_view key, const json& v) {
  if (!is_int64(v)) wrong_type(key, v, "i64");
  return v.get<std::int64_t>();
}

// Integers are accepted too and converted to double.
double number_of(std::string_view key, const json& v) {
  if (!v.is_number()) wrong_type(key, v, "f64");
  return v.get<double>();
}

}  // namespace

const json::object_t& as_object(const json& v, std::string_view what) {
  if (!v.is_object()) fail("invalid type: " + describe(v) + ", expected " + std::string(what));
  return v.get_ref<const json::object_t&>();
}

const json::array_t& as_array(const json& v, std::string_view what) {
  if (!v.is_array()) fail("invalid type: " + describe(v) + ", expected " + std::string(what));
  return v.get_ref<const json::array_t&>();
}

// The key is copied into a std::string for the lookup.
const json* find(const json::object_t& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

std::optional<std::string> opt_text(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text_of(key, *v);
}

std::optional<std::int64_t> opt_integer(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return integer_of(key, *v);
}

std::optional<double> opt_number(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return number_of(key, *v);
}

std::optional<bool> opt_flag(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

// Every element must be a string. An error names the list's key, not the element's index.
std::optional<std::vector<std::string>> opt_text_list(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) wrong_type(key, *v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) out.push_back(text_of(key, item));
  return out;
}

// A present null reaches text_of and throws, unlike opt_text, which treats null as absent.
std::string plain_text(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  return v == nullptr ? std::string() : text_of(key, *v);
}

std::int64_t plain_integer(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  return v == nullptr ? 0 : integer_of(key, *v);
}

double plain_number(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  return v == nullptr ? 0.0 : number_of(key, *v);
}

std::int64_t required_integer(const json::object_t& o, std::string_view key) {
  const json* v = find(o, key);
  if (v == nullptr) fail("missing field `" + std::string(key) + "`");
  return integer_of(key, *v);
}

}  // namespace tessiv_core::dxtrade::wire
