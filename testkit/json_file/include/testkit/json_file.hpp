#pragma once
// Strict readers of the test peers' JSON data files (the test platform's market, the test TWS's
// account file, the test relay's script): every refusal names the place and the fault, e.g.
// "instruments[0]: missing \"price\"". The readers throw `Refused`; `parse` turns it into an error.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace testkit::json_file {

using json = nlohmann::json;

struct Refused {
  std::string message;
};

[[noreturn]] void refuse(const std::string& where, const std::string& what);

// Refuses anything but an object whose keys are all among `keys`.
void only_keys(const json& o, const std::string& where, std::initializer_list<std::string_view> keys);

// Members that must be present: absent or of another kind is refused as "\"key\" must be ...".
std::string text(const json& o, const char* key, const std::string& where);
double number(const json& o, const char* key, const std::string& where);  // finite
std::int64_t integer(const json& o, const char* key, const std::string& where);
// nullopt when absent; refused when of another kind.
std::optional<std::string> optional_text(const json& o, const char* key, const std::string& where);

// Members that may be left out: absent gives the fallback, or without one is refused as
// "missing \"key\""; of another kind is refused as "\"key\" must be ...".
std::string text_or(const json& o, const char* key, const std::string& where, std::optional<std::string> fallback);
std::string non_empty_text_or(const json& o, const char* key, const std::string& where,
                              std::optional<std::string> fallback);
double number_or(const json& o, const char* key, const std::string& where, std::optional<double> fallback);

// The array member `key` (an empty one when absent); anything else is refused at `at`.
const json& array(const json& o, const char* key, const std::string& at);

// Parses `json_text` and hands the root to `read`; a refusal or a JSON fault becomes the error.
tl::expected<void, std::string> parse(std::string_view json_text, const std::function<void(const json&)>& read);

// The whole of a file; "cannot read <path>" when it cannot be read.
tl::expected<std::string, std::string> read_file(const std::string& path);

// Reads a file and parses it with `parse_text` (std::string_view -> tl::expected<T, std::string>);
// a parse error is prefixed with the path.
template <class Parse>
auto load(const std::string& path, Parse&& parse_text) -> decltype(parse_text(std::string_view())) {
  auto text = read_file(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto parsed = parse_text(std::string_view(*text));
  if (!parsed) return tl::unexpected(path + ": " + parsed.error());
  return parsed;
}

}  // namespace testkit::json_file
