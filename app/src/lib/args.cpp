/*
 * Implements the readers declared in args.hpp. Each one checks the JSON value's type and converts
 * it; on failure it returns a message that names what was found and what was expected. describe
 * and kind_of name values for those messages, and kind_of leaves out the value itself. The two
 * error builders wrap a reader message with the command and key. The integer readers share one
 * template that checks signed and unsigned JSON integers against the range of the target type, and
 * Fields::of accepts only objects before giving a view over them.
 */
#include "lib/args.hpp"

#include <cmath>
#include <limits>

namespace tessiv2::args {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // dump() writes the string quoted and escaped as JSON, so "x" appears as string "x" in the
      // message.
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Read<std::string> read_string(const Json& v) {
  // Nothing is converted: a number or null fails, e.g. 5 gives invalid type: integer `5`, expected
  // a string.
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<double> read_f64(const Json& v) {
  // Integers are accepted and widened to double, so integers above 2^53 can lose precision.
  // Strings, booleans and null fail.
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return tl::unexpected(invalid_type(v, "f64"));
}

namespace {

// Integers of a given range: no fraction, no text, no value outside the range.
template <class T>
Read<T> read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A JSON integer arrives as either an unsigned or a signed 64-bit value. The unsigned branch
    // needs only an upper bound, e.g. 3000000000 fails for i32, whose maximum is 2147483647.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For unsigned targets a negative value fails first, so the cast below compares only
    // non-negative numbers; e.g. -1 for u32 gives invalid value: integer `-1`, expected u32.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    } else {
      // Every signed target here fits in int64_t, so both bounds compare without loss.
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    }
    return static_cast<T>(i);
  }
  // Floats fail here even when they are whole numbers, so 5.0 for u64 is rejected as a floating
  // point value.
  return tl::unexpected(invalid_type(v, name));
}

}  // namespace

Read<std::uint64_t> read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::uint32_t> read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::int32_t> read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::int64_t> read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }

Read<Fields> Fields::of(const Json& v, std::string_view record_name) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, fmt::format("struct {}", record_name)));
  // Fields keeps only a pointer to `v`, so the JSON value must outlive the Fields and every lookup
  // through it.
  return Fields(&v);
}

}  // namespace tessiv2::args
