// A small TOML emitter that writes keys and tables exactly in the order it is given, so a
// configuration file keeps a fixed layout (the TOML library would sort them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tessiv_core {

class TomlWriter {
 public:
  // "[name]" / "[[name]]", separated from what came before by a blank line.
  void table(std::string_view name);
  void array_table(std::string_view name);

  // One `key = value` line. Keys are written as given (bare keys).
  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void unsigned_integer(std::string_view key, std::uint64_t value);  // above 2^63-1 is an error
  void floating(std::string_view key, double value);                 // keeps ".0"; nan, inf, -inf
  void boolean(std::string_view key, bool value);
  void empty_array(std::string_view key);

  // The document, or the first value that could not be written.
  tl::expected<std::string, std::string> finish() const;

 private:
  void line(std::string_view key, std::string_view value);
  std::string out_;
  std::optional<std::string> error_;
};

// A TOML basic string with its quotes; control characters and DEL are escaped.
std::string toml_quote(std::string_view text);

// A TOML float that reads back as a float and as the same double.
std::string toml_float(double value);

}  // namespace tessiv_core
