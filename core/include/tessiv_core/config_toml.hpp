// Reading configuration records from a parsed TOML document, and writing the sections both
// configuration files share. Every reader is lenient and all or nothing: keys match exactly,
// unknown keys are skipped, absent keys take their defaults, and one value of the wrong TOML type
// fails the whole read. No exception leaves these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include "tessiv_core/config.hpp"
#include "tessiv_core/toml_writer.hpp"

namespace tessiv_core::config_toml {

template <class T>
using Read = tl::expected<T, std::string>;

// Parses a TOML document; the error is the parser's message with its line and column.
Read<toml::table> parse(std::string_view text);

// Value readers; the error names what was expected.
Read<std::string> read_text(const toml::node& v);  // a string only; "" is a valid text
Read<bool> read_bool(const toml::node& v);
Read<std::int32_t> read_i32(const toml::node& v);   // an integer in the signed 32-bit range
Read<std::uint64_t> read_u64(const toml::node& v);  // an integer of 0 or more
Read<double> read_f64(const toml::node& v);         // a float, or an integer turned into one
Read<BrokerType> read_broker_type(const toml::node& v);
Read<BrokerConfig> read_broker(const toml::node& v);
Read<AccountConfig> read_account(const toml::node& v);
Read<TuiConfig> read_tui(const toml::node& v);
Read<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& v);  // an array of tables

// Reads the known keys of one table into a record, stopping at the first failure.
class FieldReader {
 public:
  FieldReader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

  template <class T, class F>
  FieldReader& get(std::string_view key, T& out, F&& reader) {
    if (!error_.empty()) return *this;
    if (const toml::node* v = table_.get(key)) {
      auto r = reader(*v);
      if (r) {
        out = std::move(*r);
      } else {
        error_ = "`" + where_ + (where_.empty() ? "" : ".") + std::string(key) + "`: " + r.error();
      }
    }
    return *this;
  }
  // A required key that is missing is a failure too.
  FieldReader& require(std::string_view key) {
    if (error_.empty() && !table_.contains(key)) {
      error_ = "missing key `" + std::string(key) + "`" + (where_.empty() ? "" : " in `" + where_ + "`");
    }
    return *this;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const toml::table& table_;
  std::string where_;
  std::string error_;
};

// Section writers shared by both files. The `hotkeys` entries are array tables; an empty list is
// written by the caller as a root key instead (see write_empty_hotkeys_root_key).
void write_broker(TomlWriter& w, const BrokerConfig& broker);
void write_account(TomlWriter& w, const AccountConfig& account);
void write_hotkey_entries(TomlWriter& w, const std::vector<HotkeyBinding>& hotkeys);
void write_empty_hotkeys_root_key(TomlWriter& w, const std::vector<HotkeyBinding>& hotkeys);

}  // namespace tessiv_core::config_toml
