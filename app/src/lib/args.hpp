// Reading a command's arguments out of the page's JSON argument object. Every failure carries a
// reader message ("invalid type: null, expected a string", "missing field `key`") that the
// argument errors below embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "tessiv2/command.hpp"

namespace tessiv2::args {

template <class T>
using Read = tl::expected<T, std::string>;

// How a JSON value is named in reader messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

std::string invalid_type(const Json& v, std::string_view expected);

// A secret text (password, API key): a value of the wrong type is named by its kind only, so that
// no error text ever carries what was typed.
struct Secret {
  std::string text;
};
std::string kind_of(const Json& v);
std::string missing_field(std::string_view key);

Read<std::string> read_string(const Json& v);
Read<bool> read_bool(const Json& v);
Read<double> read_f64(const Json& v);
Read<std::uint64_t> read_u64(const Json& v);
Read<std::uint32_t> read_u32(const Json& v);
Read<std::int32_t> read_i32(const Json& v);
Read<std::int64_t> read_i64(const Json& v);

// Decoder<T>::read(json) -> Read<T>. Records of the settings commands add their own.
template <class T>
struct Decoder;
template <>
struct Decoder<std::string> {
  static Read<std::string> read(const Json& v) { return read_string(v); }
};
template <>
struct Decoder<bool> {
  static Read<bool> read(const Json& v) { return read_bool(v); }
};
template <>
struct Decoder<double> {
  static Read<double> read(const Json& v) { return read_f64(v); }
};
template <>
struct Decoder<std::uint64_t> {
  static Read<std::uint64_t> read(const Json& v) { return read_u64(v); }
};
template <>
struct Decoder<std::uint32_t> {
  static Read<std::uint32_t> read(const Json& v) { return read_u32(v); }
};
template <>
struct Decoder<std::int32_t> {
  static Read<std::int32_t> read(const Json& v) { return read_i32(v); }
};
template <>
struct Decoder<std::int64_t> {
  static Read<std::int64_t> read(const Json& v) { return read_i64(v); }
};
template <>
struct Decoder<Secret> {
  static Read<Secret> read(const Json& v) {
    if (!v.is_string()) return tl::unexpected("invalid type: " + kind_of(v) + ", expected a string");
    return Secret{v.get<std::string>()};
  }
};
template <class T>
struct Decoder<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decoder<T>::read(item);
      if (!r) return tl::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Fields of a record read from a JSON object: exact keys, unknown keys ignored.
class Fields {
 public:
  // Fails with "invalid type: ..., expected struct <name>" when `v` is not an object.
  static Read<Fields> of(const Json& v, std::string_view record_name);

  template <class T>
  Read<T> required(std::string_view key) const {
    auto it = obj_->find(std::string(key));
    if (it == obj_->end()) return tl::unexpected(missing_field(key));
    return Decoder<T>::read(*it);
  }
  // Missing or null: absent.
  template <class T>
  Read<std::optional<T>> optional(std::string_view key) const {
    auto it = obj_->find(std::string(key));
    if (it == obj_->end() || it->is_null()) return std::optional<T>{};
    auto r = Decoder<T>::read(*it);
    if (!r) return tl::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  explicit Fields(const Json* obj) : obj_(obj) {}
  const Json* obj_;
};

// One argument of a command: required, or optional (missing or null means absent).
template <class T>
struct Req {
  using type = T;
  std::string_view key;
};
template <class T>
struct Opt {
  using type = std::optional<T>;
  std::string_view key;
};

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message);

template <class T>
Read<T> read_arg(std::string_view command, const Json& args, Req<T> want) {
  if (!args.is_object() || !args.contains(want.key)) return tl::unexpected(missing_key_error(command, want.key));
  auto r = Decoder<T>::read(args.at(std::string(want.key)));
  if (!r) return tl::unexpected(invalid_args_error(command, want.key, r.error()));
  return r;
}

template <class T>
Read<std::optional<T>> read_arg(std::string_view command, const Json& args, Opt<T> want) {
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(std::string(want.key));
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto r = Decoder<T>::read(*it);
  if (!r) return tl::unexpected(invalid_args_error(command, want.key, r.error()));
  return std::optional<T>(std::move(*r));
}

// Reads every argument in parameter order; the first failure is the answer.
template <class... Want>
Read<std::tuple<typename Want::type...>> read_args(std::string_view command, const Json& args, Want... wanted) {
  std::tuple<std::optional<typename Want::type>...> slots;
  std::optional<std::string> error;
  auto one = [&](auto& slot, auto want) {
    if (error) return;
    auto r = read_arg(command, args, want);
    if (r) {
      slot.emplace(std::move(*r));
    } else {
      error = std::move(r.error());
    }
  };
  std::apply([&](auto&... slot) { (one(slot, wanted), ...); }, slots);
  if (error) return tl::unexpected(std::move(*error));
  return std::apply([](auto&... slot) { return std::tuple<typename Want::type...>(std::move(*slot)...); }, slots);
}

}  // namespace tessiv2::args
