/*
 * Builds TOML text line by line. A table or array-table header gets a blank line before it unless
 * it comes first, and each pair is written as "key = value". Values are rendered by toml_quote and
 * toml_float, while keys and table names are written verbatim. The first invalid value is recorded
 * in error_ and writing carries on; finish() then returns that error instead of the text.
 */
#include "tessiv_core/toml_writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <platform/text/utf8.hpp>

namespace tessiv_core {

std::string toml_quote(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\r':
        q += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          q += "\\u00";
          q += hex[c >> 4];
          q += hex[c & 0xF];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);  // shortest text that reads back exactly
  std::string s(buf, res.ptr);
  // to_chars gives "3" for 3.0, which TOML would read as an integer, so ".0" is appended. Texts
  // that already have a point or an exponent, such as "1e+20", are left alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void TomlWriter::table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  out_ += '[';
  out_ += name;
  out_ += "]\n";
}

void TomlWriter::array_table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  out_ += "[[";
  out_ += name;
  out_ += "]]\n";
}

void TomlWriter::line(std::string_view key, std::string_view value) {
  out_ += key;
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::text(std::string_view key, std::string_view value) {
  // A file with broken UTF-8 would not read back, and the next start would lose every setting.
  if (!platform::text::is_valid_utf8(value) && !error_)
    error_ = "the value of `" + std::string(key) + "` is not valid UTF-8";
  line(key, toml_quote(value));
}

void TomlWriter::integer(std::string_view key, std::int64_t value) { line(key, std::to_string(value)); }

void TomlWriter::unsigned_integer(std::string_view key, std::uint64_t value) {
  // A value above the largest int64 is still written, but the recorded error makes finish() fail.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && !error_) {
    error_ = "the value of `" + std::string(key) + "` (" + std::to_string(value) +
             ") is larger than the largest TOML integer";
  }
  line(key, std::to_string(value));
}

void TomlWriter::floating(std::string_view key, double value) { line(key, toml_float(value)); }

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::empty_array(std::string_view key) { line(key, "[]"); }

tl::expected<std::string, std::string> TomlWriter::finish() const {
  if (error_) return tl::unexpected(*error_);
  return out_;
}

}  // namespace tessiv_core
